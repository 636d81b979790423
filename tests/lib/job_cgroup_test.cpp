#include "job_cgroup.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "test_util.h"

namespace {

// Refusals that need no control group: a parent that is not a cgroup v2 directory, names that
// would leave the parent.
TEST(JobCgroup, RefusesWhatIsNoGroupOrNoName) {
    TempDir dir;
    JOB_CGROUP group;
    EXPECT_EQ(job_cgroup_create_in(group, dir.path().c_str(), "job"), ERR_NOT_FOUND);
    EXPECT_FALSE(file_exists(dir.path() + "/job")) << "made a directory in a plain one";
    ASSERT_TRUE(write_file(dir.path() + "/cgroup.procs", ""));
    ASSERT_TRUE(write_file(dir.path() + "/cgroup.controllers", ""));
    for (const char* name : {"", ".", "..", "a/b", "../job"}) {
        EXPECT_EQ(job_cgroup_create_in(group, dir.path().c_str(), name), ERR_INVALID_PARAMETER) << name;
    }
    EXPECT_EQ(group.procs_fd, -1);
    EXPECT_EQ(job_cgroup_add(group, getpid()), ERR_INVALID_PARAMETER);
    double seconds;
    EXPECT_EQ(job_cgroup_cpu_seconds(group, seconds), ERR_INVALID_PARAMETER);
    EXPECT_EQ(job_cgroup_remove(group), 0);
}

double own_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A process in the group burns CPU and ends: the group still counts it, and can be removed
// only once nothing is in it.
TEST(JobCgroup, CountsItsProcessesEndedOrNotAndIsRemovedWhenEmpty) {
    JOB_CGROUP group;
    std::string name = "nuvix-cgroup-test-" + std::to_string(getpid());
    int made = job_cgroup_create(group, name.c_str());
    if (made == ERR_NOT_FOUND || made == ERR_USER_PERMISSION) GTEST_SKIP() << "no writable cgroup v2 group here";
    ASSERT_EQ(made, 0);
    std::string path = group.path;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    fflush(nullptr);
    int child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(2);
        // Joins by itself, as a child between fork and exec would.
        if (c == 'j' && write(group.procs_fd, "0", 1) != 1) _exit(3);
        double end = own_cpu_seconds() + 0.3;
        while (own_cpu_seconds() < end) {
        }
        pause();
        _exit(0);
    }
    ASSERT_EQ(write(go[1], "j", 1), 1);
    double seconds = 0;
    EXPECT_TRUE(wait_until([&] { return job_cgroup_cpu_seconds(group, seconds) == 0 && seconds >= 0.29; }, 60));
    EXPECT_EQ(job_cgroup_remove(group), ERR_RMDIR_FAILED) << "removed with a process in it";
    EXPECT_TRUE(file_exists(path));
    kill(child, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child could not join: " << status;
    // The kernel lets go of an ended process's group a moment after it has been reaped.
    EXPECT_TRUE(wait_until([&] { return job_cgroup_remove(group) == 0; }, 20));
    EXPECT_FALSE(file_exists(path));
    close(go[0]);
    close(go[1]);
}

// Moving a process in from outside, and the CPU of an ended one still counted.
TEST(JobCgroup, AddedProcessCountsAfterItEnds) {
    JOB_CGROUP group;
    std::string name = "nuvix-cgroup-add-" + std::to_string(getpid());
    if (job_cgroup_create(group, name.c_str()) != 0) GTEST_SKIP() << "no writable cgroup v2 group here";
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    fflush(nullptr);
    int child = fork();
    if (child == 0) {
        char c;
        if (read(go[0], &c, 1) != 1) _exit(2);
        double end = own_cpu_seconds() + 0.2;
        while (own_cpu_seconds() < end) {
        }
        _exit(0);
    }
    EXPECT_EQ(job_cgroup_add(group, child), 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    double seconds = 0;
    EXPECT_EQ(job_cgroup_cpu_seconds(group, seconds), 0);
    EXPECT_GE(seconds, 0.19);
    EXPECT_EQ(job_cgroup_add(group, child), ERR_WRITE_FAILED) << "a reaped process was moved";
    EXPECT_TRUE(wait_until([&] { return job_cgroup_remove(group) == 0; }, 20));
    close(go[0]);
    close(go[1]);
}

}  // namespace
