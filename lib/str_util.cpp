#include "str_util.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

// Wall-clock time, so a clock change between two calls shows up in their difference.
double dtime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

static void sleep_for(double seconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    // The fraction becomes nanoseconds: 2.25 gives 2 s and 250000000 ns. The clamps absorb
    // rounding and keep tv_nsec in the range nanosleep accepts; outside it the call fails without
    // sleeping.
    ts.tv_nsec = static_cast<long>((seconds - ts.tv_sec) * 1e9);
    if (ts.tv_nsec < 0) ts.tv_nsec = 0;
    if (ts.tv_nsec > 999999999) ts.tv_nsec = 999999999;
    // An interruption is fine: the caller measures what is left.
    nanosleep(&ts, nullptr);
}

void nuvix_sleep(double seconds) {
    // The negated comparison also catches NaN; an infinite request would never reach its end.
    if (!(seconds > 0) || !nuvix_is_finite(seconds)) return;
    // Ending 10 ms early keeps a one-second poll loop from drifting late.
    double end = dtime() + seconds - 0.01;
    double remaining = seconds;
    // The sleep comes before the check, so even a request under 10 ms, whose end already lies in
    // the past, sleeps once. For 2.5 s it sleeps 2 s, then about 0.49 s.
    for (;;) {
        if (remaining >= 1.0) {
            sleep_for(floor(remaining));
        } else {
            long usec = static_cast<long>(fmod(remaining * 1000000, 1000000));
            sleep_for(usec / 1e6);
        }
        remaining = end - dtime();
        if (!(remaining > 0)) return;
    }
}

bool nuvix_is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
           c == '\r';
}

// Works in place; null is ignored. The length is taken after the shift, and a string of blanks is
// already empty by then, so the second loop has nothing to do.
void strip_whitespace(char* s) {
    if (!s) return;
    size_t lead = 0;
    while (s[lead] && nuvix_is_space(static_cast<unsigned char>(s[lead]))) lead++;
    if (lead) strcpy_overlap(s, s + lead);
    size_t n = strlen(s);
    while (n > 0 && nuvix_is_space(static_cast<unsigned char>(s[n - 1]))) {
        s[--n] = 0;
    }
}

void strip_whitespace(std::string& s) {
    size_t lead = 0;
    while (lead < s.size() && nuvix_is_space(static_cast<unsigned char>(s[lead]))) lead++;
    s.erase(0, lead);
    while (!s.empty() && nuvix_is_space(static_cast<unsigned char>(s.back()))) {
        s.pop_back();
    }
}

// Cuts line up in place: argv entries point into it, and terminators overwrite the blank or quote
// that ends an argument. run 'a b' "" gives run, a b and an empty argument, argc 3. The caller's
// argv needs room for the arguments plus the closing null; a line of n characters holds at most (n
// + 1) / 2 arguments.
int parse_command_line(char* line, char** argv) {
    enum { BETWEEN, IN_DOUBLE, IN_SINGLE, IN_PLAIN } state = BETWEEN;
    int argc = 0;
    for (char* p = line; p && *p; p++) {
        char c = *p;
        bool space = nuvix_is_space(static_cast<unsigned char>(c));
        switch (state) {
        case BETWEEN:
            if (space) break;
            // A quote opens a quoted argument only here, between arguments. Inside a plain word it
            // is an ordinary character: a"b c" splits into a"b and c".
            if (c == '"') {
                argv[argc++] = p + 1;
                state = IN_DOUBLE;
            } else if (c == '\'') {
                argv[argc++] = p + 1;
                state = IN_SINGLE;
            } else {
                argv[argc++] = p;
                state = IN_PLAIN;
            }
            break;
        case IN_DOUBLE:
            // Blanks and the other quote kind are kept, and there is no backslash escape. The next
            // argument may begin right after the closing quote; an unclosed one runs to the end of
            // line.
            if (c == '"') { *p = 0; state = BETWEEN; }
            break;
        case IN_SINGLE:
            if (c == '\'') { *p = 0; state = BETWEEN; }
            break;
        case IN_PLAIN:
            if (space) { *p = 0; state = BETWEEN; }
            break;
        }
    }
    argv[argc] = nullptr;
    return argc;
}

