// Progress files of a task, the job checkpoint file and the trickle-up period.
#include "progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "test_util.h"

namespace {

// Every test works in its own slot directory as the working directory.
class SlotDir : public ::testing::Test {
protected:
    // Members are destroyed only after TearDown has run, so the process has already left this
    // directory when dir goes away.
    TempDir dir;
    char saved[4096];
    void SetUp() override {
        // The old directory must be saved before the chdir: the tests use relative names, and
        // TearDown needs this path to get back.
        ASSERT_TRUE(getcwd(saved, sizeof(saved)));
        ASSERT_EQ(0, chdir(dir.path().c_str()));
    }
    void TearDown() override { ASSERT_EQ(0, chdir(saved)); }

    // Sets access and modification time to a whole second with zero nanoseconds, so a test can
    // place a change exactly without waiting for the clock.
    static void set_mtime(const char* path, time_t seconds) {
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path, times, 0));
    }
};

using FractionDone = SlotDir;

TEST_F(FractionDone, LastNumberInTheTail) {
    struct Case {
        const char* content;
        double expected;
    };
    const Case cases[] = {
        {"0.42\n", 0.42},
        {"0.1\n0.2\n0.42\n", 0.42},
        {"1.7\n", 1.0},
        {"-0.5\n", 0.0},
        {"0.3\nrunning step 9\n", 0.3},
        {"  0.25 done\n", 0.25},
        // 0.9 lies before the last 32 bytes, so only the tail's number counts.
        {"0.9\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n0.6\n", 0.6},
        // The window can start inside a line; the fragment's digits (1111...) count, clamped to 1.
        {"0.111111111111111111111111111111111111111111111\n", 1.0},
        {"", 0.0},
        {"no numbers here\n", 0.0},
        {"nan\n", 0.0},
        {"0.5\nnan\n", 0.5},
        // Only decimal numbers count: no infinities, and of a hexadecimal text only its 0.
        {"0.5\ninf\n", 0.5},
        {"0.5\n-infinity\n", 0.5},
        {"0.5\n0x1p0\n", 0.0},
        {"+.75\n", 0.75},
        {"0.5\n.\n", 0.5},
        {"\x01\x02\xff binary\n", 0.0},
    };
    // One task serves all the cases, so each call has to read the rewritten file afresh; a value
    // kept from the case before would show as a mismatch.
    TASK task = TASK();
    task.fraction_done_filename = "fd";
    for (const Case& c : cases) {
        ASSERT_TRUE(write_file("fd", c.content));
        EXPECT_NEAR(c.expected, task.fraction_done(), 1e-9) << c.content;
    }
}

TEST_F(FractionDone, NoFileOrNoName) {
    TASK task = TASK();
    EXPECT_EQ(0, task.fraction_done());
    task.fraction_done_filename = "missing";
    EXPECT_EQ(0, task.fraction_done());
}

