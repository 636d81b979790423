// Process hygiene that shows quickly: a task starts with a clean signal state
// whatever the wrapper inherited, and orphans that a task leaves by the
// thousand do not pile up as zombies of the wrapper.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "wrapper_slot.h"

using namespace wrapper_e2e;

namespace {

std::string hygiene_task() { return std::string(NUVIX_BIN_DIR) + "/helper_hygiene_task"; }

// Zombies whose parent is `parent`.
int zombie_children(int parent) {
    int count = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    while (struct dirent* e = readdir(proc)) {
        int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = nuvix_test::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 4 >= stat.size()) continue;
        if (stat[paren + 2] == 'Z' && atoi(stat.c_str() + paren + 4) == parent) count++;
    }
    closedir(proc);
    return count;
}

// The wrapper is started with signals blocked and ignored, as a careless
// parent might leave them; the tasks and daemons must not inherit that.
TEST_F(WrapperSlot, TasksAndDaemonsStartWithACleanSignalState) {
    put("job.xml", job_xml(task_xml("signals daemon_sig.txt sleep", "<daemon/>", hygiene_task()) +
                           task_xml("wait daemon_sig.txt signals task_sig.txt", "",
                                    hygiene_task())));
    sigset_t blocked, saved_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask);
    struct sigaction ignore = {}, saved[3];
    ignore.sa_handler = SIG_IGN;
    const int ignored[3] = {SIGUSR2, SIGPIPE, SIGHUP};
    for (int i = 0; i < 3; i++) sigaction(ignored[i], &ignore, &saved[i]);
    start();
    for (int i = 0; i < 3; i++) sigaction(ignored[i], &saved[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);

    int status = wait_end(60);
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(WEXITSTATUS(status), 0) << log();
    const std::string clean = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
    EXPECT_EQ(slot_file("task_sig.txt"), clean);
    EXPECT_EQ(slot_file("daemon_sig.txt"), clean);
}

TEST_F(WrapperSlot, ThousandOrphansLeaveNoZombies) {
    put("job.xml", job_xml(task_xml("churn 1000 churned wait go", "", hygiene_task())));
    start();
    int peak = 0;
    ASSERT_TRUE(wait_until([&] {
        int z = zombie_children(wrapper_pid);
        if (z > peak) peak = z;
        return exists("churned");
    }, 60)) << log();
    printf("[ zombies ] at most %d seen below the wrapper while 1000 orphans ended\n", peak);
    EXPECT_TRUE(wait_until([&] { return zombie_children(wrapper_pid) == 0; }, 5))
        << zombie_children(wrapper_pid) << " zombies left";
    put("go", "");
    int status = wait_end(60);
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
