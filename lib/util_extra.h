// Further string, time, URL and statistics helpers of the foundation
// library, and the code-to-text tables of client states. The job runner does
// not call them; they complete the library's surface for other programs.
// All return constant or caller-owned texts except where a static buffer is
// named.
#ifndef NUVIX_UTIL_EXTRA_H
#define NUVIX_UTIL_EXTRA_H

#include <stddef.h>

#include <string>
#include <vector>

// Time of the most recent UTC midnight.
double dday();
// "%uh%02um%02us%02u": hours, minutes, seconds, hundredths. buf >= 64 bytes.
void secs_to_hmsf(double secs, char* buf);
// Duration in days as "1 yr 2 day 3 hr ..." down to smallest_unit
// (0 seconds .. 4 years). buf >= 256 bytes.
int ndays_to_string(double days, int smallest_unit, char* buf);
// "12.00/100.00 KB" style byte counts.
void nbytes_to_string(double nbytes, double total, char* buf, int len);
// Local time texts in static buffers.
const char* time_to_string(double t);
const char* precision_time_to_string(double t);
std::string timediff_format(double secs);
// Local time as "%4d%02d%02d%02d%02d%02d". buf >= 15 bytes.
void mysql_timestamp(double t, char* buf);

int string_substitute(const char* in, char* out, int out_len,
                      const char* old_text, const char* new_text);
void strip_translation(char* s);
// Returns s (heap, from malloc) with a line feed appended when missing.
char* lf_terminate(char* s);

#define URL_PROTOCOL_NONE 0
#define URL_PROTOCOL_HTTP 1
#define URL_PROTOCOL_HTTPS 2
#define URL_PROTOCOL_SOCKS 3

struct PARSED_URL {
    int protocol;        // URL_PROTOCOL_*
    char user[256];
    char passwd[256];
    char host[256];
    int port;
    char path[256];
};
void parse_url(const char* url, PARSED_URL& p);

// Percent-encoding; out needs 3 * strlen(in) + 1 bytes (len bounds it).
void escape_url(const char* in, char* out, int out_len);
void escape_url(std::string& url);
void unescape_url(char* url);
void unescape_url(std::string& url);
// out needs strlen(in) + 1 bytes.
void escape_url_readable(const char* in, char* out);
void escape_project_url(const char* in, char* out);
// buf needs room for the longer, canonical form (strlen + 10 bytes).
void canonicalize_master_url(char* url, int len);
void canonicalize_master_url(std::string& url);
bool valid_master_url(const char* url);

// Splits "[a][b vbox][c]" style serial numbers into the platform item, the
// item containing "vbox" and the others. Returns the three texts.
void parse_serialnum(const char* serialnum, std::string& platform,
                     std::string& vbox, std::string& others);

void push_unique(const std::string& s, std::vector<std::string>& v);

void update_average(double now, double work_start, double work,
                    double half_life, double& avg, double& avg_time);

[[noreturn]] void nuvix_crash();

// Reads a file into a NUL-terminated heap buffer (malloc; caller frees), at
// most max_len bytes when max_len is non-zero, its last bytes when tail.
int read_file_malloc(const char* path, char*& buf, size_t max_len = 0,
                     bool tail = false);
int read_file_string(const char* path, std::string& out, size_t max_len = 0,
                     bool tail = false);

// Tries once a second to lock dir/"lockfile"; 0 once locked.
int wait_client_mutex(const char* dir, double timeout);

double rand_normal();

// Code-to-text tables of client states; each returns a constant text.
const char* network_status_string(int n);
const char* rpc_reason_string(int reason);
const char* suspend_reason_string(int reason);
const char* run_mode_string(int mode);
const char* battery_state_string(int state);
const char* result_client_state_string(int state);
const char* result_scheduler_state_string(int state);
const char* active_task_state_string(int state);
const char* batch_state_string(int state);

#endif
