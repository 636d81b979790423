#include "signal_safe.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

TEST(SignalSafe, FormatsLongs) {
    // The last two rows need a 64-bit long. LONG_MIN has no positive counterpart, so a formatter
    // that just negated its argument would overflow there.
    struct Case {
        long value;
        const char* text;
    } cases[] = {{0, "0"}, {7, "7"}, {-12, "-12"}, {1234567890L, "1234567890"},
                 {LONG_MAX, "9223372036854775807"}, {LONG_MIN, "-9223372036854775808"}};
    for (const Case& c : cases) {
        // The longest text, LONG_MIN, takes 20 characters and a terminator, 21 of the 24 bytes.
        char buf[24];
        EXPECT_STREQ(ss_format_long(c.value, buf), c.text);
    }
}

TEST(SignalSafe, WritesAllPiecesToADescriptor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The null piece adds nothing and does not end the list: "two" after it is still written.
    ss_write_parts(fds[1], "one ", nullptr, "two", "\n");
    // With the write end closed, the read below returns 0 instead of blocking if nothing was
    // written.
    close(fds[1]);
    char buf[64] = {0};
    ASSERT_GT(read(fds[0], buf, sizeof(buf) - 1), 0);
    close(fds[0]);
    EXPECT_STREQ(buf, "one two\n");
}

TEST(SignalSafe, ReadsStatAndListsAChildAndGrandchild) {
    int ppid;
    char state;
    unsigned long long start;
    ASSERT_TRUE(ss_read_stat(getpid(), ppid, state, start));
    EXPECT_EQ(ppid, getppid());
    EXPECT_GT(start, 0ULL);
    // INT_MAX is above the highest process id Linux gives out, so there is no such process to
    // read.
    EXPECT_FALSE(ss_read_stat(INT_MAX, ppid, state, start));

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (fork() == 0) {
            close(ready[0]);
            ss_write(ready[1], "x");
            pause();
            _exit(0);
        }
        pause();
        _exit(0);
    }
    // The parent gives up its own write end, so its read cannot be kept waiting by a descriptor it
    // holds itself.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    int pids[16];
    int count = 0;
    // The grandchild wrote after its fork returned, so both exist; their parents are set.
    double deadline = ss_monotonic_seconds() + 10;
    while ((count = ss_list_descendants(getpid(), pids, 16)) < 2 && ss_monotonic_seconds() < deadline) {
        ss_sleep_ms(5);
    }
    ASSERT_EQ(count, 2);
    // The kill covers both processes, but only the child can be waited for here; the grandchild is
    // not this process's child.
    ss_signal_all(pids, count, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
}

// A stat descriptor kept open reads what the path does, follows the process's state, and
// reads nothing once the process is gone (so a later process with its id never shows).
TEST(SignalSafe, KeptStatDescriptorFollowsItsProcessOnly) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    // No ready byte is needed: the child has its stat entry as soon as fork has returned here.
    int fd = ss_open_stat(child);
    ASSERT_GE(fd, 0);
    int ppid = 0, by_path_ppid = 0;
    char state = 0, by_path_state = 0;
    unsigned long long start = 0, by_path_start = 0;
    ASSERT_TRUE(ss_read_stat_fd(fd, ppid, state, start));
    ASSERT_TRUE(ss_read_stat(child, by_path_ppid, by_path_state, by_path_start));
    EXPECT_EQ(getpid(), ppid);
    EXPECT_EQ(by_path_ppid, ppid);
    EXPECT_EQ(by_path_start, start);
    kill(child, SIGSTOP);
    double deadline = ss_monotonic_seconds() + 10;
    // SIGSTOP takes effect some time after kill returns, hence the polling. The same descriptor is
    // read again each time, so every read has to begin at the start of the file.
    while (ss_read_stat_fd(fd, ppid, state, start) && state != 'T' && ss_monotonic_seconds() < deadline) {
        ss_sleep_ms(5);
    }
    EXPECT_EQ('T', state);
    kill(child, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The order matters: until waitpid has reaped it, the killed child is a zombie whose stat can
    // still be read.
    EXPECT_FALSE(ss_read_stat_fd(fd, ppid, state, start));
    close(fd);
}

// Fields 4 to 24 after a name, the parent first, rss last.
static std::string stat_line(const char* name, const char* fields) {
    return std::string("4242 (") + name + ") " + fields;
}

