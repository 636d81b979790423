// C-locale number reads and writes: the same text as the C library gives in
// the C locale, whatever locale the process (or the calling thread) has set.
#include "c_numbers.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <math.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>

#include <string>

#include "decimal_comma_locale.h"

namespace {

// value is passed through a variadic call as a double, so each format must hold exactly one
// floating conversion; an integer conversion here would be undefined behaviour.
struct FormatCase {
    const char* format;
    double value;
    const char* text;
};

// The forms records and messages use, and the C locale's text for each.
const FormatCase format_cases[] = {
    {"%e", 0.25, "2.500000e-01"},
    {"%e", 12345.678, "1.234568e+04"},
    {"%f", 123456.5, "123456.500000"},
    {"%.02f", 8, "8.00"},
    {"%.15g", 0.1, "0.1"},
    {"%.17g", 0.1, "0.10000000000000001"},
    {"%.17g", 1e13, "10000000000000"},
    {"%g", 1234567.0, "1.23457e+06"},
    {"%.0f", 4294967296.0, "4294967296"},
};

// Turns its arguments into the va_list that c_vfprintf needs and returns what reached the file.
// Without a temporary file it returns a text that matches no expected one, so the comparison fails
// and shows the cause.
std::string vformat_to_file(const char* format, ...) {
    FILE* f = tmpfile();
    if (!f) return "no temporary file";
    va_list args;
    va_start(args, format);
    c_vfprintf(f, format, args);
    va_end(args);
    std::string out(256, 0);
    rewind(f);
    // rewind has to come before this read, because a stream may not go from writing to reading
    // without repositioning. The count from fread trims the 256 characters to those written.
    out.resize(fread(&out[0], 1, out.size(), f));
    fclose(f);
    return out;
}

void expect_c_formats(const char* where) {
    for (const FormatCase& c : format_cases) {
        char buf[64];
        EXPECT_EQ(c_snprintf(buf, sizeof(buf), c.format, c.value), (int)strlen(c.text));
        EXPECT_STREQ(buf, c.text) << where << " " << c.format;
        EXPECT_EQ(vformat_to_file(c.format, c.value), c.text) << where << " " << c.format;
    }
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    c_fprintf(f, "<x>%d</x><y>%.3f</y>", 1234567, 0.5);
    rewind(f);
    char back[32] = {0};
    ASSERT_NE(fgets(back, sizeof(back), f), nullptr);
    fclose(f);
    EXPECT_STREQ(back, "<x>1234567</x><y>0.500</y>") << where;  // never grouped
    char cut[6];
    // The full text "2.500000e-01" has 12 characters, and that length is returned although only 5
    // of them and the terminator fit in cut.
    EXPECT_EQ(c_snprintf(cut, sizeof(cut), "%e", 0.25), 12);
    EXPECT_STREQ(cut, "2.500") << where;
}

void expect_c_reads(const char* where) {
    struct ReadCase {
        const char* text;
        double value;
        size_t used;   // characters converted
    };
    // "0x1p-2" is a hexadecimal number, 1 times 2 to the power -2, so 0.25. For "x" nothing
    // converts: the value is 0 and end must point back at the start of the text.
    const ReadCase reads[] = {
        {"2.5", 2.5, 3},
        {"1.5e+08", 1.5e8, 7},
        {"-0.125</x>", -0.125, 6},
        {"2,5", 2, 1},          // a comma ends a C number
        {"0x1p-2", 0.25, 6},
        {"x", 0, 0},
    };
    for (const ReadCase& r : reads) {
        char* end = nullptr;
        EXPECT_EQ(c_strtod(r.text, &end), r.value) << where << " " << r.text;
        EXPECT_EQ((size_t)(end - r.text), r.used) << where << " " << r.text;
        EXPECT_EQ(c_atof(r.text), r.value) << where << " " << r.text;
    }

    char* end = nullptr;
    // Base 0 takes the base from the prefix: 0x1F is 31, and the leading zero of "010" makes it
    // octal 8. The blank in front is skipped and reading stops at the semicolon.
    EXPECT_EQ(c_strtol(" 0x1F;", &end, 0), 31) << where;
    EXPECT_EQ(*end, ';');
    EXPECT_EQ(c_strtol("010", nullptr, 0), 8) << where;
    EXPECT_EQ(c_strtoul("4294967295", nullptr, 10), 4294967295ul) << where;
    EXPECT_EQ(c_strtoull("18446744073709551615", nullptr, 0), 18446744073709551615ull) << where;

    float f = 0;
    // 1.25 and 3.75 are exact in binary, so comparing with equality is sound for the float as well
    // as the double.
    EXPECT_EQ(c_sscanf("(1.25 build)", "(%f", &f), 1) << where;
    EXPECT_EQ(f, 1.25f) << where;
    double d = 0;
    int n = 0;
    EXPECT_EQ(c_sscanf("3.75 12", "%lf %d", &d, &n), 2) << where;
    EXPECT_EQ(d, 3.75) << where;
    EXPECT_EQ(n, 12) << where;
}

// The text is short where that reads back to the same double, as for 0.1, and goes up to 17 digits
// otherwise, as for a third. It is not the shortest possible: 16 digits would do for a third.
void expect_real_texts(const char* where) {
    struct RealCase {
        double value;
        const char* text;
    };
    const RealCase reals[] = {
        {300, "300"},
        {12.5, "12.5"},
        {0.1, "0.1"},
        {1.0 / 3, "0.33333333333333331"},
        {1e13, "10000000000000"},
        {1.5e300, "1.5e+300"},
        {-0.0, "-0"},
        {INFINITY, "inf"},
    };
    for (const RealCase& r : reals) {
        char buf[32];
        EXPECT_STREQ(c_real_text(r.value, buf, sizeof(buf)), r.text) << where;
        // Reads buf and not the returned pointer, so the text must really be in the caller's
        // buffer. Since -0.0 equals 0.0, the sign of zero is covered by the text comparison alone.
        EXPECT_EQ(c_strtod(buf, nullptr), r.value) << where << " " << r.text;
    }
}

TEST(CNumbers, TextsOfTheCLocale) {
    expect_c_formats("C locale");
    expect_c_reads("C locale");
    expect_real_texts("C locale");
}

TEST(CNumbers, SameTextsUnderADecimalCommaLocale) {
    DecimalCommaLocale comma;
    SKIP_WITHOUT_DECIMAL_COMMA(comma);
    expect_c_formats("decimal comma");
    expect_c_reads("decimal comma");
    expect_real_texts("decimal comma");

    // After the calls the process's own locale is in force again.
    char buf[16];
    // A plain snprintf giving a comma shows both that the locale was truly in force during the
    // calls above and that they left it so.
    snprintf(buf, sizeof(buf), "%.1f", 2.5);
    EXPECT_STREQ(buf, "2,5");
}

// A thread with a locale of its own (uselocale) gets it back after each call.
void* formats_under_thread_locale(void* out) {
    // The test's own string, written without a lock: the test reads it only after pthread_join.
    std::string& result = *static_cast<std::string*>(out);
    locale_t comma = newlocale(LC_ALL_MASK, DECIMAL_COMMA_LOCALE_NAME, (locale_t)0);
    if (!comma) {
        result = "no locale";
        return nullptr;
    }
    locale_t before = uselocale(comma);
    char c_text[32], own_text[32];
    // The order matters: the plain snprintf after this call shows a comma only if c_snprintf put
    // the thread's locale back, which gives "0.50 0,50".
    c_snprintf(c_text, sizeof(c_text), "%.2f", 0.5);
    snprintf(own_text, sizeof(own_text), "%.2f", 0.5);
    result = std::string(c_text) + " " + own_text;
    // The former locale must be back in use before comma is freed, as freeing a locale that a
    // thread still uses is undefined.
    uselocale(before);
    freelocale(comma);
    return nullptr;
}

TEST(CNumbers, ThreadLocaleIsRestored) {
    std::string result;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, formats_under_thread_locale, &result), 0);
    pthread_join(t, nullptr);
    // The skip is decided here because GTEST_SKIP returns from the function it stands in, which
    // has to be the test body.
    if (result == "no locale") {
        GTEST_SKIP() << "the locale " DECIMAL_COMMA_LOCALE_NAME " is not available here";
    }
    EXPECT_EQ(result, "0.50 0,50");
}

}  // namespace
