#include "proc_sampler.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc_util.h"
#include "test_util.h"

namespace {

double thread_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void burn_thread_cpu(double seconds) {
    volatile unsigned long spin = 0;
    double end = thread_cpu_seconds() + seconds;
    while (thread_cpu_seconds() < end) {
        for (int i = 0; i < 10000; i++) spin = spin + 1;
    }
}

void* burning_thread(void* arg) {
    int fd = *(int*)arg;
    burn_thread_cpu(0.3);
    char c = 'r';
    if (write(fd, &c, 1) != 1) _exit(3);
    pause();
    return nullptr;
}

int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n;
}

// A child process that burns CPU and changes its tree on command: 'b' burns 0.3 s, 'f' starts
// a grandchild that burns 0.3 s of CPU and then waits, 'k' kills and reaps it, 't' starts a
// thread that burns 0.3 s and then waits, 'e' starts a child that exits at once and reaps it,
// 'i' has its children reaped by the system (SIGCHLD ignored). Each command is answered with
// one byte once done.
struct WORKER {
    int pid = 0;
    int to_child = -1, from_child = -1;

    bool start() {
        int down[2], up[2];
        if (pipe(down) || pipe(up)) return false;
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(down[1]);
            close(up[0]);
            run(down[0], up[1]);
        }
        close(down[0]);
        close(up[1]);
        to_child = down[1];
        from_child = up[0];
        return pid > 0 && command('b');
    }

    [[noreturn]] static void run(int in, int out) {
        int grandchild = 0;
        char c;
        while (read(in, &c, 1) == 1) {
            if (c == 'b') burn_thread_cpu(0.3);
            if (c == 'f') {
                int ready[2];
                if (pipe(ready)) _exit(2);
                grandchild = fork();
                if (grandchild == 0) {
                    prctl(PR_SET_PDEATHSIG, SIGKILL);
                    burn_thread_cpu(0.3);
                    if (write(ready[1], &c, 1) != 1) _exit(2);
                    for (;;) pause();
                }
                if (read(ready[0], &c, 1) != 1) _exit(2);
                close(ready[0]);
                close(ready[1]);
            }
            if (c == 'k') {
                kill(grandchild, SIGKILL);
                waitpid(grandchild, nullptr, 0);
            }
            if (c == 'e') {
                int brief = fork();
                if (brief == 0) _exit(0);
                waitpid(brief, nullptr, 0);
            }
            if (c == 'i') signal(SIGCHLD, SIG_IGN);
            if (c == 't') {
                static int fd;
                fd = out;
                pthread_t t;
                if (pthread_create(&t, nullptr, burning_thread, &fd)) _exit(2);
                continue;  // the thread answers
            }
            if (write(out, &c, 1) != 1) _exit(2);
        }
        _exit(0);
    }

    bool command(char c) {
        char answer;
        return write(to_child, &c, 1) == 1 && read(from_child, &answer, 1) == 1;
    }

    ~WORKER() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (to_child >= 0) close(to_child);
        if (from_child >= 0) close(from_child);
    }
};

std::vector<int> children_of(int pid) {
    std::vector<int> kids;
    std::string text = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (const char* p = text.c_str(); *p;) {
        char* end;
        long kid = strtol(p, &end, 10);
        if (end == p) break;
        kids.push_back((int)kid);
        p = end;
    }
    return kids;
}

// Runs body as the first process of a new process-id namespace with its own /proc, where
// only the body's processes move the id counter and ids can be chosen. Returns false when
// this machine allows no such namespace; `failures` gets what the body reported.
bool in_own_pid_namespace(const std::function<std::string()>& body, std::string& failures) {
    const int CANNOT = 77;
    int report[2];
    if (pipe(report)) return false;
    fflush(nullptr);
    int outer = fork();
    if (outer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(report[0]);
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            // Without privilege: as root of a user namespace of our own.
            uid_t uid = geteuid();
            gid_t gid = getegid();
            if (unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(CANNOT);
            if (!write_file("/proc/self/setgroups", "deny") ||
                !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
                _exit(CANNOT);
            }
        }
        int first = fork();
        if (first == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                _exit(CANNOT);
            }
            std::string said = body();
            if (write(report[1], said.data(), said.size()) != (ssize_t)said.size()) _exit(2);
            _exit(said.empty() ? 0 : 1);
        }
        int status = 0;
        if (first < 0 || waitpid(first, &status, 0) != first) _exit(2);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
    }
    close(report[1]);
    if (outer < 0) {
        close(report[0]);
        return false;
    }
    // The body's checks take seconds; a hung one is ended.
    fcntl(report[0], F_SETFL, O_NONBLOCK);
    int status = 0;
    bool ended = wait_until([&] {
        char buf[512];
        ssize_t n;
        while ((n = read(report[0], buf, sizeof(buf))) > 0) failures.append(buf, (size_t)n);
        return waitpid(outer, &status, WNOHANG) == outer;
    }, 120);
    if (!ended) {
        kill(outer, SIGKILL);
        waitpid(outer, &status, 0);
        failures += "the namespace's body did not end\n";
    }
    char buf[512];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof(buf))) > 0) failures.append(buf, (size_t)n);
    close(report[0]);
    if (WIFEXITED(status) && WEXITSTATUS(status) == CANNOT) return false;
    if (!(WIFEXITED(status) && WEXITSTATUS(status) <= 1) && failures.empty()) {
        failures = "the namespace's body failed\n";
    }
    return true;
}

