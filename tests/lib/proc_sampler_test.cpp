#include "proc_sampler.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_cgroup.h"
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

// A child process that burns CPU and changes its tree on command: 'b' burns 0.3 s, 'f' starts
// a grandchild that burns 0.3 s of CPU and then waits, 'k' kills and reaps it, 't' starts a
// thread that burns 0.3 s and then waits, 'e' starts a child that exits at once and reaps it,
// 'i' has its children reaped by the system (SIGCHLD ignored), 'r' makes it a subreaper, 's'
// starts a child in a session of its own with a grandchild that burns 0.3 s and waits, 'o'
// the same with the child ending at once (its child handed to the worker when it is a
// subreaper). Each command is answered with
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
            if (c == 'r') prctl(PR_SET_CHILD_SUBREAPER, 1);
            if (c == 's' || c == 'o') {
                int ready[2];
                if (pipe(ready)) _exit(2);
                if (fork() == 0) {
                    setsid();
                    if (fork() == 0) {
                        burn_thread_cpu(0.3);
                        if (write(ready[1], &c, 1) != 1) _exit(2);
                        for (;;) pause();
                    }
                    if (c == 'o') _exit(0);
                    for (;;) pause();
                }
                if (read(ready[0], &c, 1) != 1) _exit(2);
                close(ready[0]);
                close(ready[1]);
                // The child that ended is reaped, so that only the orphan is left of it.
                if (c == 'o') wait_until([] { return waitpid(-1, nullptr, WNOHANG) > 0; }, 20);
            }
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
    // stat counts whole clock ticks, the clocks nanoseconds; a tick per process apart at most.
    EXPECT_NEAR(sampled, listed, 0.05) << "root " << root;
}

// Every change of the tree, followed through the ids handed out since the last sample and
// through the full walk alike; the total with ended processes never falls.
TEST(ProcSampler, CountsTheTreeAndFollowsItsChanges) {
    for (bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "full walk" : "new ids only");
        WORKER w;
        ASSERT_TRUE(w.start());
        PROC_SAMPLER sampler;
        sampler.always_walk(walk);
        EXPECT_GE(sampler.tree_cpu_time(w.pid), 0.25);
        EXPECT_EQ(sampler.processes(), 1);
        struct CHANGE {
            char command;
            int processes;
            double cpu_change;  // at least, or at most when negative
        } changes[] = {
            {'b', 1, 0.25}, {'f', 2, 0.25}, {'t', 2, 0.25}, {'e', 2, 0.0}, {'k', 1, -0.25},
        };
        double total = sampler.total_cpu_time(w.pid);
        for (const CHANGE& change : changes) {
            SCOPED_TRACE(std::string("after ") + change.command);
            double before = sampler.tree_cpu_time(w.pid);
            ASSERT_TRUE(w.command(change.command));
            double after = sampler.tree_cpu_time(w.pid);
            if (change.cpu_change >= 0) {
                EXPECT_GE(after, before + change.cpu_change);
            }
            if (change.cpu_change < 0) {
                EXPECT_LE(after, before + change.cpu_change);
            }
            EXPECT_EQ(sampler.processes(), change.processes);
            expect_agrees(sampler, w.pid);
            double now = sampler.total_cpu_time(w.pid);
            EXPECT_GE(now, total);
            EXPECT_GE(now, after);
            total = now;
        }
        if (walk) {
            EXPECT_EQ(sampler.window_samples(), 0);
        }
        if (!walk) {
            // Unless the rest of the machine made every sample walk.
            EXPECT_GT(sampler.window_samples() + sampler.busy_rebuilds(), 0);
        }
    }
}

int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n;
}

TEST(ProcSampler, GoneRootGivesZeroAndKeepsItsTotal) {
    PROC_SAMPLER sampler;
    WORKER w;
    ASSERT_TRUE(w.start());
    int baseline = open_descriptors();
    ASSERT_TRUE(w.command('f'));
    EXPECT_GT(sampler.tree_cpu_time(w.pid), 0.5);
    double total = sampler.total_cpu_time(w.pid);
    int root = w.pid;
    kill(w.pid, SIGKILL);
    waitpid(w.pid, nullptr, 0);
    w.pid = 0;
    EXPECT_EQ(sampler.tree_cpu_time(root), 0.0);
    EXPECT_EQ(sampler.processes(), 0);
    EXPECT_EQ(sampler.total_cpu_time(root), total);
    EXPECT_EQ(sampler.tree_cpu_time(-1), 0.0);
    EXPECT_EQ(sampler.total_cpu_time(0), 0.0);
    sampler.reset();
    EXPECT_EQ(open_descriptors(), baseline);
}

}  // namespace

