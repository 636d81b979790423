// The final sweep of descendants (what is left below the job runner when no keeper handles
// it) and the listing it relies on: stopped processes, processes that ignore SIGTERM and
// grandchildren all end; the claim of a slot's processes holds while its holder lives.
#include "child_control.h"
#include "slot_claim.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "error_numbers.h"
#include "test_util.h"

namespace {

char process_state(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return 0;
    return stat[close_paren + 2];
}

// A child that sleeps; with ignore_term it ignores SIGTERM; with grandchild it forks a sleeper
// first and writes that one's id into the pipe.
int spawn(bool ignore_term, bool grandchild, int* grandchild_pid = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    int pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (ignore_term) signal(SIGTERM, SIG_IGN);
        int g = 0;
        if (grandchild) {
            g = fork();
            if (g == 0) {
                for (;;) pause();
            }
        }
        if (write(fds[1], &g, sizeof(g)) != sizeof(g)) _exit(2);
        for (;;) pause();
    }
    close(fds[1]);
    int g = 0;
    if (read(fds[0], &g, sizeof(g)) != sizeof(g)) g = -1;
    close(fds[0]);
    if (grandchild_pid) *grandchild_pid = g;
    return pid;
}

int sweep_scenario() {
    int grandchild = 0;
    int plain = spawn(false, false);
    int stubborn = spawn(true, false);
    int parent = spawn(false, true, &grandchild);
    int stopped = spawn(false, false);
    if (plain <= 0 || stubborn <= 0 || parent <= 0 || grandchild <= 0 || stopped <= 0) return 10;
    kill(stopped, SIGSTOP);
    if (!wait_until([&] { return process_state(stopped) == 'T'; }, 10)) return 11;

    int pids[64];
    int count = list_descendants(getpid(), pids, 64);
    for (int expected : {plain, stubborn, parent, grandchild, stopped}) {
        if (std::find(pids, pids + count, expected) == pids + count) return 12;
    }
    if (count != 5) return 13;

    end_job_processes(1.0);
    for (int pid : {plain, stubborn, parent, grandchild, stopped}) {
        if (process_state(pid) != 0 && process_state(pid) != 'Z') return 14;
    }
    if (list_descendants(getpid(), pids, 64) != 0) return 15;
    return 0;
}

TEST(ChildControl, SweepEndsEveryDescendant) {
    // In a death-test child, so that only the scenario's processes are descendants.
    EXPECT_EXIT(exit(sweep_scenario()), ::testing::ExitedWithCode(0), "");
}

TEST(ChildControl, ListingStopsAtItsCapacity) {
    int a = spawn(false, false);
    int b = spawn(false, false);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    int pids[1] = {0};
    EXPECT_EQ(1, list_descendants(getpid(), pids, 1));
    EXPECT_TRUE(pids[0] == a || pids[0] == b);
    for (int pid : {a, b}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Each claimant is a fresh child (the claim belongs to the process): 0 when it got the claim
// within wait seconds, 1 when refused; with hold it keeps the claim until told on fd.
int claimant(const std::string& dir, double wait, int hold_fd = -1, int ready_fd = -1) {
    int pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(3);
        int r = claim_slot_processes(wait);
        if (ready_fd >= 0) {
            char c = 1;
            if (write(ready_fd, &c, 1) != 1) _exit(4);
        }
        if (hold_fd >= 0) {
            char c;
            if (read(hold_fd, &c, 1) < 0) _exit(5);
        }
        _exit(r == 0 ? 0 : r == ERR_ALREADY_RUNNING ? 1 : 2);
    }
    return pid;
}

int exit_code_of(int pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(ChildControl, SlotClaimHoldsWhileItsHolderLives) {
    TempDir slot, other;
    int hold[2], ready[2];
    ASSERT_EQ(0, pipe(hold));
    ASSERT_EQ(0, pipe(ready));
    int holder = claimant(slot.path(), 1, hold[0], ready[1]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    EXPECT_EQ(1, exit_code_of(claimant(slot.path(), 0.2)));   // refused while held
    EXPECT_EQ(0, exit_code_of(claimant(other.path(), 0.2)));  // another slot is free
    int waiter = claimant(slot.path(), 20);                   // gets it once the holder ends
    ASSERT_EQ(1, write(hold[1], "x", 1));
    EXPECT_EQ(0, exit_code_of(holder));
    EXPECT_EQ(0, exit_code_of(waiter));
    for (int fd : {hold[0], hold[1], ready[0], ready[1]}) close(fd);
}

}  // namespace
