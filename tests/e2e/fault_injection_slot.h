// Shared by the fault-injection tests: a slot directory beside a sentinel directory that the
// job must never touch, optionally a tiny tmpfs mounted on the slot (root only), the client
// emulator on that slot, and the real wrapper started there, as another user when asked.
// The wrapper's TMPDIR and HOME point into the sentinel, so writes there are caught too.
#ifndef NUVIX_FAULT_INJECTION_SLOT_H
#define NUVIX_FAULT_INJECTION_SLOT_H

#include <gtest/gtest.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_emulator.h"
#include "test_util.h"
#include "wrapper_slot.h"

namespace fault_e2e {

using wrapper_e2e::job_xml;
using wrapper_e2e::process_alive;
using wrapper_e2e::process_state;
using wrapper_e2e::read_pid;
using wrapper_e2e::task_xml;

inline std::string fault_task() { return std::string(NUVIX_BIN_DIR) + "/helper_fault_task"; }
inline std::string fault_task_xml(const std::string& command_line, const std::string& extra = "") {
    return task_xml(command_line, extra, fault_task());
}

// The user a test runs the wrapper as when root would see through file permissions.
const uid_t NOBODY = 65534;

class FaultSlot : public ::testing::Test {
protected:
    TempDir root;                 // holds slot/, sentinel/ and the launch log
    std::string slot, sentinel, launch_log;
    std::unique_ptr<CLIENT_EMULATOR> emu;
    int wrapper_pid = 0;
    bool mounted = false;
    std::vector<int> watched;     // job processes that must be gone when the test ends
    std::string wrapper_program;  // the wrapper to start; empty: the one of the build

    void SetUp() override {
        slot = root.file("slot");
        sentinel = root.file("sentinel");
        launch_log = root.file("launch.log");
        ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
        ASSERT_EQ(0, mkdir(sentinel.c_str(), 0755));
        ASSERT_TRUE(write_file(sentinel + "/keep.txt", "must stay as it is\n"));
        ASSERT_EQ(0, mkdir((sentinel + "/sub").c_str(), 0755));
        ASSERT_TRUE(write_file(sentinel + "/sub/deep.txt", "untouched\n"));
        sentinel_before = snapshot(sentinel);
        root_before = entries(root.path());
    }

    void TearDown() override {
        if (wrapper_pid > 0) {
            kill(wrapper_pid, SIGKILL);
            waitpid(wrapper_pid, nullptr, 0);
            wrapper_pid = 0;
        }
        for (int pid : watched) {
            if (pid > 0 && process_alive(pid)) {
                ADD_FAILURE() << "job process " << pid << " outlived the test";
                kill(pid, SIGKILL);
            }
        }
        // The emulator's mapping of the channel file would keep the tmpfs busy.
        emu.reset();
        if (mounted) {
            chmod(slot.c_str(), 0755);
            if (umount2(slot.c_str(), 0) != 0) umount2(slot.c_str(), MNT_DETACH);
            mounted = false;
        }
        chmod(slot.c_str(), 0755);
        EXPECT_EQ(sentinel_before, snapshot(sentinel)) << "something outside the slot was written";
        std::vector<std::string> now = entries(root.path());
        now.erase(std::remove(now.begin(), now.end(), "launch.log"), now.end());
        EXPECT_EQ(root_before, now) << "something beside the slot was created";
    }

