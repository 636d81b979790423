// Time and size texts, URL helpers, averages, file reads and the
// code-to-text tables.
#include "util_extra.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "error_numbers.h"
#include "filesys.h"
#include "str_util.h"
#include "test_util.h"

namespace {

TEST(UtilExtra, DdayIsUtcMidnight) {
    double d = dday();
    // No remainder means a whole number of days since the epoch, which is midnight in UTC.
    EXPECT_EQ(fmod(d, 86400), 0.0);
    EXPECT_LE(d, dtime());
    // Midnight is at most 86400 seconds back; the extra second covers a day change between the two
    // calls.
    EXPECT_GT(d, dtime() - 86401);
}

TEST(UtilExtra, DurationTexts) {
    char buf[256];
    secs_to_hmsf(3723.45, buf);
    // 3723 is 1 * 3600 + 2 * 60 + 3, and the fraction follows the 's' as two digits.
    EXPECT_STREQ(buf, "1h02m03s45");

    struct Case {
        double days;
        int unit;
        const char* text;
    };
    // The unit picks the smallest part shown, from 0 for seconds to 4 for years, and that part
    // carries the two decimals. Larger parts that are zero are left out: 0.25 days in hours is
    // "6.00 hr " with no day, and 1.5 days skips the minutes. A year counts as 365.25 days, so
    // 730.5 gives exactly 2.
    const Case cases[] = {
        {1.5, 0, "1 day 12 hr 0.00 sec "},
        {2 + 1.0 / 24 + 30.0 / 1440, 1, "2 days 1 hr 30.00 min "},
        {0.25, 2, "6.00 hr "},
        {365.25 + 2, 3, "1 yr 2.00 days "},
        {730.5, 4, "2.00 yr "},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ndays_to_string(c.days, c.unit, buf), 0);
        EXPECT_STREQ(buf, c.text) << c.days;
    }
    // A negative length is refused with the same code as a null buffer.
    EXPECT_EQ(ndays_to_string(-1, 0, buf), ERR_UNEXPECTED_NULL_POINTER);
    EXPECT_EQ(ndays_to_string(1, 0, nullptr), ERR_UNEXPECTED_NULL_POINTER);

    EXPECT_EQ(timediff_format(5), "00:00:05");
    EXPECT_EQ(timediff_format(65), "00:01:05");
    EXPECT_EQ(timediff_format(3665), "01:01:05");
    // 90061 is 86400 + 3600 + 60 + 1. The day part appears only once a full day has passed.
    EXPECT_EQ(timediff_format(90061), "1 days 01:01:01");
}

