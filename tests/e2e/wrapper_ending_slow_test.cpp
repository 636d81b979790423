// The job runner's endings beside a daemon that ignores SIGTERM: a lost client (30 s without
// heartbeat, then at most 6 s), a quit and an abort of a suspended multi-process job (at most
// 6 s: task and daemon are ended in one round), each with a margin for a loaded machine.
// Whatever the way of ending, no task, daemon or double-forked process may survive it.
#include <gtest/gtest.h>

#include <string>

#include "wrapper_slot.h"

using namespace wrapper_e2e;

namespace {

// A task that double-forks a detached sleeper, beside a daemon that ignores SIGTERM.
std::string job_with_leftovers(const std::string& extra = "") {
    return job_xml(task_xml("pid daemon.pid ignore_term sleep 100", "<daemon/>") +
                   task_xml("orphan o.pid pid t.pid sleep 100", extra));
}

class WrapperEndingSlow : public WrapperSlot {
protected:
    std::vector<int> job_pids() {
        return {read_pid(path("daemon.pid")), read_pid(path("o.pid")), read_pid(path("t.pid"))};
    }
    void wait_job_running() {
        ASSERT_TRUE(wait_until([&] {
            for (int pid : job_pids()) {
                if (pid <= 0) return false;
            }
            return true;
        }, 20));
    }
    void expect_ended_without_finish(int status) {
        ASSERT_NE(-1, status) << log();
        ASSERT_TRUE(WIFEXITED(status)) << log();
        EXPECT_EQ(0, WEXITSTATUS(status)) << log();
        EXPECT_FALSE(exists("nuvix_finish_called"));
        for (int pid : job_pids()) EXPECT_FALSE(process_alive(pid)) << pid;
    }
};

TEST_F(WrapperEndingSlow, LostClient) {
    put("job.xml", job_with_leftovers());
    start();
    wait_job_running();
    emu.set_heartbeats(false);
    expect_ended_without_finish(wait_end(30 + 6 + 4));
}

TEST_F(WrapperEndingSlow, QuitWhileDaemonsRun) {
    put("job.xml", job_with_leftovers());
    start();
    wait_job_running();
    ASSERT_TRUE(emu.send_control_wait("<quit/>", 10));
    expect_ended_without_finish(wait_end(6 + 4));
}

TEST_F(WrapperEndingSlow, MultiProcessSuspendStopsEverythingThenAbort) {
    put("job.xml", job_with_leftovers("<multi_process/>"));
    start();
    wait_job_running();
    ASSERT_TRUE(emu.send_control_wait("<suspend/>", 10));
    for (int pid : job_pids()) {
        EXPECT_TRUE(wait_until([&] { return process_state(pid) == 'T'; }, 10)) << pid;
    }
    ASSERT_TRUE(emu.send_control_wait("<abort/>", 10));
    expect_ended_without_finish(wait_end(6 + 4));
}

}  // namespace