TEST_F(FractionDone, ReadInTheCConventionsWhateverTheLocale) {
    TASK task = TASK();
    task.fraction_done_filename = "fd";
    ASSERT_TRUE(write_file("fd", "0.42\n"));
    // Copied into a string because the pointer setlocale returns may refer to storage that a later
    // setlocale call overwrites.
    std::string old = setlocale(LC_ALL, nullptr);
    // A failed setlocale leaves the locale as it was, so skipping here has nothing to restore.
    if (!setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no decimal-comma locale here";
    // With a decimal comma in force, a locale-dependent parse of "0.42" would stop at the point
    // and yield 0.
    double f = task.fraction_done();
    setlocale(LC_ALL, old.c_str());
    EXPECT_NEAR(0.42, f, 1e-12);
}

// A FIFO with no writer would block an open for ever; a directory has no numbers. Neither is
// read, and each is told once per task.
TEST_F(FractionDone, FilesThatAreNoRegularFilesAreNeverRead) {
    ASSERT_EQ(0, mkfifo("fifo", 0644));
    ASSERT_EQ(0, mkdir("dir", 0755));
    for (const char* name : {"fifo", "dir"}) {
        SCOPED_TRACE(name);
        // A new task for each name, with its report flags cleared, so the message for "fifo" can't
        // suppress the one for "dir".
        TASK task = TASK();
        task.fraction_file_reported = false;
        task.checkpoint_file_reported = false;
        task.stat_first = true;
        task.fraction_done_filename = name;
        task.checkpoint_filename = name;
        ::testing::internal::CaptureStderr();
        // Each question is asked twice so that a message repeated on the second call would appear
        // in the log.
        EXPECT_EQ(0, task.fraction_done());
        EXPECT_EQ(0, task.fraction_done());
        EXPECT_FALSE(task.has_checkpointed());
        EXPECT_FALSE(task.has_checkpointed());
        std::string log = ::testing::internal::GetCapturedStderr();
        std::string fd_msg = std::string("fraction_done_filename ") + name + " is not a regular file";
        std::string ck_msg = std::string("checkpoint_filename ") + name + " is not a regular file";
        EXPECT_NE(std::string::npos, log.find(fd_msg)) << log;
        // First and last occurrence coincide only if the text is there once. Both would also be
        // npos if it were absent, which the check before this one rules out.
        EXPECT_EQ(log.find(fd_msg), log.rfind(fd_msg)) << log;
        EXPECT_NE(std::string::npos, log.find(ck_msg)) << log;
        EXPECT_EQ(log.find(ck_msg), log.rfind(ck_msg)) << log;
    }
}

using Weights = SlotDir;

// A sum that fits leaves the weights untouched. 1e308 + 1e308 exceeds the largest double, and the
// weights expected then are each divided by the largest: 1 and 1, total 2. Likewise big and big /
// 2 become 1 and 0.5, total 1.5.
TEST_F(Weights, TheTotalStaysFiniteAndKeepsTheProportions) {
    const double big = std::numeric_limits<double>::max();
    struct Case {
        std::vector<double> weights;
        double total;
        std::vector<double> scaled;  // the weights afterwards
    };
    const Case cases[] = {
        {{1, 3}, 4, {1, 3}},
        {{0, 0}, 0, {0, 0}},
        {{}, 0, {}},
        {{1e308, 1e308}, 2, {1, 1}},
        {{big, big, 0}, 2, {1, 1, 0}},
        {{big, big / 2}, 1.5, {1, 0.5}},
    };
    for (const Case& c : cases) {
        std::vector<TASK> list;
        for (double w : c.weights) {
            TASK t = TASK();
            t.weight = w;
            list.push_back(t);
        }
        // The call may rewrite the weights in the list itself, which is why they are compared
        // again below.
        double total = total_task_weight(list);
        EXPECT_TRUE(std::isfinite(total));
        EXPECT_DOUBLE_EQ(c.total, total);
        for (size_t i = 0; i < list.size(); i++) EXPECT_DOUBLE_EQ(c.scaled[i], list[i].weight);
    }
}

TEST_F(Weights, TheReportedFractionIsFiniteBoundedAndNeverFalls) {
    struct Step {
        double computed;
        double sent;
    };
    // The order matters, as each result depends on the highest value sent before it: 0.2 after 0.3
    // still sends 0.3, and so do NaN and -1. Once INFINITY has sent 1.0, the last two steps can't
    // send less.
    const Step steps[] = {{0.1, 0.1}, {0.3, 0.3}, {0.2, 0.3}, {NAN, 0.3}, {-NAN, 0.3}, {-1, 0.3},
                          {INFINITY, 1.0}, {0.99999999999, 1.0}, {1.0000000001, 1.0}};
    // The highest value outlives a single call, so it is cleared before use, and again at the end
    // so that 0.5 is not left as a floor for whatever runs next.
    reset_reported_fraction();
    for (const Step& s : steps) EXPECT_EQ(s.sent, reported_fraction(s.computed)) << s.computed;
    reset_reported_fraction();
    // With nothing sent yet, NaN falls back to 0.
    EXPECT_EQ(0, reported_fraction(NAN));
    EXPECT_EQ(0.5, reported_fraction(0.5));
    reset_reported_fraction();
}

using HasCheckpointed = SlotDir;

TEST_F(HasCheckpointed, FirstSightIsOnlyTheBaseline) {
    TASK task = TASK();
    task.stat_first = true;
    EXPECT_FALSE(task.has_checkpointed());  // no name
    task.checkpoint_filename = "ck";
    EXPECT_FALSE(task.has_checkpointed());  // no file yet
    // Looking for a missing file does not use up the first sight; the baseline is still to be
    // taken when the file appears.
    EXPECT_TRUE(task.stat_first);
    ASSERT_TRUE(write_file("ck", "1"));
    set_mtime("ck", 1000);
    // The first call records time 1000 as the baseline, the second finds it unchanged. Neither is
    // a checkpoint, since the file may date from before this run.
    EXPECT_FALSE(task.has_checkpointed());
    EXPECT_FALSE(task.has_checkpointed());
    set_mtime("ck", 1001);
    EXPECT_TRUE(task.has_checkpointed());
    EXPECT_FALSE(task.has_checkpointed());  // one report per change
    // Two writes within one second are one change.
    ASSERT_TRUE(write_file("ck", "2"));
    set_mtime("ck", 1005);
    ASSERT_TRUE(write_file("ck", "3"));
    set_mtime("ck", 1005);
    EXPECT_TRUE(task.has_checkpointed());
    EXPECT_FALSE(task.has_checkpointed());
}

using Checkpoint = SlotDir;

TEST_F(Checkpoint, WriteThenRead) {
    ASSERT_EQ(0, write_checkpoint(2, 350, 1200));
    EXPECT_EQ("2 350.000000 1200.000000\n", read_file("wrapper_checkpoint.txt"));
    EXPECT_FALSE(file_exists("wrapper_checkpoint.txt.tmp"));
    // Starting values that differ from the ones written, so the checks below prove that all three
    // were filled in.
    int n = -1;
    double cpu = -1, run = -1;
    EXPECT_EQ(0, read_checkpoint(n, cpu, run));
    EXPECT_EQ(2, n);
    EXPECT_DOUBLE_EQ(350, cpu);
    EXPECT_DOUBLE_EQ(1200, run);
}

TEST_F(Checkpoint, MissingFile) {
    int n = 7;
    double cpu = 7, run = 7;
    // Failure zeroes the count and the CPU time but leaves the third argument at the caller's 7.
    EXPECT_EQ(ERR_FOPEN_FAILED, read_checkpoint(n, cpu, run));
    EXPECT_EQ(0, n);
    EXPECT_EQ(0, cpu);
    EXPECT_EQ(7, run);
}

// Unlike a missing file, unusable content returns 0. The line is taken whole or not at all: "3
// 1.5" starts with a good count, yet the count comes back 0 and run keeps its 42.
TEST_F(Checkpoint, GarbageCountsAsNoProgress) {
    // 4294967297 is 2^32 + 1 and would wrap to a plausible count of 1; 2147483648 is one past the
    // largest int, and 1e400 is beyond the range of a double.
    const char* cases[] = {"", "garbage\n", "3\n", "3 1.5\n", "\x01\x02\x03\xff", "-2 1.0 1.0\n",
                           "2 nan 1.0\n", "2 1.0 inf\n", "2 -5 1\n",
                           // Counts beyond the int range are garbage, never wrapped round.
                           "4294967297 0 0\n", "2147483648 0 0\n", "99999999999999999999 0 0\n",
                           "2 1e400 0\n", "1,5 2 3\n"};
    for (const char* content : cases) {
        ASSERT_TRUE(write_file("wrapper_checkpoint.txt", content));
        int n = 9;
        double cpu = 9, run = 42;
        EXPECT_EQ(0, read_checkpoint(n, cpu, run)) << content;
        EXPECT_EQ(0, n) << content;
        EXPECT_EQ(0, cpu) << content;
        EXPECT_EQ(42, run) << content;
    }
}

TEST_F(Checkpoint, TheLargestCountAndTheCConventionsWhateverTheLocale) {
    ASSERT_TRUE(write_file("wrapper_checkpoint.txt", "2147483647 1.5 2.25\n"));
    int n = 0;
    double cpu = 0, run = 0;
    EXPECT_EQ(0, read_checkpoint(n, cpu, run));
    EXPECT_EQ(2147483647, n);
    std::string old = setlocale(LC_ALL, nullptr);
    if (!setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no decimal-comma locale here";
    // Results are only collected while the other locale is in force and are checked after it is
    // restored. A locale-dependent printf would write "1,500000" here.
    int written = write_checkpoint(3, 1.5, 2.25);
    std::string text = read_file("wrapper_checkpoint.txt");
    int read = read_checkpoint(n, cpu, run);
    setlocale(LC_ALL, old.c_str());
    EXPECT_EQ(0, written);
    EXPECT_EQ("3 1.500000 2.250000\n", text);
    EXPECT_EQ(0, read);
    EXPECT_EQ(3, n);
    EXPECT_EQ(1.5, cpu);
    EXPECT_EQ(2.25, run);
}

TEST_F(Checkpoint, AFileThatIsNoRegularFileIsNeverOpened) {
    ASSERT_EQ(0, mkfifo("wrapper_checkpoint.txt", 0644));
    int n = 5;
    double cpu = 5, run = 5;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_FOPEN_FAILED, read_checkpoint(n, cpu, run));
    EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find(
                                     "wrapper_checkpoint.txt is not a regular file"));
    EXPECT_EQ(0, n);
}

