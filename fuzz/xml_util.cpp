// Feeds arbitrary bytes to the line-oriented XML helpers. The input's first
// line is the tag or element name, the rest the text (and, for dup_element,
// the stream that follows a start tag).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "xml_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    std::string all(reinterpret_cast<const char*>(data), size);
    size_t nl = all.find('\n');
    std::string name = nl == std::string::npos ? all : all.substr(0, nl);
    std::string rest = nl == std::string::npos ? std::string() : all.substr(nl + 1);
    // The helpers take NUL-terminated texts.
    name = name.c_str();
    std::string text = rest.c_str();
    int len = 1 + static_cast<int>(size % 64);

    std::vector<char> out(static_cast<size_t>(len));
    parse_str(text.c_str(), name.c_str(), out.data(), len);
    std::string s;
    parse_str(text.c_str(), name.c_str(), s);
    bool b = false;
    parse_bool(text.c_str(), name.c_str(), b);
    parse_attr(text.c_str(), name.c_str(), out.data(), len);

    std::vector<char> unesc(text.begin(), text.end());
    unesc.push_back(0);
    xml_unescape(unesc.data());
    std::string us = text;
    xml_unescape(us);

    std::vector<char> esc(static_cast<size_t>(len) * 8);
    xml_escape(text.c_str(), esc.data(), static_cast<int>(esc.size()));
    non_ascii_escape(text.c_str(), esc.data(), static_cast<int>(esc.size()));

    std::vector<char> edit(text.begin(), text.end());
    edit.resize(edit.size() + 64, 0);
    str_replace(edit.data(), name.c_str(), "<r>", edit.size());
    replace_element_contents(edit.data(), "<", ">", name.c_str(), edit.size());
    remove_element(edit.data(), "<", ">");

    if (!rest.empty()) {
        // The raw rest, NUL bytes included, as the stream after a start tag.
        FILE* f = fmemopen(&rest[0], rest.size(), "r");
        if (f) {
            char* dup = nullptr;
            if (dup_element(f, name.c_str(), &dup) == 0) free(dup);
            fclose(f);
        }
        MIOFILE mf;
        mf.init_buf_read(text.c_str());
        std::string line = text.substr(0, 255);
        skip_unrecognized(&line[0], mf);
    }
    return 0;
}
