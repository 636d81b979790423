// Crash report: written to standard error just before the process ends from a
// fatal signal or a client abort. Names the executable, library version, machine,
// system version and time, then a symbolic backtrace of the calling thread (through
// addr2line and c++filt when installed), the crashed thread's registers and the
// loaded images. Never fails visibly; a step whose source is missing is left out.
// PrintBacktrace is async-signal-safe once crash_report_prepare has run: it may
// be called from a fatal-signal handler whatever state the heap and stdio are in.
#ifndef NUVIX_CRASH_REPORT_H
#define NUVIX_CRASH_REPORT_H

#include <stdio.h>

#define NUVIX_LIBRARY_VERSION "7.5.0"

void PrintBacktrace();
// Short command name and executable path of this process; empty when unknown.
// Async-signal-safe.
void GetNameOfAndPathToThisProcess(char* name, int name_size, char* path, int path_size);
// One line of `f` into `buf`, retrying interrupted reads; null when nothing was read.
char* BT_PersistentFGets(char* buf, int size, FILE* f);

// Where the report looks for its outside sources; tests point them elsewhere.
struct CRASH_REPORT_SOURCES {
    const char* address_tool;    // "/usr/bin/addr2line"
    const char* demangler;       // "/usr/bin/c++filt"
    const char* version_file;    // "/etc/os-release"
    const char* proc_self;       // "/proc/self"
};
void crash_report_set_sources(const CRASH_REPORT_SOURCES& sources);
void crash_report_reset_sources();

// Prepares what the report needs ahead of time (the unwinder loaded, the
// local time offset, the executable's address range, the descriptors it
// writes through), so that a report from a signal handler allocates and
// locks nothing; called when the handlers are installed, again after a fork.
void crash_report_prepare();

// SIGKILL to the translation tools of a report still running; for the
// watchdog that gives up on a report. Async-signal-safe.
void crash_report_stop_tools();

#endif
