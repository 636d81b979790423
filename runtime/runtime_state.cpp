// The runtime's process-wide state: one instance of each, shared by the
// worker thread and the timer thread as runtime_internal.h describes.
#include "runtime_internal.h"

namespace nuvix_rt {

NUVIX_OPTIONS options;
APP_INIT_DATA aid;
FILE_LOCK file_lock;
std::atomic<bool> standalone{false};
// Null means no client channels are attached. The senders and the timer loop test for it before
// they touch a channel.
APP_CLIENT_SHM* app_client_shm = nullptr;
SHARED_STATUS nuvix_status;
// Guards upload_file_status and the once-a-second checkpoint countdown, which reads, decrements
// and stores in separate steps.
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

int channel_file_fd = -1;
int channel_watch_fd = -1;
std::atomic<bool> channel_lost{false};
double initial_wu_cpu_time = 0;
std::atomic<double> last_wu_cpu_time{0};
std::atomic<double> last_checkpoint_cpu_time{0};
// Negative means no progress has been reported, and update_app_progress then leaves the
// fraction_done tag out.
std::atomic<double> fraction_done{-1};
std::atomic<int> time_until_checkpoint{0};
std::atomic<int> app_min_checkpoint_period{0};
std::atomic<int> interrupt_count{0};
std::atomic<int> running_interrupt_count{0};
std::atomic<int> heartbeat_giveup_count{0};

pthread_t worker_thread_handle;
pthread_t timer_thread_handle;
std::atomic<bool> worker_thread_exit_flag{false};
std::atomic<int> worker_thread_exit_status{0};
std::atomic<bool> finishing{false};
std::atomic<bool> nuvix_disable_timer_thread{false};
std::atomic<int> in_critical_section{0};
std::atomic<bool> ready_to_checkpoint{false};
std::atomic<bool> suspend_request{false};
std::atomic<bool> worker_held{false};
std::atomic<bool> hold_released{false};
int hold_wake_fd[2] = {-1, -1};
std::atomic<long> utc_offset_seconds{0};

std::atomic<bool> have_new_trickle_up{false};
std::atomic<bool> have_new_upload_file{false};
// Starts true so that the first nuvix_receive_trickle_down scans the directory even if no message
// has arrived.
std::atomic<bool> have_trickle_down{true};
std::atomic<bool> handle_trickle_downs{false};
std::vector<UPLOAD_FILE_STATUS> upload_file_status;
std::atomic<bool> want_network{false};
std::atomic<bool> have_network{false};
std::atomic<double> bytes_sent{0};
std::atomic<double> bytes_received{0};
std::atomic<void (*)()> timer_callback{nullptr};
char web_graphics_url[256];
std::atomic<bool> send_web_graphics_url{false};
char remote_desktop_addr[256];
std::atomic<bool> send_remote_desktop_addr{false};
const char* api_version = "API_VERSION_7.5.0";

std::atomic<void (*)()> before_exit_hook{nullptr};

// SIGALRM is blocked before the lock is taken, because its handler can hold the worker for as long
// as the job is suspended. A worker held while owning the mutex would stall the timer thread at
// its own lock, and that thread is the one that reads the client's control messages.
void worker_lock_mutex(sigset_t& saved_mask) {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &saved_mask);
    pthread_mutex_lock(&mutex);
}

void worker_unlock_mutex(const sigset_t& saved_mask) {
    pthread_mutex_unlock(&mutex);
    // A tick that came meanwhile is delivered here, outside the lock.
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
}

}  // namespace nuvix_rt

void nuvix_set_before_exit_hook(void (*hook)(void)) {
    nuvix_rt::before_exit_hook = hook;
}
