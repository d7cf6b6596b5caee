// Owning handles for libxml2 objects and the one set of parser options the
// library uses: no network access, no external entities, no DTD loading and
// no diagnostics on standard error.
#ifndef TMCLIENT_XML_HANDLES_H
#define TMCLIENT_XML_HANDLES_H

#include <libxml/parser.h>
#include <libxml/tree.h>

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

inline XmlDocPtr parse_xml_file(const char *path)
{
    return XmlDocPtr(xmlReadFile(path, nullptr, kSafeXmlOptions));
}

inline XmlDocPtr parse_xml_memory(const char *data, int size)
{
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
