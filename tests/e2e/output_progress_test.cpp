// Fraction done taken from what a task prints (fraction_done_pattern), seen by the client
// emulator in the status messages while the real job runner polls the task.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "wrapper_slot.h"

using namespace wrapper_e2e;

namespace {

// Output that appears while the task runs, and the fraction the client then sees.
struct Step {
    std::string output;
    double fraction;
};

struct OutputCase {
    const char* name;
    const char* stream;    // "stdout" or "stderr": the file the pattern reads
    std::string pattern;
    std::string said;      // printed by the task itself as it starts (stdout), then
    double said_fraction;  // the fraction it gives
    bool gigabyte;         // the output file starts as 1 GB (sparse) of older output
    std::vector<Step> steps;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class OutputProgress : public WrapperSlot, public ::testing::WithParamInterface<OutputCase> {
protected:
    size_t status_count() { return emu.messages_of(EMU_STATUS).size(); }

    void append(const std::string& name, const std::string& text) {
        int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
        close(fd);
    }

    // The fraction the client gets once the job runner has certainly polled since now: the
    // last status of three more (a poll and a report each take at most about a second).
    double fraction_after_polls() {
        size_t before = status_count();
        EXPECT_TRUE(nuvix_test::wait_until([&] { return status_count() >= before + 3; }, 20, 0.05));
        return last_fraction();
    }
};

TEST_P(OutputProgress, StatusMessagesCarryTheFraction) {
    const OutputCase& c = GetParam();
    std::string file = std::string(c.stream) == "stderr" ? "err.txt" : "out.txt";
    if (c.gigabyte) {
        int fd = open(path(file).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ftruncate(fd, 1LL << 30));
        close(fd);
    }
    std::string command = c.said.empty() ? "wait go" : "say " + c.said + " wait go";
    put("job.xml", job_xml(task_xml(command, "<stdout_filename>out.txt</stdout_filename>"
                                             "<stderr_filename>err.txt</stderr_filename>"
                                             "<fraction_done_pattern stream=\"" +
                                                 std::string(c.stream) + "\">" + c.pattern +
                                                 "</fraction_done_pattern>")));
    start();
    EXPECT_NEAR(c.said_fraction, fraction_after_polls(), 1e-6) << c.said;
    for (const Step& s : c.steps) {
        append(file, s.output);
        EXPECT_NEAR(s.fraction, fraction_after_polls(), 1e-6) << s.output;
    }
    put("go", "");
    EXPECT_EQ(0, WEXITSTATUS(wait_end(30)));
    EXPECT_DOUBLE_EQ(1.0, last_fraction());
}

INSTANTIATE_TEST_SUITE_P(Outputs, OutputProgress, ::testing::Values(
    OutputCase{"TwoGroups", "stdout", "step ([0-9]+) of ([0-9]+)", "\"step 1 of 8\"", 0.125, false,
               {{"step 2 of 8\nstep 3 of 8\n", 0.375}, {"step 6 of 8\n", 0.75}}},
    OutputCase{"OneGroupFraction", "stdout", "fraction=([0-9.]+)", "", 0, false,
               {{"fraction=0.2\nfraction=0.4\n", 0.4}}},
    OutputCase{"Percent", "stderr", "([0-9.]+)% done", "", 0, false,
               {{"12.5% done\n", 0.125}, {"progress: 62.5% done\n", 0.625}}},
    // Lines that do not match leave the fraction where it was.
    OutputCase{"NoMatch", "stdout", "step ([0-9]+) of ([0-9]+)", "", 0, false,
               {{"warming up\n", 0}, {"step 1 of 4\n", 0.25}, {"writing output\n", 0.25}}},
    // A line still being written counts only once its end is there.
    OutputCase{"LineCutMidWrite", "stdout", "step ([0-9]+) of ([0-9]+)", "", 0, false,
               {{"step 1 of 4\nstep 3 o", 0.25}, {"f 4\n", 0.75}}},
    // A group on the side of "|" that did not match gives no number (and reads nothing
    // outside the line, which the sanitizer build checks).
    OutputCase{"GroupOutsideTheMatch", "stdout", "x|([0-9.]+)", "x", 0, false,
               {{"x\n", 0}, {"0.5\n", 0.5}, {"x\n", 0.5}}},
    // Older output of a gigabyte: only its tail is read, and new lines are found at once.
    OutputCase{"GigabyteFile", "stdout", "step ([0-9]+) of ([0-9]+)", "", 0, true,
               {{"\nstep 1 of 2\n", 0.5}}}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

// After a restart the tail of the appended output gives the last value again at once.
TEST_F(WrapperSlot, OutputPatternAfterRestart) {
    put("out.txt", "step 1 of 5\nstep 3 of 5\nsaving\n");
    put("job.xml", job_xml(task_xml("wait go", "<stdout_filename>out.txt</stdout_filename>"
                                               "<fraction_done_pattern>step ([0-9]+) of ([0-9]+)"
                                               "</fraction_done_pattern>")));
    start();
    EXPECT_TRUE(wait_fraction(0.6, 20)) << last_fraction();
    put("go", "");
    EXPECT_EQ(0, WEXITSTATUS(wait_end(30)));
}

}  // namespace
