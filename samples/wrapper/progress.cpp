// The task's progress files, the job checkpoint and trickle-up messages.
#include "progress.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "c_numbers.h"
#include "error_numbers.h"
#include "job_end.h"
#include "nuvix_api.h"
#include "slot_files.h"
#include "startup_log.h"
#include "str_util.h"
#include "task.h"

static const char CHECKPOINT_FILE[] = "wrapper_checkpoint.txt";
static const char CHECKPOINT_TEMP_FILE[] = "wrapper_checkpoint.txt.tmp";

// The number a line begins with, after optional white space, read as a decimal number only:
// "nan", "inf" and the like are no number, and of "0x..." only the leading 0 is decimal.
static bool leading_decimal(const char* line, double& value) {
    const char* p = line;
    while (isspace((unsigned char)*p)) p++;
    const char* digits = p;
    if (*digits == '+' || *digits == '-') digits++;
    bool starts = isdigit((unsigned char)digits[0]) ||
                  (digits[0] == '.' && isdigit((unsigned char)digits[1]));
    if (!starts) return false;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        value = 0;
        return true;
    }
    value = c_strtod(p, nullptr);
    return true;
}

// Told once per task: the job runner never reads anything but a regular file a task names.
static void report_not_regular(bool& reported, const char* element, const std::string& name) {
    if (reported) return;
    reported = true;
    char prefix[256];
    fprintf(stderr, "%s %s %s is not a regular file; it is not read\n",
            nuvix_msg_prefix(prefix, sizeof(prefix)), element, name.c_str());
}

double TASK::fraction_done() {
    if (fraction_done_filename.empty()) {
        if (!output_progress.pattern) return 0;
        return output_fraction_done(output_progress, output_progress.from_stderr ? stderr_filename
                                                                                 : stdout_filename);
    }
    bool not_regular = false;
    FILE* f = open_regular_for_reading(fraction_done_filename.c_str(), not_regular);
    if (not_regular) report_not_regular(fraction_file_reported, "fraction_done_filename", fraction_done_filename);
    if (!f) return 0;
    // Only the file's tail counts; a task appends lines or rewrites a single one.
    if (fseek(f, -32, SEEK_END) != 0) rewind(f);
    double last = 0;
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        double v;
        if (leading_decimal(line, v)) last = v;
    }
    fclose(f);
    if (last < 0) return 0;
    if (last > 1) return 1;
    return last;
}

bool TASK::has_checkpointed() {
    if (checkpoint_filename.empty()) return false;
    struct stat now;
    if (stat(checkpoint_filename.c_str(), &now) != 0) return false;
    if (!S_ISREG(now.st_mode)) {
        report_not_regular(checkpoint_file_reported, "checkpoint_filename", checkpoint_filename);
        return false;
    }
    bool changed = !stat_first && now.st_mtime != last_stat.st_mtime;
    stat_first = false;
    last_stat = now;
    return changed;
}

// Writes the whole text to fd and syncs it; false on any failure.
static bool write_synced(int fd, const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        len -= (size_t)n;
    }
    return fsync(fd) == 0;
}

// The reason a checkpoint write failed, logged: a job that cannot checkpoint (a full disk)
// would otherwise run its completed tasks again after a restart without anyone knowing why.
static int checkpoint_failed(int error, const char* step, int saved_errno) {
    char prefix[256];
    startup_message("%s can't write checkpoint %s (%s): %s; the previous checkpoint is kept\n",
            nuvix_msg_prefix(prefix, sizeof(prefix)), CHECKPOINT_FILE, step, strerror(saved_errno));
    return error;
}

