/*
 * Checks the crash reporter: its line reader, its lookup of the program's name and path, and the
 * text that PrintBacktrace writes. Most report tests call capture_report, which points descriptor
 * 2 at a temporary file for one call, then split the text with lines_of and match the lines by
 * regular expression. Sources swaps the reporter's process-wide settings for files and fake tools
 * in a temporary directory, and its destructor puts the defaults back, so that later tests start
 * from them. Two tests start a crashing helper under an argv[0] of their own choosing and read the
 * report it leaves in stderr.txt.
 */
#include "crash_report.h"

#include <elf.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

extern char** environ;

namespace {

// The size counts the terminating null: with size 5, "abcdefgh" gives the four characters "abcd",
// and with size 2 the newline of "x" no longer fits. Size 1 leaves no room for a character, so the
// result is null, as at end of file.
TEST(PersistentFGets, ReadsOneLineCutToTheBuffer) {
    struct Case {
        const char* input;
        int size;
        const char* expected;  // null: nothing read
    } cases[] = {
        {"abc\ndef\n", 100, "abc\n"},
        {"no newline", 100, "no newline"},
        {"abcdefgh\n", 5, "abcd"},
        {"x\n", 2, "x"},
        {"abc\n", 1, nullptr},
        {"", 100, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        FILE* f = fmemopen(const_cast<char*>(c.input), strlen(c.input), "r");
        // An empty string gives fmemopen nothing to serve, so /dev/null takes its place: a valid
        // stream whose first read meets end of file.
        if (!*c.input) f = fopen("/dev/null", "r");
        ASSERT_NE(f, nullptr);
        char buf[100];
        char* r = BT_PersistentFGets(buf, c.size, f);
        if (c.expected) {
            ASSERT_EQ(r, buf);
            EXPECT_STREQ(buf, c.expected);
        } else {
            EXPECT_EQ(r, nullptr);
            // The buffer must hold an empty string even when nothing was read. It starts
            // uninitialised, so the function has to write the terminator itself.
            EXPECT_STREQ(buf, "");
        }
        fclose(f);
    }
}

// Does nothing, but has to be installed: SIGALRM's default action would end the process, and an
// ignored signal would not interrupt a read.
void on_alarm(int) {}

// The writer sends a line in two parts while a timer interrupts the reads.
TEST(PersistentFGets, CarriesOnAfterInterruptedReads) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct sigaction sa = {}, old_sa;
    sa.sa_handler = on_alarm; // no SA_RESTART: reads fail with EINTR
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old_sa);
    // One tick every 5 ms: the writer's pause of 100 ms spans about 20 of them.
    struct itimerval tick = {{0, 5000}, {0, 5000}}, off = {};
    setitimer(ITIMER_REAL, &tick, nullptr);

    pthread_t writer;
    pthread_create(&writer, nullptr, [](void* p) -> void* {
        int fd = *(int*)p;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGALRM);
        // SIGALRM goes to the process, and any thread that does not block it may take it. Blocking
        // it here steers the ticks to the reading thread and keeps this thread's usleep from
        // ending early.
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        if (write(fd, "part one, ", 10) != 10) return nullptr;
        usleep(100000); // gives the timer many chances to interrupt the reader
        if (write(fd, "part two\n", 9) != 9) return nullptr;
        close(fd);
        return nullptr;
    }, &fds[1]);

    FILE* f = fdopen(fds[0], "r");
    char buf[64];
    char* r = BT_PersistentFGets(buf, sizeof(buf), f);
    // The timer stops before the old handler returns; a tick that arrived under the default action
    // would end the test program.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_sa, nullptr);
    // The writer holds a pointer into this function's fds array, so it must have ended before the
    // function returns.
    pthread_join(writer, nullptr);
    fclose(f);
    ASSERT_EQ(r, buf);
    EXPECT_STREQ(buf, "part one, part two\n");
}

