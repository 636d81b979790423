// Clock, sleep, whitespace, command-line splitting, bounded copies and the
// error texts.
#include "str_util.h"

#include <gtest/gtest.h>

#include <math.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>

#include <string>
#include <vector>

namespace {

TEST(StrUtil, DtimeIsWallClockWithFraction) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The two clocks are read one after the other, so a second of difference is allowed for delays
    // between the calls.
    double now = dtime();
    EXPECT_NEAR(now, tv.tv_sec + tv.tv_usec / 1e6, 1.0);
    double later = dtime();
    // Equality is accepted because two quick calls may see the same clock value.
    EXPECT_GE(later, now);
}

TEST(StrUtil, SleepLastsAtLeastTheRequestMinusTenMs) {
    for (double secs : {0.05, 0.5}) {
        double t0 = dtime();
        nuvix_sleep(secs);
        double took = dtime() - t0;
        // The 0.011 is the permitted 10 ms of early return plus 1 ms of margin: a 0.05 s request
        // must take at least 0.039 s. The upper bound is loose to tolerate a busy machine.
        EXPECT_GE(took, secs - 0.011) << secs;
        EXPECT_LT(took, secs + 1.0) << secs;
    }
}

// An empty handler is needed because SIGALRM would end the process by default, and an ignored
// signal would not interrupt the sleep.
void ignore_signal(int) {}

TEST(StrUtil, SleepResumesAfterSignal) {
    // The handler stays installed afterwards, so a late alarm is harmless.
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = ignore_signal;   // no SA_RESTART: the sleep is cut short
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval it;
    memset(&it, 0, sizeof(it));
    it.it_value.tv_usec = 50000;
    // The timer repeats every 50 ms, so a 0.4 s sleep is interrupted about seven times. Resuming
    // only after the first interruption would still end far too early.
    it.it_interval.tv_usec = 50000;
    setitimer(ITIMER_REAL, &it, nullptr);
    double t0 = dtime();
    nuvix_sleep(0.4);
    double took = dtime() - t0;
    memset(&it, 0, sizeof(it));
    // A zeroed value disarms the timer, so the later tests are not interrupted.
    setitimer(ITIMER_REAL, &it, nullptr);
    EXPECT_GE(took, 0.4 - 0.011);
}