int write_checkpoint(int ntasks_completed, double cpu, double runtime_now) {
    char text[256];
    int len = c_snprintf(text, sizeof(text), "%d %f %f\n", ntasks_completed, cpu, runtime_now);
    if (len <= 0 || len >= (int)sizeof(text)) return checkpoint_failed(ERR_BUFFER_OVERFLOW, "format", EINVAL);
    nuvix_begin_critical_section();
    // A job killed mid-write must find either the old checkpoint or the new one, never a
    // truncated file that would make it run completed tasks again.
    // A stale temporary (or a link in its place) is removed first, never written through.
    unlink(CHECKPOINT_TEMP_FILE);
    int fd = open(CHECKPOINT_TEMP_FILE, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        int e = errno;
        nuvix_end_critical_section();
        return checkpoint_failed(ERR_FOPEN_FAILED, "create", e);
    }
    bool written = write_synced(fd, text, (size_t)len);
    int e = errno;
    if (close(fd) != 0 && written) {
        written = false;
        e = errno;
    }
    if (!written || rename(CHECKPOINT_TEMP_FILE, CHECKPOINT_FILE) != 0) {
        if (written) e = errno;
        unlink(CHECKPOINT_TEMP_FILE);
        nuvix_end_critical_section();
        return written ? checkpoint_failed(ERR_RENAME_FAILED, "rename", e)
                       : checkpoint_failed(ERR_WRITE_FAILED, "write", e ? e : EIO);
    }
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);  // makes the rename itself durable; a failure only weakens that
        close(dir);
    }
    nuvix_checkpoint_completed();
    return 0;
}

// One field of the checkpoint line: a count that fits a non-negative int.
static bool read_count(const char*& p, int& out) {
    while (*p == ' ' || *p == '\t') p++;
    if (!isdigit((unsigned char)*p)) return false;
    long long v = 0;
    while (isdigit((unsigned char)*p)) {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) return false;
        p++;
    }
    out = (int)v;
    return true;
}

// One field of seconds: finite and not negative, in the C conventions.
static bool read_seconds(const char*& p, double& out) {
    char* end = nullptr;
    double v = c_strtod(p, &end);
    if (end == p || !std::isfinite(v) || v < 0) return false;
    p = end;
    out = v;
    return true;
}

int read_checkpoint(int& ntasks_completed, double& cpu, double& runtime_out) {
    ntasks_completed = 0;
    cpu = 0;
    bool not_regular = false;
    FILE* f = open_regular_for_reading(CHECKPOINT_FILE, not_regular);
    if (!f) {
        if (not_regular) {
            char prefix[256];
            startup_message("%s %s is not a regular file; it is not read\n",
                            nuvix_msg_prefix(prefix, sizeof(prefix)), CHECKPOINT_FILE);
        }
        return ERR_FOPEN_FAILED;
    }
    char line[256];
    bool got = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    // Values no checkpoint of ours can hold (out of range, negative, not finite) count as
    // garbage, like a short line: no progress.
    int n;
    double c, r;
    const char* p = line;
    if (got && read_count(p, n) && read_seconds(p, c) && read_seconds(p, r)) {
        ntasks_completed = n;
        cpu = c;
        runtime_out = r;
    }
    return 0;
}

double total_task_weight(std::vector<TASK>& job_tasks) {
    double total = 0;
    double largest = 0;
    for (const TASK& task : job_tasks) {
        total += task.weight;
        if (task.weight > largest) largest = task.weight;
    }
    if (std::isfinite(total)) return total;
    // Weights near the largest double add up to infinity, and every share would then be 0.
    // Scaled by the largest one, the same proportions add up to at most the number of tasks.
    total = 0;
    for (TASK& task : job_tasks) {
        task.weight /= largest;
        total += task.weight;
    }
    return total;
}

static double last_reported_fraction = 0;

double reported_fraction(double fraction) {
    if (!(fraction >= last_reported_fraction)) return last_reported_fraction;  // NaN too
    if (fraction > 1) fraction = 1;
    last_reported_fraction = fraction;
    return fraction;
}

void reset_reported_fraction() { last_reported_fraction = 0; }

void check_trickle_period(TRICKLE_PACE& trickle, double runtime) {
    if (runtime - trickle.last_report_time < trickle.period) return;
    trickle.last_report_time = runtime;
    char text[256];
    c_snprintf(text, sizeof(text), "<cpu_time>%f</cpu_time>", runtime);
    nuvix_send_trickle_up("cpu_time", text);
}
