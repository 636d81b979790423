// The crash report written to standard error before the process ends.

#include "crash_report.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include "crash_report_kit.h"
#include "str_util.h"

static const CRASH_REPORT_SOURCES default_sources = {
    "/usr/bin/addr2line", "/usr/bin/c++filt", "/etc/os-release", "/proc/self"};
static CRASH_REPORT_SOURCES sources = default_sources;

static const int MAX_FRAMES = 128;
// How long a translation tool may take for one line before it is given up.
static const int TOOL_ANSWER_MS = 3000;

void crash_report_set_sources(const CRASH_REPORT_SOURCES& s) { sources = s; }
void crash_report_reset_sources() { sources = default_sources; }

// Return addresses of the calling thread's frames, the caller's first, as backtrace() gives
// them. The unwinder is called directly: it is linked into the program (or already loaded
// with the C++ runtime), whereas backtrace() loads a shared copy of it on first use.
struct FRAME_WALK {
    void** frames;
    int max;
    int count;  // -1 while on the walker's own frame
};

static _Unwind_Reason_Code record_frame(struct _Unwind_Context* context, void* arg) {
    FRAME_WALK* walk = static_cast<FRAME_WALK*>(arg);
    if (walk->count >= 0) walk->frames[walk->count] = (void*)_Unwind_GetIP(context);
    if (++walk->count >= walk->max) return _URC_END_OF_STACK;
    return _URC_NO_REASON;
}

static __attribute__((noinline)) int walk_frames(void** frames, int max) {
    if (max <= 0) return 0;
    FRAME_WALK walk = {frames, max, -1};
    _Unwind_Backtrace(record_frame, &walk);
    int count = walk.count < 0 ? 0 : walk.count;
    // The outermost frame has no return address.
    if (count > 1 && frames[count - 1] == nullptr) count--;
    return count;
}

void crash_report_prepare() {
    // Nothing to load any more: the unwinder is part of the program.
}

char* BT_PersistentFGets(char* buf, int size, FILE* f) {
    if (size <= 0) return nullptr;
    buf[0] = 0;
    if (size == 1) return nullptr;
    for (;;) {
        int len = (int)strlen(buf);
        if (len >= size - 1 || strchr(buf, '\n')) break;
        // An interrupted fgets returns null but may have stored part of the line
        // without terminating it; the zeroed rest keeps that part readable.
        memset(buf + len, 0, (size_t)(size - len));
        if (!fgets(buf + len, size - len, f)) {
            if (feof(f)) break;
            if (ferror(f) && errno == EINTR) {
                clearerr(f);
                continue;
            }
            break;
        }
    }
    return buf[0] ? buf : nullptr;
}

// The kernel's short name (comm) is cut to 15 characters, so the name is taken
// from the executable's path when that can be read.
void GetNameOfAndPathToThisProcess(char* name, int name_size, char* path, int path_size) {
    if (name_size > 0) name[0] = 0;
    if (path_size > 0) path[0] = 0;
    if (name_size <= 1 || path_size <= 1) return;
    char file[1024];
    snprintf(file, sizeof(file), "%s/comm", sources.proc_self);
    FILE* f = fopen(file, "r");
    if (!f) return;
    BT_PersistentFGets(name, name_size, f);
    fclose(f);
    char* nl = strchr(name, '\n');
    if (nl) *nl = 0;

    snprintf(file, sizeof(file), "%s/exe", sources.proc_self);
    ssize_t n = readlink(file, path, (size_t)path_size - 1);
    path[n > 0 ? n : 0] = 0;
    // An executable replaced while running is shown with this suffix.
    static const char deleted[] = " (deleted)";
    size_t len = strlen(path);
    if (len > sizeof(deleted) - 1 && !strcmp(path + len - (sizeof(deleted) - 1), deleted)) {
        path[len - (sizeof(deleted) - 1)] = 0;
    }
    const char* slash = strrchr(path, '/');
    if (slash && slash[1]) nuvix_strlcpy(name, slash + 1, (size_t)name_size);
}

// Value of `key` ("PRETTY_NAME=") in an os-release text, quotes removed.
static bool os_release_value(const char* text, const char* key, char* out, size_t size) {
    size_t key_len = strlen(key);
    for (const char* line = text; line && *line; ) {
        if (!strncmp(line, key, key_len)) {
            const char* v = line + key_len;
            const char* end = strchr(v, '\n');
            if (!end) end = v + strlen(v);
            if (*v == '"' || *v == '\'') {
                v++;
                if (end > v && (end[-1] == '"' || end[-1] == '\'')) end--;
            }
            size_t n = (size_t)(end - v);
            if (n >= size) n = size - 1;
            memcpy(out, v, n);
            out[n] = 0;
            return true;
        }
        line = strchr(line, '\n');
        if (line) line++;
    }
    return false;
}

