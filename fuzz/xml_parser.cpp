// Drives the pull parser over arbitrary bytes: a get_tag loop that tries
// every typed read on the current element, skip_unexpected and
// copy_element, through a stdio stream or from memory (first byte decides).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "xml_parser.h"

static void drive(XML_PARSER& xp, uint8_t selector) {
    if (selector & 0x80) xp.parse_start("root");
    char attrs[64];
    for (unsigned i = 0; i < 100000; i++) {
        if (xp.get_tag(i & 1 ? attrs : nullptr, sizeof(attrs))) return;
        if (!xp.token_is_tag) continue;
        // Use the token itself as the element name so the reads do read.
        char name[XML_TOKEN_SIZE];
        memcpy(name, xp.token, sizeof(name));
        switch ((selector + i) % 10) {
        case 0: {
            char buf[16];
            xp.parse_str(name, buf, static_cast<int>(1 + i % sizeof(buf)));
            break;
        }
        case 1: {
            // parse_string costs a 256 KB buffer; try it only now and then.
            std::string s;
            if (i % 16 == 1) xp.parse_string(name, s);
            break;
        }
        case 2: { int v; xp.parse_int(name, v); break; }
        case 3: { double v; xp.parse_double(name, v); break; }
        case 4: { unsigned long v; xp.parse_ulong(name, v); break; }
        case 5: { unsigned long long v; xp.parse_ulonglong(name, v); break; }
        case 6: { bool v; xp.parse_bool(name, v); break; }
        case 7: xp.skip_unexpected(name, false, "fuzz"); break;
        case 8: { std::string out; xp.copy_element(out); break; }
        default: xp.match_tag("root"); break;
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    uint8_t selector = data[0];
    const char* body = reinterpret_cast<const char*>(data + 1);
    size_t len = size - 1;
    MIOFILE mf;
    FILE* f = nullptr;
    std::vector<char> text(body, body + len);
    text.push_back(0);
    if (selector & 1) {
        f = fmemopen(text.data(), len ? len : 1, "r");
        if (!f) return 0;
        mf.init_file(f);
    } else {
        mf.init_buf_read(text.data());
    }
    XML_PARSER xp(&mf);
    drive(xp, selector);
    if (f) fclose(f);
    return 0;
}
