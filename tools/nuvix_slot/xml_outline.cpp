// The XML outline reader of the job check.
#include "xml_outline.h"

#include <ctype.h>
#include <stdlib.h>

namespace {

// Parses XML text by recursive descent into a tree of XML_NODE, around one shared cursor whose
// offset, line and column move together through step(). document() handles what stands outside the
// root and calls element(), which calls itself for children, attributes() for the rest of a start
// tag and reference() for a '&' in text. A failing method returns the -1 of fail(), and its
// callers pass it up, so the first error ends the parse. Nothing rewinds the cursor, so a READER
// serves for one pass.
class READER {
 public:
  READER(const std::string& t, XML_OUTLINE_ERROR& e, std::vector<XML_OUTLINE_ERROR>& w)
      : text(t), error(e), warnings(w) {}
  int document(XML_NODE& root);

 private:
  // All three belong to the caller and must outlive the reader; the text is not copied.
  const std::string& text;
  XML_OUTLINE_ERROR& error;
  std::vector<XML_OUTLINE_ERROR>& warnings;
  size_t pos = 0;
  int line = 1, column = 1;

  bool at_end() const { return pos >= text.size(); }
  bool looking_at(const char* s) const { return text.compare(pos, std::char_traits<char>::length(s), s) == 0; }
  // Stops at the end of the text, so pos never passes text.size(). Columns count bytes: a two-byte
  // UTF-8 letter adds 2. Long jumps come through here too, so that line feeds inside a skipped
  // comment or quoted value are still counted.
  void step(size_t n = 1) {
    for (; n > 0 && pos < text.size(); n--, pos++) {
      if (text[pos] == '\n') {
        line++;
        column = 1;
      } else {
        column++;
      }
    }
  }
  // The caller passes the position because an unclosed construct is reported where it opened, not
  // where the text ran out.
  int fail(int l, int c, const std::string& message) {
    error.line = l;
    error.column = c;
    error.message = message;
    return -1;
  }
  void skip_space() {
    while (!at_end() && isspace((unsigned char)text[pos])) step();
  }
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and isalpha is
  // undefined for those.
  static bool name_start(char c) { return isalpha((unsigned char)c) || c == '_' || c == ':'; }
  static bool name_char(char c) {
    return isalnum((unsigned char)c) || c == '_' || c == ':' || c == '-' || c == '.';
  }
  int skip_until(const char* end, const char* what, int l, int c);
  int misc(bool& progressed);
  int element(XML_NODE& node);
  int attributes(const std::string& name, bool& empty, int l, int c);
  int reference(std::string& out);
};

std::string position(int l, int c) {
  return "line " + std::to_string(l) + ", column " + std::to_string(c);
}

int READER::skip_until(const char* end, const char* what, int l, int c) {
  size_t at = text.find(end, pos);
  if (at == std::string::npos) {
    return fail(l, c, std::string(what) + " is never closed (no \"" + end + "\")");
  }
  // Both offsets count from the start of the text: with pos 10 and "-->" found at 25, this steps
  // 25 + 3 - 10 = 18 bytes, to 28.
  step(at + std::char_traits<char>::length(end) - pos);
  return 0;
}

// Comments, processing instructions and a DOCTYPE, where they may stand outside elements.
int READER::misc(bool& progressed) {
  // Tells the caller which kind of 0 it got: true after one construct was skipped, false when
  // nothing here was misc's to take.
  progressed = false;
  int l = line, c = column;
  if (looking_at("<!--")) {
    progressed = true;
    return skip_until("-->", "this comment", l, c);
  }
  if (looking_at("<?")) {
    progressed = true;
    return skip_until("?>", "this <?...?> instruction", l, c);
  }
  if (looking_at("<!DOCTYPE")) {
    progressed = true;
    return skip_until(">", "this <!DOCTYPE", l, c);
  }
  return 0;
}

// After '&': one entity or character reference, appended decoded.
int READER::reference(std::string& out) {
  int l = line, c = column;
  size_t semi = text.find(';', pos);
  // With no ';' left the body is empty, matches no name and fails the size test, so the '&' ends
  // up as a warning.
  std::string body = semi == std::string::npos ? "" : text.substr(pos + 1, semi - pos - 1);
  static const struct {
    const char* name;
    char value;
  } named[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& n : named) {
    if (body == n.name) {
      out += n.value;
      step(semi + 1 - pos);
      return 0;
    }
  }
  if (body.size() >= 2 && body[0] == '#') {
    bool hex = body[1] == 'x';
    const char* digits = body.c_str() + (hex ? 2 : 1);
    char* end = nullptr;
    long v = strtol(digits, &end, hex ? 16 : 10);
    // The test of *digits refuses an empty number such as &#x; and *end == 0 refuses trailing
    // characters. For &#65; v is 65, 'A' is appended and the cursor moves 5 bytes; &#x41; gives
    // the same letter.
    if (*digits && *end == 0 && v > 0 && v < 128) {
      out += (char)v;
      step(semi + 1 - pos);
      return 0;
    }
    if (*digits && *end == 0 && v >= 128 && v <= 0x10ffff) {
      out += "?";  // only ASCII matters to the checks
      step(semi + 1 - pos);
      return 0;
    }
  }
  // The job runner's reader keeps such an '&' as it stands; other XML tools refuse the file.
  warnings.push_back({l, c, "a '&' that begins no entity is not valid XML; write &amp; for the "
                            "character itself"});
  // Only the '&' is consumed. The rest is read as ordinary text, so &foo; reaches the node
  // unchanged.
  out += '&';
  step();
  return 0;
}

// Checks the syntax of the attributes and drops their names and values, since XML_NODE has no
// place for them. Sets empty only on success; true means the tag ended in "/>" and element() must
// not look for content or an end tag.
int READER::attributes(const std::string& name, bool& empty, int l, int c) {
  for (;;) {
    skip_space();
    if (at_end()) return fail(l, c, "the tag <" + name + " is never closed (no '>')");
    if (looking_at("/>")) {
      step(2);
      empty = true;
      return 0;
    }
    if (text[pos] == '>') {
      step();
      empty = false;
      return 0;
    }
    // Errors inside an attribute point at its name; only a tag that never closes is reported at l
    // and c.
    int al = line, ac = column;
    if (!name_start(text[pos])) {
      return fail(al, ac, std::string("unexpected '") + text[pos] + "' in the tag <" + name + ">");
    }
    while (!at_end() && name_char(text[pos])) step();
    skip_space();
    if (at_end() || text[pos] != '=') {
      return fail(al, ac, "an attribute in <" + name + "> without '=\"value\"'");
    }
    step();
    skip_space();
    if (at_end() || (text[pos] != '"' && text[pos] != '\'')) {
      return fail(al, ac, "an attribute value in <" + name + "> must be quoted");
    }
    char quote = text[pos];
    // Looks for the same quote that opened the value, so the other quote, '>' and line feeds may
    // stand inside it.
    size_t close = text.find(quote, pos + 1);
    if (close == std::string::npos) return fail(al, ac, "an attribute value is never closed");
    step(close + 1 - pos);
  }
}

// Expects the cursor on '<' and on success leaves it just past the end tag or "/>". The node is
// filled as reading goes on, so after a failure it holds whatever was read until then.
int READER::element(XML_NODE& node) {
  node.line = line;
  node.column = column;
  step();  // '<'
  if (at_end() || !name_start(text[pos])) {
    return fail(node.line, node.column,
                "a '<' that begins no tag; write &lt; for the character itself");
  }
  size_t start = pos;
  while (!at_end() && name_char(text[pos])) step();
  node.name = text.substr(start, pos - start);
  bool empty = false;
  if (attributes(node.name, empty, node.line, node.column)) return -1;
  if (empty) return 0;
  for (;;) {
    if (at_end()) {
      return fail(node.line, node.column,
                  "<" + node.name + "> opened at " + position(node.line, node.column) +
                      " is never closed");
    }
    char ch = text[pos];
    if (ch == '&') {
      if (reference(node.text)) return -1;
      continue;
    }
    if (ch != '<') {
      node.text += ch;
      step();
      continue;
    }
    // Must come before the recursive call below, which would refuse the '!' as no start of a name.
    // The content is copied undecoded: in <![CDATA[a&b]]> at pos 0, "]]>" is at 12, so 12 - 9 = 3
    // bytes, "a&b", are taken.
    if (looking_at("<![CDATA[")) {
      int l = line, c = column;
      size_t end = text.find("]]>", pos);
      if (end == std::string::npos) return fail(l, c, "this CDATA section is never closed");
      node.text += text.substr(pos + 9, end - pos - 9);
      step(end + 3 - pos);
      continue;
    }
    bool progressed = false;
    // misc() would skip a DOCTYPE, which may not stand inside an element. Kept from it, the
    // DOCTYPE falls through to element() and is refused there.
    if (!looking_at("<!DOCTYPE") && misc(progressed)) return -1;
    if (progressed) continue;
    if (looking_at("</")) {
      int l = line, c = column;
      step(2);
      size_t s = pos;
      while (!at_end() && name_char(text[pos])) step();
      std::string closing = text.substr(s, pos - s);
      skip_space();
      if (at_end() || text[pos] != '>') {
        return fail(l, c, "the end tag </" + closing + " is never closed (no '>')");
      }
      step();
      // Names are compared byte for byte, so </Job> does not close <job>.
      if (closing != node.name) {
        return fail(l, c, "</" + closing + "> does not close <" + node.name + ">, opened at " +
                              position(node.line, node.column));
      }
      return 0;
    }
    // The reference to the new child stays valid during the recursion, because only the child's
    // own vector grows meanwhile, not this one.
    node.children.emplace_back();
    if (element(node.children.back())) return -1;
  }
}

int READER::document(XML_NODE& root) {
  if (looking_at("\xEF\xBB\xBF")) pos += 3;  // a byte-order mark; not a column
  bool have_root = false;
  for (;;) {
    skip_space();
    if (at_end()) break;
    bool progressed = false;
    if (misc(progressed)) return -1;
    if (progressed) continue;
    if (text[pos] != '<' || looking_at("</")) {
      int l = line, c = column;
      return fail(l, c, have_root ? "text or an end tag after the end of <" + root.name + ">"
                                  : "text or an end tag before the first element");
    }
    // Comments and instructions after the root were already skipped above, so only a further '<'
    // gets this far.
    if (have_root) {
      return fail(line, column, "a second top-level element; everything belongs inside <" +
                                    root.name + ">");
    }
    if (element(root)) return -1;
    have_root = true;
  }
  // Reached for an empty text and for one of nothing but white space, comments, instructions or a
  // DOCTYPE.
  if (!have_root) return fail(line, column, "the file holds no element");
  return 0;
}

}  // namespace

// Empties root first but only appends to warnings, so entries already there stay. After -1 root
// may hold a partial tree.
int read_xml_outline(const std::string& text, XML_NODE& root, XML_OUTLINE_ERROR& error,
                     std::vector<XML_OUTLINE_ERROR>& warnings) {
  READER reader(text, error, warnings);
  root = XML_NODE();
  return reader.document(root);
}
