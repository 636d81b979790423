// Progress from a task's printed output: the fraction_done_pattern element, the numbers a
// matching line gives, and the incremental reading of the output file.
#include "output_progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "job_file.h"
#include "regexp.h"
#include "test_util.h"

namespace {

struct PatternCase {
    const char* pattern;
    const char* attributes;
    int result;  // 0, or the error code
    bool from_stderr;
};

TEST(OutputPattern, CompilesAndChecksGroups) {
    // A usable pattern has one or two groups; none, three or an empty pattern are refused. Without
    // a stream attribute, standard output is meant. Errors of the expression itself come back as
    // the regexp library's own codes.
    const PatternCase cases[] = {
        {"step ([0-9]+) of ([0-9]+)", "", 0, false},
        {"([0-9.]+)% done", "", 0, false},
        {"progress=(\\d+)", " stream=\"stdout\"", 0, false},
        {"progress=(\\d+)", " stream=\"stderr\"", 0, true},
        {"progress=(\\d+)", " stream=\"stdlog\"", ERR_INVALID_PARAMETER, false},
        {"no groups here", "", ERR_INVALID_PARAMETER, false},
        {"(a)(b)(c)", "", ERR_INVALID_PARAMETER, false},
        {"", "", ERR_INVALID_PARAMETER, false},
        {"unbalanced ([0-9]+", "", RX_ERR_PAREN, false},
        {"([0-9]**)", "", RX_ERR_QUANTIFIER, false},
    };
    for (const PatternCase& c : cases) {
        OUTPUT_PROGRESS p;
        std::string problem;
        EXPECT_EQ(c.result, set_output_pattern(p, c.pattern, c.attributes, problem)) << c.pattern;
        // Result, pattern and problem text must agree: success sets the pattern and leaves the
        // text empty, failure does the reverse.
        EXPECT_EQ(c.result == 0, p.pattern != nullptr) << c.pattern;
        EXPECT_EQ(c.result != 0, !problem.empty()) << c.pattern;
        if (c.result == 0) {
            EXPECT_EQ(c.from_stderr, p.from_stderr) << c.pattern;
        }
    }
}

struct LineCase {
    const char* pattern;
    const char* line;
    bool matches;
    double fraction;
};

TEST(OutputPattern, FractionOfALine) {
    const LineCase cases[] = {
        {"step ([0-9]+) of ([0-9]+)", "step 120 of 1000", true, 0.12},
        {"step ([0-9]+) of ([0-9]+)", "[12:00] step 3 of 4 (eta 5 s)", true, 0.75},
        {"step ([0-9]+) of ([0-9]+)", "step 5 of 0", false, 0},
        {"step ([0-9]+) of ([0-9]+)", "step 9 of 3", true, 1.0},
        {"([0-9.]+)% done", "37.5% done", true, 0.375},
        {"([0-9.]+%) done", "37.5% done", true, 0.375},
        {"([0-9.]+) done", "0.25 done", true, 0.25},
        {"([0-9.]+) done", "1.5 done", true, 1.0},
        {"([0-9.]+) done", "1.2.3 done", false, 0},
        {"([0-9.]+) done", ". done", false, 0},
        {"f=(.*)$", "f=nan", false, 0},
        {"f=(.*)$", "f=inf", false, 0},
        {"f=(.*)$", "f=0x1p-1", false, 0},
        {"f=(.*)$", "f= 0.5 ", true, 0.5},
        {"f=(.*)$", "f=-0.5", true, 0},
        {"f=(.*)$", "f=5e-1", true, 0.5},
        {"f=([0-9.]+)", "nothing here", false, 0},
        // Groups on a side of "|" that did not match have no place in the line.
        {"x|([0-9.]+)", "x", false, 0},
        {"x|([0-9.]+)", "0.5", true, 0.5},
        {"x|([0-9.]+)%", "x", false, 0},
        {"none|([0-9]+) of ([0-9]+)", "none", false, 0},
        {"([0-9]+) of ([0-9]+)|none", "none", false, 0},
        {"([0-9]+)|of ([0-9]+)", "of 4", false, 0},
    };
    for (const LineCase& c : cases) {
        OUTPUT_PROGRESS p;
        std::string problem;
        ASSERT_EQ(0, set_output_pattern(p, c.pattern, "", problem)) << c.pattern;
        // On the heap and exactly as long as the line, so that the sanitizer build sees a
        // read outside it.
        size_t len = strlen(c.line);
        std::unique_ptr<char[]> line(new char[len + 1]);
        memcpy(line.get(), c.line, len + 1);
        double f = -1;
        EXPECT_EQ(c.matches, fraction_from_line(p.pattern.get(), line.get(), f)) << c.line;
        if (c.matches) {
            EXPECT_NEAR(c.fraction, f, 1e-12) << c.line;
        }
    }
}

// A task's output file in its own directory, read as the job runner reads it.
class OutputFile : public ::testing::Test {
protected:
    TempDir dir;
    // Carries the state from one poll to the next, such as the file offset and the last value.
    // Successive polls in a test therefore build on each other.
    OUTPUT_PROGRESS progress;
    std::string out;