// Copies front to back, so overlapping text is correct only when dst lies at or before src, as in
// strip_whitespace. The other way round the terminator could be overwritten before it is reached.
void strcpy_overlap(char* dst, const char* src) {
    while ((*dst++ = *src++) != 0) {
    }
}

bool nuvix_is_finite(double x) {
    return !isinf(x) && !isnan(x);
}

// Returns the full length of src, so a result of size or more means the text was cut: hello with
// size 4 stores hel and returns 5. With size 0 nothing is written.
size_t nuvix_strlcpy(char* dst, const char* src, size_t size) {
    size_t n = strlen(src);
    if (size > 0) {
        size_t k = n < size - 1 ? n : size - 1;
        memmove(dst, src, k);
        dst[k] = 0;
    }
    return n;
}

size_t nuvix_strlcat(char* dst, const char* src, size_t size) {
    size_t d = strnlen(dst, size);
    // No terminator within size, which includes size 0: dst stays untouched and the result still
    // signals a cut. Past this line size - d is at least 1, so the copy can terminate.
    if (d == size) return size + strlen(src);
    // For ab plus cdef with size 5, three bytes are left: cd is added and 2 + 4 = 6 is returned.
    return d + nuvix_strlcpy(dst + d, src, size - d);
}

struct ERROR_TEXT {
    int code;
    const char* text;
};

