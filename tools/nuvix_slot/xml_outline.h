// A strict reader of small XML files for nuvix-slot's job check: builds the element tree with
// the line and column of every start tag, and stops at the first well-formedness error with
// its position. Knows the declaration, comments, CDATA, a DOCTYPE line, attributes and the
// five named entities with numeric references; nothing of namespaces or schemas.
#ifndef NUVIX_SLOT_XML_OUTLINE_H
#define NUVIX_SLOT_XML_OUTLINE_H

#include <string>
#include <vector>

struct XML_NODE {
  std::string name;
  int line = 0;               // of the '<' of the start tag, from 1
  int column = 0;             // in bytes, from 1
  std::string text;           // the element's own text (entities decoded), children's excluded
  std::vector<XML_NODE> children;
};

struct XML_OUTLINE_ERROR {
  int line = 0;
  int column = 0;
  std::string message;
};

// 0 with the root element, or -1 with the first error. Things that are not XML but that the job
// runner reads anyway (a bare '&') are added to warnings.
int read_xml_outline(const std::string& text, XML_NODE& root, XML_OUTLINE_ERROR& error,
                     std::vector<XML_OUTLINE_ERROR>& warnings);

#endif
