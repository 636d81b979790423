// Real process trees for the process-utility tests: starts helper_proc_tree,
// waits for its processes to announce themselves, reads their states from
// /proc, and kills whatever is left when the test ends.
#ifndef NUVIX_TESTS_PROC_TREE_FIXTURE_H
#define NUVIX_TESTS_PROC_TREE_FIXTURE_H

#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

extern char** environ;

// State letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z', ...), 0 when gone.
inline char proc_state(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
    return stat[paren + 2];
}

inline bool proc_gone(int pid) {
    char s = proc_state(pid);
    return s == 0 || s == 'Z' || s == 'X';
}

inline double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Starts `bin/helper_proc_tree dir args...` as a child of the test.
inline int spawn_helper(const std::string& name, const std::vector<std::string>& args) {
    std::string path = std::string(NUVIX_BIN_DIR) + "/" + name;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ)) return -1;
    return pid;
}

inline int add_tls_size(struct dl_phdr_info* info, size_t, void* data) {
    for (int i = 0; i < info->dlpi_phnum; i++) {
        if (info->dlpi_phdr[i].p_type == PT_TLS) *(size_t*)data += info->dlpi_phdr[i].p_memsz;
    }
    return 0;
}

// Runs body on a thread with the runtime timer thread's stack: 32 KB plus the
// C library's thread-local storage (far more in sanitizer builds).
inline void on_timer_sized_thread(const std::function<void()>& body) {
#if defined(__SANITIZE_ADDRESS__)
    size_t stack = 1024 * 1024;
#else
    size_t stack = 32768;
#endif
    dl_iterate_phdr(add_tls_size, &stack);
    stack = (stack + 4095) / 4096 * 4096;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
    pthread_t thread;
    auto run = [](void* p) -> void* {
        (*(const std::function<void()>*)p)();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, (void*)&body), 0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
}

struct ProcTree {
    TempDir dir;
    int root = 0;
    std::map<std::string, int> pids; // "A", "B", ... -> process ID

    // shape and behaviour as helper_proc_tree takes them; `names` are the
    // processes to wait for.
    bool start(const std::string& shape, const std::string& behaviour,
               const std::vector<std::string>& names, double deadline_seconds = 20) {
        root = spawn_helper("helper_proc_tree", {dir.path(), shape, behaviour});
        if (root <= 0) return false;
        bool ready = wait_until([&] {
            for (const std::string& n : names) {
                if (!file_exists(dir.file(n + ".pid"))) return false;
            }
            return true;
        }, deadline_seconds);
        if (!ready) return false;
        for (const std::string& n : names) pids[n] = atoi(read_file(dir.file(n + ".pid")).c_str());
        return pids["A"] == root;
    }

    int operator[](const std::string& n) { return pids[n]; }

    // Our child `root` is reaped here when it has ended.
    bool root_gone() {
        if (!root) return true;
        int status;
        pid_t r = waitpid(root, &status, WNOHANG);
        if (r == root || (r < 0 && errno == ECHILD)) {
            root = 0;
            return true;
        }
        return false;
    }

    bool all_gone() {
        if (!root_gone()) return false;
        for (auto& p : pids) {
            if (!proc_gone(p.second)) return false;
        }
        return true;
    }

    ~ProcTree() {
        if (root) kill(root, SIGKILL); // our child: its ID cannot have been reused
        for (auto& p : pids) {
            // Only processes that are still the helper: IDs may have been reused.
            std::string comm = read_file("/proc/" + std::to_string(p.second) + "/comm");
            if (comm.rfind("helper_proc_tre", 0) == 0) kill(p.second, SIGKILL);
        }
        if (root) waitpid(root, nullptr, 0);
    }
};

#endif