namespace {

// Where only the tree creates processes, a sample looks at the new ids only, never walks the
// tree again, and still sees every fork, thread and fork-and-exit.
TEST(ProcSampler, LooksOnlyAtNewIdsAndSeesEveryCreation) {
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
        for (int i = 0; i < 3; i++) sample("unchanged tree");
        c.check(sampler.quiet_samples() == 2, "an unchanged tree's samples were not quiet");

        double before = sampler.tree_cpu_time(w.pid);
        c.check(w.command('b'), "burn");
        c.check(sampler.tree_cpu_time(w.pid) >= before + 0.25, "CPU burnt in a quiet sample not counted");

        struct CHANGE {
            char command;
            const char* what;
            bool creates;
            int processes;
        } changes[] = {
            {'e', "fork-and-exit", true, 1},
            {'f', "fork", true, 2},
            {'t', "thread", true, 2},
            {'k', "kill", false, 1},
        };
        for (const CHANGE& change : changes) {
            std::string after = std::string(" after ") + change.what;
            long quiet = sampler.quiet_samples();
            c.check(w.command(change.command), change.what);
            sample(change.what);
            c.check(sampler.quiet_samples() == quiet + (change.creates ? 0 : 1), "quiet or not" + after);
            c.check(sampler.processes() == change.processes, "processes" + after);
            sample(change.what);
            c.check(sampler.quiet_samples() == quiet + (change.creates ? 1 : 2), "not quiet again" + after);
        }
        // Walks the rest of the machine forced are the sampler being careful.
        c.check(sampler.rebuilds() - sampler.busy_rebuilds() == 1, "the tree was walked again");
        return c.failures;
    }, failures);
    if (!ran) GTEST_SKIP() << "no process-id namespace of our own here";
    EXPECT_EQ(failures, "");
}

// The counter coming round from the top of the ring to its bottom between two samples, and
// processes in sessions of their own: still only the new ids are looked at, and every new
// member is found, an orphan whose session's leader has ended among them.
TEST(ProcSampler, FollowsTheCounterRoundTheRingAndIntoNewSessions) {
    std::string failures;
    bool ran = in_own_pid_namespace([] {
        CHECKS c;
        long pid_max = atol(read_file("/proc/sys/kernel/pid_max").c_str());
        WORKER w;
        if (!w.start() || !w.command('r')) return std::string("worker did not start");
        auto next_id_is = [](long id) {
            return write_file("/proc/sys/kernel/ns_last_pid", std::to_string(id - 1));
        };
        PROC_SAMPLER sampler;
        auto sample = [&](const std::string& when, int processes) {
            double listed = process_tree_cpu_time(w.pid);
            c.near(sampler.tree_cpu_time(w.pid), listed, when);
            c.check(sampler.processes() == processes, "processes " + when);
        };
        // Near the top of the ring, then round it: the grandchild gets one of the first ids.
        if (!next_id_is(pid_max - 50)) return std::string("counter");
        sample("near the top", 1);
        sample("near the top", 1);
        if (!w.command('e') || !next_id_is(pid_max - 1) || !w.command('e')) return std::string("forks");
        if (!w.command('f')) return std::string("grandchild");
        sample("round the ring", 2);
        c.check(!children_of(w.pid).empty() && children_of(w.pid)[0] < pid_max / 2, "the ids did not come round");
        c.check(w.command('k'), "kill");
        sample("grandchild gone", 1);
        // A session leader with its child, and the orphan of one that has ended.
        c.check(w.command('s'), "session");
        sample("session leader and its child", 3);
        c.check(w.command('o'), "orphan");
        sample("orphan of an ended session leader", 4);
        // Walks the rest of the machine forced are the sampler being careful.
        c.check(sampler.rebuilds() - sampler.busy_rebuilds() == 1, "the tree was walked again");
        return c.failures;
    }, failures);
    if (!ran) GTEST_SKIP() << "no process-id namespace of our own here";
    EXPECT_EQ(failures, "");
}

