// The time-stamp prefix of log lines, in a file of its own so that a tool that writes the
// job runner's messages (the job-file reader) links it without the rest of the runtime.
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "nuvix_api.h"
#include "str_util.h"

char* nuvix_msg_prefix(char* buf, int size) {
    if (!buf || size <= 0) return buf;
    time_t now = time(nullptr);
    if (now == (time_t)-1) {
        nuvix_strlcpy(buf, "time() failed", size);
        return buf;
    }
    struct tm tmbuf;
    struct tm* tm = localtime_r(&now, &tmbuf);
    if (!tm) {
        nuvix_strlcpy(buf, "localtime() failed", size);
        return buf;
    }
    char tbuf[256];
    if (strftime(tbuf, sizeof(tbuf) - 1, "%H:%M:%S", tm) == 0) {
        nuvix_strlcpy(buf, "strftime() failed", size);
        return buf;
    }
    if (snprintf(buf, size, "%s (%d):", tbuf, (int)getpid()) < 0) {
        nuvix_strlcpy(buf, "sprintf() failed", size);
    } else {
        buf[size - 1] = 0;
    }
    return buf;
}