TEST(StrUtil, StripWhitespace) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {" \ta b\r\n", "a b"},
        {"   ", ""},
        {"", ""},
        {"x", "x"},
        {"\v\fx y\v\f", "x y"},
        {"\xA0x\xA0", "\xA0x\xA0"},   // bytes above 0x7F are never whitespace
    };
    for (const auto& c : cases) {
        // The char* overload edits its argument in place, so it gets a writable, terminated copy.
        // The std::string overload must give the same result for each case.
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back(0);
        strip_whitespace(buf.data());
        EXPECT_EQ(std::string(buf.data()), c.out) << c.in;
        std::string s = c.in;
        strip_whitespace(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(StrUtil, ParseCommandLine) {
    struct Case {
        std::string line;
        std::vector<std::string> args;
    };
    // A quote groups words only at the start of an argument: a'b c' splits into a'b and c'. A
    // closing quote ends the argument even without a space, so 'a b'c gives two. An unclosed quote
    // runs to the end of the line, and an empty pair yields an empty argument.
    const Case cases[] = {
        {"-x 'a b' \"c\" d", {"-x", "a b", "c", "d"}},
        {"", {}},
        {"   \t ", {}},
        {"a'b c'", {"a'b", "c'"}},
        {"'a b'c", {"a b", "c"}},
        {"\"unclosed quote", {"unclosed quote"}},
        {"'' x", {"", "x"}},
        {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
        {"a\tb\nc", {"a", "b", "c"}},
        {"\\\" x", {"\\\"", "x"}},   // no escape character
    };
    for (const auto& c : cases) {
        std::vector<char> line(c.line.begin(), c.line.end());
        line.push_back(0);
        // Slots start as a non-null value so that the last check proves the parser wrote the
        // closing null. For "a\tb\nc", 5 characters give 5 / 2 + 2 = 4 slots: three arguments and
        // the null.
        std::vector<char*> argv(c.line.size() / 2 + 2, reinterpret_cast<char*>(1));
        int argc = parse_command_line(line.data(), argv.data());
        // This must be an assertion, because the loop below indexes c.args by argc.
        ASSERT_EQ(argc, static_cast<int>(c.args.size())) << c.line;
        for (int i = 0; i < argc; i++) EXPECT_EQ(std::string(argv[i]), c.args[i]) << c.line;
        EXPECT_EQ(argv[argc], nullptr);
    }
}

TEST(StrUtil, ParseCommandLineWorstCaseFitsHalfTheLength) {
    std::string line;
    for (int i = 0; i < 50; i++) line += "a ";
    line += "a";   // 101 characters, 51 arguments = (101 + 1) / 2
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back(0);
    // 51 argument slots and one for the closing null, 52 in all, with nothing to spare.
    std::vector<char*> argv((line.size() + 1) / 2 + 1);
    EXPECT_EQ(parse_command_line(buf.data(), argv.data()), 51);
}

TEST(StrUtil, StrcpyOverlapMovesLeft) {
    char buf[] = "0123456789";
    // Source and destination overlap, which plain strcpy does not allow. The text and its
    // terminator move three places left.
    strcpy_overlap(buf, buf + 3);
    EXPECT_STREQ(buf, "3456789");
}

TEST(StrUtil, IsFinite) {
    EXPECT_TRUE(nuvix_is_finite(0.0));
    EXPECT_TRUE(nuvix_is_finite(-1e308));
    EXPECT_FALSE(nuvix_is_finite(INFINITY));
    EXPECT_FALSE(nuvix_is_finite(-INFINITY));
    EXPECT_FALSE(nuvix_is_finite(NAN));
}

TEST(StrUtil, BoundedCopies) {
    char buf[6];
    // The result is the full source length, 8, and not the 5 characters stored, so a value of at
    // least the buffer size tells the caller the text was cut.
    EXPECT_EQ(nuvix_strlcpy(buf, "abcdefgh", sizeof(buf)), 8u);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(safe_strcpy(buf, "ab"), 2u);
    // The same rule for appending: 2 characters present plus 5 offered give 7, though only 5 fit.
    EXPECT_EQ(safe_strcat(buf, "cdefg"), 7u);
    EXPECT_STREQ(buf, "abcde");
    char one[1] = {'x'};
    // With a size of one there is room for the terminator alone.
    nuvix_strlcpy(one, "abc", sizeof(one));
    EXPECT_EQ(one[0], 0);
}

TEST(StrUtil, ErrorTexts) {
    struct Case {
        int code;
        const char* text;
    };
    // A plain 404 gives the same text as ERR_HTTP_NOT_FOUND. Codes without a name print their
    // number with its sign, as in "Error -141".
    const Case cases[] = {
        {0, "Success"},
        {ERR_XML_SYNTAX, "unexpected XML tag or syntax"},
        {ERR_FOPEN_FAILED, "fopen() failed"},
        {ERR_FORK_FAILED, "fork() failed"},
        {ERR_FGETS_FAILED, "gets()/fgets() failedj"},
        {ERR_KILL_FAILED, "kill() or TerminateProcess() failed"},
        {ERR_RMDIR_FAILED, "rmdir() failed"},
        {ERR_MALLOC_FAILED, "malloc() failed"},
        {ERR_BUFFER_OVERFLOW, "buffer overflow"},
        {ERR_ALREADY_RUNNING, "already running"},
        {ERR_BAD_FILENAME, "file name is empty or has '..'"},
        {ERR_BAD_PROC_ENTRY, "a /proc entry was not parsed correctly"},
        {ERR_SELECT_FAILED, "select() failed"},
        {ERR_PIPE_FAILED, "pipe() failed"},
        {ERR_HTTP_NOT_FOUND, "HTTP file not found"},
        {ERR_HTTP_GATEWAY_TIMEOUT, "HTTP gateway timeout"},
        {404, "HTTP file not found"},
        {-141, "Error -141"},
        {1, "Error 1"},
        {-100000, "Error -100000"},
    };
    for (const auto& c : cases) EXPECT_STREQ(nuvixerror(c.code), c.text) << c.code;
}

TEST(StrUtil, EveryNamedCodeHasItsOwnText) {
    // Codes from -100 to -237 and the HTTP statuses: a named code never falls
    // back to "Error %d", and no two codes share a text.
    std::vector<std::string> seen;
    int named = 0;
    for (int code = -240; code <= 510; code++) {
        std::string t = nuvixerror(code);
        // rfind from position 0 matches only a prefix, so this skips exactly the texts that begin
        // with "Error ".
        if (t.rfind("Error ", 0) == 0) continue;
        named++;
        for (const auto& s : seen) EXPECT_NE(s, t) << code;
        seen.push_back(t);
    }
    // Without this the loop would also pass if each code fell back to the numbered text.
    EXPECT_GT(named, 100);
}

}  // namespace
