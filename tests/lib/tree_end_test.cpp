// The one tree ending, run on real trees by a root process that is their subreaper, as a
// keeper is: processes that end on SIGTERM, that save for two seconds first, that ignore it,
// that are stopped, that left their session by a double fork, that fork while being ended,
// and trees larger than the buffers. Each row's grace is far longer than its deadline where
// the ending must go on as soon as all have gone; nothing may be left below the root after.
#include "tree_end.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

enum Kind {
    SLEEPER,    // waits; SIGTERM ends it
    STOPPED,    // a sleeper that has stopped itself
    SAVER,      // on SIGTERM writes "saved" two seconds later, then exits
    IGNORER,    // ignores SIGTERM
    DETACHED,   // a sleeper in a session of its own, its parent gone (double fork and setsid)
    FORKER,     // ignores SIGTERM and starts a new child that ignores it every few milliseconds
    UNSTARTED,  // named "unstarted", ignores SIGTERM: the role says to kill it at once
    LEFT,       // named "left-alone", ignores SIGTERM: the role leaves it to the kill step
};

struct Announcement {
    int kind;
    int pid;
};

std::string saved_file;
int announce_fd = -1;
volatile sig_atomic_t term_seen = 0;

void announce(Kind kind) {
    Announcement a = {kind, getpid()};
    if (write(announce_fd, &a, sizeof(a)) != sizeof(a)) _exit(3);
}

void ignore_term() { signal(SIGTERM, SIG_IGN); }

[[noreturn]] void wait_forever() {
    for (;;) pause();
}

void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

[[noreturn]] void behave(Kind kind) {
    switch (kind) {
    case SLEEPER:
        announce(kind);
        wait_forever();
    case STOPPED:
        announce(kind);
        raise(SIGSTOP);
        wait_forever();
    case SAVER:
        signal(SIGTERM, [](int) { term_seen = 1; });
        announce(kind);
        while (!term_seen) pause();
        sleep_ms(2000);
        write_file(saved_file, "saved");
        _exit(0);
    case IGNORER:
        ignore_term();
        announce(kind);
        wait_forever();
    case DETACHED:
        if (fork() == 0) {
            setsid();
            announce(kind);
            wait_forever();
        }
        _exit(0);
    case FORKER:
        ignore_term();
        announce(kind);
        for (int i = 0; i < 500; i++) {
            if (fork() == 0) wait_forever();  // inherits the ignored SIGTERM
            sleep_ms(5);
        }
        wait_forever();
    case UNSTARTED:
    case LEFT:
        prctl(PR_SET_NAME, kind == UNSTARTED ? "unstarted" : "left-alone", 0, 0, 0);
        ignore_term();
        announce(kind);
        wait_forever();
    }
    _exit(4);
}

SS_TREE_ROLE role_by_name(int, const SS_STAT& st, void*) {
    if (strcmp(st.comm, "unstarted") == 0) return SS_TREE_KILL_AT_ONCE;
    if (strcmp(st.comm, "left-alone") == 0) return SS_TREE_LEAVE;
    return SS_TREE_TERMINATE;
}

void reap_all(void*) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

struct Case {
    const char* name;
    std::vector<Kind> tree;
    bool terminate;
    double grace;
    bool kill;
    bool with_roles;
    int buffer_size;     // room of the listing and of the tracked processes
    double deadline;     // seconds for the ending to return
    bool saves;          // the saver, if any, completes its save
    bool ignorer_stays;  // without SIGKILL, what ignores SIGTERM lives on
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Kind> many(Kind kind, int n) { return std::vector<Kind>(n, kind); }

std::vector<Kind> operator+(std::vector<Kind> a, const std::vector<Kind>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Case CASES[] = {
    {"EveryProcessThatEndsOnTermEndsItBeforeTheGrace", {SLEEPER, STOPPED, DETACHED, SAVER}, true, 60, true,
     false, 64, 30, true, false},
    {"WhatIgnoresTermIsKilledAfterTheGrace", {IGNORER, SLEEPER, IGNORER, STOPPED}, true, 1, true, false, 64, 30,
     false, false},
    {"ATreeThatForksWhileEndedEndsWhole", {FORKER, FORKER, SLEEPER}, true, 1, true, false, 4096, 30, false, false},
    {"KillOnlySendsNoTerm", {SAVER, IGNORER, FORKER, DETACHED}, false, 0, true, false, 4096, 30, false, false},
    {"TerminateOnlyNeverKills", {SLEEPER, IGNORER, STOPPED}, true, 0, false, false, 64, 30, false, true},
    {"RolesKillAtOnceAndLeaveToTheKillStep", {UNSTARTED, LEFT, SLEEPER, SAVER}, true, 60, true, true, 64, 30,
     true, false},
    {"ATreeLargerThanTheBuffersEndsWhole", many(SLEEPER, 30) + many(DETACHED, 10) + std::vector<Kind>{SAVER}, true,
     60, true, false, 4, 30, true, false},
    {"ALargerTreeIgnoringTermIsKilledWhole", many(IGNORER, 30) + std::vector<Kind>{FORKER}, true, 1, true, false,
     4, 30, false, false},
};

class TreeEnd : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        // What outlives the root comes back to the test, which can then see and end it.
        ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0));
    }
    void TearDown() override {
        int pids[4096];
        for (int round = 0; round < 100; round++) {
            int count = ss_list_descendants(getpid(), pids, 4096);
            if (count == 0) break;
            ss_signal_all(pids, count, SIGKILL);
            reap_all(nullptr);
            sleep_ms(10);
        }
        reap_all(nullptr);
    }
};