    // A tmpfs of that size on the slot; false (and the test should skip) when not root.
    bool mount_tiny_slot(size_t bytes) {
        if (geteuid() != 0) return false;
        std::string data = "size=" + std::to_string(bytes) + ",mode=0755";
        if (mount("tmpfs", slot.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
            ADD_FAILURE() << "mount tmpfs: " << strerror(errno);
            return false;
        }
        mounted = true;
        return true;
    }
    bool remount_read_only() {
        return mount("tmpfs", slot.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                     nullptr) == 0;
    }

    // The client's side: init_data.xml, the channel file and a pump with heartbeats.
    void make_client(bool pump = true) {
        emu.reset(new CLIENT_EMULATOR);
        ASSERT_EQ(0, emu->create(slot));
        ASSERT_EQ(0, emu->write_init_data());
        if (pump) {
            ASSERT_EQ(0, emu->start_pump(0.5));
        }
    }

    std::string path(const std::string& name) const { return slot + "/" + name; }
    std::string slot_file(const std::string& name) const { return read_file(path(name)); }
    bool exists(const std::string& name) const { return file_exists(path(name)); }
    void put(const std::string& name, const std::string& text) {
        ASSERT_TRUE(write_file(path(name), text));
    }
    bool wait_file(const std::string& name, double seconds) {
        return wait_until([&] { return exists(name); }, seconds);
    }
    // Waits for the pid file a task wrote and remembers the process for the final check.
    int watch_pid(const std::string& name, double seconds = 20) {
        int pid = 0;
        wait_until([&] { return (pid = read_pid(path(name))) > 0; }, seconds);
        if (pid > 0) watched.push_back(pid);
        return pid;
    }

    // Started as the client does, in the slot, with standard error going to the launch log
    // outside it; as_user switches to that user and slot_mode (when not -1) becomes the
    // slot's mode after entering it, so an unreadable slot can still be the working directory.
    void start(const std::vector<std::string>& args = {}, uid_t as_user = 0, int slot_mode = -1) {
        std::vector<std::string> words{wrapper_program.empty() ? wrapper_e2e::wrapper_path() : wrapper_program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> env_words{"PATH=/usr/bin:/bin", "TMPDIR=" + sentinel, "HOME=" + sentinel};
        std::vector<char*> envp;
        for (std::string& w : env_words) envp.push_back(const_cast<char*>(w.c_str()));
        envp.push_back(nullptr);
        wrapper_pid = fork();
        ASSERT_GE(wrapper_pid, 0);
        if (wrapper_pid == 0) {
            int fd = open(launch_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd < 0 || dup2(fd, 2) < 0 || chdir(slot.c_str()) != 0) _exit(120);
            if (slot_mode != -1 && chmod(".", (mode_t)slot_mode) != 0) _exit(123);
            if (as_user != 0 && (setgroups(0, nullptr) != 0 || setgid(as_user) != 0 || setuid(as_user) != 0)) {
                _exit(122);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(121);
        }
    }
    // Raw wait status of the wrapper; -1 when it did not end within the deadline.
    int wait_end(double seconds) {
        int status = 0;
        bool ended = wait_until([&] { return waitpid(wrapper_pid, &status, WNOHANG) == wrapper_pid; },
                                seconds);
        if (!ended) return -1;
        wrapper_pid = 0;
        return status;
    }
    std::string log() { return read_file(launch_log) + slot_file("stderr.txt"); }

private:
    std::map<std::string, std::string> sentinel_before;
    std::vector<std::string> root_before;

    static std::vector<std::string> entries(const std::string& dir) {
        std::vector<std::string> names;
        DIR* d = opendir(dir.c_str());
        if (!d) return names;
        while (struct dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
    // Every entry below dir with its type, size, modification time and contents.
    static std::map<std::string, std::string> snapshot(const std::string& dir) {
        std::map<std::string, std::string> all;
        for (const std::string& name : entries(dir)) {
            std::string full = dir + "/" + name;
            struct stat st;
            if (lstat(full.c_str(), &st) != 0) continue;
            char meta[128];
            snprintf(meta, sizeof(meta), "%o %lld %lld.%09ld ", (unsigned)st.st_mode, (long long)st.st_size,
                     (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
            all[full] = meta + (S_ISREG(st.st_mode) ? read_file(full) : std::string());
            if (S_ISDIR(st.st_mode)) {
                std::map<std::string, std::string> below = snapshot(full);
                all.insert(below.begin(), below.end());
            }
        }
        return all;
    }
};

// Wait status as the client reads it: the exit code, or -1 for a timeout or a signal.
inline int exit_code(int status) {
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace fault_e2e

#endif