    void SetUp() override {
        std::string problem;
        ASSERT_EQ(0, set_output_pattern(progress, "step ([0-9]+) of ([0-9]+)", "", problem));
        out = dir.file("out.txt");
    }
    // Opens, appends and closes on each call, as separate writes by a task would look to the
    // reader.
    void append(const std::string& text) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
        close(fd);
    }
    double poll() { return output_fraction_done(progress, out); }
};

TEST_F(OutputFile, FollowsWhatTheTaskAdds) {
    EXPECT_DOUBLE_EQ(0, poll());  // no file yet
    append("starting\nstep 1 of 4\nstep 2 of 4\n");
    EXPECT_DOUBLE_EQ(0.5, poll());
    // A line cut mid-write counts once it is complete.
    append("step 3 o");
    // "step 3 o" has no line end yet, so 2 of 4 still stands. The unfinished piece must be kept,
    // as the next write completes it to "step 3 of 4".
    EXPECT_DOUBLE_EQ(0.5, poll());
    append("f 4\n");
    EXPECT_DOUBLE_EQ(0.75, poll());
    // Lines that do not match keep the last value; so does a poll with nothing new.
    append("writing results\n");
    EXPECT_DOUBLE_EQ(0.75, poll());
    EXPECT_DOUBLE_EQ(0.75, poll());
    // A carriage return ends a line too (progress bars rewrite one line).
    append("step 1 of 8\rstep 7 of 8\r");
    // Both new lines match and the later one wins: 7 of 8.
    EXPECT_DOUBLE_EQ(0.875, poll());
}

TEST_F(OutputFile, OnlyTheNewTailIsRead) {
    append("step 1 of 10\n");
    EXPECT_DOUBLE_EQ(0.1, poll());
    // More than the window at once: the match before it is not seen, and the window begins
    // inside "xstep 9 of 10", whose fragment is no line of its own.
    const size_t window = (size_t)OUTPUT_TAIL_MAX;
    // Sized so that the last OUTPUT_TAIL_MAX bytes start exactly at the "s" of "step 9 of 10":
    // that line with its newline is 13 bytes, and the filler with its own is window - 13. The
    // fragment would match by itself, so the reader has to notice that the byte before it ends no
    // line.
    std::string after(window - 14, 'y');
    append("step 2 of 10\n" + std::string(window, 'x') + "xstep 9 of 10\n" + after + "\n");
    EXPECT_DOUBLE_EQ(0.1, poll());
    EXPECT_LE(progress.buffer.size(), window);
    // A window that begins right after a line end takes that line whole.
    append("a\nstep 5 of 10\n" + after + "\n");
    // The same sizes, but now the byte before the window is the newline after "a", so "step 5 of
    // 10" is a whole line and counts.
    EXPECT_DOUBLE_EQ(0.5, poll());
    append("step 3 of 10\n");
    EXPECT_DOUBLE_EQ(0.3, poll());
    // One line longer than the window, still being written: nothing to take yet, and the
    // rest of it, once ended, is no line of its own either.
    append(std::string(2 * window, 'z'));
    EXPECT_DOUBLE_EQ(0.3, poll());
    append("step 8 of 10\n");
    // "step 8 of 10" merely ends the long line of z's, so it is ignored. Its newline puts the
    // reader back in step, and the next line counts.
    EXPECT_DOUBLE_EQ(0.3, poll());
    append("step 4 of 10\n");
    EXPECT_DOUBLE_EQ(0.4, poll());
}

TEST_F(OutputFile, RestartFindsTheLastValueInTheTail) {
    append("step 1 of 5\nstep 4 of 5\ndone writing\n");
    // Copying keeps the compiled pattern, and the three resets put the reading state back to that
    // of a fresh start. The last line does not match, so the value must come from the line before
    // it: 4 of 5.
    OUTPUT_PROGRESS restarted = progress;
    restarted.offset = 0;
    restarted.value = 0;
    restarted.resolved = false;
    EXPECT_DOUBLE_EQ(0.8, output_fraction_done(restarted, out));
}

TEST_F(OutputFile, TruncatedFileIsReadAgain) {
    append("step 3 of 4, writing a checkpoint\n");
    EXPECT_DOUBLE_EQ(0.75, poll());
    // The first text is 34 bytes and its replacement 12, so the file is now shorter than the
    // offset already read. The old offset and value must both be given up.
    ASSERT_EQ(0, truncate(out.c_str(), 0));
    append("step 1 of 4\n");
    EXPECT_DOUBLE_EQ(0.25, poll());
    // Replaced by another file of the same size.
    std::string other = dir.file("other.txt");
    ASSERT_TRUE(write_file(other, "step 2 of 4\n"));
    // Old and new file are both 12 bytes long, so size against offset shows no change; the
    // replacement has to be recognised by something other than length.
    ASSERT_EQ(0, rename(other.c_str(), out.c_str()));
    EXPECT_DOUBLE_EQ(0.5, poll());
}

