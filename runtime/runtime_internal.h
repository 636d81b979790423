// Shared state and internal operations of the application runtime, used by
// its own modules only (start-up, timer thread, control messages, checkpoint
// and finishing, trickle messages). Applications include nuvix_api.h.
// The state lives in namespace nuvix_rt so that an application may have
// globals of the same names (the job runner keeps its own `aid`).
#ifndef NUVIX_RUNTIME_INTERNAL_H
#define NUVIX_RUNTIME_INTERNAL_H

#include <pthread.h>
#include <signal.h>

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

extern NUVIX_OPTIONS options;
extern APP_INIT_DATA aid;
extern FILE_LOCK file_lock;
extern volatile bool standalone;
extern APP_CLIENT_SHM* app_client_shm;
extern int channel_file_fd;              // the attached channel file, -1 without one
extern volatile bool channel_lost;       // the channel file was cut short
extern volatile NUVIX_STATUS nuvix_status;  // fields written by the timer thread
extern pthread_mutex_t mutex;

extern double initial_wu_cpu_time;
extern volatile double last_wu_cpu_time;
extern volatile double last_checkpoint_cpu_time;
extern volatile double fraction_done;
extern volatile int time_until_checkpoint;
extern volatile int app_min_checkpoint_period;
extern volatile int interrupt_count;
extern volatile int running_interrupt_count;
extern volatile int heartbeat_giveup_count;

extern pthread_t worker_thread_handle;
extern pthread_t timer_thread_handle;
extern volatile bool worker_thread_exit_flag;
extern volatile int worker_thread_exit_status;
extern volatile bool finishing;
extern volatile bool nuvix_disable_timer_thread;
extern volatile int in_critical_section;
extern volatile bool ready_to_checkpoint;
extern volatile bool suspend_request;

extern volatile bool have_new_trickle_up;
extern volatile bool have_new_upload_file;
extern volatile bool have_trickle_down;
extern volatile bool handle_trickle_downs;
extern std::vector<UPLOAD_FILE_STATUS> upload_file_status;  // under mutex
extern volatile bool want_network;
extern volatile bool have_network;
extern volatile double bytes_sent;
extern volatile double bytes_received;
extern void (*volatile timer_callback)();
extern char web_graphics_url[256];
extern volatile bool send_web_graphics_url;
extern char remote_desktop_addr[256];
extern volatile bool send_remote_desktop_addr;
extern const char* api_version;

extern void (*volatile before_exit_hook)();

// Timer thread (timer_thread.cpp).
void* timer_thread(void*);
void handle_heartbeat_msg();
bool client_dead();
void check_channel_file();
void update_app_progress(double cpu_time, double checkpoint_cpu_time);
[[noreturn]] void exit_from_timer_thread(int status);
void worker_signal_handler(int);
// User plus system CPU seconds of the whole process (all threads).
double process_cpu_time();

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
// Runs the before-exit hook (once) and nuvix_exit(status).
[[noreturn]] void exit_on_request(int status);

}  // namespace nuvix_rt

#endif