// Has the next process of this namespace get the id `id` (writing the counter needs the
// namespace's privilege, which its first process has).
bool next_id_is(int id) { return write_file("/proc/sys/kernel/ns_last_pid", std::to_string(id - 1)); }

// A tree member's id taken over by a process outside the tree: its CPU never counts, even when
// its parent did not run to reap it. Either the counter went back below where it was (as
// when the ids wrap: the tree is walked again) or the member held an id above the counter,
// which came up to it again (only the new ids are looked at, the known member's among them).
TEST(ProcSampler, ReusedProcessIdNeverCounts) {
    for (bool above_counter : {false, true}) {
        SCOPED_TRACE(above_counter ? "member above the counter" : "counter went back");
        std::string failures;
        bool ran = in_own_pid_namespace([above_counter] {
            CHECKS c;
            WORKER w;
            if (!w.start() || !w.command('i')) return std::string("worker");
            if (above_counter && !next_id_is(2000)) return std::string("counter");
            if (!w.command('f')) return std::string("grandchild");
            std::vector<int> kids = children_of(w.pid);
            if (kids.size() != 1) return std::string("no grandchild");
            int reused = kids[0];
            // The counter past the grandchild's id, or back below it, moved by a fork that
            // ends.
            if (above_counter && !next_id_is(200)) return std::string("counter");
            int brief = fork();
            if (brief == 0) _exit(0);
            waitpid(brief, nullptr, 0);
            PROC_SAMPLER sampler;
            double with_grandchild = sampler.tree_cpu_time(w.pid);
            c.check(sampler.processes() == 2, "grandchild not found");
            for (int i = 0; i < 3; i++) sampler.tree_cpu_time(w.pid);
            long walks = sampler.rebuilds(), busy_walks = sampler.busy_rebuilds();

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
                if (!next_id_is(reused)) return false;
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
            // A walk the rest of the machine forced says nothing of the reuse.
            bool walked = above_counter ? sampler.rebuilds() - sampler.busy_rebuilds() > walks - busy_walks
                                        : sampler.rebuilds() > walks;
            c.check(walked == !above_counter, above_counter ? "walked although no id could have wrapped"
                                                            : "not walked although the counter went back");
            kill(outsider, SIGKILL);
            waitpid(outsider, nullptr, 0);
            return c.failures;
        }, failures);
        if (!ran) GTEST_SKIP() << "no process-id namespace of our own here";
        EXPECT_EQ(failures, "");
    }
}

// Shapes of a script running short workers one after another.
enum SHAPE { WORKERS, WORKERS_WITH_A_CHILD, ORPHANS };

void burn_and_exit(double seconds) {
    burn_thread_cpu(seconds);
    _exit(0);
}

// The root of the script's tree: a subreaper (as the job runner's keeper is) that, once told,
// runs 20 ms workers one after another until told to stop, then idles until killed. Each
// command byte is answered once done.
[[noreturn]] void worker_script(SHAPE shape, int in, int out) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    char c;
    if (read(in, &c, 1) != 1 || write(out, &c, 1) != 1) _exit(2);
    fcntl(in, F_SETFL, O_NONBLOCK);
    while (read(in, &c, 1) != 1) {
        int worker = fork();
        if (worker == 0) {
            if (shape == WORKERS) burn_and_exit(0.02);
            int grandchild = fork();
            if (grandchild == 0) burn_and_exit(0.02);
            if (shape == WORKERS_WITH_A_CHILD) waitpid(grandchild, nullptr, 0);
            _exit(0);  // an orphan is handed to this subreaper
        }
        while (waitpid(-1, nullptr, 0) > 0) {
        }
    }
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    if (write(out, &c, 1) != 1) _exit(2);
    for (;;) pause();
}

