// Process names in snapshots: the kernel's stat name is cut at 15
// characters, so a name of that length is completed from the command line
// or the executable, as real programs and scripts start.
#include "proc_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "filesys.h"
#include "test_util.h"

extern char** environ;

namespace {

// A program that blocks reading its standard input (a pipe held by the
// test) until it is killed, started under a name of the test's choosing.
class NamedProcess {
public:
    NamedProcess(const std::string& file, const std::vector<std::string>& args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        write_end_ = fds[1];
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        // posix_spawn returns once the program has been executed.
        if (posix_spawn(&pid_, file.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
    }
    ~NamedProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (write_end_ >= 0) close(write_end_);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int write_end_ = -1;
};

std::string snapshot_name(pid_t pid) {
    PROC_MAP table;
    if (procinfo_setup(table) != 0) return "no snapshot";
    auto it = table.find(pid);
    return it == table.end() ? "not in the snapshot" : it->second.name;
}

TEST(ProcessNames, FullNamesBeyondTheKernelsFifteenCharacters) {
    const char* cat = access("/bin/cat", X_OK) == 0 ? "/bin/cat" : "/usr/bin/cat";
    const char* sh = access("/bin/sh", X_OK) == 0 ? "/bin/sh" : "/usr/bin/sh";
    TempDir dir;
    const std::string long_name = "a_worker_with_a_rather_long_name";
    struct Case {
        const char* what;
        std::string file;          // created in the directory
        bool script;               // a shell script that reads a line, else a copy of cat
        std::vector<std::string> args;  // argv; "@" stands for the file's path
        std::string expected;
    };
    const Case cases[] = {
        {"short", "short_name", false, {"@"}, "short_name"},
        {"exactly fifteen", "fifteen_chars_x", false, {"@"}, "fifteen_chars_x"},
        {"sixteen", "sixteen_chars_xy", false, {"@"}, "sixteen_chars_xy"},
        {"long, bare first argument", long_name, false, {long_name}, long_name},
        {"long, first argument changed", long_name, false, {"renamed"}, long_name},
        {"script", long_name + ".sh", true, {"@"}, long_name + ".sh"},
        // A script whose whole name is 15 long keeps it, whatever its arguments.
        {"fifteen-character script", "data_processor_", true, {"@", "data_processor_config"},
         "data_processor_"},
    };
    for (const Case& c : cases) {
        std::string path = dir.file(c.file);
        if (c.script) {
            ASSERT_TRUE(write_file(path, std::string("#!") + sh + "\nread line\n"));
            ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        } else {
            ASSERT_EQ(nuvix_copy(cat, path.c_str()), 0);
        }
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(a == "@" ? path : a);
        NamedProcess p(path, args);
        ASSERT_GT(p.pid(), 0) << c.what;
        EXPECT_EQ(snapshot_name(p.pid()), c.expected) << c.what;
        unlink(path.c_str());
    }
}

TEST(ProcessNames, ExactApplicationNameMatchSeesTheFullName) {
    const char* cat = access("/bin/cat", X_OK) == 0 ? "/bin/cat" : "/usr/bin/cat";
    TempDir dir;
    std::string name = "application_named_at_length";
    std::string path = dir.file(name);
    ASSERT_EQ(nuvix_copy(cat, path.c_str()), 0);
    NamedProcess p(path, {path});
    ASSERT_GT(p.pid(), 0);
    PROC_MAP table;
    ASSERT_EQ(procinfo_setup(table), 0);
    ASSERT_TRUE(table.count(p.pid()));
    EXPECT_FALSE(table[p.pid()].is_platform_process);
    PROCINFO totals;
    totals.process_id = -1;  // counts nothing; only the name match marks
    procinfo_app(totals, nullptr, table, const_cast<char*>(name.c_str()));
    EXPECT_TRUE(table[p.pid()].is_platform_process);
}

}  // namespace
