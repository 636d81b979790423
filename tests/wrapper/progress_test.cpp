// Progress files of a task, the job checkpoint file and the trickle-up period.
#include "progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "error_numbers.h"
#include "test_util.h"

namespace {

// Every test works in its own slot directory as the working directory.
class SlotDir : public ::testing::Test {
protected:
    TempDir dir;
    char saved[4096];
    void SetUp() override {
        ASSERT_TRUE(getcwd(saved, sizeof(saved)));
        ASSERT_EQ(0, chdir(dir.path().c_str()));
    }
    void TearDown() override { ASSERT_EQ(0, chdir(saved)); }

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

using HasCheckpointed = SlotDir;

TEST_F(HasCheckpointed, FirstSightIsOnlyTheBaseline) {
    TASK task = TASK();
    task.stat_first = true;
    EXPECT_FALSE(task.has_checkpointed());  // no name
    task.checkpoint_filename = "ck";
    EXPECT_FALSE(task.has_checkpointed());  // no file yet
    EXPECT_TRUE(task.stat_first);
    ASSERT_TRUE(write_file("ck", "1"));
    set_mtime("ck", 1000);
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
    EXPECT_EQ(ERR_FOPEN_FAILED, read_checkpoint(n, cpu, run));
    EXPECT_EQ(0, n);
    EXPECT_EQ(0, cpu);
    EXPECT_EQ(7, run);
}

TEST_F(Checkpoint, GarbageCountsAsNoProgress) {
    const char* cases[] = {"", "garbage\n", "3\n", "3 1.5\n", "\x01\x02\x03\xff", "-2 1.0 1.0\n",
                           "2 nan 1.0\n", "2 1.0 inf\n", "2 -5 1\n"};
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

TEST_F(Checkpoint, FailedWriteKeepsTheOldCheckpoint) {
    ASSERT_EQ(0, write_checkpoint(1, 10, 20));
    // A directory in the way of the temporary file makes the write fail before any rename.
    ASSERT_EQ(0, mkdir("wrapper_checkpoint.txt.tmp", 0755));
    EXPECT_NE(0, write_checkpoint(2, 30, 40));
    EXPECT_EQ("1 10.000000 20.000000\n", read_file("wrapper_checkpoint.txt"));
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
    EXPECT_NE(before.st_ino, after.st_ino);
}

using Trickle = SlotDir;

TEST_F(Trickle, SentOncePerPeriod) {
    trickle_period = 3600;
    last_trickle_report_time = 0;
    runtime = 3599;
    check_trickle_period();
    EXPECT_FALSE(file_exists("trickle_up.xml"));
    runtime = 3600;
    check_trickle_period();
    std::string sent = read_file("trickle_up.xml");
    EXPECT_NE(std::string::npos, sent.find("<variety>cpu_time</variety>")) << sent;
    EXPECT_NE(std::string::npos, sent.find("<cpu_time>3600.000000</cpu_time>")) << sent;
    ASSERT_EQ(0, unlink("trickle_up.xml"));
    runtime = 7199;
    check_trickle_period();
    EXPECT_FALSE(file_exists("trickle_up.xml"));
    runtime = 7200;
    check_trickle_period();
    EXPECT_NE(std::string::npos, read_file("trickle_up.xml").find("<cpu_time>7200.000000</cpu_time>"));
    trickle_period = 0;
    runtime = 0;
    last_trickle_report_time = 0;
}

}  // namespace