static const ERROR_TEXT error_texts[] = {
    {0, "Success"},
    {ERR_HTTP_NOT_FOUND, "HTTP file not found"},
    {ERR_HTTP_PROXY_AUTH, "HTTP proxy authentication failure"},
    {ERR_HTTP_RANGE, "HTTP range request error"},
    {ERR_HTTP_INTERNAL_SERVER_ERROR, "HTTP internal server error"},
    {ERR_HTTP_NOT_IMPLEMENTED, "HTTP not implemented"},
    {ERR_HTTP_BAD_GATEWAY, "HTTP bad gateway"},
    {ERR_HTTP_SERVICE_UNAVAILABLE, "HTTP service unavailable"},
    {ERR_HTTP_GATEWAY_TIMEOUT, "HTTP gateway timeout"},
    {ERR_PIPE_FAILED, "pipe() failed"},
    {ERR_BAD_PROC_ENTRY, "a /proc entry was not parsed correctly"},
    {ERR_ABORTED_ON_EXIT, "job was aborted on client exit"},
    {ERR_CRYPTO, "encryption error"},
    {ERR_DB_CONN_LOST, "DB connection lost during enumeration"},
    {ERR_SYMLINK_FAILED, "symlink() failed"},
    {ERR_RMDIR_FAILED, "rmdir() failed"},
    {ERR_TOO_MANY_EXITS, "application exited too many times"},
    {ERR_BAD_FILENAME, "file name is empty or has '..'"},
    {ERR_HTTP_PERMANENT, "permanent HTTP error"},
    {ERR_CHOWN_FAILED, "chown() failed"},
    {ERR_GETGRNAM_FAILED, "getgrnam() failed"},
    {ERR_TRUNCATE_FAILED, "truncate() failed"},
    {ERR_FSYNC_FAILED, "fsync() failed"},
    {ERR_FFLUSH_FAILED, "fflush() failed"},
    {ERR_WRITE_ACCOUNT_FILE, "Couldn't write account file"},
    {ERR_INVALID_ACCOUNT_KEY, "Invalid account key"},
    {ERR_PARSE_MASTER_PAGE, "Couldn't parse master page"},
    {ERR_DOWNLOAD_MASTER_PAGE, "Couldn't download master page"},
    {ERR_START_MASTER_PAGE_DOWNLOAD, "Couldn't start master page download"},
    {ERR_ACCT_CREATION_DISABLED, "account creation disabled"},
    {ERR_BAD_PASSWD, "bad password"},
    {ERR_BAD_EMAIL_ADDR, "bad email address"},
    {ERR_IN_PROGRESS, "operation in progress"},
    {ERR_NO_NETWORK_CONNECTION, "no available network connection"},
    {ERR_SHMEM_NAME, "can't get shared mem segment name"},
    {ERR_USER_PERMISSION, "user permission"},
    {ERR_WRONG_SIZE, "wrong size"},
    {ERR_RETRY, "retry"},
    {ERR_INSUFFICIENT_RESOURCE, "insufficient resources"},
    {ERR_ABORTED_VIA_GUI, "result aborted via GUI"},
    {ERR_ALREADY_DONE, "user already did result for this workunit"},
    {ERR_NO_APP_VERSION, "no app version"},
    {ERR_ALREADY_RUNNING, "already running"},
    {ERR_INVALID_EVENT, "invalid event"},
    {ERR_MKDIR_FAILED, "mkdir() failed"},
    {ERR_NO_OPTION, "no option"},
    {ERR_BAD_MAJOR_VERSION, "bad major version"},
    {ERR_INVALID_URL, "invalid URL"},
    {ERR_RESULT_UPLOAD_FAILED, "result upload failed"},
    {ERR_RESULT_DOWNLOAD_FAILED, "result download failed"},
    {ERR_RESULT_START_FAILED, "result start failed"},
    {ERR_HTTP_TRANSIENT, "transient HTTP error"},
    {ERR_PROJECT_DOWN, "project down"},
    {ERR_TIMEOUT, "timeout"},
    {ERR_LISTEN_FAILED, "listen() failed"},
    {ERR_BIND_FAILED, "bind() failed"},
    {ERR_SIGNAL_OP, "signal op"},
    {ERR_INVALID_PARAMETER, "invalid parameter"},
    {ERR_TIMER_INIT, "timer init"},
    {ERR_SOCKS_CONN_REFUSED, "SOCKS: connection refused"},
    {ERR_SOCKS_CANT_REACH_HOST, "SOCKS: can't reach host"},
    {ERR_SOCKS_UNSUPPORTED, "SOCKS: unsupported"},
    {ERR_SOCKS_UNKNOWN_SERVER_VERSION, "SOCKS: unknown server version"},
    {ERR_SOCKS_BAD_USER_PASS, "SOCKS: bad user password"},
    {ERR_SOCKS_REQUEST_FAILED, "SOCKS: request failed"},
    {ERR_SOCKS_UNKNOWN_FAILURE, "SOCKS: unknown error"},
    {ERR_FTOK_FAILED, "ftok() failed"},
    {ERR_SEMOP_FAILED, "semop() failed"},
    {ERR_SEMCTL_FAILED, "semctl() failed"},
    {ERR_SEMGET_FAILED, "semget() failed"},
    {ERR_KILL_FAILED, "kill() or TerminateProcess() failed"},
    {ERR_FILE_MISSING, "file missing"},
    {ERR_NO_EXIT_STATUS, "no exit status in scheduler request"},
    {ERR_NOT_FOUND, "not found"},
    {ERR_REDUNDANT_STATE, "state files have redundant entries"},
    {ERR_DB_CANT_INIT, "can't init database"},
    {ERR_BAD_RESULT_STATE, "bad result state"},
    {ERR_SELECT_ASYNC, "async select() failed"},
    {ERR_SCHED_SHMEM, "scheduler shared memory contents bad"},
    {ERR_AUTHENTICATOR, "authentication error"},
    {ERR_FCNTL_FAILED, "fcntl() failed"},
    {ERR_SOCKET_FAILED, "socket() failed"},
    {ERR_NETOPEN_FAILED, "netopen() failed"},
    {ERR_GETHOSTNAME_FAILED, "gethostname() failed"},
    {ERR_NOT_IMPLEMENTED, "system call not implemented"},
    {ERR_NOT_EXITED, "process didn't exit"},
    {ERR_EXEC_FAILED, "exec() failed"},
    {ERR_FORK_FAILED, "fork() failed"},
    {ERR_SHMAT_FAILED, "shmat() failed"},
    {ERR_SHMCTL_FAILED, "shmctl() failed"},
    {ERR_SHMGET_FAILED, "shmget() failed"},
    {ERR_READDIR_FAILED, "readdir() failed"},
    {ERR_SCANF_FAILED, "scanf()/fscanf() failed"},
    {ERR_FGETS_FAILED, "gets()/fgets() failedj"},
    {ERR_DB_CANT_CONNECT, "can't connect to database"},
    {ERR_DB_NOT_UNIQUE, "database lookup not unique"},
    {ERR_DB_NOT_FOUND, "no database rows found in lookup/enumerate"},
    {ERR_BAD_HEX_FORMAT, "hex format key data bad"},
    {ERR_BENCHMARK_FAILED, "benchmark failed"},
    {ERR_GETRUSAGE_FAILED, "getrusage() failed"},
    {ERR_FILE_TOO_BIG, "file size too big"},
    {ERR_ALREADY_ATTACHED, "already attached to project"},
    {ERR_USER_REJECTED, "user preferences say can't start work"},
    {ERR_UPLOAD_PERMANENT, "permanent upload error"},
    {ERR_UPLOAD_TRANSIENT, "transient upload error"},
    {ERR_BAD_FORMAT, "bad file format"},
    {ERR_SIGNAL_CATCH, "caught signal"},
    {ERR_THREAD, "thread failure"},
    {ERR_NO_SIGNATURE, "no signature"},
    {ERR_DUP_FAILED, "dup() failed"},
    {ERR_OPEN_FAILED, "open() failed"},
    {ERR_RSA_FAILED, "RSA key check failed for file"},
    {ERR_MD5_FAILED, "md5 checksum failed for file"},
    {ERR_BUFFER_OVERFLOW, "buffer overflow"},
    {ERR_NEG, "unexpected negative value"},
    {ERR_UNEXPECTED_NULL_POINTER, "unexpected null pointer"},
    {ERR_TIMEOUT_UPLOAD, "file upload timed out"},
    {ERR_TIMEOUT_DOWNLOAD, "file download timed out"},
    {ERR_GETHOSTBYNAME, "can't resolve hostname"},
    {ERR_XML_SYNTAX, "unexpected XML tag or syntax"},
    {ERR_OPENDIR_FAILED, "opendir() failed"},
    {ERR_UNLINK_FAILED, "unlink() failed"},
    {ERR_RENAME_FAILED, "rename() failed"},
    {ERR_FOPEN_FAILED, "fopen() failed"},
    {ERR_CONNECT_FAILED, "connect() failed"},
    {ERR_IO, "system I/O error"},
    {ERR_FWRITE_FAILED, "fwrite() failed"},
    {ERR_FREAD_FAILED, "fread() failed"},
    {ERR_WRITE_FAILED, "write() failed"},
    {ERR_READ_FAILED, "read() failed"},
    {ERR_MALLOC_FAILED, "malloc() failed"},
    {ERR_SELECT_FAILED, "select() failed"},
};

const char* nuvixerror(int code) {
    for (const ERROR_TEXT& e : error_texts) {
        if (e.code == code) return e.text;
    }
    // An unlisted code is written as Error and its number into one static buffer. The next
    // unlisted code overwrites it, so callers that keep the text must copy it, and threads must
    // not rely on it at the same time.
    static char unknown[64];
    snprintf(unknown, sizeof(unknown), "Error %d", code);
    return unknown;
}

std::string printable_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    return out;
}
