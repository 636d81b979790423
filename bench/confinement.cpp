// Cost of confining a task, beside the same start unconfined and beside a floor: the same
// system calls made straight, without the module (no settings, no strings, no error texts).
// Each start is a fork and the exec of a fresh process in the slot, as the job runner is at
// its start, which prepares (the kernel's ABI probe, the private temporary directory, the
// ruleset with every rule), applies the rules to itself and execs the program, whose loading
// then runs under them; the bench waits for the program's end. The preparation alone is also
// timed in this process, both ways. Every round makes the temporary directory afresh, as a
// job's first start does, and the order of the ways turns from round to round.
// NUVIX_CONFINE_ROUNDS sets the number of rounds (default 300); NUVIX_CONFINE_PROGRAM names the
// program (default /usr/bin/true), whose directory both confined ways grant for reading, as a
// job grants a tool it brings.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"
#include "confinement.h"

// The floor takes the system call numbers from the system's headers, not from the module.
#if !defined(SYS_landlock_create_ruleset) || !defined(SYS_landlock_add_rule) || !defined(SYS_landlock_restrict_self)
#error "the floor needs the headers of Linux 5.13 or later"
#endif

namespace {

using bench_util::now_ms;

// The job runner's whole part for one job: settings, probe, temporary directory, ruleset.
int module_prepare(const char* slot, const std::string& program_dir) {
    CONFINEMENT c;
    c.read_paths.push_back(program_dir);
    if (complete_confinement(c, CONFINE_ON, slot, "/usr/share", false)) return -1;
    CONFINE_PLAN plan;
    std::string line;
    std::vector<std::string> notes;
    if (prepare_confinement(c, landlock_abi(), plan, line, notes) != 0 || !notes.empty()) return -1;
    return plan.ruleset_fd;
}

// The floor of the same preparation: the system calls the module makes, with the paths and
// rights it uses on this kernel written out (ABI 6 or later; nothing granted for the network).
struct FLOOR_RULE {
    const char* path;
    uint64_t rights;
    bool directory;
};
struct __attribute__((packed)) FLOOR_PATH_BENEATH {
    uint64_t allowed_access;
    int32_t parent_fd;
};

int floor_prepare(const char* slot_arg, const std::string& program_dir) {
    char slot[PATH_MAX];
    if (slot_arg[0] == '/') {
        snprintf(slot, sizeof(slot), "%s", slot_arg);
    } else if (!getcwd(slot, sizeof(slot))) {
        return -1;
    }
    char tmp[PATH_MAX + 16];
    snprintf(tmp, sizeof(tmp), "%s/%s", slot, CONFINE_TMP_DIR_NAME);
    const uint64_t all = (1ULL << 16) - 1, read_exec = 1 | 4 | 8, read_only = 4 | 8;
    const uint64_t dev_rw = 2 | 4 | (1ULL << 14);
    const FLOOR_RULE rules[] = {
        {slot, all, true},                {"/usr/share", read_exec, true}, {"/usr", read_exec, true},
        {"/bin", read_exec, true},        {"/sbin", read_exec, true},      {"/etc", read_exec, true},
        {"/opt", read_exec, true},        {"/lib", read_exec, true},       {"/lib32", read_exec, true},
        {"/lib64", read_exec, true},      {"/libx32", read_exec, true},    {"/proc", read_only, true},
        {"/sys", read_only, true},        {"/dev/null", dev_rw, false},    {"/dev/zero", dev_rw, false},
        {"/dev/random", 4, false},        {"/dev/urandom", 4, false},      {"/dev/tty", 2 | (1ULL << 14), false},
        {program_dir.c_str(), read_exec, true},
    };
    if (syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U) < 6) return -1;
    if (mkdir(tmp, 0700) != 0) return -1;
    uint64_t attr[3] = {all, 3, 3};  // files, TCP bind and connect, the two scopes
    int fd = (int)syscall(SYS_landlock_create_ruleset, attr, sizeof(attr), 0);
    if (fd < 0) return -1;
    for (const FLOOR_RULE& r : rules) {
        int path_fd = open(r.path, O_PATH | O_CLOEXEC | (r.directory ? O_DIRECTORY : 0));
        if (path_fd < 0) continue;
        FLOOR_PATH_BENEATH rule = {r.rights, path_fd};
        syscall(SYS_landlock_add_rule, fd, 1, &rule, 0);
        close(path_fd);
    }
    return fd;
}

enum WAY { PLAIN, MODULE, FLOOR };
const char* const WAY_ARGS[] = {"plain", "module", "floor"};
const int REPORT_FD = 3;  // where the fresh process writes its two clock readings

