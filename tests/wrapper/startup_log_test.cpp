// Start-up messages: to standard error always, into the slot's stderr.txt only while enabled
// and only when standard error is another file.
#include "startup_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_util.h"

namespace {

class StartupLog : public ::testing::Test {
protected:
    TempDir dir;
    char saved_cwd[4096];
    int saved_stderr = -1;
    void SetUp() override {
        ASSERT_TRUE(getcwd(saved_cwd, sizeof(saved_cwd)));
        ASSERT_EQ(0, chdir(dir.path().c_str()));
        saved_stderr = dup(STDERR_FILENO);
    }
    void TearDown() override {
        set_startup_log_copy(false);
        fflush(stderr);
        dup2(saved_stderr, STDERR_FILENO);
        close(saved_stderr);
        ASSERT_EQ(0, chdir(saved_cwd));
    }
    // Points standard error at a file of the slot.
    void stderr_to(const char* name) {
        fflush(stderr);
        int fd = open(name, O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
};

TEST_F(StartupLog, CopiedIntoTheSlotLogOnlyWhileOnAndElsewhere) {
    stderr_to("launch.txt");
    startup_message("off %d\n", 1);
    EXPECT_FALSE(file_exists("stderr.txt"));
    set_startup_log_copy(true);
    startup_message("on %d\n", 2);
    set_startup_log_copy(false);
    startup_message("off %d\n", 3);
    EXPECT_EQ("off 1\non 2\noff 3\n", read_file("launch.txt"));
    EXPECT_EQ("on 2\n", read_file("stderr.txt"));
    // Once standard error is the slot's log itself, nothing is doubled.
    set_startup_log_copy(true);
    stderr_to("stderr.txt");
    startup_message("once\n");
    EXPECT_EQ("on 2\nonce\n", read_file("stderr.txt"));
}

TEST_F(StartupLog, NumbersInTheCConventionsAndLongLinesStillEnd) {
    stderr_to("launch.txt");
    std::string old = setlocale(LC_ALL, nullptr);
    bool comma = setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    startup_message("%.2f\n", 1.5);
    setlocale(LC_ALL, old.c_str());
    if (comma) {
        EXPECT_EQ("1.50\n", read_file("launch.txt"));
    }
    std::string huge(10000, 'x');
    startup_message("%s\n", huge.c_str());
    std::string text = read_file("launch.txt");
    EXPECT_EQ('\n', text.back());
    EXPECT_LT(text.size(), 5000u);
}

TEST_F(StartupLog, ASlotLogThatIsNoRegularFileIsLeftAlone) {
    stderr_to("launch.txt");
    ASSERT_EQ(0, mkfifo("stderr.txt", 0644));
    set_startup_log_copy(true);
    startup_message("never blocks\n");  // a FIFO without a reader is not waited for
    EXPECT_EQ("never blocks\n", read_file("launch.txt"));
}

}  // namespace