// Collects the complaints of checks made where the test framework cannot see them.
struct CHECKS {
    std::string failures;
    void check(bool ok, const std::string& what) {
        if (!ok) failures += what + "\n";
    }
    void near(double got, double want, const std::string& what) {
        char buf[160];
        snprintf(buf, sizeof(buf), "%s: %.3f, not %.3f", what.c_str(), got, want);
        check(got > want - 0.05 && got < want + 0.05, buf);
    }
};

// The listing-free snapshot the sampler replaces; both count the tree's living processes.
void expect_agrees(PROC_SAMPLER& sampler, int root) {
    double listed = process_tree_cpu_time(root);
    double sampled = sampler.tree_cpu_time(root);
    // stat counts whole clock ticks, schedstat nanoseconds; a tick per process apart at most.
    EXPECT_NEAR(sampled, listed, 0.05) << "root " << root;
}

TEST(ProcSampler, CountsTheTreeAndFollowsItsChanges) {
    for (int cap : {-1, 0}) {  // descriptors held; none allowed (every process read by path)
        SCOPED_TRACE(cap < 0 ? "descriptors" : "by path");
        WORKER w;
        ASSERT_TRUE(w.start());
        PROC_SAMPLER sampler;
        if (cap >= 0) sampler.limit_descriptors(cap);

        double alone = sampler.tree_cpu_time(w.pid);
        EXPECT_GE(alone, 0.25);
        EXPECT_EQ(sampler.processes(), 1);
        EXPECT_EQ(sampler.descriptors(), cap < 0 ? 4 : 0);
        expect_agrees(sampler, w.pid);
        EXPECT_EQ(sampler.rebuilds(), 1) << "an unchanged tree is read from the known set";

        ASSERT_TRUE(w.command('f'));
        double with_grandchild = sampler.tree_cpu_time(w.pid);
        EXPECT_GE(with_grandchild, alone + 0.25);
        EXPECT_EQ(sampler.processes(), 2);
        expect_agrees(sampler, w.pid);

        ASSERT_TRUE(w.command('k'));
        double after_kill = sampler.tree_cpu_time(w.pid);
        EXPECT_LT(after_kill, with_grandchild - 0.2) << "an ended process no longer counts";
        EXPECT_EQ(sampler.processes(), 1);
        EXPECT_EQ(sampler.descriptors(), cap < 0 ? 4 : 0);
        expect_agrees(sampler, w.pid);
    }
}

TEST(ProcSampler, ThreadsOfAProcessCount) {
    WORKER w;
    ASSERT_TRUE(w.start());
    PROC_SAMPLER sampler;
    double before = sampler.tree_cpu_time(w.pid);
    ASSERT_TRUE(w.command('t'));
    double with_thread = sampler.tree_cpu_time(w.pid);
    EXPECT_GE(with_thread, before + 0.25);
    EXPECT_EQ(sampler.descriptors(), 6) << "schedstat and children of each thread, the task directory, the process";
    expect_agrees(sampler, w.pid);
}

TEST(ProcSampler, GoneRootGivesZeroAndResetClosesEverything) {
    int baseline = open_descriptors();
    PROC_SAMPLER sampler;
    {
        WORKER w;
        ASSERT_TRUE(w.start());
        ASSERT_TRUE(w.command('f'));
        EXPECT_GT(sampler.tree_cpu_time(w.pid), 0.5);
        EXPECT_EQ(sampler.descriptors(), 8);
        int root = w.pid;
        kill(w.pid, SIGKILL);
        waitpid(w.pid, nullptr, 0);
        w.pid = 0;
        // The grandchild dies with its parent; either way the root's descriptor reads ESRCH.
        EXPECT_EQ(sampler.tree_cpu_time(root), 0.0);
        EXPECT_EQ(sampler.processes(), 0);
    }
    EXPECT_EQ(sampler.tree_cpu_time(-1), 0.0);
    sampler.reset();
    EXPECT_EQ(sampler.descriptors(), 0);
    EXPECT_EQ(open_descriptors(), baseline);
}

}  // namespace

