// Messages of the job runner's start-up. Until the runtime's diagnostics take over standard
// error, it goes wherever the client pointed it, so a job that fails that early would leave
// the project no trace of why. While enabled (main does so first, and stops once the runtime
// has started), every such message is also appended to the slot's "stderr.txt", unless
// standard error already is that file.
#ifndef NUVIX_STARTUP_LOG_H
#define NUVIX_STARTUP_LOG_H

// Turns the copy into "stderr.txt" on or off (off by default, as tests want it).
void set_startup_log_copy(bool on);

// Writes the formatted line to standard error, with the C conventions for numbers, and the
// copy into "stderr.txt" while that is on and standard error is another file.
void startup_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