static void print_system_version() {
    FILE* f = fopen(sources.version_file, "r");
    if (!f) return;
    char text[1024];
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    text[n] = 0;
    char version[256], build[256];
    if (os_release_value(text, "PRETTY_NAME=", version, sizeof(version))) {
        fprintf(stderr, "System version: %s", version);
        if (os_release_value(text, "BUILD_ID=", build, sizeof(build))) {
            fprintf(stderr, " build %s", build);
        }
    }
    fputs("\n", stderr);
    fclose(f);
}

// A translation tool running beside the report, fed and read one line at a time.
struct TOOL {
    int pid;
    int to_tool;
    int from_tool;
    bool alive;
};

static bool start_tool(TOOL& t, char* const argv[]) {
    t.alive = false;
    int in[2], out[2];
    // Close-on-exec, so that the next tool does not hold this one's input open.
    if (pipe2(in, O_CLOEXEC)) return false;
    if (pipe2(out, O_CLOEXEC)) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    int pid = fork();
    if (pid < 0) {
        close(in[0]); close(in[1]); close(out[0]); close(out[1]);
        return false;
    }
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2); // its complaints are not the report's
        close(in[0]); close(in[1]); close(out[0]); close(out[1]);
        execv(argv[0], argv);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    t.pid = pid;
    t.to_tool = in[1];
    t.from_tool = out[0];
    t.alive = true;
    return true;
}

static void stop_tool(TOOL& t) {
    if (!t.pid) return;
    close(t.to_tool);
    close(t.from_tool);
    // A tool that hangs must not hold the dying process up.
    for (int i = 0; i < 100; i++) {
        if (waitpid(t.pid, nullptr, WNOHANG) != 0) {
            t.pid = 0;
            return;
        }
        usleep(10000);
    }
    kill(t.pid, SIGKILL);
    waitpid(t.pid, nullptr, 0);
    t.pid = 0;
}

// Sends `query` and reads one answer line (newline dropped); a tool that
// fails or stays silent is not asked again.
static bool ask_tool(TOOL& t, const char* query, char* answer, size_t size) {
    answer[0] = 0;
    if (!t.alive) return false;
    size_t len = strlen(query);
    while (len) {
        ssize_t w = write(t.to_tool, query, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            t.alive = false;
            return false;
        }
        query += w;
        len -= (size_t)w;
    }
    size_t n = 0;
    while (n < size - 1) {
        struct pollfd pfd = {t.from_tool, POLLIN, 0};
        int r = poll(&pfd, 1, TOOL_ANSWER_MS);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            t.alive = false;
            return false;
        }
        char c;
        ssize_t got = read(t.from_tool, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            t.alive = false;
            return false;
        }
        if (c == '\n') break;
        answer[n++] = c;
    }
    answer[n] = 0;
    return true;
}

static bool tool_present(const char* path) {
    return path && *path && access(path, X_OK) == 0;
}

// Address to ask the address tool about, when `addr` lies in the executable;
// a position-independent executable is asked about its offset.
static bool executable_address(void* addr, unsigned long long& out) {
    Dl_info info;
    if (!dladdr(addr, &info) || !info.dli_fbase) return false;
    uintptr_t main_bias = 0;
    dl_iterate_phdr([](struct dl_phdr_info* i, size_t, void* data) -> int {
        *(uintptr_t*)data = (uintptr_t)i->dlpi_addr;
        return 1; // the first entry is the executable
    }, &main_bias);
    const ElfW(Ehdr)* ehdr = (const ElfW(Ehdr)*)info.dli_fbase;
    bool in_main = ehdr->e_type == ET_DYN ? (uintptr_t)info.dli_fbase == main_bias
                                          : ehdr->e_type == ET_EXEC && main_bias == 0;
    if (!in_main) return false;
    out = (unsigned long long)(uintptr_t)addr;
    if (ehdr->e_type == ET_DYN) out -= (unsigned long long)(uintptr_t)info.dli_fbase;
    return true;
}

