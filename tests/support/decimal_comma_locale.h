// Puts a decimal-comma locale (de_DE.UTF-8) in force for one test and restores
// the previous locale afterwards, so that a number written or read in the
// process's locale instead of the C conventions shows up as a ',' or a cut
// value. Where the locale is not built on the machine, active() is false and
// the test skips (scripts/test.sh builds it).
#ifndef NUVIX_DECIMAL_COMMA_LOCALE_H
#define NUVIX_DECIMAL_COMMA_LOCALE_H

#include <locale.h>
#include <stdio.h>
#include <string.h>

#include <string>

#define DECIMAL_COMMA_LOCALE_NAME "de_DE.UTF-8"

class DecimalCommaLocale {
public:
    DecimalCommaLocale() {
        const char* now = setlocale(LC_ALL, nullptr);
        previous_ = now ? now : "C";
        if (!setlocale(LC_ALL, DECIMAL_COMMA_LOCALE_NAME)) return;
        char probe[16];
        snprintf(probe, sizeof(probe), "%.1f", 2.5);
        active_ = !strcmp(probe, "2,5");
        if (!active_) setlocale(LC_ALL, previous_.c_str());
    }
    ~DecimalCommaLocale() {
        if (active_) setlocale(LC_ALL, previous_.c_str());
    }
    DecimalCommaLocale(const DecimalCommaLocale&) = delete;
    DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

    bool active() const { return active_; }

private:
    std::string previous_;
    bool active_ = false;
};

#define SKIP_WITHOUT_DECIMAL_COMMA(guard)                                          \
    if (!(guard).active())                                                         \
    GTEST_SKIP() << "the locale " DECIMAL_COMMA_LOCALE_NAME                        \
                    " is not available here (scripts/test.sh builds it)"

#endif
