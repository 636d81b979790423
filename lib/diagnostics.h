// Diagnostics: redirects standard error (and optionally standard output) to log
// files in the slot directory, keeps the previous log as an archive, turns fatal
// signals into a message, a crash report and exit status EXIT_SIGNAL, and keeps a
// few settings (client directory, symbol store, HTTP proxy) from init_data.xml.
// Started by the runtime's initialisation; state lives in diagnostics.cpp.
#ifndef NUVIX_DIAGNOSTICS_H
#define NUVIX_DIAGNOSTICS_H

#include <string>

#define DIAGF_ARCHIVE_ERR       0x8
#define DIAGF_ARCHIVE_OUT       0x10
#define DIAGF_ERR_TO_FILE       0x20
#define DIAGF_OUT_TO_FILE       0x40
#define DIAGF_ERR_TO_NEW_FILE   0x80
#define DIAGF_OUT_TO_NEW_FILE   0x100
#define DIAGF_TRACE_ERR         0x200
#define DIAGF_TRACE_OUT         0x400
#define DIAGF_RUNTIME_APP       0x1000
#define DIAGF_USER_LOG_DIR      0x2000

// The runtime's standard set: 0x1, 0x2, 0x4, DIAGF_ERR_TO_FILE, DIAGF_TRACE_ERR.
#define NUVIX_DIAG_DEFAULTS     0x227

#define EXIT_SIGNAL             193

// Per-user log folder under $HOME, used with DIAGF_USER_LOG_DIR.
#define NUVIX_USER_LOG_SUBDIR   "/.nuvix"

typedef void (*NUVIX_SIGNAL_HANDLER)(int);
// Called once, with the signal number, on the way out of a fatal signal: after
// the report (or what of it was done when its 5-second watchdog expired) and
// "Exiting...", just before the exit with the signal exit code. It runs in a
// signal handler on any thread: async-signal-safe calls only. After 3 seconds,
// or a fault of its own, the process ends without it.
typedef void (*NUVIX_FATAL_HOOK)(int signo);

// Used by the runtime.
int nuvix_init_diagnostics(int flags);
int diagnostics_is_initialized();
int nuvix_finish_diag();
int diagnostics_set_aborted_via_gui();
void nuvix_info(const char* format, ...);
void nuvix_catch_signal(int signum);

// The rest of the module.
int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix);
int nuvix_init_graphics_diagnostics(int flags);
int diagnostics_finish();
int diagnostics_thread_init();
// One hook for the fatal-signal path (the job runner's clean-up); null removes it.
void diagnostics_set_fatal_hook(NUVIX_FATAL_HOOK hook);
// Gives the calling thread an alternate signal stack, so that the fatal-signal
// handler runs even after a stack overflow; every thread that should report
// its overflow calls it once (the handler installation does so for its own
// thread). 0, or ERR_MALLOC_FAILED / ERR_SIGNAL_OP.
int diagnostics_use_alt_stack();
// Occupies each free descriptor of 0, 1 and 2 with /dev/null. Runs by itself
// before main in every program linked with this module, and again at init.
void diagnostics_claim_standard_descriptors();
int nuvix_install_signal_handlers();
void nuvix_set_signal_handler(int signum, NUVIX_SIGNAL_HANDLER handler);
int nuvix_set_signal_handler_force(int signum, NUVIX_SIGNAL_HANDLER handler);
void set_signal_exit_code(int code);
int diagnostics_cycle_logs();
void diagnostics_set_max_file_sizes(int max_stdout, int max_stderr);
void nuvix_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
int diagnostics_is_flag_set(int bits);
const char* diagnostics_get_nuvix_dir();
const char* diagnostics_get_nuvix_install_dir();
const char* diagnostics_get_symstore();
const char* diagnostics_get_proxy();
int diagnostics_set_symstore(const char* symstore);
int diagnostics_is_proxy_enabled();
int diagnostics_is_aborted_via_gui();
int diagnostics_trace_to_debugger();

// The text of init_data.xml as diagnostics_init read it, handed over once (false after that,
// and when the file was missing or large), so that the runtime's read needs no second open.
bool diagnostics_take_init_data_text(std::string& text);

#endif
