// Owning handles for libxml2 objects and the one set of parser options the
// library uses: no network access, no external entities, no DTD loading and
// no diagnostics on standard error.  A document that declares entities is
// refused whole: expanding a declared entity is where a small document turns
// into gigabytes, and no file or reply the library reads needs one
// (character references and the five predefined entities still work).
//
// libxml2 belongs to the host program as much as to us: it is initialised
// once and never cleaned up here, since xmlCleanupParser would free state the
// host or another thread may be using.
#ifndef TMCLIENT_XML_HANDLES_H
#define TMCLIENT_XML_HANDLES_H

#include <libxml/hash.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <memory>
#include <mutex>

struct XmlDocFree {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

struct XmlCharFree {
    void operator()(xmlChar *text) const { xmlFree(text); }
};
using XmlString = std::unique_ptr<xmlChar, XmlCharFree>;

constexpr int kSafeXmlOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Keeps libxml2's generic error channel quiet for one parse: encoding and
// I/O errors go there whatever the parser options say, and the library
// reports a failed parse through its results, never on standard error.
// The caller's handler is restored afterwards.
class QuietXmlErrors {
public:
    QuietXmlErrors() : handler_(xmlGenericError), context_(xmlGenericErrorContext)
    {
        xmlSetGenericErrorFunc(nullptr, discard);
    }
    ~QuietXmlErrors() { xmlSetGenericErrorFunc(context_, handler_); }
    QuietXmlErrors(const QuietXmlErrors &) = delete;
    QuietXmlErrors &operator=(const QuietXmlErrors &) = delete;

private:
    static void discard(void *, const char *, ...) {}
    xmlGenericErrorFunc handler_;
    void *context_;
};

inline void xml_library_init()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

inline bool declares_entities(const xmlDoc *doc)
{
    const xmlDtd *dtd = doc->intSubset;
    if (dtd == nullptr) return false;
    auto count = [](void *table) {
        return table == nullptr ? 0 : xmlHashSize(static_cast<xmlHashTablePtr>(table));
    };
    return count(dtd->entities) > 0 || count(dtd->pentities) > 0;
}

// The parsed document, or null when it does not parse or declares entities.
inline XmlDocPtr accept_document(xmlDoc *parsed)
{
    XmlDocPtr doc(parsed);
    if (doc && declares_entities(doc.get())) doc.reset();
    return doc;
}

inline XmlDocPtr parse_xml_file(const char *path)
{
    xml_library_init();
    QuietXmlErrors quiet;
    return accept_document(xmlReadFile(path, nullptr, kSafeXmlOptions));
}

inline XmlDocPtr parse_xml_memory(const char *data, int size)
{
    xml_library_init();
    QuietXmlErrors quiet;
    return accept_document(xmlReadMemory(data, size, "reply.xml", nullptr, kSafeXmlOptions));
}

// A C text as libxml2's character type.
inline const xmlChar *xml_text(const char *text)
{
    return reinterpret_cast<const xmlChar *>(text);
}

inline XmlString xml_prop(const xmlNode *node, const char *name)
{
    return XmlString(xmlGetProp(node, xml_text(name)));
}

inline const char *as_chars(const xmlChar *text)
{
    return reinterpret_cast<const char *>(text);
}

#endif
