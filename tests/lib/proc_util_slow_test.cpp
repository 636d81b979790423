// kill_descendants' waiting rounds: ten one-second checks, a SIGTERM to every
// descendant, five more checks and SIGKILL. Each test takes 10 to 16 seconds.
// Also a real 1,200-deep chain of processes (deeper than the 1,167 that overflowed the old
// recursive walk); starting a chain costs time quadratic in its depth on some kernels.
#include "proc_util.h"

#include <gtest/gtest.h>

#include "proc_tree_fixture.h"

namespace {

void record_wall_time(double seconds) {
    testing::Test::RecordProperty("wall_seconds", std::to_string(seconds));
    printf("[ wall time ] %.2f s\n", seconds);
}

// A daemon beside the task keeps a child of the caller alive through all ten
// checks; the second SIGTERM round then ends it, so no SIGKILL is needed.
TEST(KillDescendantsSlow, LivingDaemonHoldsTheTenChecksThenGetsTerminated) {
    ProcTree task, daemon;
    ASSERT_TRUE(task.start("single", "sleep", {"A"}));
    ASSERT_TRUE(daemon.start("tree", "sleep", {"A", "B", "C", "D"}));
    double start = monotonic_seconds();
    kill_descendants(task.root);
    double took = monotonic_seconds() - start;
    record_wall_time(took);
    EXPECT_GE(took, 9.5);
    EXPECT_LT(took, 13.5); // ended by SIGTERM: at most one check after the round
    EXPECT_TRUE(wait_until([&] { return task.all_gone() && daemon.all_gone(); }, 5));
}

// Processes that ignore SIGTERM, one of them stopped, all end by SIGKILL
// after the five further checks: nothing of the job outlives it.
TEST(KillDescendantsSlow, ProcessesIgnoringTermAreKilledAfterFiveMoreSeconds) {
    ProcTree tree;
    ASSERT_TRUE(tree.start("tree", "ignore_term", {"A", "B", "C", "D"}));
    kill(tree["C"], SIGSTOP);
    ASSERT_TRUE(wait_until([&] { return proc_state(tree["C"]) == 'T'; }, 10));
    double start = monotonic_seconds();
    kill_descendants(tree.root);
    double took = monotonic_seconds() - start;
    record_wall_time(took);
    EXPECT_GE(took, 14.5);
    EXPECT_LT(took, 20);
    int status = 0;
    ASSERT_EQ(waitpid(tree.root, &status, 0), tree.root);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    tree.root = 0;
    // B, C and D were orphaned by A's end and are killed all the same.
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
