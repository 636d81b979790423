// Real process trees for the process-utility tests: starts helper_proc_tree,
// waits for its processes to announce themselves, reads their states from
// /proc, and kills whatever is left when the test ends.
#ifndef NUVIX_TESTS_PROC_TREE_FIXTURE_H
#define NUVIX_TESTS_PROC_TREE_FIXTURE_H

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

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

struct ProcTree {
    TempDir dir;
    int root = 0;
    std::map<std::string, int> pids; // "A", "B", ... -> process ID

    // shape and behaviour as helper_proc_tree takes them; `names` are the
    // processes to wait for.
    bool start(const std::string& shape, const std::string& behaviour,
               const std::vector<std::string>& names) {
        root = spawn_helper("helper_proc_tree", {dir.path(), shape, behaviour});
        if (root <= 0) return false;
        bool ready = wait_until([&] {
            for (const std::string& n : names) {
                if (!file_exists(dir.file(n + ".pid"))) return false;
            }
            return true;
        }, 20);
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
