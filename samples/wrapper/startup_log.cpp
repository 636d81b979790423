// Start-up messages that also reach the slot's log.
#include "startup_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "c_numbers.h"

static const char SLOT_LOG[] = "stderr.txt";
static bool copy_to_slot_log = false;

void set_startup_log_copy(bool on) { copy_to_slot_log = on; }

// True when standard error already writes the slot's log (the diagnostics have taken over,
// or the client opened it there): a copy would double every line.
static bool stderr_is_slot_log() {
    struct stat err, log;
    if (fstat(STDERR_FILENO, &err) != 0) return false;
    if (stat(SLOT_LOG, &log) != 0) return false;
    return err.st_dev == log.st_dev && err.st_ino == log.st_ino;
}

static void write_all(int fd, const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= (size_t)n;
    }
}

void startup_message(const char* format, ...) {
    char line[4096];
    va_list args;
    va_start(args, format);
    int len = c_vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (len < 0) return;
    if ((size_t)len >= sizeof(line)) {
        len = (int)sizeof(line) - 1;
        line[len - 1] = '\n';  // a cut line still ends its line
    }
    fflush(stderr);
    write_all(STDERR_FILENO, line, (size_t)len);
    if (!copy_to_slot_log || stderr_is_slot_log()) return;
    int fd = open(SLOT_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) write_all(fd, line, (size_t)len);
    close(fd);
}