long long monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The fresh process's part: prepare and apply the way's confinement, then exec the program.
// It reports when it began and when it was about to exec.
int start_in_slot(WAY way, const char* program) {
    long long times[2] = {monotonic_ns(), 0};
    std::string program_dir = std::string(program).substr(0, std::string(program).rfind('/'));
    int fd = -1;
    if (way == MODULE) fd = module_prepare(".", program_dir);
    if (way == FLOOR) fd = floor_prepare(".", program_dir);
    if (way != PLAIN) {
        if (fd < 0) return 125;
        if (way == MODULE) {
            CONFINE_PLAN plan;
            plan.ruleset_fd = fd;
            if (confinement_apply(plan) != 0) return 126;
        } else if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                   syscall(SYS_landlock_restrict_self, fd, 0) != 0) {
            return 126;
        }
    }
    char* argv[] = {const_cast<char*>(program), nullptr};
    times[1] = monotonic_ns();
    if (write(REPORT_FD, times, sizeof(times)) != (ssize_t)sizeof(times)) return 124;
    close(REPORT_FD);
    execv(program, argv);
    return 127;
}

// One start through a fresh process in slot: milliseconds of the fresh process's own start,
// of its preparation and application, and of the program's exec to its end. False when the
// program did not run.
bool start(const std::string& self, const std::string& slot, WAY way, const std::string& program,
           double parts[3]) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    long long t0 = monotonic_ns();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(slot.c_str()) != 0 || dup2(report[1], REPORT_FD) < 0) _exit(125);
        execl(self.c_str(), self.c_str(), "--start", WAY_ARGS[way], program.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(report[1]);
    int status = -1;
    bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
    long long t3 = monotonic_ns();
    long long times[2];
    bool reported = read(report[0], times, sizeof(times)) == (ssize_t)sizeof(times);
    close(report[0]);
    if (!waited || !reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    parts[0] = (times[0] - t0) / 1e6;
    parts[1] = (times[1] - times[0]) / 1e6;
    parts[2] = (t3 - times[1]) / 1e6;
    return true;
}

struct SERIES {
    std::string name;
    std::vector<double> ms;
};

void print(SERIES& s) {
    std::sort(s.ms.begin(), s.ms.end());
    size_t n = s.ms.size();
    printf("%-52s median %7.3f ms   p90 %7.3f ms   min %7.3f ms\n", s.name.c_str(), s.ms[n / 2],
           s.ms[n * 9 / 10], s.ms[0]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && !strcmp(argv[1], "--start")) {
        for (WAY way : {PLAIN, MODULE, FLOOR}) {
            if (!strcmp(argv[2], WAY_ARGS[way])) return start_in_slot(way, argv[3]);
        }
        return 2;
    }
    int abi = landlock_abi();
    if (abi < 6) {
        printf("this kernel offers Landlock ABI %d; the floor is written for 6 or later\n", abi);
        return 0;
    }
    const char* env_rounds = getenv("NUVIX_CONFINE_ROUNDS");
    int rounds = env_rounds ? atoi(env_rounds) : 300;
    if (rounds < 10) rounds = 10;
    const char* env_program = getenv("NUVIX_CONFINE_PROGRAM");
    std::string program = env_program && env_program[0] == '/' ? env_program : "/usr/bin/true";
    std::string program_dir = program.substr(0, program.rfind('/'));
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    char dir[] = "/tmp/nuvix-confine-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string slot = dir;
    std::string tmp = slot + "/" + CONFINE_TMP_DIR_NAME;

    const char* const way_names[] = {"unconfined", "module", "floor"};
    SERIES whole[3], parts[3][3], alone[3];
    const char* const part_names[] = {"fresh process started", "prepared and applied", "program exec to end"};
    for (int w = 0; w < 3; w++) {
        whole[w].name = std::string("start, ") + way_names[w];
        for (int p = 0; p < 3; p++) parts[w][p].name = std::string("  ") + part_names[p] + ", " + way_names[w];
        alone[w].name = std::string("prepare alone in this process, ") + way_names[w];
    }
    for (int i = 0; i < rounds + 5; i++) {
        bool keep = i >= 5;  // the first rounds warm the caches
        for (int k = 0; k < 5; k++) {
            int step = (i + k) % 5;
            double t0 = now_ms();
            if (step < 3) {
                double p[3];
                if (!start(self, slot, (WAY)step, program, p)) return 1;
                double t1 = now_ms();
                if (keep) {
                    whole[step].ms.push_back(t1 - t0);
                    for (int j = 0; j < 3; j++) parts[step][j].ms.push_back(p[j]);
                }
            } else {
                WAY way = step == 3 ? MODULE : FLOOR;
                int fd = way == MODULE ? module_prepare(slot.c_str(), program_dir)
                                       : floor_prepare(slot.c_str(), program_dir);
                if (fd < 0) return 1;
                if (keep) alone[way].ms.push_back(now_ms() - t0);
                close(fd);
            }
            rmdir(tmp.c_str());
        }
    }
    printf("Landlock ABI %d; %d rounds; each start: fork, exec of a fresh process in the slot, which\n"
           "prepares, applies and execs %s; wait\n", abi, rounds, program.c_str());
    for (int w = 0; w < 3; w++) {
        print(whole[w]);
        for (int p = 0; p < 3; p++) print(parts[w][p]);
    }
    print(alone[MODULE]);
    print(alone[FLOOR]);
    rmdir(dir);
    return 0;
}
