#pragma once
// Small readers over a libxml2 tree, for tests that check generated XML structurally.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <vector>

namespace tavrin::testsupport::xml {

inline std::string name(xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

inline std::string content(xmlNode* n) {
  xmlChar* c = xmlNodeGetContent(n);
  std::string s(c ? reinterpret_cast<const char*>(c) : "");
  xmlFree(c);
  return s;
}

// The attribute's value, or "<absent>".
inline std::string attr(xmlNode* n, const char* attrName) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(attrName));
  std::string s(v ? reinterpret_cast<const char*>(v) : "<absent>");
  xmlFree(v);
  return s;
}

inline std::vector<xmlNode*> elements(xmlNode* parent) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = parent->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) out.push_back(c);
  return out;
}

}  // namespace tavrin::testsupport::xml