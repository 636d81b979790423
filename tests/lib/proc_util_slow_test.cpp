// kill_descendants' waiting rounds: ten one-second checks, a SIGTERM to every
// descendant, five more checks and SIGKILL. Each test takes 10 to 16 seconds.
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

}  // namespace
