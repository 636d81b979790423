#include "proc_sampler.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

// A child process that burns CPU and changes its tree on command: 'f' starts a grandchild
// that burns 0.3 s of CPU and then waits, 'k' kills and reaps it, 't' starts a thread that
// burns 0.3 s and then waits. Each command is answered with one byte once done.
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
        EXPECT_EQ(sampler.descriptors(), cap < 0 ? 3 : 0);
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
        EXPECT_EQ(sampler.descriptors(), cap < 0 ? 3 : 0);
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
    EXPECT_EQ(sampler.descriptors(), 5) << "schedstat and children of each thread, the task directory";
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
        EXPECT_EQ(sampler.descriptors(), 6);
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