std::string own_executable() {
    char path[1024];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    // readlink adds no terminator, which is why one byte was held back above. A failed call gives
    // an empty path.
    path[n > 0 ? n : 0] = 0;
    return path;
}

TEST(ProcessNameAndPath, NamesThisExecutable) {
    char name[256], path[1024];
    GetNameOfAndPathToThisProcess(name, sizeof(name), path, sizeof(path));
    // The name is that of the built test program. Renaming it breaks this check and the ones below
    // that look for "lib_crash_report" in frames and header lines.
    EXPECT_STREQ(name, "lib_crash_report");
    EXPECT_EQ(path, own_executable());

    // Five bytes hold four characters and the null, hence "lib_". The path has a size of its own
    // and is not cut.
    GetNameOfAndPathToThisProcess(name, 5, path, sizeof(path));
    EXPECT_STREQ(name, "lib_");

    TempDir nowhere;
    CRASH_REPORT_SOURCES s = {"", "", "", nullptr};
    std::string missing = nowhere.file("missing");
    s.proc_self = missing.c_str();
    crash_report_set_sources(s);
    GetNameOfAndPathToThisProcess(name, sizeof(name), path, sizeof(path));
    // Reset before the checks, so that the settings no longer refer to this test's local string
    // once it is gone.
    crash_report_reset_sources();
    EXPECT_STREQ(name, "");
    EXPECT_STREQ(path, "");
}

// PrintBacktrace's output, captured from standard error.
std::string capture_report() {
    TempDir dir;
    std::string out = dir.file("report.txt");
    // Text still buffered belongs to the real standard error and must leave before the switch. The
    // flush after PrintBacktrace does the reverse: it gets the report into the file before
    // descriptor 2 is restored. Swapping the descriptor rather than the stream also catches output
    // that bypasses stdio or comes from a child process.
    fflush(stderr);
    int saved = dup(2);
    FILE* f = fopen(out.c_str(), "w");
    dup2(fileno(f), 2);
    PrintBacktrace();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(f);
    return read_file(out);
}

// Blank lines are kept as empty strings, which backtrace_lines needs to find its section. A final
// newline adds no extra entry: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// The backtrace section: the lines between the blank line after the time and
// the blank line before the thread state.
std::vector<std::string> backtrace_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> frames;
    size_t i = 0;
    while (i < lines.size() && lines[i].rfind("Machine type ", 0) != 0) i++;
    // The version line when present, the time line, then the blank line.
    while (i < lines.size() && !lines[i].empty()) i++;
    // The first i++ steps over the blank line itself. If no "Machine type" line was found, i is
    // already at the end and the result is empty, which the callers' minimum frame counts then
    // report.
    for (i++; i < lines.size() && !lines[i].empty(); i++) frames.push_back(lines[i]);
    return frames;
}

// Members are initialised in the order they are declared, so dir must stay first. The default
// paths name files that do not exist in the new directory: unless a test changes a member, there
// is no version file and neither tool.
struct Sources {
    TempDir dir;
    std::string version_file = dir.file("os-release");
    std::string address_tool = dir.file("no-address-tool");
    std::string demangler = dir.file("no-demangler");
    // Makes a link, named after the mode, to the one fake tool program. The mode is handed over by
    // the link's name alone; no argument or variable is set here.
    std::string fake(const std::string& mode) {
        std::string link = dir.file(mode);
        std::string target = std::string(NUVIX_BIN_DIR) + "/helper_crash_fake_tool";
        if (symlink(target.c_str(), link.c_str())) return "";
        return link;
    }
    // Hands over pointers into the member strings. Call it after the last change to them, since
    // assigning to a string can move its text, and keep the object alive while reports are made.
    void apply() {
        crash_report_set_sources({address_tool.c_str(), demangler.c_str(),
                                  version_file.c_str(), "/proc/self"});
    }
    // The body runs before the members are destroyed, so the settings are reset while the strings
    // and the directory still exist.
    ~Sources() { crash_report_reset_sources(); }
};

