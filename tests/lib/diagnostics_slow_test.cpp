// The time limits of the fatal-signal path, each reached for real: the report's
// watchdog, the pre-exit hook's watchdog and the translation tools' budget.
// The cases run side by side; together they take about five seconds.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash_report.h"
#include "diagnostics.h"
#include "test_util.h"

extern char** environ;

namespace {

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

struct CrashRun {
    TempDir slot;
    pid_t pid = -1;
    double started = 0;
    double took = -1;
    int status = -1;

    void start(const char* what) {
        std::string path = std::string(NUVIX_BIN_DIR) + "/helper_crash_signal";
        std::string dir = slot.path();
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(dir.c_str()),
                        const_cast<char*>(what), nullptr};
        started = now_seconds();
        if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ)) pid = -1;
    }
    // Waits at most 15 s; status stays -1 (and the helper is killed) past that.
    void finish() {
        if (pid <= 0) return;
        int s = 0;
        if (wait_until([&] { return waitpid(pid, &s, WNOHANG) == pid; }, 15)) {
            status = s;
            took = now_seconds() - started;
        } else {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string log() { return read_file(slot.file("stderr.txt")); }
};

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Children of this process (living or not reaped) with the given command name.
int children_named(const std::string& name) {
    int found = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    while (struct dirent* d = readdir(proc)) {
        std::string stat = read_file(std::string("/proc/") + d->d_name + "/stat");
        size_t open_paren = stat.find('('), close_paren = stat.rfind(')');
        if (open_paren == std::string::npos || close_paren == std::string::npos) continue;
        if (stat.substr(open_paren + 1, close_paren - open_paren - 1) != name) continue;
        if (atoi(stat.c_str() + close_paren + 4) == getpid()) found++;
    }
    closedir(proc);
    return found;
}

// PrintBacktrace's output, captured from standard error.
std::string capture_report(const TempDir& dir) {
    std::string out = dir.file("report.txt");
    fflush(stderr);
    int saved = dup(2);
    FILE* f = fopen(out.c_str(), "w");
    dup2(fileno(f), 2);
    PrintBacktrace();
    dup2(saved, 2);
    close(saved);
    fclose(f);
    return read_file(out);
}

TEST(FatalSignalLimits, EveryBoundIsReachedAndHolds) {
    CrashRun stuck_report, hanging_hook;
    stuck_report.start("stuck_report");
    hanging_hook.start("hanging_hook");

    // An address tool that never answers nor exits: the translation gives up
    // after its budget, the tool is killed, the lines stay as the system gave them.
    TempDir dir;
    std::string tool = dir.file("stuck");
    ASSERT_EQ(symlink((std::string(NUVIX_BIN_DIR) + "/helper_crash_fake_tool").c_str(),
                      tool.c_str()), 0);
    crash_report_set_sources({tool.c_str(), "", "", "/proc/self"});
    double started = now_seconds();
    std::string report = capture_report(dir);
    double took = now_seconds() - started;
    crash_report_reset_sources();
    EXPECT_GE(took, 2.5);
    EXPECT_LT(took, 5.0);
    EXPECT_NE(report.find("Loaded images:\n"), std::string::npos) << report;
    EXPECT_EQ(report.find(".cpp:"), std::string::npos) << report;
    EXPECT_EQ(children_named("stuck"), 0) << "the tool was left behind";

    stuck_report.finish();
    hanging_hook.finish();
    {
        SCOPED_TRACE("a report blocked on a file is cut short by its watchdog");
        ASSERT_TRUE(WIFEXITED(stuck_report.status)) << stuck_report.status;
        EXPECT_EQ(WEXITSTATUS(stuck_report.status), 193);
        EXPECT_GE(stuck_report.took, 4.5);
        EXPECT_LT(stuck_report.took, 10);
        std::string log = stuck_report.log();
        EXPECT_EQ(log.rfind("SIGSEGV: segmentation violation\n", 0), 0u) << log;
        EXPECT_TRUE(ends_with(log, "\n(crash report cut short: not finished in time)\n"
                                   "\nExiting...\n")) << log;
    }
    {
        SCOPED_TRACE("a hook that never returns is given up");
        ASSERT_TRUE(WIFEXITED(hanging_hook.status)) << hanging_hook.status;
        EXPECT_EQ(WEXITSTATUS(hanging_hook.status), 193);
        EXPECT_GE(hanging_hook.took, 2.5);
        EXPECT_LT(hanging_hook.took, 10);
        std::string log = hanging_hook.log();
        EXPECT_TRUE(ends_with(log, "\nExiting...\nhook ran for signal 11\n")) << log;
    }
}

}  // namespace