// A file-size limit of a few bytes stands in for a full disk: the write itself fails. The
// message goes to a pipe, which no such limit applies to. Returns write_checkpoint's result.
static int write_checkpoint_on_a_full_disk(std::string& log) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 1;
    int saved_stderr = dup(STDERR_FILENO);
    // Flushed before the switch so that text already buffered goes to the real stderr, not into
    // the captured log.
    fflush(stderr);
    dup2(pipe_fds[1], STDERR_FILENO);
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG instead,
    // whose text "File too large" the caller looks for.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit old_limit, tiny;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // can raise the soft one again.
    tiny = old_limit;
    // Four bytes can't hold the 22 of "2 30.000000 40.000000\n".
    tiny.rlim_cur = 4;
    setrlimit(RLIMIT_FSIZE, &tiny);
    int result = write_checkpoint(2, 30, 40);
    // The limit is lifted before the signal handler is put back, so no write can meet the limit
    // with the default action in force.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    fflush(stderr);
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    // With stderr already switched back, this closes the last write end. Otherwise the read loop
    // below would never see the end of the pipe and would block.
    close(pipe_fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof(buf))) > 0) log.append(buf, (size_t)n);
    close(pipe_fds[0]);
    return result;
}

TEST_F(Checkpoint, AWriteThatFailsOnAFullDiskIsLoggedAndKeepsTheOldOne) {
    ASSERT_EQ(0, write_checkpoint(1, 10, 20));
    std::string log;
    EXPECT_EQ(ERR_WRITE_FAILED, write_checkpoint_on_a_full_disk(log));
    EXPECT_NE(std::string::npos, log.find("can't write checkpoint wrapper_checkpoint.txt (write): File too "
                                          "large; the previous checkpoint is kept")) << log;
    EXPECT_EQ("1 10.000000 20.000000\n", read_file("wrapper_checkpoint.txt"));
    EXPECT_FALSE(file_exists("wrapper_checkpoint.txt.tmp"));
    // A stale temporary that is a link is replaced, never written through.
    ASSERT_TRUE(write_file("elsewhere", "untouched"));
    // Writing through this link would change "elsewhere", so its content is checked after the next
    // checkpoint.
    ASSERT_EQ(0, symlink("elsewhere", "wrapper_checkpoint.txt.tmp"));
    EXPECT_EQ(0, write_checkpoint(2, 30, 40));
    EXPECT_EQ("untouched", read_file("elsewhere"));
    EXPECT_EQ("2 30.000000 40.000000\n", read_file("wrapper_checkpoint.txt"));
}

