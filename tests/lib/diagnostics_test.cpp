/*
 * Checks the diagnostics module from outside: where its logs go, which start-up settings it reads,
 * how it traces and archives, and what a fatal signal leaves behind. A test makes a temporary slot
 * directory, puts input files in it, lets a separate process act there, then reads the exit status
 * and the files left behind. In-process calls go through in_child, whose body returns 0 or the
 * number of the step that failed. Crashes go through a spawned helper program, started by
 * start_crash_helper and collected by wait_status, with expect_message_and_report checking the
 * log. The one test that changes signal handling in the test process itself puts the old action
 * back at the end.
 */
#include "diagnostics.h"

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash_report.h"
#include "error_numbers.h"
#include "test_util.h"

extern char** environ;

namespace {

// The module redirects the process's own streams and keeps its state for the
// life of the process, so every case runs in a child forked in `dir`. The
// child's result (a small number) comes back as its exit status.
int in_child(const std::string& dir, const std::function<int()>& body) {
    // Text still buffered at the fork would be copied into the child, which flushes before it
    // leaves, and so would come out twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // 250 stands apart from the small step numbers that the bodies return, so a failed chdir
        // can be told from a failed check.
        if (chdir(dir.c_str())) _exit(250);
        int r = body();
        // _exit does not flush stdio, so whatever the body printed to a redirected stream has to
        // be pushed out by hand. A plain exit would also run the exit handlers and static
        // destructors inherited from the test process.
        fflush(stdout);
        fflush(stderr);
        _exit(r);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit status is at most 255, so adding 1000 keeps death by signal apart from any returned
    // value: a child killed by signal 11 gives 1011.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// Exit-status byte of a negative error code.
int byte_of(int code) { return code & 0xff; }

// Writes the stored settings to settings.txt, one per line.
void write_settings() {
    // The path is relative, so this has to run in a child that has already moved to its slot
    // directory. If the file cannot be opened nothing is written, and the caller's comparison
    // fails, as the expected text is never empty.
    FILE* f = fopen("settings.txt", "w");
    if (!f) return;
    fprintf(f, "nuvix_dir=%s\nsymstore=%s\nproxy=%s\nproxy_enabled=%d\ninstall_dir=%s\n",
            diagnostics_get_nuvix_dir(), diagnostics_get_symstore(), diagnostics_get_proxy(),
            diagnostics_is_proxy_enabled(), diagnostics_get_nuvix_install_dir());
    fclose(f);
}

// Walks one child through the module's whole life: not initialized, initialized, refused a second
// time, finished. Each step has its own return code from 10 to 20, so the number in a failure
// names the step.
TEST(DiagnosticsInit, RuntimeFlagsAppendToStderrTxtAndLeaveStdoutAlone) {
    TempDir slot;
    // Earlier content shows that the log is appended to: a truncating open would lose this line.
    ASSERT_TRUE(write_file(slot.file("stderr.txt"), "earlier run\n"));
    int r = in_child(slot.path(), [] {
        // Device and inode together identify the file behind descriptor 1. If they are the same
        // before and after, standard output was not redirected.
        struct stat out_before, out_after;
        fstat(1, &out_before);
        if (diagnostics_is_initialized()) return 10;
        if (nuvix_init_diagnostics(NUVIX_DIAG_DEFAULTS)) return 11;
        fputs("second run\n", stderr);
        // Unbuffered: the text is in the file before any flush.
        if (read_file("stderr.txt") != "earlier run\nsecond run\n") return 12;
        fstat(1, &out_after);
        if (out_before.st_ino != out_after.st_ino || out_before.st_dev != out_after.st_dev) {
            return 13;
        }
        if (!diagnostics_is_initialized()) return 14;
        // The call returns the matching bits rather than a yes or no, so a mask with the low
        // sixteen bits set reads back the flags in force, including what the module added to the
        // ones passed in.
        if (diagnostics_is_flag_set(0xffff) != 0x1227) return 15;
        // A second initialization is refused while the first is in force; it takes
        // nuvix_finish_diag to end that state.
        if (nuvix_init_diagnostics(NUVIX_DIAG_DEFAULTS) != ERR_INVALID_PARAMETER) return 16;
        if (nuvix_finish_diag() != 0 || diagnostics_is_initialized()) return 17;
        // The abort mark starts out clear and can still be set after the diagnostics are finished.
        if (diagnostics_is_aborted_via_gui()) return 18;
        diagnostics_set_aborted_via_gui();
        if (!diagnostics_is_aborted_via_gui()) return 19;
        if (diagnostics_trace_to_debugger() != 0) return 20;
        return 0;
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(read_file(slot.file("stderr.txt")), "earlier run\nsecond run\n");
    EXPECT_FALSE(file_exists(slot.file("stderr.old")));
    EXPECT_FALSE(file_exists(slot.file("stdout.txt")));
}

// The rows show what the bits do: 0x20 appends and 0x80 truncates standard error, 0x40 and 0x100
// do the same for standard output, and 0x08 and 0x10 archive the old log first. Asking for both
// modes on one stream, as 0xa0 (0x80 + 0x20) does, is refused. With 0x28 the log keeps "old" and
// the archive holds it too, so archiving copies when the log is appended to.
TEST(DiagnosticsInit, FlagsChooseRedirectionTruncationAndArchives) {
    struct Case {
        int flags;
        bool graphics;
        int result;
        const char* err_log;  // expected contents; null: must not exist
        const char* err_old;
        const char* out_log;
        const char* out_old;
    } cases[] = {
        {0xa0, false, ERR_INVALID_PARAMETER, "old\n", nullptr, "old\n", nullptr},
        {0x140, false, ERR_INVALID_PARAMETER, "old\n", nullptr, "old\n", nullptr},
        {0x20, false, 0, "old\nE\n", nullptr, "old\n", nullptr},
        {0x80, false, 0, "E\n", nullptr, "old\n", nullptr},
        {0x28, false, 0, "old\nE\n", "old\n", "old\n", nullptr},
        {0x50, false, 0, "old\n", nullptr, "old\nO\n", "old\n"},
        {0x100, false, 0, "old\n", nullptr, "O\n", nullptr},
        {0x88, false, 0, "E\n", "old\n", "old\n", nullptr},
        {0x20, true, 0, "old\nE\n", nullptr, "old\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags
                                        << (c.graphics ? " graphics" : ""));
        TempDir slot;
        // The graphics entry point uses log names of its own, so the old content must be planted
        // under those names for the append to show.
        std::string err = c.graphics ? "stderrgfx" : "stderr";
        std::string out = c.graphics ? "stdoutgfx" : "stdout";
        ASSERT_TRUE(write_file(slot.file(err + ".txt"), "old\n"));
        ASSERT_TRUE(write_file(slot.file(out + ".txt"), "old\n"));
        int r = in_child(slot.path(), [&] {
            int rv = c.graphics ? nuvix_init_graphics_diagnostics(c.flags)
                                : diagnostics_init(c.flags, "stdout", "stderr");
            // A refused call writes nothing, so the rows with an error result also prove that the
            // existing logs were left untouched.
            if (rv == 0) {
                fputs("E\n", stderr);
                fputs("O\n", stdout);
            }
            return byte_of(rv);
        });
        EXPECT_EQ(r, byte_of(c.result));
        // Tells a file that must be absent (null) from one that must hold exact text, which a
        // comparison of contents alone could not do.
        auto expect_file = [&](const std::string& name, const char* want) {
            if (want) EXPECT_EQ(read_file(slot.file(name)), want) << name;
            else EXPECT_FALSE(file_exists(slot.file(name))) << name;
        };
        expect_file(err + ".txt", c.err_log);
        expect_file(err + ".old", c.err_old);
        expect_file(out + ".txt", c.out_log);
        expect_file(out + ".old", c.out_old);
    }
}

TEST(DiagnosticsInit, UnopenableLogFailsBeforeTheHandlersAreInstalled) {
    TempDir slot;
    // A directory in place of the log makes the open fail for any user, root included, which file
    // permissions would not do.
    ASSERT_EQ(mkdir(slot.file("stderr.txt").c_str(), 0700), 0);
    int r = in_child(slot.path(), [] {
        // The SIGSEGV action is taken before and after the failed call. Handler and flags must
        // both match, so a failed start leaves the process's signal handling as it was.
        struct sigaction before, after;
        sigaction(SIGSEGV, nullptr, &before);
        int rv = nuvix_init_diagnostics(NUVIX_DIAG_DEFAULTS);
        sigaction(SIGSEGV, nullptr, &after);
        bool unchanged = before.sa_sigaction == after.sa_sigaction &&
                         before.sa_flags == after.sa_flags;
        return rv == ERR_FOPEN_FAILED && unchanged ? 0 : 1;
    });
    EXPECT_EQ(r, 0);
}

TEST(DiagnosticsInit, UserLogDirectoryUnderHome) {
    TempDir slot;
    std::string home = slot.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    int r = in_child(slot.path(), [&] {
        // Set in the child only, so the test process keeps its own HOME.
        setenv("HOME", home.c_str(), 1);
        if (diagnostics_init(DIAGF_USER_LOG_DIR | DIAGF_ERR_TO_FILE, "stdout", "stderr")) {
            return 1;
        }
        fputs("in home\n", stderr);
        return 0;
    });
    EXPECT_EQ(r, 0);
    std::string dir = home + NUVIX_USER_LOG_SUBDIR;
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The mode is compared exactly. Under the common umask of 022 a plain mkdir with 0771 would
    // give 0751, so the group's write permission has to survive the umask.
    EXPECT_EQ(st.st_mode & 07777, 0771u);
    EXPECT_EQ(read_file(dir + "/stderr.txt"), "in home\n");
    // The log must go to the home directory instead of the slot directory, not to both.
    EXPECT_FALSE(file_exists(slot.file("stderr.txt")));

    // Without a home directory the logs stay in the slot directory.
    r = in_child(slot.path(), [] {
        unsetenv("HOME");
        if (diagnostics_init(DIAGF_USER_LOG_DIR | DIAGF_ERR_TO_FILE, "stdout", "stderr")) {
            return 1;
        }
        fputs("no home\n", stderr);
        return 0;
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(read_file(slot.file("stderr.txt")), "no home\n");
}

// A complete file that mixes the wanted settings with an authenticator, a proxy user and two
// passwords. The test below searches for those values, so changing one here means changing the
// list there.
const char* const PROXY_INIT_DATA =
    "<app_init_data>\n"
    "<authenticator>secretauth</authenticator>\n"
    "<nuvix_dir>/var/lib/nuvix-client</nuvix_dir>\n"
    "<symstore>http://symbols.example/store</symstore>\n"
    "<proxy_info>\n"
    "    <use_http_proxy/>\n"
    "    <http_server_name>proxy.example</http_server_name>\n"
    "    <http_server_port>3128</http_server_port>\n"
    "    <http_user_name>bob</http_user_name>\n"
    "    <http_user_passwd>hunter2</http_user_passwd>\n"
    "    <socks_server_password>socks-secret</socks_server_password>\n"
    "</proxy_info>\n"
    "</app_init_data>\n";

// Each row gives the exact settings expected from one file. A host and port count only with the
// use_http_proxy tag. The port may be hexadecimal (0x10 gives 16), and one too large to represent
// leaves the earlier value in place. Anything up to the @ in a host name is dropped. A line yields
// one setting at most: in that row nuvix_dir hides the proxy tag beside it and symstore hides the
// host, so the proxy stays off and empty.
TEST(DiagnosticsInitData, QuickScanKeepsDirectorySymbolStoreAndProxyOnly) {
    struct Case {
        const char* label;
        std::string init_data;   // empty: no file
        // Through diagnostics_init the file is read only when DIAGF_RUNTIME_APP is among the
        // flags; the last row leaves it out and gets empty settings from a full file.
        int flags;
        const char* settings;
    } cases[] = {
        {"full", PROXY_INIT_DATA, NUVIX_DIAG_DEFAULTS | DIAGF_RUNTIME_APP,
         "nuvix_dir=/var/lib/nuvix-client\nsymstore=http://symbols.example/store\n"
         "proxy=proxy.example:3128\nproxy_enabled=1\ninstall_dir=\n"},
        {"no proxy flag",
         "<app_init_data>\n<http_server_name>proxy.example</http_server_name>\n"
         "<http_server_port>3128</http_server_port>\n</app_init_data>\n",
         NUVIX_DIAG_DEFAULTS | DIAGF_RUNTIME_APP,
         "nuvix_dir=\nsymstore=\nproxy=\nproxy_enabled=0\ninstall_dir=\n"},
        {"hex port, bad second port kept out",
         "<use_http_proxy/>\n<http_server_name>p</http_server_name>\n"
         "<http_server_port>0x10</http_server_port>\n"
         "<http_server_port>99999999999999999999999</http_server_port>\n",
         NUVIX_DIAG_DEFAULTS | DIAGF_RUNTIME_APP,
         "nuvix_dir=\nsymstore=\nproxy=p:16\nproxy_enabled=1\ninstall_dir=\n"},
        {"credentials in the host name",
         "<use_http_proxy/>\n<http_server_name>bob:hunter2@proxy.example</http_server_name>\n"
         "<http_server_port>8080</http_server_port>\n",
         NUVIX_DIAG_DEFAULTS | DIAGF_RUNTIME_APP,
         "nuvix_dir=\nsymstore=\nproxy=proxy.example:8080\nproxy_enabled=1\ninstall_dir=\n"},
        {"stops at the end tag",
         "<app_init_data>\n</app_init_data>\n<nuvix_dir>/late</nuvix_dir>\n<use_http_proxy/>\n",
         NUVIX_DIAG_DEFAULTS | DIAGF_RUNTIME_APP,
         "nuvix_dir=\nsymstore=\nproxy=\nproxy_enabled=0\ninstall_dir=\n"},
        {"one setting a line, the first in order of precedence",
         "<nuvix_dir>/d</nuvix_dir><use_http_proxy/><http_user_passwd>hunter2</http_user_passwd>\n"
         "<symstore>s</symstore><http_server_name>h</http_server_name>\n",
         NUVIX_DIAG_DEFAULTS | DIAGF_RUNTIME_APP,
         "nuvix_dir=/d\nsymstore=s\nproxy=\nproxy_enabled=0\ninstall_dir=\n"},
        {"proxy without port", "<use_http_proxy/>\n<http_server_name>h</http_server_name>\n",
         NUVIX_DIAG_DEFAULTS | DIAGF_RUNTIME_APP,
         "nuvix_dir=\nsymstore=\nproxy=h:0\nproxy_enabled=1\ninstall_dir=\n"},
        {"missing file", "", NUVIX_DIAG_DEFAULTS | DIAGF_RUNTIME_APP,
         "nuvix_dir=\nsymstore=\nproxy=\nproxy_enabled=0\ninstall_dir=\n"},
        {"not a runtime application", PROXY_INIT_DATA, NUVIX_DIAG_DEFAULTS,
         "nuvix_dir=\nsymstore=\nproxy=\nproxy_enabled=0\ninstall_dir=\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir slot;
        if (!c.init_data.empty()) {
            ASSERT_TRUE(write_file(slot.file("init_data.xml"), c.init_data));
        }
        int r = in_child(slot.path(), [&] {
            int rv = diagnostics_init(c.flags, "stdout", "stderr");
            // The settings must be dumped inside the child, since they live in its memory and are
            // gone once it exits.
            write_settings();
            return byte_of(rv);
        });
        EXPECT_EQ(r, 0);
        std::string settings = read_file(slot.file("settings.txt"));
        EXPECT_EQ(settings, c.settings);
        std::string log = read_file(slot.file("stderr.txt"));
        // Neither the stored settings nor the log may contain a credential. The check runs for
        // every row, including those whose file holds none.
        for (const char* secret : {"hunter2", "secretauth", "socks-secret", "bob"}) {
            EXPECT_EQ(settings.find(secret), std::string::npos) << secret;
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        }
    }
}

// The first value wins, whether it came from the file or from an earlier call. The second half
// needs an empty symbol store, so it finishes the diagnostics and starts again where there is no
// file to read.
TEST(DiagnosticsInitData, SymbolStoreIsSetOnlyWhenEmpty) {
    TempDir slot;
    ASSERT_TRUE(write_file(slot.file("init_data.xml"), PROXY_INIT_DATA));
    int r = in_child(slot.path(), [] {
        if (nuvix_init_diagnostics(NUVIX_DIAG_DEFAULTS)) return 1;
        diagnostics_set_symstore("http://other");
        if (strcmp(diagnostics_get_symstore(), "http://symbols.example/store")) return 2;
        nuvix_finish_diag();
        if (chdir("/")) return 3; // no init_data.xml there
        if (diagnostics_init(0, "stdout", "stderr")) return 4;
        std::string long_text(300, 'x');
        diagnostics_set_symstore(long_text.c_str());
        // Of 300 characters 255 are kept: a long value is cut short rather than refused.
        if (strlen(diagnostics_get_symstore()) != 255) return 5;
        diagnostics_set_symstore("http://other");
        // The last call must have had no effect, so the text still starts with the x of the long
        // value.
        return diagnostics_get_symstore()[0] == 'x' ? 0 : 6;
    });
    EXPECT_EQ(r, 0);
}

TEST(DiagnosticsTrace, WritesTimeStampedLinesOnlyWithATraceFlag) {
    struct Case { int flags; bool to_err; bool to_out; } cases[] = {
        {DIAGF_ERR_TO_FILE | DIAGF_TRACE_ERR, true, false},
        {DIAGF_ERR_TO_FILE | DIAGF_OUT_TO_FILE | DIAGF_TRACE_OUT, false, true},
        {DIAGF_ERR_TO_FILE | DIAGF_OUT_TO_FILE | DIAGF_TRACE_ERR | DIAGF_TRACE_OUT, true, true},
        {DIAGF_ERR_TO_FILE | DIAGF_OUT_TO_FILE, false, false},
    };
    // The time stamp has the layout of ctime, with a one-digit day padded by a space, as in "[Thu
    // Jan  1 00:00:00 1970] TRACE: hello 42".
    std::regex line(R"(\[\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\] TRACE: hello 42\n)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        TempDir slot;
        int r = in_child(slot.path(), [&] {
            if (diagnostics_init(c.flags, "stdout", "stderr")) return 1;
            nuvix_trace("hello %d", 42);
            return 0;
        });
        EXPECT_EQ(r, 0);
        std::string err = read_file(slot.file("stderr.txt"));
        std::string out = read_file(slot.file("stdout.txt"));
        // regex_match has to cover the entire text, so a log with a second line or any stray
        // output fails as well.
        EXPECT_EQ(std::regex_match(err, line), c.to_err) << err;
        EXPECT_EQ(std::regex_match(out, line), c.to_out) << out;
        if (!c.to_err) {
            EXPECT_EQ(err, "");
        }
        if (!c.to_out) {
            EXPECT_EQ(out, "");
        }
    }
}

// The log is checked against its limit only when diagnostics_cycle_logs is called. The call
// returns 0 both when it moves the log and when it leaves it alone, so the test looks at the files
// to tell which happened.
TEST(DiagnosticsCycle, LogPastItsLimitMovesToTheArchive) {
    TempDir slot;
    ASSERT_TRUE(write_file(slot.file("stderr.txt"), "12345"));
    int r = in_child(slot.path(), [] {
        if (diagnostics_init(DIAGF_ERR_TO_FILE | DIAGF_TRACE_ERR, "stdout", "stderr")) return 1;
        diagnostics_set_max_file_sizes(0, 40);
        if (diagnostics_cycle_logs() != 0) return 2; // 5 bytes: under the limit
        if (file_exists("stderr.old")) return 3;
        // The prefix takes 34 characters and the message with its newline 28, so the log grows
        // from 5 to 67 bytes and passes the limit of 40.
        nuvix_trace("%s", "a message to pass the limit");
        if (diagnostics_cycle_logs() != 0) return 4;
        // Written after the move, this must land in a new stderr.txt, which shows that the stream
        // was reopened and does not still point at the archive.
        fputs("after\n", stderr);
        return 0;
    });
    EXPECT_EQ(r, 0);
    std::string old = read_file(slot.file("stderr.old"));
    // The planted text and the trace line follow each other directly, so the whole log moved,
    // including what was there before the start.
    EXPECT_EQ(old.rfind("12345[", 0), 0u) << old;
    EXPECT_NE(old.find("a message to pass the limit\n"), std::string::npos);
    EXPECT_EQ(read_file(slot.file("stderr.txt")), "after\n");
}

// Starts helper_crash_signal in `dir` with the descriptors in `closed` closed.
pid_t start_crash_helper(const std::string& dir, const std::string& what, const char* exit_code,
                         const std::vector<int>& closed = {}) {
    // The exit code argument is left out altogether when null, and the terminating null pointer
    // must be added after it. The result is the helper's pid, or -1 when it could not be started,
    // which wait_status accepts.
    std::string path = std::string(NUVIX_BIN_DIR) + "/helper_crash_signal";
    std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>(dir.c_str()),
                               const_cast<char*>(what.c_str())};
    if (exit_code) argv.push_back(const_cast<char*>(exit_code));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The close actions take effect in the new process before the helper starts; the descriptors
    // of the test process stay open.
    for (int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid;
    int r = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return r ? -1 : pid;
}

// Wait status of pid, or -1 (after killing it) when it has not ended within
// the deadline.
int wait_status(pid_t pid, double deadline_seconds) {
    // A pid of -1 must not get any further: waitpid would take it as any child, and kill as every
    // process it may signal.
    if (pid <= 0) return -1;
    int status = 0;
    // WNOHANG makes each try return at once, so the deadline holds even for a helper that hangs.
    // The try that returns the pid also reaps the helper and fills in the status.
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline_seconds)) {
        kill(pid, SIGKILL);
        // Reaps the killed helper, which would otherwise stay behind as a zombie.
        waitpid(pid, nullptr, 0);
        // WIFEXITED is false for -1 on Linux, so callers that check it first fail on a timeout
        // too.
        return -1;
    }
    return status;
}

// Runs helper_crash_signal in `dir`; returns its wait status.
int run_crash_helper(const std::string& dir, const std::string& what, const char* exit_code) {
    return wait_status(start_crash_helper(dir, what, exit_code), 60);
}

// The message line, then the report from its first line through "Exiting...".
void expect_message_and_report(const std::string& log, const std::string& message) {
    // rfind with position 0 can match only at the very start, so this is a "begins with" test that
    // does not search the rest of the log.
    EXPECT_EQ(log.rfind(message, 0), 0u) << log;
    // substr throws when the start lies past the end. The min turns a log shorter than the message
    // into an empty rest, and the test reports a mismatch instead of an exception.
    std::string rest = log.substr(std::min(log.size(), message.size()));
    EXPECT_EQ(rest.rfind("\nCrashed executable name: helper_crash_signal\n"
                         "built using NUVIX library version 7.5.0\n", 0), 0u) << log;
    EXPECT_NE(log.find("Loaded images:\n"), std::string::npos) << log;
    const std::string tail = "\nExiting...\n";
    // Without this a short log would make the subtraction below wrap around. A failed ASSERT
    // leaves only this function; the calling test goes on.
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

// Fatal signals end in a report and status 193, or the status the program has set, 7 in one row.
// For a pipe or hangup signal the helper goes on to its own end with status 0, and an ignored pipe
// signal does not even leave a message.
TEST(DiagnosticsSignals, FatalSignalsReportAndExitOthersCarryOn) {
    struct Case {
        const char* what;
        const char* exit_code;   // passed to set_signal_exit_code
        int status;              // expected exit status
        const char* message;     // expected first line, "" for none
        bool report;
    } cases[] = {
        {"segv", nullptr, 193, "SIGSEGV: segmentation violation\n", true},
        {"bus", nullptr, 193, "SIGBUS: bus error\n", true},
        {"ill", nullptr, 193, "SIGILL: illegal instruction\n", true},
        {"abrt", nullptr, 193, "SIGABRT: abort called\n", true},
        {"usr1", nullptr, 193, "unknown signal 10\n", true},
        {"segv", "7", 7, "SIGSEGV: segmentation violation\n", true},
        {"pipe", nullptr, 0, "SIGPIPE: write on a pipe with no reader\n", false},
        {"hup", nullptr, 0, "SIGHUP: terminal line hangup\n", false},
        {"ignored_pipe", nullptr, 0, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir slot;
        int status = run_crash_helper(slot.path(), c.what, c.exit_code);
        ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        std::string log = read_file(slot.file("stderr.txt"));
        EXPECT_EQ(log.rfind(c.message, 0), 0u) << log;
        if (c.report) {
            expect_message_and_report(log, c.message);
            EXPECT_EQ(log.find("carried on"), std::string::npos);
        } else {
            // Full equality rather than a search: for a survived signal the log holds the message
            // and the helper's own line, and no part of a report.
            EXPECT_EQ(log, std::string(c.message) + "carried on\n");
        }
    }
}

// The allocator aborts with its lock held; a report that allocated (or forked,
// or used stdio) waited on that lock for ever. The job runner has two threads,
// as the helper does, so the allocator really locks.
TEST(DiagnosticsSignals, HeapCorruptionEndsWith193WithinTenSecondsEveryTime) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator reports the overrun itself";
#endif
    for (int run = 0; run < 20; run++) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        TempDir slot;
        int status = wait_status(start_crash_helper(slot.path(), "heap", nullptr), 10);
        // Checked before the status is decoded, so that a hang is reported as such together with
        // the log written so far.
        ASSERT_NE(status, -1) << "no end within 10 s:\n" << read_file(slot.file("stderr.txt"));
        ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
        ASSERT_EQ(WEXITSTATUS(status), 193);
        std::string log = read_file(slot.file("stderr.txt"));
        // The allocator may print a complaint of its own before it aborts, so the message is
        // searched for and the log is cut there before the strict check.
        size_t message = log.find("SIGABRT: abort called\n");
        ASSERT_NE(message, std::string::npos) << log;
        expect_message_and_report(log.substr(message), "SIGABRT: abort called\n");
        // The backtrace passes through the helper's own code.
        EXPECT_NE(log.find("helper_crash_signal("), std::string::npos) << log;
    }
}

// Without an alternate stack the handler cannot run on an overflowed stack:
// the kernel ends the process with SIGSEGV and no report.
TEST(DiagnosticsSignals, StackOverflowIsReportedOnEveryThreadKind) {
    for (const char* what : {"overflow", "thread_overflow", "timer_overflow"}) {
        SCOPED_TRACE(what);
        TempDir slot;
        int status = run_crash_helper(slot.path(), what, nullptr);
        ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 193);
        std::string log = read_file(slot.file("stderr.txt"));
        // Other text may come before the message, so the check of the report starts where the
        // message is found.
        size_t message = log.find("SIGSEGV: segmentation violation\n");
        ASSERT_NE(message, std::string::npos) << log;
        expect_message_and_report(log.substr(message), "SIGSEGV: segmentation violation\n");
    }
}

// A fault inside the hook (as inside the report) reaches the handler again,
// which ends the process with the crash status rather than the kernel's.
TEST(DiagnosticsSignals, FatalHookRunsAfterTheReportBeforeTheExit) {
    // In the second row the faulting hook adds only the message line for the second signal. No
    // second report and no second "Exiting..." may follow, and the status is still 193.
    struct Case {
        const char* what;
        const char* tail;
    } cases[] = {
        {"hook", "\nExiting...\nhook ran for signal 11\n"},
        {"faulting_hook",
         "\nExiting...\nhook ran for signal 11\nSIGSEGV: segmentation violation\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir slot;
        int status = run_crash_helper(slot.path(), c.what, nullptr);
        ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 193);
        std::string log = read_file(slot.file("stderr.txt"));
        const std::string tail = c.tail;
        ASSERT_GE(log.size(), tail.size()) << log;
        EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
        EXPECT_NE(log.find("Loaded images:\n"), std::string::npos) << log;
    }
}

// Started with standard error (or all three) closed, the log once opened on
// descriptor 2 and was closed again, and the lines went to the lock file.
TEST(DiagnosticsInit, LogLinesReachStderrTxtWhateverDescriptorsAreClosedAtStart) {
    struct Case {
        const char* label;
        // An open takes the lowest free descriptor, so with 2 closed at the start the next file
        // opened can become standard error.
        std::vector<int> closed;
    } cases[] = {
        {"standard error", {2}},
        {"all three", {0, 1, 2}},
        {"input and output", {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir slot;
        int status = wait_status(start_crash_helper(slot.path(), "runtime_start", nullptr, c.closed), 60);
        ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        std::string log = read_file(slot.file("stderr.txt"));
        EXPECT_TRUE(std::regex_search(log, std::regex(R"(\d\d:\d\d:\d\d \(\d+\): start line\n)")))
            << log;
        // The lock file must not have picked up the log line, which would mean that its descriptor
        // had taken the place of standard error.
        EXPECT_EQ(read_file(slot.file("nuvix_lockfile")).find("start line"), std::string::npos);
    }
}

// A SIGPIPE or SIGHUP that the process survives is no crash: a report made
// afterwards (as for a client abort) shows the reporting thread's registers.
TEST(DiagnosticsSignals, SurvivedSignalLeavesNoCrashStateForALaterReport) {
    for (int sig : {SIGPIPE, SIGHUP}) {
        SCOPED_TRACE(sig);
        TempDir slot;
        int r = in_child(slot.path(), [sig] {
            if (nuvix_init_diagnostics(NUVIX_DIAG_DEFAULTS)) return 1;
            // SIGHUP gets the handler by this explicit call, while the SIGPIPE round relies on
            // what the initialization set up.
            nuvix_set_signal_handler(SIGHUP, nuvix_catch_signal);
            raise(sig);
            PrintBacktrace();
            return 0;
        });
        EXPECT_EQ(r, 0);
        std::string log = read_file(slot.file("stderr.txt"));
        // The heading tells which registers were printed: a crash state left over from the
        // survived signal would bring up the crashed thread's heading instead.
        EXPECT_NE(log.find("\nThread state of the reporting thread:\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("Thread state of the crashed thread"), std::string::npos) << log;
    }
}

// raise returns only after the handler has run in the calling thread, so the count can be read on
// the next line.
int handler_calls = 0;
void count_signal(int) { handler_calls++; }

// Runs in the test process itself, so the previous SIGUSR2 action is saved here and restored at
// the end. The checks are all EXPECT, so a failure does not skip the restore.
TEST(DiagnosticsSignals, HandlerInstallationRespectsIgnoredSignalsUnlessForced) {
    struct sigaction saved;
    sigaction(SIGUSR2, nullptr, &saved);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // SIGINT in the mask and SA_RESTART serve as marks: they are looked for again after the forced
    // installation, which may replace the handler only.
    sigaddset(&ignore.sa_mask, SIGINT);
    ignore.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &ignore, nullptr);

    handler_calls = 0;
    nuvix_set_signal_handler(SIGUSR2, count_signal);
    raise(SIGUSR2);
    // The plain call leaves an ignored signal ignored, so the raise had no effect; only the forced
    // call below puts the handler in place.
    EXPECT_EQ(handler_calls, 0);

    EXPECT_EQ(nuvix_set_signal_handler_force(SIGUSR2, count_signal), 0);
    raise(SIGUSR2);
    EXPECT_EQ(handler_calls, 1);

    // Mask and flags stay as they were.
    struct sigaction now;
    sigaction(SIGUSR2, nullptr, &now);
    EXPECT_TRUE(sigismember(&now.sa_mask, SIGINT));
    EXPECT_TRUE(now.sa_flags & SA_RESTART);
    sigaction(SIGUSR2, &saved, nullptr);
}

// The text of init_data.xml read at start-up is handed to the runtime, so the file is
// opened once.
TEST(DiagnosticsInitDataText, HandedOverOnceWhenSmallAndPlain) {
    // The padding alone is 1048576 bytes, so the tags around it take the file over a megabyte. The
    // directory comes before the padding and must still be found.
    std::string big = "<app_init_data>\n<nuvix_dir>/d</nuvix_dir>\n" +
                      std::string(1 << 20, ' ') + "\n</app_init_data>\n";
    // The null is added as a character because a string built from a literal would end at it.
    std::string with_nul = std::string("<app_init_data>\n<nuvix_dir>/d</nuvix_dir>\n") + '\0' +
                           "\n</app_init_data>\n";
    struct {
        const char* label;
        std::string text;  // empty: no file
        bool kept;
    } cases[] = {
        {"ordinary file", "<app_init_data>\n<nuvix_dir>/d</nuvix_dir>\n</app_init_data>\n", true},
        {"over a megabyte: scanned as a stream, not kept", big, false},
        {"a null byte: scanned as a stream, not kept", with_nul, false},
        {"missing file", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir slot;
        if (!c.text.empty()) {
            ASSERT_TRUE(write_file(slot.file("init_data.xml"), c.text));
        }
        int r = in_child(slot.path(), [&] {
            // Called with no flags at all, this entry point still reads the file, unlike
            // diagnostics_init.
            if (nuvix_init_diagnostics(0)) return 1;
            std::string taken;
            bool kept = diagnostics_take_init_data_text(taken);
            if (kept != c.kept) return 2;
            if (kept && taken != c.text) return 3;
            // The second call must report nothing in every row, whether or not the first one
            // handed over a text.
            if (diagnostics_take_init_data_text(taken)) return 4;  // once only
            // The settings are read either way.
            if (!c.text.empty() && std::string(diagnostics_get_nuvix_dir()) != "/d") return 5;
            return 0;
        });
        EXPECT_EQ(r, 0);
    }
}

}  // namespace
