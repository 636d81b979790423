// No process of a job outlives it, whichever way the job ends: normal end, time
// limit, quit, abort (also of a suspended multi-process task) and a lost client,
// and every ending takes seconds: the wrapper (for the time limit, the task's
// processes) is gone at most 12 s after the ending began (10 s of grace for the
// processes that ignore SIGTERM, then SIGKILL), asserted with a margin.
// The task and a daemon each leave behind a child in a new session, a
// double-forked detached grandchild that ignores SIGTERM, a process group whose
// leader ignores SIGTERM, and a stopped child. Each case takes 5 to 40 s.
#include <dirent.h>
#include <limits.h>

#include <functional>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "str_util.h"
#include "wrapper_slot.h"

using namespace wrapper_e2e;

namespace {

std::vector<int> pids_in_file(const std::string& text) {
    std::vector<int> pids;
    size_t start = 0;
    while (start < text.size()) {
        pids.push_back(atoi(text.c_str() + start));
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return pids;
}

// The bound of every ending, and the margin a loaded machine gets on top.
const double ENDING_BOUND = 12, MARGIN = 4;
// Seconds without heartbeat after which the runtime gives the client up.
const double HEARTBEAT_GIVE_UP = 30;

struct Ending {
    const char* name;
    std::string task_extra;  // further elements of the task
    bool task_exits;         // the task ends by itself after its leftovers
    const char* request;     // control message sent once everything runs; null for none
    bool suspend_first;
    bool lose_client;
    double deadline;         // seconds for the wrapper to end
};

// Seconds from t0 until pred holds; -1 when it does not within seconds.
double seconds_until(double t0, const std::function<bool()>& pred, double seconds) {
    if (!wait_until(pred, seconds, 0.01)) return -1;
    return dtime() - t0;
}

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class ProcessHygiene : public WrapperSlot, public ::testing::WithParamInterface<Ending> {};

TEST_P(ProcessHygiene, NothingOfTheJobOutlivesIt) {
    const Ending& e = GetParam();
    std::string daemon = task_xml("ignore_term pid daemon.pid leftovers daemon_left.txt sleep",
                                  "<daemon/>", hygiene_task());
    std::string task = task_xml(std::string("wait daemon_left.txt pid task.pid leftovers "
                                            "task_left.txt ") + (e.task_exits ? "exit 0" : "sleep"),
                                e.task_extra, hygiene_task());
    std::string after = task_xml("exit 0", "", hygiene_task());
    put("job.xml", job_xml(daemon + task + after));
    start();
    ASSERT_TRUE(wait_until([&] {
        return exists("task_left.txt") && exists("daemon_left.txt");
    }, 30)) << log();

    std::vector<int> job = {read_pid(path("daemon.pid")), read_pid(path("task.pid"))};
    for (const char* f : {"task_left.txt", "daemon_left.txt"}) {
        std::vector<int> left = pids_in_file(slot_file(f));
        ASSERT_EQ(left.size(), 5u) << f;
        job.insert(job.end(), left.begin(), left.end());
    }
    for (int pid : job) ASSERT_GT(pid, 0);

    if (e.suspend_first) {
        ASSERT_TRUE(emu.send_control_wait("<suspend/>", 10));
        ASSERT_TRUE(wait_until([&] { return process_state(job[1]) == 'T'; }, 10));
    }
    double t0 = dtime();
    if (e.request) {
        ASSERT_TRUE(emu.send_control_wait(e.request, 10));
    }
    if (e.lose_client) emu.set_heartbeats(false);
    // When the ending begins: the request, the client's loss as the runtime judges it, the
    // task's own end, or its time limit (for which the task's processes must be gone in time).
    double bound = ENDING_BOUND;
    if (e.lose_client) bound += HEARTBEAT_GIVE_UP;
    if (!e.task_extra.empty() && e.task_extra.find("time_limit") != std::string::npos) {
        ASSERT_TRUE(wait_until([&] { return log().find("reached time limit") != std::string::npos; }, 30))
            << log();
        double limit_seen = dtime();
        std::vector<int> task_side(job.begin() + 1, job.begin() + 2);
        std::vector<int> task_left = pids_in_file(slot_file("task_left.txt"));
        task_side.insert(task_side.end(), task_left.begin(), task_left.end());
        double took = seconds_until(limit_seen, [&] {
            for (int pid : task_side) {
                if (process_alive(pid)) return false;
            }
            return true;
        }, ENDING_BOUND + MARGIN);
        EXPECT_NE(-1, took) << "the task's processes outlived its time limit by more than "
                            << ENDING_BOUND + MARGIN << " s\n" << log();
        printf("[ ending ] %s: the task's processes gone %.2f s after its time limit\n", e.name, took);
        // The daemon's processes are not the task's: they still run.
        EXPECT_TRUE(process_alive(job[0])) << "the daemon was ended with the task";
        t0 = dtime();
    }

    int status = wait_end(e.deadline);
    double took = dtime() - t0;
    printf("[ ending ] %s: the wrapper ended %.2f s after the ending began\n", e.name, took);
    EXPECT_LE(took, bound + MARGIN) << log();
    ASSERT_NE(status, -1) << "the wrapper did not end in time\n" << log();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << log();
    for (int pid : job) EXPECT_FALSE(process_alive(pid)) << "pid " << pid << "\n" << log();
    EXPECT_EQ(processes_in(emu.slot_dir()), std::vector<int>()) << log();
}

// A tree larger than a keeper tracks one by one (4,096) still ends whole when the job runner
// is killed: 10 s of grace for processes that ignore SIGTERM, then SIGKILL a listing at a time.
TEST_F(WrapperSlot, ATreeOfThousandsEndsWholeWhenTheJobRunnerIsKilled) {
    const int CROWD = 4600;
    put("job.xml", job_xml(task_xml("crowd " + std::to_string(CROWD) + " crowd.txt pid t.pid sleep 600")));
    start();
    ASSERT_TRUE(wait_until([&] { return exists("crowd.txt"); }, 120)) << log();
    ASSERT_GE(processes_in(emu.slot_dir()).size(), (size_t)CROWD);
    kill(wrapper_pid, SIGKILL);
    ASSERT_NE(-1, wait_end(10));
    double t0 = dtime();
    bool gone = wait_until([&] { return processes_in(emu.slot_dir()).empty(); }, ENDING_BOUND + 2 * MARGIN);
    size_t left = processes_in(emu.slot_dir()).size();
    printf("[ ending ] %d processes: gone %.2f s after the kill\n", CROWD, dtime() - t0);
    for (int pid : processes_in(emu.slot_dir())) kill(pid, SIGKILL);
    EXPECT_TRUE(gone) << left << " processes of the job outlived it";
}

INSTANTIATE_TEST_SUITE_P(Endings, ProcessHygiene, ::testing::Values(
    Ending{"NormalEnd", "", true, nullptr, false, false, 60},
    // Long enough for the task to lay out its leftovers on a loaded machine first.
    Ending{"TimeLimit", "<time_limit>10</time_limit>", false, nullptr, false, false, 90},
    Ending{"Quit", "", false, "<quit/>", false, false, 60},
    Ending{"Abort", "", false, "<abort/>", false, false, 60},
    Ending{"QuitWhileSuspendedMultiProcess", "<multi_process/>", false, "<quit/>", true, false,
           60},
    Ending{"LostClient", "", false, nullptr, false, true, 120}),
    [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

}  // namespace
