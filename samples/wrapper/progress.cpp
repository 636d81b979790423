// Client requests, the task's progress files, the job checkpoint and trickle-up messages.
#include "progress.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error_numbers.h"
#include "nuvix_api.h"
#include "str_util.h"
#include "task.h"

double runtime = 0;
double trickle_period = 0;
double last_trickle_report_time = 0;

static const char CHECKPOINT_FILE[] = "wrapper_checkpoint.txt";
static const char CHECKPOINT_TEMP_FILE[] = "wrapper_checkpoint.txt.tmp";

void poll_nuvix_messages(TASK& task) {
    NUVIX_STATUS status;
    memset(&status, 0, sizeof(status));
    nuvix_get_status(&status);
    if (status.client_gone || status.quit_requested || status.abort_requested) {
        task.kill();
        exit_job_runner(0);
    }
    if (status.suspended && !task.suspended) {
        task.stop();
    } else if (!status.suspended && task.suspended) {
        task.resume();
    }
}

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
    value = strtod(p, nullptr);
    return true;
}

double TASK::fraction_done() {
    if (fraction_done_filename.empty()) return 0;
    FILE* f = fopen(fraction_done_filename.c_str(), "r");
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

int write_checkpoint(int ntasks_completed, double cpu, double runtime_now) {
    char text[256];
    int len = snprintf(text, sizeof(text), "%d %f %f\n", ntasks_completed, cpu, runtime_now);
    nuvix_begin_critical_section();
    // A job killed mid-write must find either the old checkpoint or the new one, never a
    // truncated file that would make it run completed tasks again.
    int fd = open(CHECKPOINT_TEMP_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        nuvix_end_critical_section();
        return ERR_FOPEN_FAILED;
    }
    bool written = len > 0 && len < (int)sizeof(text) && write_synced(fd, text, (size_t)len);
    if (close(fd) != 0) written = false;
    if (!written || rename(CHECKPOINT_TEMP_FILE, CHECKPOINT_FILE) != 0) {
        unlink(CHECKPOINT_TEMP_FILE);
        nuvix_end_critical_section();
        return written ? ERR_RENAME_FAILED : ERR_WRITE_FAILED;
    }
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);  // makes the rename itself durable; a failure only weakens that
        close(dir);
    }
    nuvix_checkpoint_completed();
    return 0;
}

int read_checkpoint(int& ntasks_completed, double& cpu, double& runtime_out) {
    ntasks_completed = 0;
    cpu = 0;
    FILE* f = fopen(CHECKPOINT_FILE, "r");
    if (!f) return ERR_FOPEN_FAILED;
    int n;
    double c, r;
    int fields = fscanf(f, "%d %lf %lf", &n, &c, &r);
    fclose(f);
    // Values no checkpoint of ours can hold count as garbage, like a short line.
    if (fields == 3 && n >= 0 && isfinite(c) && c >= 0 && isfinite(r) && r >= 0) {
        ntasks_completed = n;
        cpu = c;
        runtime_out = r;
    }
    return 0;
}

void check_trickle_period() {
    if (runtime - last_trickle_report_time < trickle_period) return;
    last_trickle_report_time = runtime;
    char text[256];
    snprintf(text, sizeof(text), "<cpu_time>%f</cpu_time>", runtime);
    nuvix_send_trickle_up("cpu_time", text);
}