// glibc's own text for a frame: "file(symbol+0x1f) [0x7f...]" or "file(+0x1f) [0x...]". The
// file is the program's path as it was started, which may hold blanks (a clone in "a b").
const std::regex system_frame(R"(.+\([^ ]*\) \[0x[0-9a-f]+\])");

TEST(CrashReport, HeaderLinesInOrder) {
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    std::string machine = std::string("Machine type ") + u.machine + " (" +
                          std::to_string(sizeof(void*) * 8) + "-bit executable)";
    // The day is two characters wide, with a blank in front of a single digit, as ctime prints it.
    std::regex time_line(R"(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})");
    struct Case {
        const char* label;
        const char* version_file;  // null: no file
        const char* version_line;  // null: no line
    } cases[] = {
        {"missing version file", nullptr, nullptr},
        {"name and build", "NAME=\"Foo\"\nPRETTY_NAME=\"Foo OS 1.2\"\nBUILD_ID=77b\n",
         "System version: Foo OS 1.2 build 77b"},
        {"name only", "PRETTY_NAME='Bar 3'\nVERSION_ID=3\n", "System version: Bar 3"},
        {"no name", "ID=baz\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Sources s;
        if (c.version_file) {
            ASSERT_TRUE(write_file(s.version_file, c.version_file));
        }
        s.apply();
        std::vector<std::string> lines = lines_of(capture_report());
        // With a version line, seven lines come before the first frame, so eight are needed for
        // lines[7] to exist. Without one the first frame is lines[6].
        ASSERT_GE(lines.size(), 8u);
        size_t i = 0;
        EXPECT_EQ(lines[i++], "");
        EXPECT_EQ(lines[i++], "Crashed executable name: lib_crash_report");
        EXPECT_EQ(lines[i++], "built using NUVIX library version 7.5.0");
        EXPECT_EQ(lines[i++], machine);
        // Null and "" differ: a missing version file leaves the line out, while a file without a
        // name still yields a line, a blank one.
        if (c.version_line) {
            EXPECT_EQ(lines[i++], c.version_line);
        }
        // By the time the message is built i has moved on, so i - 1 is the line that was tested.
        EXPECT_TRUE(std::regex_match(lines[i++], time_line)) << lines[i - 1];
        EXPECT_EQ(lines[i++], "");
        // The backtrace follows; it passes through this test program.
        EXPECT_TRUE(std::regex_search(lines[i], std::regex(R"(^.+\(.*\) \[0x[0-9a-f]+\])")))
            << lines[i];
        bool seen = false;
        for (; i < lines.size() && !lines[i].empty(); i++) {
            seen = seen || lines[i].find("lib_crash_report(") != std::string::npos;
        }
        EXPECT_TRUE(seen);
    }
}

TEST(CrashReport, ThreadStateAndImagesFollowTheBacktrace) {
    std::string report = capture_report();
    size_t state = report.find("\n\nThread state of the reporting thread:\n");
    ASSERT_NE(state, std::string::npos) << report;
#if defined(__x86_64__)
    EXPECT_TRUE(std::regex_search(report, std::regex(R"(rip: 0x[0-9a-f]{16})")));
#endif
    // Searching from the previous match onwards also proves the order of the sections.
    size_t images = report.find("\nLoaded images:\n", state);
    ASSERT_NE(images, std::string::npos);
    // The blank before and the newline after make sure that the whole path was printed, at the end
    // of its line.
    EXPECT_NE(report.find(" " + own_executable() + "\n", images), std::string::npos);
    EXPECT_NE(report.find("libc", images), std::string::npos);
}

TEST(CrashReport, BacktraceLinesWithAndWithoutTranslationTools) {
    {
        SCOPED_TRACE("no tools: the system's lines unchanged");
        Sources s;
        s.apply();
        std::vector<std::string> frames = backtrace_lines(lines_of(capture_report()));
        // Without a minimum, an empty list would pass the loop below unchecked.
        ASSERT_GE(frames.size(), 3u);
        for (const std::string& f : frames) EXPECT_TRUE(std::regex_match(f, system_frame)) << f;
    }
    // Unresolved: addr2line's "??:0", or the address itself given back.
    for (const char* mode : {"unresolved", "echoes"}) {
        SCOPED_TRACE(std::string("unresolved answers leave the lines as they are: ") + mode);
        Sources s;
        s.address_tool = s.fake(mode);
        s.apply();
        std::vector<std::string> frames = backtrace_lines(lines_of(capture_report()));
        ASSERT_GE(frames.size(), 3u);
        for (const std::string& f : frames) EXPECT_TRUE(std::regex_match(f, system_frame)) << f;
    }
    {
        SCOPED_TRACE("a tool that hangs up leaves the lines as they are");
        Sources s;
        s.address_tool = s.fake("hangs_up");
        s.apply();
        // Writing to it must not raise SIGPIPE: with the default action that
        // would end the test.
        struct sigaction default_action = {}, saved;
        default_action.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &default_action, &saved);
        std::string report = capture_report();
        // Restored before the assertions, because a failing ASSERT leaves the function at once.
        sigaction(SIGPIPE, &saved, nullptr);
        std::vector<std::string> frames = backtrace_lines(lines_of(report));
        ASSERT_GE(frames.size(), 3u);
        for (const std::string& f : frames) EXPECT_TRUE(std::regex_match(f, system_frame)) << f;
        EXPECT_EQ(report.find("SIGPIPE"), std::string::npos);
    }
    {
        SCOPED_TRACE("resolved answers replace the address of the executable's frames");
        Sources s;
        s.address_tool = s.fake("resolved");
        s.apply();
        std::vector<std::string> frames = backtrace_lines(lines_of(capture_report()));
        // Cut after the blank that follows the first "0x", then " " and the answer.
        const std::regex located(R"(.+\([^ ]*0x[0-9a-f]+\)  fake\.cpp:42)");
        int resolved = 0;
        for (const std::string& f : frames) {
            // Only the program's own frames get a source line here; those of shared libraries must
            // keep the system's form.
            if (f.find("lib_crash_report(") != std::string::npos) {
                EXPECT_TRUE(std::regex_match(f, located)) << f;
                resolved++;
            } else {
                EXPECT_TRUE(std::regex_match(f, system_frame)) << f;
            }
        }
        EXPECT_GE(resolved, 2);
    }
    {
        SCOPED_TRACE("the demangler's answer replaces the symbol");
        Sources s;
        // The address tool is still missing, so the bracketed address stays. Just the symbol
        // changes, and the offset after it is kept.
        s.demangler = s.fake("demangle");
        s.apply();
        std::string report = capture_report();
        EXPECT_TRUE(std::regex_search(report, std::regex(
            R"(libc\.so\.6\(demangled:__libc_start_main\+0x[0-9a-f]+\) \[0x[0-9a-f]+\]\n)")))
            << report;
    }
}