// The sampler's total of a script of short workers keeps up with the kernel's accounting of
// the tree: its control group's CPU total where one can be made, and in any case the script's
// own and its reaped children's time once it has ended.
TEST(ProcSampler, TotalCountsEndedDescendants) {
    JOB_CGROUP probe;
    std::string name = "nuvix-sampler-test-" + std::to_string(getpid());
    bool have_group = job_cgroup_create(probe, name.c_str()) == 0;
    job_cgroup_remove(probe);
    for (SHAPE shape : {WORKERS, WORKERS_WITH_A_CHILD, ORPHANS}) {
        for (bool walk : {false, true}) {
            SCOPED_TRACE(std::string(shape == WORKERS ? "workers" : shape == ORPHANS ? "orphans" : "grandchildren") +
                         (walk ? ", full walk" : ", new ids only"));
            JOB_CGROUP group;
            if (have_group) {
                ASSERT_EQ(job_cgroup_create(group, name.c_str()), 0);
            }
            int down[2], up[2];
            ASSERT_EQ(pipe(down), 0);
            ASSERT_EQ(pipe(up), 0);
            fflush(nullptr);
            int root = fork();
            if (root == 0) {
                close(down[1]);
                close(up[0]);
                worker_script(shape, down[0], up[1]);
            }
            close(down[0]);
            close(up[1]);
            if (have_group) {
                EXPECT_EQ(job_cgroup_add(group, root), 0);
            }
            char c = 'g';
            ASSERT_EQ(write(down[1], &c, 1), 1);
            ASSERT_EQ(read(up[0], &c, 1), 1);

            PROC_SAMPLER sampler;
            sampler.always_walk(walk);
            double last = 0;
            bool fell = false;
            bool busy = wait_until([&] {
                double now = sampler.total_cpu_time(root);
                fell = fell || now < last;
                last = now;
                return now >= 0.6;
            }, 120, 0.05);
            EXPECT_TRUE(busy) << "total " << last;
            EXPECT_FALSE(fell);
            double living = sampler.tree_cpu_time(root);
            EXPECT_LT(living, last - 0.4) << "the living figure has the ended workers' time";
            if (have_group) {
                double in_group = 0;
                EXPECT_EQ(job_cgroup_cpu_seconds(group, in_group), 0);
                double total = sampler.total_cpu_time(root);
                EXPECT_NEAR(total, in_group, 0.06 + 0.05 * in_group);
            }
            ASSERT_EQ(write(down[1], &c, 1), 1);  // stop, reap and idle
            ASSERT_EQ(read(up[0], &c, 1), 1);
            double total = sampler.total_cpu_time(root);
            double in_group = 0;
            if (have_group) {
                EXPECT_EQ(job_cgroup_cpu_seconds(group, in_group), 0);
            }
            kill(root, SIGKILL);
            struct rusage ru;
            ASSERT_EQ(wait4(root, nullptr, 0, &ru), root);
            double kernel = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                            ru.ru_stime.tv_usec / 1e6;
            // Child times come in whole clock ticks.
            EXPECT_NEAR(total, kernel, 0.03 + 0.02 * kernel);
            if (have_group) {
                EXPECT_NEAR(total, in_group, 0.03 + 0.02 * in_group);
            }
            close(down[1]);
            close(up[0]);
            if (have_group) {
                EXPECT_EQ(job_cgroup_remove(group), 0);
            }
        }
    }
    if (!have_group) GTEST_SKIP() << "checked against the script's end only: no control group of our own here";
}

// With a group that holds the tree, the total is the group's figure.
TEST(ProcSampler, TotalFromAGroup) {
    JOB_CGROUP group;
    std::string name = "nuvix-sampler-group-" + std::to_string(getpid());
    if (job_cgroup_create(group, name.c_str()) != 0) GTEST_SKIP() << "no control group of our own here";
    WORKER w;
    ASSERT_TRUE(w.start());
    EXPECT_EQ(job_cgroup_add(group, w.pid), 0);
    ASSERT_TRUE(w.command('b'));
    PROC_SAMPLER sampler;
    sampler.count_by_group(&group);
    double in_group = 0;
    EXPECT_EQ(job_cgroup_cpu_seconds(group, in_group), 0);
    double total = sampler.total_cpu_time(w.pid);
    EXPECT_GE(total, in_group);
    EXPECT_GE(total, 0.25);
    EXPECT_EQ(sampler.rebuilds(), 0) << "the tree was walked although the group counts it";
    kill(w.pid, SIGKILL);
    waitpid(w.pid, nullptr, 0);
    w.pid = 0;
    EXPECT_EQ(job_cgroup_remove(group), 0);
}

}  // namespace
