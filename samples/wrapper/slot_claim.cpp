// The slot's claim: a lock on a file in the slot, held by the job runner and its keepers.
#include "slot_claim.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "error_numbers.h"
#include "keeper.h"
#include "signal_safe.h"

const char SLOT_CLAIM_FILE[] = "nuvix_slot_claim";

namespace {

int claim_fd = -1;

// The claim file, opened without following a link and without blocking on a FIFO; whatever
// else a task left under the name is replaced by a regular file of our own.
int open_claim_file() {
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = open(SLOT_CLAIM_FILE, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0 && errno == EACCES) fd = open(SLOT_CLAIM_FILE, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
        bool replace = fd >= 0 || errno == ELOOP;
        if (fd >= 0) close(fd);
        if (!replace || unlink(SLOT_CLAIM_FILE) != 0) return -1;
    }
    return -1;
}

std::string process_name(int pid) {
    char path[64], name[64];
    snprintf(path, sizeof(path), "/proc/%d/comm", pid);
    int n = ss_read_small_file(path, name, sizeof(name));
    if (n <= 0) return "";
    if (name[n - 1] == '\n') name[n - 1] = 0;
    return name;
}

}  // namespace

int claim_slot_processes(double max_wait_seconds) {
    if (claim_fd >= 0) return 0;
    int fd = open_claim_file();
    // A slot that allows no claim file runs as it always did.
    if (fd < 0) return 0;
    double deadline = ss_monotonic_seconds() + max_wait_seconds;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            claim_fd = fd;
            return 0;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            close(fd);
            return 0;
        }
        if (ss_monotonic_seconds() >= deadline) break;
        ss_sleep_ms(20);
    }
    close(fd);
    return ERR_ALREADY_RUNNING;
}

int slot_claim_fd() { return claim_fd; }

bool slot_claim_holder(int& pid, std::string& name, bool& job_runner) {
    struct stat st;
    if (stat(SLOT_CLAIM_FILE, &st) != 0) return false;
    FILE* f = fopen("/proc/locks", "re");
    if (!f) return false;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the device in hexadecimal.
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof(line), f)) {
        char kind[16], mode[16], access[16];
        int holder;
        unsigned major_no, minor_no;
        unsigned long long ino;
        if (sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%llu", kind, mode, access, &holder, &major_no,
                   &minor_no, &ino) != 7) {
            continue;
        }
        if (strcmp(kind, "FLOCK") != 0 || ino != (unsigned long long)st.st_ino ||
            major_no != major(st.st_dev) || minor_no != minor(st.st_dev)) {
            continue;
        }
        found = true;
        pid = holder;
    }
    fclose(f);
    if (!found) return false;
    name = process_name(pid);
    job_runner = name.empty() || name == KEEPER_PROCESS_NAME || name == process_name(getpid());
    return true;
}
