// Faults whose handling takes long by design: tasks that ignore SIGTERM or sit stopped when
// the client quits or aborts; the kill escalates to SIGKILL only after its waits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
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

void PrintTo(const StubbornCase& c, std::ostream* os) { *os << c.name; }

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
    if (c.suspend_first) {
        ASSERT_TRUE(wait_until([&] { return process_state(task) == 'T'; }, 10));
    }
    if (c.stops_itself) {
        // The job runner continues a self-stopped task as soon as its keeper reports the stop;
        // that short stop can pass unseen here, but never unlogged.
        ASSERT_TRUE(wait_until([&] {
            return process_state(task) == 'T' ||
                   log().find("stopped itself; continuing it") != std::string::npos;
        }, 10)) << log();
    }
    if (c.suspend_first && strstr(c.extra, "multi_process")) {
        ASSERT_TRUE(wait_until([&] { return process_state(child) == 'T'; }, 10));
    }
    ASSERT_TRUE(emu->send_control_wait(c.request, 10));
    int status = wait_end(90);
    ASSERT_NE(-1, status) << "wrapper still running\n" << log();
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();
    EXPECT_FALSE(exists("nuvix_finish_called"));
    // The wrapper's exit comes after the end of everything it started.
    EXPECT_FALSE(process_alive(task)) << "task " << task;
    if (child) {
        EXPECT_FALSE(process_alive(child)) << "child " << child;
    }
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

}  // namespace
