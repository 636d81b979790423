// Pattern compilation with the engine's reason kept.
#include "pattern_compile.h"

#include "regexp.h"

int compile_pattern(const char* pattern, tag_regexp** compiled, std::string& reason) {
    char engine_message[256] = "";
    re_capture_reports(engine_message, sizeof(engine_message));
    *compiled = nullptr;
    int retval = re_comp_w(compiled, pattern);
    re_capture_reports(nullptr, 0);
    reason.clear();
    if (!retval) return 0;
    if (engine_message[0]) {
        reason = engine_message;
    } else {
        char text[128];
        re_error(retval, nullptr, text, sizeof(text));
        reason = text;
    }
    return retval;
}