// "file(_Z3foov+0x12) [0x4005d6]" becomes "file(foo()+0x12) [0x4005d6]".
static void demangle_line(TOOL& demangler, char* line, size_t size) {
    char* open_paren = strrchr(line, '('); // the file's own path may hold one too
    if (!open_paren || open_paren[1] != '_') return;
    char* name = open_paren + 1;
    size_t name_len = strcspn(name, "+)");
    char mangled[1024];
    if (name_len + 2 > sizeof(mangled)) return;
    memcpy(mangled, name, name_len);
    mangled[name_len] = '\n';
    mangled[name_len + 1] = 0;
    char readable[1024];
    if (!ask_tool(demangler, mangled, readable, sizeof(readable)) || !readable[0]) return;
    char rest[1024];
    safe_strcpy(rest, name + name_len);
    *name = 0;
    nuvix_strlcat(line, readable, size);
    nuvix_strlcat(line, rest, size);
}

// An address the tool could not place comes back as a number ("0x...") or,
// from addr2line, as "??:0".
static bool resolved(const char* answer) {
    return answer[0] && !strstr(answer, "0x") && strncmp(answer, "??", 2) != 0;
}

// The answer takes the place of what follows the first blank after the line's
// first address: "file(foo()+0x12) [0x4005d6]" becomes "file(foo()+0x12)  a.cpp:7".
template <size_t N>
static void append_location(char (&line)[N], const char* answer) {
    char* hex = strstr(line, "0x");
    char* blank = hex ? strchr(hex, ' ') : nullptr;
    if (blank) blank[1] = 0;
    safe_strcat(line, " ");
    safe_strcat(line, answer);
    char* nl = strchr(line, '\n');
    if (nl) *nl = 0;
}

static void print_frames(void** frames, int count, const char* exe_path) {
    char** symbols = backtrace_symbols(frames, count);
    if (!symbols) return;
    // A tool that dies makes our next write raise SIGPIPE; that write's error
    // is enough, the report should not show the signal's message.
    sigset_t pipe_set, saved_mask;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &saved_mask);
    TOOL address_tool = {0, -1, -1, false};
    TOOL demangler = {0, -1, -1, false};
    if (tool_present(sources.address_tool) && exe_path[0]) {
        char exe[1024];
        safe_strcpy(exe, exe_path);
        char* argv[] = {(char*)sources.address_tool, (char*)"-e", exe, nullptr};
        start_tool(address_tool, argv);
    }
    if (tool_present(sources.demangler)) {
        char* argv[] = {(char*)sources.demangler, (char*)"-s", (char*)"gnu-v3", (char*)"-n",
                        nullptr};
        start_tool(demangler, argv);
    }
    for (int i = 0; i < count; i++) {
        char line[1024];
        safe_strcpy(line, symbols[i]);
        if (demangler.alive) demangle_line(demangler, line, sizeof(line));
        unsigned long long address;
        if (address_tool.alive && executable_address(frames[i], address)) {
            char query[64], answer[1024];
            snprintf(query, sizeof(query), "%#llx\n", address);
            if (ask_tool(address_tool, query, answer, sizeof(answer)) && resolved(answer)) {
                append_location(line, answer);
            }
        }
        fprintf(stderr, "%s\n", line);
    }
    stop_tool(address_tool);
    stop_tool(demangler);
    free(symbols);
    struct timespec no_wait = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &no_wait) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
}

void PrintBacktrace() {
    char name[256], path[1024];
    GetNameOfAndPathToThisProcess(name, sizeof(name), path, sizeof(path));
    if (name[0]) fprintf(stderr, "\nCrashed executable name: %s\n", name);
    fprintf(stderr, "built using NUVIX library version %s\n", NUVIX_LIBRARY_VERSION);

    struct utsname u;
    fprintf(stderr, "Machine type %s", uname(&u) == 0 ? u.machine : "unknown");
    fprintf(stderr, " (%d-bit executable)\n", (int)(sizeof(void*) * 8));

    print_system_version();

    time_t now = time(nullptr);
    struct tm tm_now;
    char when[64];
    localtime_r(&now, &tm_now);
    fprintf(stderr, "%s\n", asctime_r(&tm_now, when));

    QCRRef report = QCRCreateFromSelf();

    void* frames[MAX_FRAMES];
    int count = walk_frames(frames, MAX_FRAMES);
    if (count > 0) print_frames(frames, count, path);

    fputs("\n", stderr);
    fflush(stderr);
    QCRPrintThreadState(report, stderr);
    QCRPrintImages(report, stderr);
}