// The root: the tree's parent and subreaper; it ends the tree when told and exits with the
// count ss_end_tree returned.
[[noreturn]] void run_root(const Case& c, int go_fd) {
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    for (Kind kind : c.tree) {
        if (fork() == 0) behave(kind);
    }
    char go;
    if (read(go_fd, &go, 1) != 1) _exit(200);
    std::vector<int> listed(c.buffer_size);
    std::vector<SS_TRACKED> tracked(c.buffer_size);
    SS_TREE_ENDING plan = ss_tree_ending(getpid(), c.terminate, c.grace, c.kill, 5,
                                         {listed.data(), c.buffer_size, tracked.data(), c.buffer_size});
    plan.role = c.with_roles ? role_by_name : nullptr;
    plan.reap = reap_all;
    int left = ss_end_tree(plan);
    _exit(left > 199 ? 199 : left);
}

bool alive(int pid) {
    char state = nuvix_test::process_state(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

TEST_P(TreeEnd, NothingIsLeftAndTheEndingGoesOnOnceAllHaveGone) {
    const Case& c = GetParam();
    TempDir dir;
    saved_file = dir.file("saved");
    int announced[2], go[2];
    ASSERT_EQ(0, pipe2(announced, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(go, O_CLOEXEC));
    announce_fd = announced[1];
    int root = fork();
    ASSERT_GE(root, 0);
    if (root == 0) run_root(c, go[0]);
    close(announced[1]);
    close(go[0]);

    std::map<int, Kind> tree;
    ASSERT_TRUE(wait_until([&] {
        struct pollfd p = {announced[0], POLLIN, 0};
        while (poll(&p, 1, 0) == 1) {
            Announcement a;
            if (read(announced[0], &a, sizeof(a)) != sizeof(a)) return false;
            tree[a.pid] = (Kind)a.kind;
        }
        return tree.size() == c.tree.size();
    }, 30));
    close(announced[0]);
    for (auto& p : tree) {
        if (p.second == STOPPED) {
            ASSERT_TRUE(wait_until([&] { return nuvix_test::process_state(p.first) == 'T'; }, 10));
        }
    }

    ASSERT_EQ(1, write(go[1], "g", 1));
    close(go[1]);
    int status = 0;
    bool returned = wait_until([&] { return waitpid(root, &status, WNOHANG) == root; }, c.deadline);
    if (!returned) {
        kill(root, SIGKILL);
        waitpid(root, &status, 0);
    }
    ASSERT_TRUE(returned) << "the ending did not return within " << c.deadline << " s";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (c.kill) {
        EXPECT_EQ(0, WEXITSTATUS(status)) << "processes left";
    }

    for (auto& p : tree) {
        bool stays = c.ignorer_stays && p.second == IGNORER;
        if (stays) {
            EXPECT_TRUE(alive(p.first)) << "pid " << p.first << " of kind " << p.second;
        } else if (c.kill) {
            EXPECT_FALSE(alive(p.first)) << "pid " << p.first << " of kind " << p.second;
        } else {
            EXPECT_TRUE(wait_until([&] { return !alive(p.first); }, 10)) << "pid " << p.first;
        }
    }
    int pids[64];
    if (c.kill) {
        EXPECT_EQ(0, ss_list_descendants(getpid(), pids, 64)) << "left below the root";
    }
    bool has_saver = false;
    for (Kind k : c.tree) has_saver = has_saver || k == SAVER;
    if (has_saver) {
        EXPECT_EQ(c.saves, file_exists(saved_file)) << "the saver's save";
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, TreeEnd, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
