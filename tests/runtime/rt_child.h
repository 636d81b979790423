// Test scaffolding for the runtime: each behaviour runs in a forked child
// inside an emulated slot, so that exits, signals and the runtime's
// process-wide state never touch the test process. A shared anonymous page
// lets the child report what it saw.
#ifndef RT_CHILD_H
#define RT_CHILD_H

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "client_emulator.h"
#include "nuvix_api.h"
#include "str_util.h"

// Written by the child, read by the parent.
struct RT_SHARED {
    volatile int stage;        // the child's progress marker
    volatile long counter;     // work done by the child's main loop
    volatile int values[16];
    volatile double reals[8];
};

inline RT_SHARED* rt_shared_page() {
    void* p = mmap(nullptr, sizeof(RT_SHARED), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : (RT_SHARED*)p;
}

// Options the job runner passes.
inline NUVIX_OPTIONS rt_job_runner_options() {
    NUVIX_OPTIONS o = {};
    o.is_main_program = 1;
    o.watch_heartbeat = 1;
    o.handle_control_msgs = 1;
    return o;
}

// Options with the runtime acting by itself.
inline NUVIX_OPTIONS rt_direct_options() {
    NUVIX_OPTIONS o = rt_job_runner_options();
    o.direct_control = 1;
    return o;
}

// Forks; the child enters dir and ends with body's result.
inline int rt_fork_in(const std::string& dir, const std::function<int()>& body) {
    fflush(nullptr);
    int pid = fork();
    if (pid == 0) {
        int rc = chdir(dir.c_str()) ? 120 : body();
        fflush(nullptr);
        _exit(rc);
    }
    return pid;
}

// Raw wait status, or -1 when the child was still running at the deadline
// (it is then killed).
inline int rt_wait(int pid, double deadline_seconds) {
    double end = dtime() + deadline_seconds;
    for (;;) {
        int status;
        int r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -2;
        if (dtime() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        nuvix_sleep(0.01);
    }
}

// Exit code of a child that exited normally; -1 for a timeout, 1000 + the
// signal for a signalled one.
inline int rt_exit_code(int status) {
    if (status < 0) return status;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return -3;
}

inline int rt_run_in(const std::string& dir, const std::function<int()>& body,
                     double deadline_seconds = 20) {
    return rt_exit_code(rt_wait(rt_fork_in(dir, body), deadline_seconds));
}

// Polls pred in the child, true once it holds; false after the deadline.
inline bool rt_child_wait(const std::function<bool()>& pred, double deadline_seconds) {
    double end = dtime() + deadline_seconds;
    while (!pred()) {
        if (dtime() >= end) return false;
        nuvix_sleep(0.01);
    }
    return true;
}

// A slot with the channel file and init_data.xml written from emu.aid after
// the caller's adjustments.
inline void rt_make_slot(CLIENT_EMULATOR& emu,
                         const std::function<void(APP_INIT_DATA&)>& adjust = nullptr) {
    if (emu.create()) return;
    if (adjust) adjust(emu.aid);
    emu.write_init_data();
}

#endif