TEST(SignalSafe, ParsesStatLinesAsTheKernelWritesThem) {
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime
    // cstime priority nice threads itreal starttime vsize rss, then fields the parser skips.
    const char* fields = "S 17 4242 99 34816 -1 4194304 120 0 3 0 250 50 700 30 -2 0 4 0 123456 8192000 321 "
                         "18446744073709551615 1 1 0 0";
    // A null comm means the name is not compared. In "a) (b c" the first closing parenthesis
    // belongs to the name; a parser that stopped there would take "(b" for the state, so the last
    // one has to end the name.
    struct Case {
        std::string line;
        bool parsed;
        const char* comm;
    } cases[] = {
        {stat_line("burner", fields), true, "burner"},
        {stat_line("a) (b c", fields), true, "a) (b c"},  // blanks and parentheses in the name
        {stat_line("", fields), true, ""},
        {stat_line(std::string(100, 'n').c_str(), fields), true, nullptr},  // cut to fit
        {"4242 burner S 17", false, nullptr},
        {stat_line("burner", "S 17 4242 99 34816 -1 4194304 120 0 3 0 250 50 700 30 -2 0 4 0 123456 8192000"), false,
         nullptr},  // ends before rss
        {stat_line("burner", "S x 4242 99 34816 -1 4194304 120 0 3 0 250 50 700 30 -2 0 4 0 123456 8192000 321"),
         false, nullptr},
        {"4242 (burner)S 17 4242 99 34816 -1 4194304 120 0 3 0 250 50 700 30 -2 0 4 0 123456 8192000 321", false,
         nullptr},
        {"", false, nullptr},
    };
    for (const Case& c : cases) {
        SS_STAT st;
        ASSERT_EQ(c.parsed, ss_parse_stat_line(c.line.c_str(), st)) << c.line;
        if (!c.parsed) continue;
        if (c.comm) {
            EXPECT_STREQ(c.comm, st.comm);
        }
        EXPECT_LT(strlen(st.comm), sizeof(st.comm));
        EXPECT_EQ('S', st.state);
        EXPECT_EQ(17, st.ppid);
        EXPECT_EQ(99, st.session);
        // Neighbouring values differ so that a field read one place off shows: majflt is 3 between
        // two zeros, and the four times are 250, 50, 700 and 30.
        EXPECT_EQ(3UL, st.majflt);
        EXPECT_EQ(250ULL, st.utime);
        EXPECT_EQ(50ULL, st.stime);
        EXPECT_EQ(700ULL, st.cutime);
        EXPECT_EQ(30ULL, st.cstime);
        EXPECT_EQ(-2, st.priority);
        EXPECT_EQ(4, st.num_threads);
        EXPECT_EQ(123456ULL, st.start_time);
        EXPECT_EQ(8192000ULL, st.vsize);
        EXPECT_EQ(321, st.rss);
    }
    SS_STAT self;
    ASSERT_TRUE(ss_read_stat_fields(getpid(), self));
    EXPECT_EQ(getppid(), self.ppid);
    EXPECT_EQ(getsid(0), self.session);
    EXPECT_FALSE(ss_read_stat_fields(INT_MAX, self));
}

// Exit code 7 tells an end through this handler from death by SIGTERM's default action.
static void exit_seven(int) {
    _exit(7);
}

// Polls for the child's end until a deadline; false if it has not ended.
static bool ended_within(pid_t child, double seconds, int& status) {
    double deadline = ss_monotonic_seconds() + seconds;
    while (ss_monotonic_seconds() < deadline) {
        // WNOHANG gives 0 while the child runs. Once this returns true the child is reaped and its
        // id may be reused, so the caller must not signal it again.
        if (waitpid(child, &status, WNOHANG) == child) return true;
        ss_sleep_ms(5);
    }
    return false;
}

TEST(SignalSafe, TerminateReachesAStoppedProcessOnlyWhileItIsTheSame) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGTERM, exit_seven);  // runs only once the process is continued
        // Sent after the handler is installed, so no SIGTERM from the parent can arrive before it.
        ss_write(ready[1], "x");
        for (;;) pause();
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    SS_STAT st;
    ASSERT_TRUE(ss_read_stat_fields(child, st));
    unsigned long long start = st.start_time;
    kill(child, SIGSTOP);
    double deadline = ss_monotonic_seconds() + 30;
    while (ss_read_stat_fields(child, st) && st.state != 'T' && ss_monotonic_seconds() < deadline) ss_sleep_ms(5);
    ASSERT_EQ('T', st.state);

    // The id is right but the start time is one off, so the call must refuse.
    EXPECT_FALSE(ss_terminate_if_same(child, start + 1));  // another process that reused the id
    ASSERT_TRUE(ss_read_stat_fields(child, st));
    // Still stopped: the refused call has not continued the process.
    EXPECT_EQ('T', st.state);

    // A stopped process keeps SIGTERM pending until it is continued, so exit code 7 below needs
    // both the signal and the continuing.
    EXPECT_TRUE(ss_terminate_if_same(child, start));
    int status = 0;
    bool ended = ended_within(child, 30, status);
    // Clean up before the assertion, which would leave the test with the child still there.
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(7, WEXITSTATUS(status));
}