TEST_F(Checkpoint, FailedWriteKeepsTheOldCheckpoint) {
    ASSERT_EQ(0, write_checkpoint(1, 10, 20));
    // A directory in the way of the temporary file makes the write fail before any rename.
    ASSERT_EQ(0, mkdir("wrapper_checkpoint.txt.tmp", 0755));
    EXPECT_NE(0, write_checkpoint(2, 30, 40));
    EXPECT_EQ("1 10.000000 20.000000\n", read_file("wrapper_checkpoint.txt"));
    // Once the obstacle is gone the same call succeeds: the failure left nothing behind that
    // blocks a later checkpoint.
    ASSERT_EQ(0, rmdir("wrapper_checkpoint.txt.tmp"));
    EXPECT_EQ(0, write_checkpoint(2, 30, 40));
    EXPECT_EQ("2 30.000000 40.000000\n", read_file("wrapper_checkpoint.txt"));
}

TEST_F(Checkpoint, ReplacesTheFileWholeNeverInPlace) {
    ASSERT_EQ(0, write_checkpoint(1, 10, 20));
    struct stat before;
    ASSERT_EQ(0, stat("wrapper_checkpoint.txt", &before));
    // A reader holding the old file keeps seeing the complete old line.
    FILE* old = fopen("wrapper_checkpoint.txt", "r");
    ASSERT_TRUE(old);
    ASSERT_EQ(0, write_checkpoint(3, 30, 60));
    char line[64] = "";
    ASSERT_TRUE(fgets(line, sizeof(line), old));
    fclose(old);
    EXPECT_STREQ("1 10.000000 20.000000\n", line);
    struct stat after;
    ASSERT_EQ(0, stat("wrapper_checkpoint.txt", &after));
    // Old and new file exist side by side until the rename, so their inode numbers must differ;
    // rewriting in place would keep the number.
    EXPECT_NE(before.st_ino, after.st_ino);
}

using Trickle = SlotDir;

// The pace object carries the time of the last send from call to call. After the send at 3600,
// 7199 is only 3599 further on and sends nothing, while 7200 completes the second period.
TEST_F(Trickle, SentOncePerPeriod) {
    TRICKLE_PACE trickle;
    trickle.period = 3600;
    check_trickle_period(trickle, 3599);
    EXPECT_FALSE(file_exists("trickle_up.xml"));
    check_trickle_period(trickle, 3600);
    std::string sent = read_file("trickle_up.xml");
    EXPECT_NE(std::string::npos, sent.find("<variety>cpu_time</variety>")) << sent;
    EXPECT_NE(std::string::npos, sent.find("<cpu_time>3600.000000</cpu_time>")) << sent;
    // Removed so that the file's presence later can only mean a new send.
    ASSERT_EQ(0, unlink("trickle_up.xml"));
    check_trickle_period(trickle, 7199);
    EXPECT_FALSE(file_exists("trickle_up.xml"));
    check_trickle_period(trickle, 7200);
    EXPECT_NE(std::string::npos, read_file("trickle_up.xml").find("<cpu_time>7200.000000</cpu_time>"));
}

}  // namespace
