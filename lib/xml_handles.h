// Owning handles for libxml2 objects and the one set of parser options the
// library uses: no network access, no external entities, no DTD loading and
// no diagnostics on standard error.
#ifndef TMCLIENT_XML_HANDLES_H
#define TMCLIENT_XML_HANDLES_H

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <memory>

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

inline XmlDocPtr parse_xml_file(const char *path)
{
    QuietXmlErrors quiet;
    return XmlDocPtr(xmlReadFile(path, nullptr, kSafeXmlOptions));
}

inline XmlDocPtr parse_xml_memory(const char *data, int size)
{
    QuietXmlErrors quiet;
    return XmlDocPtr(xmlReadMemory(data, size, "reply.xml", nullptr, kSafeXmlOptions));
}

inline XmlString xml_prop(const xmlNode *node, const char *name)
{
    return XmlString(xmlGetProp(node, reinterpret_cast<const xmlChar *>(name)));
}

inline const char *as_chars(const xmlChar *text)
{
    return reinterpret_cast<const char *>(text);
}

#endif