// The system names the executable's frames after the program's argv[0], which
// can be as long as its caller likes; a report line holds 1023 characters.
TEST(CrashReport, LongBacktraceLinesAreCutTo1023Characters) {
    TempDir slot;
    std::string helper = std::string(NUVIX_BIN_DIR) + "/helper_crash_signal";
    // posix_spawn starts the file named by helper, so argv[0] is free to be any text. At 1500
    // characters it fills a whole report line by itself.
    std::string long_name(1500, 'x');
    std::string dir = slot.path();
    char* argv[] = {const_cast<char*>(long_name.c_str()), const_cast<char*>(dir.c_str()),
                    const_cast<char*>("segv"), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The helper must end by exiting, not by the signal: status 193 shows that its handler ran to
    // the end.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 193);
    std::vector<std::string> lines = lines_of(read_file(slot.file("stderr.txt")));
    int cut = 0;
    for (const std::string& l : lines) {
        EXPECT_LE(l.size(), 1023u) << l.substr(0, 80);
        // The name alone exceeds the limit, so a cut frame is nothing but 1023 times "x", with no
        // symbol or address left.
        if (l == std::string(1023, 'x')) cut++;
    }
    EXPECT_GE(cut, 2); // the handler's frames and main's at least
}

// Whether an ELF file carries a .debug_line section: without one (a Release build) the address
// tool has no source lines to give.
bool has_line_table(const std::string& path) {
    std::string elf = read_file(path);
    if (elf.size() < sizeof(Elf64_Ehdr) || elf.compare(0, 4, ELFMAG) != 0 || elf[EI_CLASS] != ELFCLASS64) {
        return false;
    }
    Elf64_Ehdr eh;
    memcpy(&eh, elf.data(), sizeof eh);
    // The section table must have the expected entry size and end within the file, and the index
    // of the name section must be one of its entries, before section() copies from it.
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff + (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr) > elf.size() ||
        eh.e_shstrndx >= eh.e_shnum) {
        return false;
    }
    auto section = [&](unsigned i) {
        Elf64_Shdr sh;
        // Copied rather than cast, since an offset taken from the file need not be aligned for the
        // struct.
        memcpy(&sh, elf.data() + eh.e_shoff + (uint64_t)i * sizeof sh, sizeof sh);
        return sh;
    };
    Elf64_Shdr names = section(eh.e_shstrndx);
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr sh = section(i);
        if (names.sh_offset + sh.sh_name >= elf.size()) continue;
        // The limit is the number of bytes left in the file. The comparison includes the
        // terminating null, so ".debug_line_str" does not count as a match.
        if (strncmp(elf.data() + names.sh_offset + sh.sh_name, ".debug_line", elf.size() - names.sh_offset - sh.sh_name) == 0) {
            return true;
        }
    }
    return false;
}