namespace {

// Where only the tree creates processes, a sample skips the checks for new members while the
// id counter stays put, and still sees every fork, thread and fork-and-exit.
TEST(ProcSampler, SkipsChecksWhileNothingIsCreatedAndSeesEveryCreation) {
    std::string failures;
    bool ran = in_own_pid_namespace([] {
        CHECKS c;
        WORKER w;
        if (!w.start()) return std::string("worker did not start");
        PROC_SAMPLER sampler;
        auto sample = [&](const char* when) {
            double listed = process_tree_cpu_time(w.pid);
            c.near(sampler.tree_cpu_time(w.pid), listed, when);
        };
        // Built, then checked in full once, then quiet.
        for (int i = 0; i < 3; i++) sample("unchanged tree");
        c.check(sampler.rebuilds() == 1, "an unchanged tree was rebuilt");
        c.check(sampler.quiet_samples() == 1, "the third sample of an unchanged tree was checked");

        // Running without creating anything stays quiet and counts.
        double before = sampler.tree_cpu_time(w.pid);
        c.check(w.command('b'), "burn");
        double burnt = sampler.tree_cpu_time(w.pid);
        c.check(burnt >= before + 0.25, "CPU burnt in a quiet sample not counted");
        c.check(sampler.quiet_samples() == 3, "running alone made a sample check in full");

        // An ending creates nothing: its sample is quiet, and the gone member's descriptor
        // tells.
        struct CHANGE {
            char command;
            const char* what;
            bool creates;
            int processes, descriptors;
        } changes[] = {
            {'e', "fork-and-exit", true, 1, 4},
            {'f', "fork", true, 2, 8},
            {'t', "thread", true, 2, 10},
            {'k', "kill", false, 1, 6},
        };
        for (const CHANGE& change : changes) {
            std::string after = std::string(" after ") + change.what;
            long quiet = sampler.quiet_samples();
            c.check(w.command(change.command), change.what);
            sample(change.what);
            c.check(sampler.quiet_samples() == quiet + (change.creates ? 0 : 1), "quiet or not" + after);
            c.check(sampler.processes() == change.processes, "processes" + after);
            c.check(sampler.descriptors() == change.descriptors, "descriptors" + after);
            sample(change.what);
            sample(change.what);
            c.check(sampler.quiet_samples() == quiet + (change.creates ? 1 : 2), "not quiet again" + after);
        }
        return c.failures;
    }, failures);
    if (!ran) GTEST_SKIP() << "no process-id namespace of our own here";
    EXPECT_EQ(failures, "");
}

// A tree member's id taken over by a process outside the tree: its CPU never counts, whether
// the member was held by descriptors or read by path, even when its parent did not run to
// reap it.
TEST(ProcSampler, ReusedProcessIdNeverCounts) {
    for (int cap : {-1, 3}) {  // all held; the grandchild read by path
        SCOPED_TRACE(cap < 0 ? "descriptors" : "grandchild by path");
        std::string failures;
        bool ran = in_own_pid_namespace([cap] {
            CHECKS c;
            WORKER w;
            if (!w.start() || !w.command('i') || !w.command('f')) return std::string("worker");
            std::vector<int> kids = children_of(w.pid);
            if (kids.size() != 1) return std::string("no grandchild");
            int reused = kids[0];
            PROC_SAMPLER sampler;
            if (cap >= 0) sampler.limit_descriptors(cap);
            double with_grandchild = sampler.tree_cpu_time(w.pid);
            c.check(sampler.processes() == 2, "grandchild not found");
            for (int i = 0; i < 3; i++) sampler.tree_cpu_time(w.pid);

            // The system reaps it; the worker does not run.
            kill(reused, SIGKILL);
            if (!wait_until([&] { return children_of(w.pid).empty(); }, 20)) return std::string("not reaped");
            // The outsider, a child of ours, gets its id and burns more than it did. The id
            // is given back just after the grandchild leaves its parent's list: try again
            // until it is free.
            int ready[2];
            if (pipe(ready)) return std::string("pipe");
            int outsider = -1;
            bool reused_now = wait_until([&] {
                if (!write_file("/proc/sys/kernel/ns_last_pid", std::to_string(reused - 1))) return false;
                outsider = fork();
                if (outsider == 0) {
                    prctl(PR_SET_PDEATHSIG, SIGKILL);
                    if (getpid() != reused) _exit(0);
                    burn_thread_cpu(0.5);
                    if (write(ready[1], "r", 1) != 1) _exit(2);
                    for (;;) pause();
                }
                if (outsider == reused) return true;
                waitpid(outsider, nullptr, 0);
                return false;
            }, 20);
            if (!reused_now) return std::string("the id was not reused");
            char r;
            if (read(ready[0], &r, 1) != 1) return std::string("outsider");
            double listed = process_tree_cpu_time(w.pid);
            double sampled = sampler.tree_cpu_time(w.pid);
            c.near(sampled, listed, "after the reuse");
            c.check(sampled < with_grandchild - 0.2, "the grandchild's time still counted");
            c.check(sampler.processes() == 1, "the outsider taken for the grandchild");
            kill(outsider, SIGKILL);
            waitpid(outsider, nullptr, 0);
            return c.failures;
        }, failures);
        if (!ran) GTEST_SKIP() << "no process-id namespace of our own here";
        EXPECT_EQ(failures, "");
    }
}

}  // namespace