TEST_F(OutputFile, HugeSparseFileReadsOnlyItsTail) {
    const long long gigabyte = 1LL << 30;
    {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Extending the file this way leaves a hole that reads as zeros, so a gigabyte costs next
        // to no disk space.
        ASSERT_EQ(0, ftruncate(fd, gigabyte));
        close(fd);
    }
    append("\nstep 2 of 8\n");
    EXPECT_DOUBLE_EQ(0.25, poll());
    // The offset is a position in the file, not a count of bytes read: the hole plus the 13
    // appended bytes. The leading newline of those 13 separates the step line from the zeros.
    EXPECT_EQ(gigabyte + 13, progress.offset);
}

TEST_F(OutputFile, FifoInItsPlaceIsNotRead) {
    ASSERT_EQ(0, mkfifo(out.c_str(), 0644));
    // With no writer, a blocking open would never return. The poll has to come back with the
    // starting value 0.
    EXPECT_DOUBLE_EQ(0, poll());
}

// The element in job.xml.
class OutputPatternJob : public ::testing::Test {
protected:
    void SetUp() override { clear_job_description(); }
    void TearDown() override { clear_job_description(); }
    // Wraps the given elements in a single task, so the cases list just what matters to the
    // pattern.
    static int parse(const std::string& task_elements) {
        std::string xml = "<job_desc><task><application>a</application>" + task_elements +
                          "</task></job_desc>";
        FILE* f = fmemopen(const_cast<char*>(xml.data()), xml.size(), "r");
        if (!f) return -1;
        int retval = parse_job_desc(f);
        fclose(f);
        return retval;
    }
};

TEST_F(OutputPatternJob, ElementAndStream) {
    ASSERT_EQ(0, parse("<stdout_filename>out.txt</stdout_filename>"
                       "<fraction_done_pattern>step ([0-9]+) of ([0-9]+)</fraction_done_pattern>"));
    ASSERT_EQ(1u, tasks.size());
    ASSERT_TRUE(tasks[0].output_progress.pattern);
    EXPECT_FALSE(tasks[0].output_progress.from_stderr);
    clear_job_description();
    ASSERT_EQ(0, parse("<stderr_filename>err.txt</stderr_filename>"
                       "<fraction_done_pattern stream=\"stderr\">([0-9.]+)% done</fraction_done_pattern>"));
    ASSERT_EQ(1u, tasks.size());
    EXPECT_TRUE(tasks[0].output_progress.from_stderr);
    // Copies of the task share the compiled pattern.
    TASK copy = tasks[0];
    // Equal pointers show that a copy refers to the same compiled pattern instead of compiling its
    // own.
    EXPECT_EQ(copy.output_progress.pattern.get(), tasks[0].output_progress.pattern.get());
    clear_job_description();
    ASSERT_EQ(0, parse("<stdout_filename>out.txt</stdout_filename>"));
    EXPECT_FALSE(tasks[0].output_progress.pattern);
}

// The reader reports it and returns its own result; the job runner then ends with status 1.
TEST_F(OutputPatternJob, UnusablePatternEndsTheJob) {
    struct Case {
        const char* elements;
        const char* message;
    };
    const Case cases[] = {
        {"<stdout_filename>o</stdout_filename><fraction_done_pattern>(x</fraction_done_pattern>",
         "re_comp_w\\(\\) failed: -4"},
        {"<stdout_filename>o</stdout_filename><fraction_done_pattern>x</fraction_done_pattern>",
         "0 parenthesised groups"},
        {"<stdout_filename>o</stdout_filename>"
         "<fraction_done_pattern stream=\"log\">(x)</fraction_done_pattern>",
         "neither stdout nor stderr"},
        {"<fraction_done_pattern>(x)</fraction_done_pattern>", "names no stdout_filename"},
        {"<stdout_filename>o</stdout_filename>"
         "<fraction_done_pattern stream=\"stderr\">(x)</fraction_done_pattern>",
         "names no stderr_filename"},
    };
    for (const Case& c : cases) {
        clear_job_description();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(JOB_FILE_BAD_PATTERN, parse(c.elements)) << c.elements;
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::regex_search(log, std::regex(c.message))) << log;
    }
}

// Giving both sources is allowed: the parse succeeds and logs that the pattern is not used.
TEST_F(OutputPatternJob, FractionFileWins) {
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(0, parse("<stdout_filename>out.txt</stdout_filename>"
                       "<fraction_done_filename>fd</fraction_done_filename>"
                       "<fraction_done_pattern>([0-9.]+)</fraction_done_pattern>"));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("fraction_done_pattern is not used")) << log;
    TempDir dir;
    char saved[4096];
    ASSERT_TRUE(getcwd(saved, sizeof(saved)));
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    ASSERT_TRUE(write_file("out.txt", "0.9\n"));
    ASSERT_TRUE(write_file("fd", "0.2\n"));
    // The file names are relative, so this must run inside the directory. The two files hold
    // different values, 0.9 and 0.2, so the result tells which one was read.
    double f = tasks[0].fraction_done();
    // The old directory is restored before the value is checked.
    ASSERT_EQ(0, chdir(saved));
    EXPECT_DOUBLE_EQ(0.2, f);
}

}  // namespace