TEST(SignalSafe, FormatsHexAndCopiesAndAppendsWithinTheBuffer) {
    struct HexCase {
        unsigned long long value;
        int min_digits;
        const char* text;
    } hex_cases[] = {{0, 1, "0"}, {0, 4, "0000"}, {0x4005d6, 1, "4005d6"},
                     {0x7fff, 12, "000000007fff"}, {~0ULL, 1, "ffffffffffffffff"},
                     {0xab, 40, "00000000000000ab"}};
    for (const HexCase& c : hex_cases) {
        // Sixteen digits and a terminator. A minimum of 40 is therefore held to 16, while a
        // minimum below the needed digits cuts nothing: 0x4005d6 with 1 keeps all six.
        char buf[17];
        EXPECT_STREQ(ss_format_hex(c.value, c.min_digits, buf), c.text);
    }

    // Room for seven characters and the terminator: after "abc" only "defg" of "defgh" fits, and a
    // full buffer stays as it is.
    char buf[8];
    ss_copy(buf, sizeof(buf), "abc");
    EXPECT_STREQ(buf, "abc");
    ss_append(buf, sizeof(buf), "defgh");
    EXPECT_STREQ(buf, "abcdefg"); // cut to the buffer
    ss_append(buf, sizeof(buf), "x");
    EXPECT_STREQ(buf, "abcdefg");
    ss_copy(buf, sizeof(buf), "0123456789");
    EXPECT_STREQ(buf, "0123456");
    ss_append(buf, sizeof(buf), nullptr);
    EXPECT_STREQ(buf, "0123456");
}

TEST(SignalSafe, ClosesEveryDescriptorButTheKeptOnes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // 40 normally lies beyond a gap of unused numbers, so closing that stopped at the first unused
    // one would miss it.
    int extra = dup2(fds[0], 40);
    ASSERT_EQ(extra, 40);
    pid_t pid = fork();
    if (pid == 0) {
        int keep[1] = {fds[1]};
        ss_close_fds_from(3, keep, 1);
        bool ok = fcntl(0, F_GETFD) >= 0 || errno != EBADF;  // below the range: untouched
        ok = ok && fcntl(fds[1], F_GETFD) >= 0;
        ok = ok && fcntl(fds[0], F_GETFD) < 0 && fcntl(40, F_GETFD) < 0;
        // The verdict travels as the exit code, because a failed expectation in the child would
        // not be recorded in the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fds[0]);
    close(fds[1]);
    close(40);
}

// A pipe armed for the calling thread raises the chosen signal there when written to, and
// SIGIO with 0; the thread takes it in sigtimedwait while it is blocked.
TEST(SignalSafe, DescriptorNewsSignalsTheCallingThread) {
    for (int sig : {0, SIGURG}) {
        SCOPED_TRACE(sig);
        int expected = sig ? sig : SIGIO;
        int p[2];
        ASSERT_EQ(0, pipe(p));
        sigset_t set, saved;
        sigemptyset(&set);
        sigaddset(&set, expected);
        // Blocked before arming: unblocked, SIGIO would by default end the process and SIGURG
        // would be dropped, and sigtimedwait would find neither.
        ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &set, &saved));
        ASSERT_TRUE(ss_signal_io_to_thread(p[0], sig));
        struct timespec none = {0, 0};
        // A zero timeout only polls: arming alone must not raise the signal.
        EXPECT_EQ(-1, sigtimedwait(&set, nullptr, &none));
        ASSERT_EQ(1, write(p[1], "x", 1));
        struct timespec bound = {10, 0};
        siginfo_t info;
        EXPECT_EQ(expected, sigtimedwait(&set, &info, &bound));
        // The kernel fills in si_fd only for a signal chosen explicitly, not for the default
        // SIGIO.
        if (sig) {
            EXPECT_EQ(p[0], info.si_fd);
        }
        // The read end goes first, which disarms it. Closing the write end first could raise one
        // more signal, delivered as soon as the old mask is back.
        close(p[0]);
        close(p[1]);
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    EXPECT_FALSE(ss_signal_io_to_thread(-1, 0));
}
