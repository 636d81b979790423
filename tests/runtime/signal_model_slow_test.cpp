// The runtime's signal model where the client's silence or the slot's lock
// sets the pace: heartbeat loss against workers that loop in and out of
// critical sections and against a worker held while it owns stderr's lock
// (30 s each, all at once), and the multi-process start refused the slot's
// lock (35 s).
#include <dirent.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rt_programs.h"

namespace {

TEST(RuntimeSignalModelSlow, HeartbeatLossNeverEndsTheProcessInsideASection) {
    const int RUNS = 30;
    std::vector<std::unique_ptr<RT_PROGRAM>> programs;
    for (int i = 0; i < RUNS; i++) {
        programs.emplace_back(new RT_PROGRAM);
        ASSERT_TRUE(programs.back()->start({SIGNAL_APP, "sections"}));
    }
    int inside = 0, wrong_code = 0;
    for (auto& p : programs) {
        int code = p->wait_exit(90);
        ASSERT_NE(code, -1) << "still running";
        if (code != 0) wrong_code++;
        if (read_progress(p->emu, PROGRESS_IN_SECTION) != 0) inside++;
        std::string log = read_file(p->emu.path("stderr.txt"));
        EXPECT_NE(log.find(" No heartbeat from client for 30 sec - exiting\n"), std::string::npos) << log;
    }
    EXPECT_EQ(inside, 0) << "ended inside a critical section";
    EXPECT_EQ(wrong_code, 0);
}

// The lines of the client check go out beside a worker held while it owns
// stderr's lock; the process ends about 30 s after its start.
TEST(RuntimeSignalModelSlow, HeldWorkerOwningStderrEndsOnHeartbeatLoss) {
    RT_PROGRAM p;
    ASSERT_TRUE(p.start({SIGNAL_APP, "stderr_lock"}));
    ASSERT_TRUE(p.emu.send_control("<suspend/>"));
    EXPECT_TRUE(counter_stops(p.emu, 10)) << "never held";
    EXPECT_EQ(p.wait_exit(90), 0);
    // About 31 s on an idle machine; the margin is for load.
    EXPECT_LT(dtime() - p.started_at, 60.0);
    std::string log = read_file(p.emu.path("stderr.txt"));
    EXPECT_NE(log.find(" No heartbeat from client for 30 sec - exiting\n"), std::string::npos) << log;
    EXPECT_NE(log.find("): timer handler: client dead, exiting\n"), std::string::npos) << log;
    EXPECT_FALSE(file_exists(p.emu.path("nuvix_lockfile")));
}

// Children of this process, orphans of its children included (it is their
// subreaper), other than `keep`.
std::vector<int> children_except(int keep) {
    std::vector<int> found;
    std::string me = std::to_string(getpid());
    DIR* d = opendir("/proc");
    if (!d) return found;
    while (struct dirent* e = readdir(d)) {
        int pid = atoi(e->d_name);
        if (pid <= 0 || pid == keep) continue;
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t p = stat.rfind(')');
        if (p == std::string::npos || p + 4 >= stat.size()) continue;
        if (stat[p + 2] == 'Z') continue;
        if (atoi(stat.c_str() + p + 4) == getpid()) found.push_back(pid);
    }
    closedir(d);
    return found;
}

TEST(RuntimeSignalModelSlow, ParallelStartOnALockedSlotLeavesNoProcess) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    RT_PROGRAM holder;
    ASSERT_TRUE(holder.start({RT_APP, "hold", "120"}));
    unlink(holder.emu.path("started").c_str());

    int second = 0, status = 0;
    ASSERT_EQ(holder.emu.start_program({SIGNAL_APP, "parallel"}, second), 0);
    ASSERT_EQ(holder.emu.wait_program(second, 90, status), 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(holder.emu.path("nuvix_temporary_exit")), "600\nWaiting to acquire lock\n");
    EXPECT_FALSE(file_exists(holder.emu.path("started"))) << "a worker ran beside the lock holder";
    EXPECT_TRUE(wait_until([&] { return children_except(holder.pid).empty(); }, 3))
        << "a process of the refused start is left";
    for (int pid : children_except(holder.pid)) kill(pid, SIGKILL);
}

}  // namespace
