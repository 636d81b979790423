// Register and loaded-image capture for the crash report, from the signal
// context and /proc/self/maps. Everything here runs in the fatal-signal
// handler: async-signal-safe calls only, on fixed storage.

#include "crash_report_kit.h"

#include "signal_safe.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

// Gathers registers and file mappings into one static record and prints them to a descriptor.
// QCRSetSignalContext has to run first for the crashed thread's registers to be used;
// QCRCreateFromSelf then fills the record, and the print functions read only from it. The state is
// shared and unlocked, so a later capture overwrites what an earlier reference points to.
static const int MAX_IMAGES = 512;

struct IMAGE {
    unsigned long long start;
    unsigned long long end;
    char path[256];
};

struct QCR_REPORT {
    int signum;              // 0 when captured outside a signal handler
    bool has_registers;
    ucontext_t context;
    int image_count;
    IMAGE images[MAX_IMAGES];
};

// Static because the image table alone takes 512 * 272 = 139264 bytes, more than an alternate
// signal stack may offer.
static QCR_REPORT the_report;
static int recorded_signal = 0;
static bool has_recorded_context = false;
static ucontext_t recorded_context;

void QCRSetSignalContext(int signum, const void* ucontext) {
    // The number is recorded even with a null context, in which case a context stored earlier
    // stays in use.
    recorded_signal = signum;
    if (ucontext) {
        // Copied, since the handler's context lives on the signal stack and is gone once the
        // handler returns.
        memcpy(&recorded_context, ucontext, sizeof(recorded_context));
        has_recorded_context = true;
    }
}

// Leaves p on the first character that is not a hex digit, so the caller can check the separator:
// "1f-" gives 1 * 16 + 15 = 31 with p on '-'. With no digits the result is 0 and p does not move.
static unsigned long long parse_hex(const char*& p) {
    unsigned long long v = 0;
    for (;; p++) {
        char c = *p;
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        v = v * 16 + (unsigned long long)d;
    }
    return v;
}

// One maps line: "start-end perms offset dev inode   path". Mappings of the
// same file in a row are one image.
static void add_map_line(QCR_REPORT& r, const char* line) {
    const char* p = line;
    unsigned long long start = parse_hex(p);
    if (*p != '-') return;
    p++;
    unsigned long long end = parse_hex(p);
    // Each round skips blanks and then one field, so four rounds pass perms, offset, dev and
    // inode. An anonymous mapping then leaves p at the terminator.
    for (int field = 0; field < 4; field++) {
        while (*p == ' ') p++;
        while (*p && *p != ' ') p++;
    }
    while (*p == ' ') p++;
    if (*p != '/') return; // anonymous memory, stack, heap, vdso
    // Only the last entry is compared. Skipped anonymous lines do not break a run, so
    // 0x1000-0x2000 and 0x3000-0x4000 of one file become 0x1000-0x4000, gap included.
    if (r.image_count > 0) {
        IMAGE& last = r.images[r.image_count - 1];
        // Stored paths are cut to 255 characters, so the comparison stops there too; otherwise a
        // longer path would never match its own entry.
        if (!strncmp(last.path, p, sizeof(last.path) - 1)) {
            if (end > last.end) last.end = end;
            return;
        }
    }
    if (r.image_count >= MAX_IMAGES) return;
    IMAGE& img = r.images[r.image_count++];
    img.start = start;
    img.end = end;
    size_t n = strlen(p);
    if (n >= sizeof(img.path)) n = sizeof(img.path) - 1;
    memcpy(img.path, p, n);
    img.path[n] = 0;
}

