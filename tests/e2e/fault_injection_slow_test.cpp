// Faults whose handling takes long by design: tasks that ignore SIGTERM or sit stopped when
// the client quits or aborts (the kill escalates only after its waits), and a read-only
// slot (the lock file cannot be made, so the wrapper waits out the lock retry).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fault_injection_slot.h"

using namespace fault_e2e;

namespace {

struct StubbornCase {
    const char* name;
    const char* command_line;   // writes t.pid, and c.pid when it has a child
    const char* extra;          // further task elements
    bool suspend_first;         // the client suspends the job before the request
    bool stops_itself;          // the task stops itself before the request
    const char* request;
};

class StubbornTask : public FaultSlot, public ::testing::WithParamInterface<StubbornCase> {};

TEST_P(StubbornTask, GoneAfterTheEscalation) {
    const StubbornCase& c = GetParam();
    make_client();
    put("job.xml", job_xml(fault_task_xml(c.command_line, c.extra)));
    start();
    int task = watch_pid("t.pid");
    ASSERT_GT(task, 0);
    int child = 0;
    if (strstr(c.command_line, "c.pid")) {
        child = watch_pid("c.pid");
        ASSERT_GT(child, 0);
    }
    if (c.suspend_first) {
        ASSERT_TRUE(emu->send_control_wait("<suspend/>", 10));
    }
    if (c.suspend_first || c.stops_itself) {
        ASSERT_TRUE(wait_until([&] { return process_state(task) == 'T'; }, 10));
    }
    ASSERT_TRUE(emu->send_control_wait(c.request, 10));
    int status = wait_end(90);
    ASSERT_NE(-1, status) << "wrapper still running\n" << log();
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();
    EXPECT_FALSE(exists("nuvix_finish_called"));
    EXPECT_TRUE(wait_until([&] { return !process_alive(task); }, 5)) << "task " << task;
    if (child) EXPECT_TRUE(wait_until([&] { return !process_alive(child); }, 5)) << "child " << child;
}

const char* const STUBBORN = "ignore_term pid t.pid spawn c.pid sleep 300";

INSTANTIATE_TEST_SUITE_P(Cases, StubbornTask, ::testing::Values(
    StubbornCase{"IgnoresTermAtQuit", STUBBORN, "", false, false, "<quit/>"},
    StubbornCase{"IgnoresTermAtAbort", STUBBORN, "", false, false, "<abort/>"},
    StubbornCase{"SuspendedIgnoringTermAtQuit", STUBBORN, "", true, false, "<quit/>"},
    StubbornCase{"SuspendedIgnoringTermAtAbort", STUBBORN, "", true, false, "<abort/>"},
    StubbornCase{"SuspendedMultiProcessAtAbort", STUBBORN, "<multi_process/>", true, false, "<abort/>"},
    StubbornCase{"StoppedItselfAtQuit", "pid t.pid stop_self sleep 300", "", false, true, "<quit/>"},
    StubbornCase{"StoppedItselfAtAbort", "ignore_term pid t.pid stop_self sleep 300", "", false, true,
                 "<abort/>"}),
    [](const ::testing::TestParamInfo<StubbornCase>& info) { return std::string(info.param.name); });

// A slot that cannot be written: no lock file can be made, so the wrapper gives up as for a
// lock held elsewhere, with status 0 and without running a task.
TEST_F(FaultSlot, ReadOnlySlot) {
    bool root = geteuid() == 0;
    if (root) ASSERT_TRUE(mount_tiny_slot(256 * 1024));
    make_client(false);
    put("job.xml", job_xml(fault_task_xml("pid t.pid")));
    // A writable mapping of the channel file would keep the filesystem from going read-only.
    emu.reset();
    if (root) {
        ASSERT_TRUE(remount_read_only()) << strerror(errno);
    } else {
        ASSERT_EQ(0, chmod(slot.c_str(), 0555));
    }
    start();
    int status = wait_end(120);
    ASSERT_NE(-1, status) << log();
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();
    EXPECT_NE(std::string::npos, log().find("Can't acquire lockfile")) << log();
    EXPECT_FALSE(exists("t.pid"));
    EXPECT_NE(std::string::npos, log().find("- exiting")) << log();
}

}  // namespace
