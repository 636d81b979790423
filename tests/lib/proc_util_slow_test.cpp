// kill_descendants' grace: processes that ignore SIGTERM, one of them stopped, get SIGKILL
// once the ten seconds have passed. Also a real 1,200-deep chain of processes (deeper than the
// 1,167 that overflowed the old recursive walk); starting a chain costs time quadratic in its
// depth on some kernels.
#include "proc_util.h"

#include <gtest/gtest.h>

#include "proc_tree_fixture.h"

namespace {

void record_wall_time(double seconds) {
    testing::Test::RecordProperty("wall_seconds", std::to_string(seconds));
    printf("[ wall time ] %.2f s\n", seconds);
}

// Nothing of a job may outlive it: what ignores SIGTERM, stopped or not, gets SIGKILL once the
// grace has passed, the processes orphaned by the task's end included.
TEST(KillDescendantsSlow, ProcessesIgnoringTermAreKilledAfterTheGrace) {
    ProcTree tree;
    ASSERT_TRUE(tree.start("tree", "ignore_term", {"A", "B", "C", "D"}));
    kill(tree["C"], SIGSTOP);
    ASSERT_TRUE(wait_until([&] { return proc_state(tree["C"]) == 'T'; }, 10));
    double start = monotonic_seconds();
    kill_descendants(tree.root);
    double took = monotonic_seconds() - start;
    record_wall_time(took);
    EXPECT_GE(took, 9.5);
    EXPECT_LT(took, 20);
    // The task was reaped as it ended.
    EXPECT_EQ(waitpid(tree.root, nullptr, WNOHANG), -1);
    tree.root = 0;
    EXPECT_TRUE(wait_until([&] {
        return proc_gone(tree["B"]) && proc_gone(tree["C"]) && proc_gone(tree["D"]);
    }, 5));
}

// Parent of pid from /proc/<pid>/stat; 0 when it cannot be read.
int parent_of(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return 0;
    return atoi(stat.c_str() + paren + 4); // past ") S "
}

// The descendants walk once recursed, one frame per generation: a chain a
// few thousand deep overflowed the runtime timer thread's 32 KB stack.
TEST(ProcTreeSlow, DeepChainIsWalkedOnTheTimerThreadsStack) {
    ProcTree chain;
    ASSERT_TRUE(chain.start("chain", "sleep", {"A", "Z"}, 240));
    std::vector<int> pids;
    double cpu = -1;
    on_timer_sized_thread([&] {
        get_descendants(chain.root, pids);
        cpu = process_tree_cpu_time(chain.root);
    });
    ASSERT_EQ(pids.size(), 1200u);
    EXPECT_EQ(pids.back(), chain["Z"]);
    EXPECT_EQ(parent_of(pids[0]), chain.root);
    for (size_t i = 1; i < pids.size(); i++) {
        ASSERT_EQ(parent_of(pids[i]), pids[i - 1]) << "at depth " << i + 1;
    }
    EXPECT_GE(cpu, 0.0);
}

}  // namespace
