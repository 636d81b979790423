// Shared by the job runner's end-to-end tests: a slot directory driven by the client
// emulator, a job.xml built from task descriptions, the real wrapper started in the slot,
// and the test task program (helper_task_prog) that carries out a list of actions.
#ifndef NUVIX_WRAPPER_SLOT_H
#define NUVIX_WRAPPER_SLOT_H

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client_emulator.h"
#include "test_util.h"

namespace wrapper_e2e {

inline std::string task_prog() { return std::string(NUVIX_BIN_DIR) + "/helper_task_prog"; }
inline std::string wrapper_path() { return std::string(NUVIX_BIN_DIR) + "/wrapper"; }

// One <task> element; extra holds further elements verbatim.
inline std::string task_xml(const std::string& command_line, const std::string& extra = "",
                            const std::string& application = task_prog()) {
    return "<task>\n  <application>" + application + "</application>\n  <command_line>" + command_line +
           "</command_line>\n" + extra + "</task>\n";
}
inline std::string job_xml(const std::string& tasks) { return "<job_desc>\n" + tasks + "</job_desc>\n"; }

// State letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z'...), 0 when the process is gone.
inline char process_state(int pid) {
    std::string stat = nuvix_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return 0;
    return stat[close_paren + 2];
}
inline bool process_alive(int pid) {
    char state = process_state(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

// The process-hygiene test program (helper_hygiene_task), which leaves processes behind on request.
inline std::string hygiene_task() { return std::string(NUVIX_BIN_DIR) + "/helper_hygiene_task"; }

// Processes whose working directory is the slot: everything the job started.
inline std::vector<int> processes_in(const std::string& dir) {
    char want[PATH_MAX];
    if (!realpath(dir.c_str(), want)) return {};
    std::vector<int> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (struct dirent* e = readdir(proc)) {
        int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        char link[64], cwd[PATH_MAX];
        snprintf(link, sizeof(link), "/proc/%d/cwd", pid);
        ssize_t n = readlink(link, cwd, sizeof(cwd) - 1);
        if (n <= 0) continue;
        cwd[n] = 0;
        if (!strcmp(cwd, want) && process_alive(pid)) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// The first line of a file as a process id; 0 when there is none.
inline int read_pid(const std::string& path) { return atoi(nuvix_test::read_file(path).c_str()); }

class WrapperSlot : public ::testing::Test {
protected:
    CLIENT_EMULATOR emu;
    int wrapper_pid = 0;
    bool own_group = false;  // start the wrapper as the leader of a process group of its own
    int join_procs_fd = -1;  // a control group's cgroup.procs the wrapper joins before its exec

    // with_client: init_data.xml, the channel file and a pumping client; else standalone.
    void make_slot(bool with_client = true) {
        ASSERT_EQ(0, emu.create());
        if (with_client) {
            ASSERT_EQ(0, emu.write_init_data());
            ASSERT_EQ(0, emu.start_pump(0.5));
        } else {
            unlink(emu.path("nuvix_mmap_file").c_str());
        }
    }
    void SetUp() override { make_slot(true); }

    std::string path(const std::string& name) { return emu.path(name); }
    std::string slot_file(const std::string& name) { return nuvix_test::read_file(path(name)); }
    void put(const std::string& name, const std::string& text) {
        ASSERT_TRUE(nuvix_test::write_file(path(name), text));
    }
    bool exists(const std::string& name) { return nuvix_test::file_exists(path(name)); }
    bool wait_file(const std::string& name, double seconds) {
        return nuvix_test::wait_until([&] { return exists(name); }, seconds);
    }

    // Started like the client does, in the slot; what it writes to standard error before
    // its diagnostics take over goes to "launch_stderr.txt".
    void start(const std::vector<std::string>& args = {}) {
        std::vector<std::string> words{wrapper_path()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        std::string dir = emu.slot_dir();
        std::string err = path("launch_stderr.txt");
        wrapper_pid = fork();
        ASSERT_GE(wrapper_pid, 0);
        if (wrapper_pid == 0) {
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd < 0 || dup2(fd, 2) < 0 || chdir(dir.c_str()) != 0) _exit(120);
            if (own_group && setpgid(0, 0) != 0) _exit(122);
            if (join_procs_fd >= 0 && write(join_procs_fd, "0", 1) != 1) _exit(123);
            execv(argv[0], argv.data());
            _exit(121);
        }
    }
    // Raw wait status of the wrapper; -1 when it did not end within the deadline.
    int wait_end(double seconds) {
        int status = 0;
        bool ended = nuvix_test::wait_until([&] {
            return waitpid(wrapper_pid, &status, WNOHANG) == wrapper_pid;
        }, seconds);
        if (!ended) return -1;
        wrapper_pid = 0;
        return status;
    }
    void TearDown() override {
        if (wrapper_pid > 0) {
            kill(wrapper_pid, SIGKILL);
            waitpid(wrapper_pid, nullptr, 0);
        }
    }
    // Exit status of the wrapper (its low byte, as the client reads it); -1 on timeout/signal.
    int run_to_end(const std::vector<std::string>& args = {}, double seconds = 60) {
        start(args);
        int status = wait_end(seconds);
        if (status == -1 || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
    std::string log() { return slot_file("launch_stderr.txt") + slot_file("stderr.txt"); }

    // The last status message the client got that holds a fraction_done.
    double last_fraction() {
        double value = -1;
        for (const std::string& m : emu.messages_of(EMU_STATUS)) {
            size_t at = m.find("<fraction_done>");
            if (at != std::string::npos) value = atof(m.c_str() + at + 15);
        }
        return value;
    }
    bool wait_fraction(double expected, double seconds) {
        return nuvix_test::wait_until([&] {
            double f = last_fraction();
            return f > expected - 1e-6 && f < expected + 1e-6;
        }, seconds, 0.05);
    }
};

}  // namespace wrapper_e2e

#endif