TEST(CrashReport, RealAddressToolNamesSourceLines) {
    if (access("/usr/bin/addr2line", X_OK)) GTEST_SKIP() << "no addr2line";
    if (!has_line_table("/proc/self/exe")) GTEST_SKIP() << "built without debug information";
    // No Sources object here: the report uses the default settings and thus the system's own tool.
    std::string report = capture_report();
    EXPECT_TRUE(std::regex_search(report, std::regex(R"(crash_report_test\.cpp:\d+)")))
        << report;
}

// The program's path as started heads its frames, and the source line replaces the address
// after it: a path of its own with "0x" and a blank (a clone in "build 0x1 b") stays whole.
TEST(CrashReport, SourceLinesLeaveTheProgramsPathWhole) {
    if (access("/usr/bin/addr2line", X_OK)) GTEST_SKIP() << "no addr2line";
    std::string helper = std::string(NUVIX_BIN_DIR) + "/helper_crash_signal";
    if (!has_line_table(helper)) GTEST_SKIP() << "built without debug information";
    TempDir slot;
    std::string name = "/nonexistent/build 0x1 b/helper_crash_signal";
    std::string dir = slot.path();
    char* argv[] = {const_cast<char*>(name.c_str()), const_cast<char*>(dir.c_str()),
                    const_cast<char*>("segv"), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    std::string report = read_file(slot.file("stderr.txt"));
    const std::regex located(R"(\([^ ]*\)  .*crash_signal\.cpp:\d+.*)");
    int frames = 0, resolved = 0;
    for (const std::string& l : lines_of(report)) {
        // The name must be followed directly by "(". A frame whose path was cut at its "0x1" fails
        // this test and is missing from the count.
        if (l.compare(0, name.size() + 1, name + "(") != 0) continue;
        frames++;
        // Matches only what follows the name, so the "0x" and the blanks within the path cannot
        // satisfy the pattern.
        if (std::regex_match(l.substr(name.size()), located)) resolved++;
    }
    EXPECT_GE(frames, 2) << "expected frames headed \"" << name << "(\", the report:\n" << report;
    // One is enough, as a frame from the program's startup code may have no line information.
    EXPECT_GE(resolved, 1) << "expected a frame with its source line, the report:\n" << report;
}

}  // namespace