static void capture_images(QCR_REPORT& r) {
    r.image_count = 0;
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[8192];
    size_t have = 0;
    for (;;) {
        // One byte is held back for the terminator that strchr and strlen rely on.
        ssize_t n = read(fd, buf + have, sizeof(buf) - 1 - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += (size_t)n;
        buf[have] = 0;
        char* line = buf;
        char* nl;
        while ((nl = strchr(line, '\n')) != nullptr) {
            *nl = 0;
            add_map_line(r, line);
            line = nl + 1;
        }
        // What follows the last newline is an unfinished line; it moves to the front so that the
        // next read completes it.
        have = strlen(line);
        memmove(buf, line, have);
        // Without this reset the next read would ask for 0 bytes, return 0 and be taken for the
        // end of the file.
        if (have == sizeof(buf) - 1) have = 0; // a line longer than the buffer is dropped
    }
    close(fd);
}

QCRRef QCRCreateFromSelf() {
    QCR_REPORT& r = the_report;
    r.signum = recorded_signal;
    r.has_registers = false;
    if (has_recorded_context) {
        memcpy(&r.context, &recorded_context, sizeof(r.context));
        // With no stored context, the registers are those of this call itself, not of a crash.
        r.has_registers = true;
    } else if (getcontext(&r.context) == 0) {
        r.has_registers = true;
    }
    capture_images(r);
    return &r;
}

static void print_register(int fd, const char* name, unsigned long long value, int& column) {
    static const char blanks[] = "        ";
    size_t len = strlen(name);
    char hex[24];
    // Pads names to six columns by pointing into the tail of the eight blanks: "rax" starts at
    // offset 8 - 3 = 5 and gets three, "rflags" gets none.
    ss_write_parts(fd, "  ", len < 6 ? blanks + 8 - (6 - len) : "", name, ": 0x");
    ss_write(fd, ss_format_hex(value, 16, hex));
    if (++column % 4 == 0) ss_write(fd, "\n");
}

void QCRPrintThreadState(QCRRef report, int fd) {
    if (!report || !report->has_registers) return;
    if (report->signum) {
        char digits[24];
        ss_write_parts(fd, "Thread state of the crashed thread (signal ",
                       ss_format_long(report->signum, digits), "):\n");
    } else {
        ss_write(fd, "Thread state of the reporting thread:\n");
    }
    int column = 0;
#if defined(__x86_64__)
    static const struct { const char* name; int index; } regs[] = {
        {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},
        {"rdi", REG_RDI}, {"rsi", REG_RSI}, {"rbp", REG_RBP}, {"rsp", REG_RSP},
        {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11},
        {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15},
        {"rip", REG_RIP}, {"rflags", REG_EFL}, {"cs", REG_CSGSFS}, {"err", REG_ERR},
        {"trapno", REG_TRAPNO}, {"cr2", REG_CR2},
    };
    const greg_t* g = report->context.uc_mcontext.gregs;
    for (const auto& r : regs) {
        print_register(fd, r.name, (unsigned long long)g[r.index], column);
    }
#elif defined(__aarch64__)
    const mcontext_t& m = report->context.uc_mcontext;
    for (int i = 0; i < 31; i++) {
        char name[8] = "x";
        char digits[24];
        ss_append(name, sizeof(name), ss_format_long(i, digits));
        print_register(fd, name, (unsigned long long)m.regs[i], column);
    }
    print_register(fd, "sp", (unsigned long long)m.sp, column);
    print_register(fd, "pc", (unsigned long long)m.pc, column);
    print_register(fd, "pstate", (unsigned long long)m.pstate, column);
    print_register(fd, "fault", (unsigned long long)m.fault_address, column);
#else
    ss_write(fd, "  (registers not available on this machine)\n");
#endif
    // print_register ends a row after every fourth value, so only a partial row needs closing: 22
    // registers on x86_64 leave two in the last one.
    if (column % 4) ss_write(fd, "\n");
    ss_write(fd, "\n");
}

void QCRPrintImages(QCRRef report, int fd) {
    if (!report) return;
    ss_write(fd, "Loaded images:\n");
    for (int i = 0; i < report->image_count; i++) {
        const IMAGE& img = report->images[i];
        char start[24], end[24];
        ss_write_parts(fd, "  0x", ss_format_hex(img.start, 12, start), " - 0x",
                       ss_format_hex(img.end, 12, end));
        ss_write_parts(fd, " ", img.path, "\n");
    }
}