TEST(UtilExtra, ByteCounts) {
    struct Case {
        double n, total;
        const char* text;
    };
    // A total of 0 means that none is printed. Otherwise the total alone picks the unit for both
    // numbers: 512 of 2048 becomes 0.50/2.00 KB, while 5e12 of 100 stays in bytes. Cutting goes
    // toward zero, so -3.7 gives -3 and -0.5 gives 0 without a sign.
    const Case cases[] = {
        {512, 0, "512 bytes"},
        {2048, 0, "2.00 KB"},
        {1.5 * 1024 * 1024, 0, "1.50 MB"},
        {512, 2048, "0.50/2.00 KB"},
        {10, 20, "10/20 bytes"},
        {3.0 * 1024 * 1024 * 1024 * 1024, 0, "3.00 TB"},
        // Counts in bytes are cut to whole numbers, beyond an int's range too.
        {5e12, 100, "5000000000000/100 bytes"},
        {1023.9, 1000.7, "1023/1000 bytes"},
        {-3.7, 0, "-3 bytes"},
        {-0.5, 0, "0 bytes"},
        {100, -5e12, "100/-5000000000000 bytes"},
    };
    char buf[64];
    for (const auto& c : cases) {
        nbytes_to_string(c.n, c.total, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(UtilExtra, TimeTexts) {
    EXPECT_STREQ(time_to_string(0), "---");
    // Only the length is compared, because the clock time shown can depend on the local time zone.
    EXPECT_EQ(strlen(time_to_string(1700000000)), strlen("14-Nov-2023 22:13:20"));
    std::string p = precision_time_to_string(1700000000.25);
    // A quarter second is exact in binary, so the four decimals have no rounding doubt.
    EXPECT_EQ(p.substr(p.size() - 5), ".2500");
    // Fourteen characters and the terminator fill this exactly.
    char ts[15];
    mysql_timestamp(1700000000, ts);
    EXPECT_EQ(strlen(ts), 14u);
}

TEST(UtilExtra, StringSubstituteAndMarkers) {
    char out[16];
    EXPECT_EQ(string_substitute("a-b-c", out, sizeof(out), "-", "::"), 0);
    EXPECT_STREQ(out, "a::b::c");
    // The limit passed, 5, is what counts, not the 16 bytes of out: four times "bb" needs 8
    // characters and a terminator.
    EXPECT_EQ(string_substitute("aaaa", out, 5, "a", "bb"), ERR_BUFFER_OVERFLOW);

    char text[] = "say _(\"hello\") now";
    strip_translation(text);
    EXPECT_STREQ(text, "say hello now");

    // The string lives on the heap, and each call's result replaces s, so only the latest pointer
    // is used and freed. A line that already ends in a newline comes back unchanged.
    char* s = strdup("line");
    s = lf_terminate(s);
    EXPECT_STREQ(s, "line\n");
    s = lf_terminate(s);
    EXPECT_STREQ(s, "line\n");
    free(s);
}

TEST(UtilExtra, ParseUrl) {
    PARSED_URL p;
    // The same struct is filled again by each call below. The stored path has no leading slash.
    parse_url("https://user:pw@host.org:8443/path/x", p);
    EXPECT_EQ(p.protocol, URL_PROTOCOL_HTTPS);
    EXPECT_STREQ(p.user, "user");
    EXPECT_STREQ(p.passwd, "pw");
    EXPECT_STREQ(p.host, "host.org");
    EXPECT_EQ(p.port, 8443);
    EXPECT_STREQ(p.path, "path/x");
    // Without a port in the URL the protocol decides: 443 for https, and 80 for socks further
    // down.
    parse_url("https://h/", p);
    EXPECT_EQ(p.port, 443);
    parse_url("socks://h", p);
    EXPECT_EQ(p.protocol, URL_PROTOCOL_SOCKS);
    EXPECT_EQ(p.port, 80);
    // Without a scheme the text up to the first slash is still taken as the host.
    parse_url("plain.host/p", p);
    EXPECT_EQ(p.protocol, URL_PROTOCOL_NONE);
    EXPECT_STREQ(p.host, "plain.host");
    // An overlong host is cut to 255 characters, not rejected.
    parse_url(("http://" + std::string(400, 'h')).c_str(), p);
    EXPECT_EQ(strlen(p.host), 255u);
}

TEST(UtilExtra, UrlEscaping) {
    char out[64];
    // The slash is escaped too. Each escaped byte becomes three, so 5 characters grow to 9.
    escape_url("a b/c", out, sizeof(out));
    EXPECT_STREQ(out, "a%20b%2Fc");
    // Unescaping works in place, since the text can only shrink.
    unescape_url(out);
    EXPECT_STREQ(out, "a b/c");
    std::string s = "x=1&y";
    escape_url(s);
    EXPECT_EQ(s, "x%3D1%26y");
    unescape_url(s);
    EXPECT_EQ(s, "x=1&y");

    // This form drops the scheme and puts an underscore for the slashes and the space, so the
    // original can't be recovered from it. The project form below also loses the trailing
    // underscore.
    escape_url_readable("https://proj.org/a b/", out);
    EXPECT_STREQ(out, "proj.org_a_b_");
    escape_project_url("https://proj.org/a b/", out);
    EXPECT_STREQ(out, "proj.org_a_b");

    // Doubled slashes collapse and a closing slash is added. In the second case a missing scheme
    // becomes http.
    std::string m = "https://proj.org//x";
    canonicalize_master_url(m);
    EXPECT_EQ(m, "https://proj.org/x/");
    m = "proj.org";
    canonicalize_master_url(m);
    EXPECT_EQ(m, "http://proj.org/");

    EXPECT_TRUE(valid_master_url("http://proj.org/x/"));
    // Each rejected URL breaks one rule: an unsupported scheme, a host without a dot, no closing
    // slash, and a host that starts with a dot.
    EXPECT_FALSE(valid_master_url("ftp://proj.org/"));
    EXPECT_FALSE(valid_master_url("http://projorg/"));
    EXPECT_FALSE(valid_master_url("http://proj.org/x"));
    EXPECT_FALSE(valid_master_url("http://.org/x/"));
}

TEST(UtilExtra, SerialnumAndPushUnique) {
    std::string platform, vbox, others;
    // The groups keep their brackets, and those after the vbox one are joined in their original
    // order.
    parse_serialnum("[linux|x86_64][vbox|7.0][CUDA|1][OpenCL|2]", platform, vbox, others);
    EXPECT_EQ(platform, "[linux|x86_64]");
    EXPECT_EQ(vbox, "[vbox|7.0]");
    EXPECT_EQ(others, "[CUDA|1][OpenCL|2]");

    std::vector<std::string> v;
    push_unique("a", v);
    push_unique("b", v);
    // The repeated "a" is dropped, and the order of first insertion stays.
    push_unique("a", v);
    EXPECT_EQ(v, (std::vector<std::string>{"a", "b"}));
}

TEST(UtilExtra, UpdateAverage) {
    double avg = 0, avg_time = 0;
    // The average starts with no earlier time, so the 100 units are spread over the two days since
    // the work began, giving 50 per day. Both avg and avg_time are updated in place and carried
    // into the next calls.
    update_average(86400 * 2, 0, 100, 86400, avg, avg_time);
    EXPECT_DOUBLE_EQ(avg, 50);          // first sample: work per day
    EXPECT_EQ(avg_time, 86400 * 2);
    // One day equals the half-life given, so the old average is halved from 50 to 25.
    update_average(86400 * 3, 0, 0, 86400, avg, avg_time);
    EXPECT_NEAR(avg, 25, 1e-9);         // one half-life later, no new work
    double before = avg;
    // With the same time as before nothing decays. The 10 units add ln 2 * 10, about 6.93, which
    // brings 25 to about 31.93.
    update_average(86400 * 3, 0, 10, 86400, avg, avg_time);
    EXPECT_NEAR(avg, before + M_LN2 * 10, 1e-9);   // no time passed
}

TEST(UtilExtra, ReadFile) {
    TempDir dir;
    std::string path = dir.file("f");
    write_file(path, "0123456789");
    char* buf = nullptr;
    ASSERT_EQ(read_file_malloc(path.c_str(), buf), 0);
    EXPECT_STREQ(buf, "0123456789");
    // The caller owns the returned buffer and must free it before buf is reused for the next read.
    free(buf);
    ASSERT_EQ(read_file_malloc(path.c_str(), buf, 4, false), 0);
    EXPECT_STREQ(buf, "0123");
    free(buf);
    std::string s;
    // The last argument chooses which end the limit keeps: true gives the last four bytes, false
    // gave the first four above.
    ASSERT_EQ(read_file_string(path.c_str(), s, 4, true), 0);
    EXPECT_EQ(s, "6789");
    EXPECT_EQ(read_file_string(dir.file("missing").c_str(), s), ERR_FOPEN_FAILED);
}

TEST(UtilExtra, WaitClientMutex) {
    TempDir dir;
    std::string path = dir.file("lockfile");
    // A child holds the lock until the parent closes the pipe.
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child has to drop its own copy of this write end. Otherwise its read would never see
        // the end of the pipe, and it would keep the lock forever.
        close(to_child[1]);
        close(from_child[0]);
        FILE_LOCK lock;
        char ok = lock.lock(path.c_str()) == 0 ? 'y' : 'n';
        // The byte tells the parent that the lock attempt is over, so the check does not run too
        // early. An 'n' lets the parent fail at once.
        if (write(from_child[1], &ok, 1) != 1) _exit(1);
        char c;
        while (read(to_child[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(to_child[0]);
    close(from_child[1]);
    char ok = 0;
    ASSERT_EQ(read(from_child[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    // The call takes the directory, not the file, so the child's lock works only because its file
    // bears the name "lockfile".
    EXPECT_EQ(wait_client_mutex(dir.path().c_str(), 0), ERR_ALREADY_RUNNING);
    close(to_child[1]);
    int status;
    // Closing the pipe only tells the child to leave; waiting makes sure that it and its lock are
    // gone before the next call.
    waitpid(pid, &status, 0);
    close(from_child[0]);
    EXPECT_EQ(wait_client_mutex(dir.path().c_str(), 0), 0);
    TempDir other;
    EXPECT_EQ(wait_client_mutex(other.path().c_str(), 0), 0);
    // In a directory that had no lock file, the successful call must have created one.
    EXPECT_TRUE(file_exists(other.file("lockfile")));
}

TEST(UtilExtra, RandNormalLooksNormal) {
    // A fixed seed makes the rand() sequence the same on each run.
    srand(12345);
    double sum = 0, sq = 0;
    const int n = 20000;
    for (int i = 0; i < n; i++) {
        double x = rand_normal();
        sum += x;
        sq += x * x;
    }
    // For 20000 samples the mean has a standard error of about 0.007, and the mean square about
    // 0.01. A tolerance of 0.05 is therefore at least five standard errors for both.
    EXPECT_NEAR(sum / n, 0, 0.05);
    EXPECT_NEAR(sq / n, 1, 0.05);
}

TEST(UtilExtra, StateTables) {
    struct Case {
        // The functions under test share this signature, so one table can cover them all. The
        // fallback texts differ in wording and capitals between functions, so each is pinned
        // separately.
        const char* (*fn)(int);
        int code;
        const char* text;
    };
    const Case cases[] = {
        {network_status_string, 3, "reference site lookup pending"},
        {network_status_string, 9, "unknown"},
        {rpc_reason_string, 7, "Requested by project"},
        {rpc_reason_string, 0, "Unknown reason"},
        {suspend_reason_string, 32, "need disk space - check preferences"},
        {suspend_reason_string, 4100, "GUI not active"},
        {suspend_reason_string, 3, "unknown reason"},
        {run_mode_string, 2, "according to prefs"},
        {run_mode_string, 0, "unknown"},
        {battery_state_string, 4, "overheated"},
        {result_client_state_string, 7, "upload failed"},
        {result_scheduler_state_string, 2, "scheduled"},
        {active_task_state_string, 10, "COPY_PENDING"},
        {active_task_state_string, 11, "Unknown"},
        {batch_state_string, 4, "retired"},
        {batch_state_string, -1, "unknown"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.fn(c.code), c.text) << c.code;
}

}  // namespace
