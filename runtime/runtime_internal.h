// Shared state and internal operations of the application runtime, used by
// its own modules only (start-up, timer thread, control messages, checkpoint
// and finishing, trickle messages). Applications include nuvix_api.h.
// The state lives in namespace nuvix_rt so that an application may have
// globals of the same names (the job runner keeps its own `aid`).
#ifndef NUVIX_RUNTIME_INTERNAL_H
#define NUVIX_RUNTIME_INTERNAL_H

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <vector>

#include "channel.h"
#include "filesys.h"
#include "init_data.h"
#include "nuvix_api.h"

namespace nuvix_rt {

// Ticks of the timer thread (0.1 s each).
const int HEARTBEAT_GIVEUP_TICKS = 300;
const int CLIENT_PROBE_TICKS = 100;
const int LOCK_RETRY_SECONDS = 35;
const int DEFAULT_CHECKPOINT_PERIOD = 300;
const int MSG_BUF_SIZE = 1024;   // channel-sized message buffers

// Everything the worker and the timer thread (or a signal handler) share is
// atomic. The section depth against the quit and abort flags, and the hold
// against `suspended`, are store-then-load pairs on both sides: they keep the
// default sequentially consistent order so that one side always sees the other.
struct SHARED_STATUS {
    std::atomic<int> client_gone{0};
    std::atomic<int> suspended{0};
    std::atomic<int> quit_requested{0};
    std::atomic<int> reread_app_info{0};
    std::atomic<int> abort_requested{0};
    std::atomic<double> wss{0};
    std::atomic<double> max_wss{0};
    std::atomic<int> suspend_network{0};
};

extern NUVIX_OPTIONS options;
extern APP_INIT_DATA aid;
extern FILE_LOCK file_lock;
extern std::atomic<bool> standalone;
extern APP_CLIENT_SHM* app_client_shm;
extern int channel_file_fd;              // the attached channel file, -1 without one
// inotify watch of the channel file, whose changes the timer thread takes as
// they happen instead of looking at the file every tick; -1 without one.
extern int channel_watch_fd;
extern std::atomic<bool> channel_lost;   // the channel file was cut short
extern SHARED_STATUS nuvix_status;       // fields written by the timer thread
extern pthread_mutex_t mutex;

extern double initial_wu_cpu_time;
extern std::atomic<double> last_wu_cpu_time;
extern std::atomic<double> last_checkpoint_cpu_time;
extern std::atomic<double> fraction_done;
extern std::atomic<int> time_until_checkpoint;   // counted down by the timer, reset by the worker
extern std::atomic<int> app_min_checkpoint_period;
extern std::atomic<int> interrupt_count;
extern std::atomic<int> running_interrupt_count;
extern std::atomic<int> heartbeat_giveup_count;

extern pthread_t worker_thread_handle;
extern pthread_t timer_thread_handle;
extern std::atomic<bool> worker_thread_exit_flag;
extern std::atomic<int> worker_thread_exit_status;
extern std::atomic<bool> finishing;
extern std::atomic<bool> nuvix_disable_timer_thread;
extern std::atomic<int> in_critical_section;
extern std::atomic<bool> ready_to_checkpoint;
extern std::atomic<bool> suspend_request;
// The worker sits in its hold (signal handler or section end).
extern std::atomic<bool> worker_held;
// Lets a held worker go without a resume, so that the timer thread can print
// the abort's crash report while no library call of the worker is cut off.
extern std::atomic<bool> hold_released;
// Wakes a held worker at once (resume, exit); -1 when it could not be made.
extern int hold_wake_fd[2];
// Seconds east of UTC, for log lines written without the C library's locks.
extern std::atomic<long> utc_offset_seconds;

extern std::atomic<bool> have_new_trickle_up;
extern std::atomic<bool> have_new_upload_file;
extern std::atomic<bool> have_trickle_down;
extern std::atomic<bool> handle_trickle_downs;
extern std::vector<UPLOAD_FILE_STATUS> upload_file_status;  // under mutex
extern std::atomic<bool> want_network;
extern std::atomic<bool> have_network;
extern std::atomic<double> bytes_sent;
extern std::atomic<double> bytes_received;
extern std::atomic<void (*)()> timer_callback;
extern char web_graphics_url[256];
extern std::atomic<bool> send_web_graphics_url;
extern char remote_desktop_addr[256];
extern std::atomic<bool> send_remote_desktop_addr;
extern const char* api_version;

extern std::atomic<void (*)()> before_exit_hook;

// Timer thread (timer_thread.cpp).
void* timer_thread(void*);
void handle_heartbeat_msg();
bool client_dead();
void check_channel_file();
// From now on a SIGBUS raised by an access to block (the mapped channel file, cut short) swaps
// the mapping for zeroed memory instead of ending the process (channel_fault.cpp).
void guard_channel_mapping(CHANNEL_SET* block);
// Opens channel_watch_fd on channel_file_fd; without it every tick looks.
void open_channel_watch();
void close_channel_watch();
void update_app_progress(double cpu_time, double checkpoint_cpu_time);
// Asks the worker to end the process with status (at once, or at the end of
// the open critical section); the timer thread then stops.
void exit_from_timer_thread(int status);
void worker_signal_handler(int);
// SIGALRM to the worker: sent only when it must act (exit or be held).
void signal_worker();
// Ends a hold early (resume, exit).
void wake_held_worker();
// Holds the calling worker while suspended (direct control), until a resume,
// an exit request or a release. Async-signal-safe.
void hold_while_suspended();
// User plus system CPU seconds of the whole process (all threads).
double process_cpu_time();
// One log line on standard error: the time-stamp prefix, then the pieces.
// Async-signal-safe: write(2) from a stack buffer, the local time from the
// cached offset, so it never waits on a lock the held worker may own.
void log_line_safe(const char* a, const char* b = nullptr, const char* c = nullptr);
// Refreshes the cached offset of the local time (not async-signal-safe).
void refresh_utc_offset();

// Control channel (control_msgs.cpp).
void handle_process_control_msg();

// Trickle channels and graphics (trickle_msgs.cpp).
void handle_trickle_down_msg();
void send_trickle_announcement();
void send_graphics_msgs();

// `mutex` taken on the worker's side. SIGALRM stays blocked meanwhile: held
// in its handler while owning the mutex, the worker would keep the timer
// thread from ever taking the resume that releases it.
void worker_lock_mutex(sigset_t& saved_mask);
void worker_unlock_mutex(const sigset_t& saved_mask);

// Checkpoint period in force: max(minimum, init data period), 300 when 0.
int checkpoint_period_in_force();
// Runs the before-exit hook (once) and ends the process. from_handler: in the
// worker's signal handler, so only async-signal-safe calls.
[[noreturn]] void exit_on_request(int status, bool from_handler = false);
// nuvix_exit's steps; from_handler as above.
[[noreturn]] void end_process(int status, bool from_handler);

}  // namespace nuvix_rt

#endif
