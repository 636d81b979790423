// The application runtime: everything an application needs to run as a job
// of the client. Start-up (lock file, init_data.xml, channel attachment or
// standalone mode), the timer thread with heartbeat and status reports,
// process-control requests, checkpoint timing and critical sections,
// finishing, trickle/upload/graphics messages and network requests.
// This is the runtime's one public header; its internals live in runtime/.
#ifndef NUVIX_API_H
#define NUVIX_API_H

#include <string>

struct APP_INIT_DATA;

// Exit status of a process that carried out the client's abort request.
#ifndef EXIT_ABORTED_BY_CLIENT
#define EXIT_ABORTED_BY_CLIENT 194
#endif

// Start-up options; each flag is 0 (off) or 1 (on).
struct NUVIX_OPTIONS {
    int spare_option;         // carried, never consulted
    int is_main_program;      // owns the slot: takes the lock, writes the finish marker
    int watch_heartbeat;      // read the heartbeat channel, watch for the client's death
    int handle_control_msgs;  // read the process-control channel
    int auto_status_msgs;     // the timer thread sends the status message by itself
    int direct_control;       // the runtime suspends and ends the process itself
    int fork_worker;          // controlling parent plus a worker child
    int control_descendants;  // also stop, continue and kill descendant processes
};

// What the runtime has learned from the client (see nuvix_get_status).
struct NUVIX_STATUS {
    int client_gone;      // client judged dead, process not ended by the runtime
    int suspended;        // suspend asked and no resume since
    int quit_requested;
    int reread_app_info;
    int abort_requested;
    double wss;           // working-set size, bytes, from the last heartbeat
    double max_wss;       // largest allowed working-set size, bytes
    int suspend_network;  // the client says network activity is suspended
};

// An upload status the client reported for one logical file name.
struct UPLOAD_FILE_STATUS {
    std::string name;
    int status;
};

// ---- initialisation ----
int nuvix_init();
// 0 or the first error; the application runs standalone when no client
// channel can be attached (see nuvix_is_standalone).
int nuvix_init_options(NUVIX_OPTIONS* opts);
// Default options plus fork_worker: the calling process stays behind as a
// controller that holds the slot and relays the client's requests to a
// worker child by signals; the call returns only in the worker.
int nuvix_init_parallel();
int nuvix_init_options_general(NUVIX_OPTIONS& opts);
// The rest of nuvix_init_options: the timer thread and its signal (once; later calls return 0).
// A main program that starts a child process first calls nuvix_init_options_general, forks,
// then this, so that the child's start waits neither for the thread nor for its copy.
int nuvix_start_ticks();
// Takes the slot's lock file now, for a main program that changes the slot before
// nuvix_init_options (which then keeps the lock). While another instance holds it: the
// start-up's wait and temporary exit, logged to the diagnostics' file. A slot where the
// lock file cannot be created at all is left to nuvix_init_options: returns the error.
int nuvix_lock_slot();
int start_timer_thread();
int nuvix_parse_init_data_file();
int nuvix_get_init_data(APP_INIT_DATA& out);
// The runtime's own record, read at its start (the defaults before): for a main program that
// would otherwise keep a second copy of some 64 KB, cleared and copied at every start.
APP_INIT_DATA& nuvix_init_data_record();
int nuvix_get_init_data_p(APP_INIT_DATA* out);
int nuvix_is_standalone();
// "%H:%M:%S (pid):" into buf (size bytes, always terminated); returns buf.
char* nuvix_msg_prefix(char* buf, int size);

// ---- status reports and accessors ----
// 0 when sent or standalone; -103 when the client has not read the last one.
int nuvix_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
int nuvix_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received);
// The callback runs once a second on the timer thread; keep it short.
int nuvix_register_timer_callback(void (*callback)());
int nuvix_fraction_done(double fraction);
double nuvix_get_fraction_done();
int nuvix_wu_cpu_time(double& cpu_time);
double nuvix_elapsed_time();
double nuvix_worker_thread_cpu_time();

// ---- process control ----
int nuvix_get_status(NUVIX_STATUS* out);

// ---- checkpoints, critical sections, finishing ----
int nuvix_time_to_checkpoint();
int nuvix_checkpoint_completed();
int nuvix_begin_critical_section();
int nuvix_end_critical_section();
int nuvix_set_min_checkpoint_period(int seconds);
[[noreturn]] void nuvix_finish(int status);
[[noreturn]] void nuvix_finish_message(int status, const char* msg, bool is_notice);
// Returns only when the marker cannot be created (-108).
int nuvix_temporary_exit(int delay, const char* reason, bool is_notice);
// The runtime's exit routine: releases the lock, ends the process at once
// with status, without exit handlers or static destructors.
[[noreturn]] void nuvix_exit(int status);

// Called on the worker thread just before the runtime ends the process on its
// own initiative: a quit (status 0) or abort (194) carried out at the end of
// a critical section, or, with direct_control, a quit, abort or dead client
// carried out from the SIGALRM the timer thread then sends (the hook runs
// inside that signal handler: async-signal-safe calls only).
// Not called by nuvix_finish, nuvix_finish_message or nuvix_temporary_exit,
// which the application calls itself. An application that runs child
// processes uses it to end them; null removes the hook.
void nuvix_set_before_exit_hook(void (*hook)(void));

// ---- trickle, upload and graphics messages, network ----
int nuvix_send_trickle_up(const char* variety, const char* text);
int nuvix_receive_trickle_down(char* buf, int len);
int nuvix_upload_file(std::string& name);
int nuvix_upload_status(std::string& name);
void nuvix_web_graphics_url(const char* url);
void nuvix_remote_desktop_addr(const char* addr);
void nuvix_need_network();
int nuvix_network_poll();
void nuvix_network_done();
void nuvix_network_usage(double sent, double received);

#endif
