// Reads arbitrary bytes as a preferences block (with or without a host
// venue, chosen by the first byte), then runs the writers and the time
// window tests on what was read.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "prefs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Unknown tags in weekday blocks are reported; silence the library's
    // stdio stream only (the fuzzer and the sanitizers keep theirs).
    FILE* quiet = fopen("/dev/null", "w");
    if (quiet) stderr = quiet;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    static const char* const venues[] = {"", "home", "work", "school"};
    const char* venue = venues[data[0] % 4];
    std::vector<char> text(data + 1, data + size);
    text.push_back(0);
    FILE* f = fmemopen(text.data(), size - 1 ? size - 1 : 1, "r");
    if (!f) return 0;
    MIOFILE in;
    in.init_file(f);
    XML_PARSER xp(&in);
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    bool found_venue;
    prefs.parse(xp, venue, found_venue, mask);
    fclose(f);

    static char out[65536];
    MIOFILE w;
    w.init_buf_write(out, sizeof(out));
    prefs.write(w, (data[0] & 4) != 0);
    w.init_buf_write(out, sizeof(out));
    prefs.write_subset(w, mask);

    const double moments[] = {0, 1.7e9, -1e9, 1e300, (double)size * 3600};
    for (double m : moments) {
        prefs.cpu_times.suspended(m);
        prefs.net_times.suspended(m);
    }
    for (const TIME_SPAN& d : prefs.cpu_times.week.days) {
        d.suspended(prefs.cpu_times.start_hour);
        d.mode();
    }
    return 0;
}
