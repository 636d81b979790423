// The CPU time the client is sent while a task runs: it includes the descendants that have
// already ended, and it never falls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job_cgroup.h"
#include "proc_util.h"
#include "wrapper_slot.h"

using namespace wrapper_e2e;

namespace {

std::vector<double> reported_cpu(CLIENT_EMULATOR& emu) {
    std::vector<double> values;
    for (const std::string& m : emu.messages_of(EMU_STATUS)) {
        size_t at = m.find("<current_cpu_time>");
        if (at != std::string::npos) values.push_back(atof(m.c_str() + at + 18));
    }
    return values;
}

double last_or_zero(const std::vector<double>& values) { return values.empty() ? 0 : values.back(); }

}  // namespace

// A task of short workers, one after another: at any moment its living processes hold at
// most one worker's 20 ms and the forking parent's own time, a small part of what it has used.
TEST_F(WrapperSlot, RunningCpuTimeCountsEndedDescendantsAndNeverFalls) {
    JOB_CGROUP group;
    std::string name = "nuvix-running-cpu-" + std::to_string(getpid());
    bool counted_by_group = job_cgroup_create(group, name.c_str()) == 0;
    if (counted_by_group) join_procs_fd = group.procs_fd;
    put("job.xml", job_xml(task_xml("pid task.pid workers stop")));
    start();
    ASSERT_TRUE(wait_file("task.pid", 60)) << log();
    int task_pid = read_pid(path("task.pid"));

    // Well above what the living processes hold (read after the report, so no less than at
    // its sample): only the ended workers can make up the difference.
    auto well_above_the_living = [&] {
        double reported = last_or_zero(reported_cpu(emu));
        return reported >= 0.2 && reported >= 3 * process_tree_cpu_time(task_pid);
    };
    EXPECT_TRUE(nuvix_test::wait_until(well_above_the_living, 120, 0.1))
        << "last reported " << last_or_zero(reported_cpu(emu)) << ", living "
        << process_tree_cpu_time(task_pid) << "\n" << log();
    double running = last_or_zero(reported_cpu(emu));
    if (counted_by_group) {
        // Nothing is counted twice: the kernel's total for the job (the job runner included)
        // is at least what was reported.
        double seconds = 0;
        ASSERT_EQ(0, job_cgroup_cpu_seconds(group, seconds));
        EXPECT_LE(running, seconds + 0.01);
    }
    put("stop", "");
    ASSERT_EQ(0, WEXITSTATUS(wait_end(120)));

    std::vector<double> values = reported_cpu(emu);
    ASSERT_FALSE(values.empty());
    for (size_t i = 1; i < values.size(); i++) EXPECT_GE(values[i], values[i - 1]) << "report " << i;
    EXPECT_GE(values.back(), running);
    if (counted_by_group) {
        double seconds = 0;
        ASSERT_EQ(0, job_cgroup_cpu_seconds(group, seconds));
        EXPECT_LE(values.back(), seconds + 0.01);
        // The job runner's own CPU is in the group's total too, but far less than the workers'.
        EXPECT_GE(values.back(), seconds / 2);
        EXPECT_EQ(0, job_cgroup_remove(group));
    }
}
