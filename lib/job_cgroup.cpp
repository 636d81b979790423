// The job's own control group: made, joined, read and removed through the cgroup v2 files.

#include "job_cgroup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error_numbers.h"
#include "signal_safe.h"

namespace {

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Copies the next blank-separated field of a mountinfo line into out; false at its end.
bool next_field(const char*& p, char* out, size_t size) {
    while (*p == ' ') p++;
    if (!*p || *p == '\n') return false;
    size_t n = 0;
    while (*p && *p != ' ' && *p != '\n') {
        if (n + 1 < size) out[n++] = *p;
        p++;
    }
    out[n] = 0;
    return true;
}

// Where the cgroup2 hierarchy is mounted with its root at the namespace's root ("/" in the
// mount's fourth field): "/sys/fs/cgroup" on most systems, "/sys/fs/cgroup/unified" beside
// the older hierarchies.
bool cgroup2_mount(char* mount_point, size_t size) {
    FILE* f = fopen("/proc/self/mountinfo", "re");
    if (!f) return false;
    char line[4096];
    bool found = false;
    while (!found && fgets(line, sizeof(line), f)) {
        const char* dash = strstr(line, " - cgroup2 ");
        if (!dash) continue;
        const char* p = line;
        char field[PATH_MAX];
        bool ok = true;
        for (int i = 1; i <= 5 && ok; i++) {
            ok = next_field(p, field, sizeof(field));
            if (i == 4 && ok && strcmp(field, "/") != 0) ok = false;
        }
        if (ok) {
            snprintf(mount_point, size, "%s", field);
            found = true;
        }
    }
    fclose(f);
    return found;
}

// The caller's group in the unified hierarchy: the "0::" line of /proc/self/cgroup.
bool own_group(char* path, size_t size) {
    char text[4096];
    if (ss_read_small_file("/proc/self/cgroup", text, sizeof(text)) <= 0) return false;
    for (char* line = text; line && *line;) {
        char* end = strchr(line, '\n');
        if (end) *end = 0;
        if (strncmp(line, "0::", 3) == 0) {
            snprintf(path, size, "%s", line + 3);
            return true;
        }
        line = end ? end + 1 : nullptr;
    }
    return false;
}

int open_in(const char* dir, const char* file, int flags) {
    char path[PATH_MAX + 32];
    if ((size_t)snprintf(path, sizeof(path), "%s/%s", dir, file) >= sizeof(path)) return -1;
    return open(path, flags | O_CLOEXEC);
}

}  // namespace

int job_cgroup_create(JOB_CGROUP& group, const char* name) {
    char mount_point[PATH_MAX], own[PATH_MAX], parent[PATH_MAX];
    if (!cgroup2_mount(mount_point, sizeof(mount_point)) || !own_group(own, sizeof(own))) {
        return ERR_NOT_FOUND;
    }
    if ((size_t)snprintf(parent, sizeof(parent), "%s%s", mount_point, own) >= sizeof(parent)) {
        return ERR_NOT_FOUND;
    }
    return job_cgroup_create_in(group, parent, name);
}

int job_cgroup_create_in(JOB_CGROUP& group, const char* parent, const char* name) {
    group = JOB_CGROUP();
    if (!name || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        return ERR_INVALID_PARAMETER;
    }
    // A cgroup v2 directory has these; a plain directory or an older hierarchy has not both.
    char probe[PATH_MAX + 32];
    snprintf(probe, sizeof(probe), "%s/cgroup.procs", parent);
    bool has_procs = access(probe, F_OK) == 0;
    snprintf(probe, sizeof(probe), "%s/cgroup.controllers", parent);
    if (!has_procs || access(probe, F_OK) != 0) return ERR_NOT_FOUND;
    // Moving a process into the new group needs the right to write the common parent's
    // cgroup.procs: that is what delegation grants.
    snprintf(probe, sizeof(probe), "%s/cgroup.procs", parent);
    if (access(probe, W_OK) != 0 || access(parent, W_OK) != 0) return ERR_USER_PERMISSION;
    if ((size_t)snprintf(group.path, sizeof(group.path), "%s/%s", parent, name) >= sizeof(group.path)) {
        group.path[0] = 0;
        return ERR_INVALID_PARAMETER;
    }
    if (mkdir(group.path, 0755) != 0 && errno != EEXIST) {
        int err = errno;
        group.path[0] = 0;
        return err == EACCES || err == EPERM ? ERR_USER_PERMISSION : ERR_MKDIR_FAILED;
    }
    group.procs_fd = open_in(group.path, "cgroup.procs", O_WRONLY);
    group.cpu_stat_fd = open_in(group.path, "cpu.stat", O_RDONLY);
    if (group.procs_fd < 0 || group.cpu_stat_fd < 0) {
        int err = errno;
        job_cgroup_remove(group);
        return err == EACCES || err == EPERM ? ERR_USER_PERMISSION : ERR_MKDIR_FAILED;
    }
    return 0;
}

int job_cgroup_add(const JOB_CGROUP& group, int pid) {
    if (group.procs_fd < 0 || pid <= 0) return ERR_INVALID_PARAMETER;
    char text[24];
    ss_format_long(pid, text);
    size_t len = strlen(text);
    ssize_t n;
    do {
        n = write(group.procs_fd, text, len);
    } while (n < 0 && errno == EINTR);
    if (n == (ssize_t)len) return 0;
    return errno == EACCES || errno == EPERM ? ERR_USER_PERMISSION : ERR_WRITE_FAILED;
}

int job_cgroup_cpu_seconds(const JOB_CGROUP& group, double& seconds) {
    if (group.cpu_stat_fd < 0) return ERR_INVALID_PARAMETER;
    char buf[1024];
    ssize_t n;
    do {
        n = pread(group.cpu_stat_fd, buf, sizeof(buf) - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return ERR_BAD_PROC_ENTRY;
    buf[n] = 0;
    // "usage_usec N" opens the file whether or not the cpu controller is enabled.
    const char* usage = strstr(buf, "usage_usec ");
    if (!usage || (usage != buf && usage[-1] != '\n')) return ERR_BAD_PROC_ENTRY;
    seconds = (double)strtoull(usage + 11, nullptr, 10) / 1e6;
    return 0;
}

int job_cgroup_remove(JOB_CGROUP& group) {
    close_fd(group.procs_fd);
    close_fd(group.cpu_stat_fd);
    if (!group.path[0]) return 0;
    if (rmdir(group.path) != 0 && errno != ENOENT) return ERR_RMDIR_FAILED;
    group.path[0] = 0;
    return 0;
}
