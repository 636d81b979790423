// A control group of the job's own, below the one the job runner was started in, where that
// group is a writable cgroup v2 directory (a client that delegates one to the slot). The
// kernel then counts the CPU of every process ever in it, ended ones included, in one file.
// Used by the job runner's tree sampler; it does not enable controllers or set limits.
#ifndef NUVIX_JOB_CGROUP_H
#define NUVIX_JOB_CGROUP_H

#include <limits.h>

struct JOB_CGROUP {
    char path[PATH_MAX] = "";  // the group's directory; empty when none was made
    int procs_fd = -1;         // its cgroup.procs, open for writing
    int cpu_stat_fd = -1;      // its cpu.stat
};

// Makes the group `name` below the caller's own group (found through /proc/self/cgroup and
// the cgroup2 mount of /proc/self/mountinfo). ERR_NOT_FOUND without a cgroup v2 group,
// ERR_USER_PERMISSION when it may not be written, ERR_MKDIR_FAILED otherwise. A group of
// that name left by an earlier run is used again.
int job_cgroup_create(JOB_CGROUP& group, const char* name);
// The same below the cgroup v2 directory `parent`.
int job_cgroup_create_in(JOB_CGROUP& group, const char* parent, const char* name);
// Moves a process into the group; its later children are born there. Between fork and exec
// a child may join by itself instead, writing "0" to procs_fd (write(2) is async-signal-safe).
int job_cgroup_add(const JOB_CGROUP& group, int pid);
// CPU seconds (user plus system) of every process that has been in the group.
int job_cgroup_cpu_seconds(const JOB_CGROUP& group, double& seconds);
// Closes the group's files and removes it; ERR_RMDIR_FAILED while a process is still in it
// (the files stay closed; call again once the processes have ended).
int job_cgroup_remove(JOB_CGROUP& group);

#endif
