// Test scaffolding for the runtime's signal model: application programs
// (helper_rt_signal_app, helper_rt_app) started in emulated slots, and what
// they publish in their "progress" file.
#ifndef RT_PROGRAMS_H
#define RT_PROGRAMS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "client_emulator.h"
#include "str_util.h"
#include "test_util.h"

const std::string SIGNAL_APP = std::string(NUVIX_BIN_DIR) + "/helper_rt_signal_app";
const std::string RT_APP = std::string(NUVIX_BIN_DIR) + "/helper_rt_app";

// Fields of helper_rt_signal_app's "progress" file.
enum { PROGRESS_COUNTER = 0, PROGRESS_IN_SECTION = 1, PROGRESS_PID = 2, PROGRESS_KID = 3 };

inline long read_progress(const CLIENT_EMULATOR& emu, int field) {
    long values[6] = {};
    int fd = open(emu.path("progress").c_str(), O_RDONLY);
    if (fd < 0) return -1;
    ssize_t got = pread(fd, values, sizeof(values), 0);
    close(fd);
    return got == (ssize_t)sizeof(values) ? values[field] : -1;
}

// State letter of a process, '?' once it is gone.
inline char process_state_of(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return p == std::string::npos || p + 2 >= stat.size() ? '?' : stat[p + 2];
}

inline bool process_gone(int pid) {
    char st = process_state_of(pid);
    return st == '?' || st == 'Z';
}

// True once the counter stood still over a whole poll period.
inline bool counter_stops(const CLIENT_EMULATOR& emu, double deadline, double period = 0.5) {
    long last = -2;
    return wait_until([&] {
        long now = read_progress(emu, PROGRESS_COUNTER);
        bool still = now == last;
        last = now;
        return still;
    }, deadline, period);
}

// One application in its own slot.
struct RT_PROGRAM {
    CLIENT_EMULATOR emu;
    int pid = 0;
    int status = 0;
    double started_at = 0;

    // Lays out the slot and starts argv there; false when it did not start
    // or never wrote "started".
    bool start(const std::vector<std::string>& argv) {
        if (emu.create() || emu.write_init_data()) return false;
        if (emu.start_program(argv, pid)) return false;
        started_at = dtime();
        return wait_until([&] { return file_exists(emu.path("started")); }, 20);
    }
    // Exit code (1000 + signal when signalled), -1 at the deadline.
    int wait_exit(double deadline) {
        if (emu.wait_program(pid, deadline, status)) return -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : -3;
    }
};

#endif
