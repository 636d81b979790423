// Runtime start-up: options, the slot's lock file, init_data.xml, attaching
// the client's channels (or standalone mode), the first checkpoint deadline,
// the worker's SIGALRM handler and the timer thread; also the log prefix and
// the accessors of the initialisation data. No interval timer: the timer
// thread signals the worker only when it must act (timer_thread.cpp).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "diagnostics.h"
#include "error_numbers.h"
#include "runtime_internal.h"
#include "str_util.h"

using namespace nuvix_rt;

namespace {

// The timer thread's own stack. Sanitizer builds need far more room for
// their redzones and bookkeeping; the small stack is kept everywhere else.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const size_t TIMER_STACK_SIZE = 1024 * 1024;
#else
const size_t TIMER_STACK_SIZE = 32768;
#endif

int add_tls_size(struct dl_phdr_info* info, size_t, void* data) {
    for (int i = 0; i < info->dlpi_phnum; i++) {
        if (info->dlpi_phdr[i].p_type == PT_TLS) *(size_t*)data += info->dlpi_phdr[i].p_memsz;
    }
    return 0;
}

// The C library carves each thread's static thread-local storage out of its
// stack, so the request adds it on top of the stack the thread itself needs.
size_t timer_stack_request() {
    size_t tls = 0;
    dl_iterate_phdr(add_tls_size, &tls);
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) page = 4096;
    size_t total = TIMER_STACK_SIZE + tls;
    return (total + page - 1) / page * page;
}

const int STANDARD_DIAG_FLAGS = 551;
const char* const LOCKFILE_NAME = "nuvix_lockfile";
const char* const MMAP_FILE_NAME = "nuvix_mmap_file";
const char* const INIT_DATA_FILE_NAME = "init_data.xml";

int init_diagnostics_once() {
    if (diagnostics_is_initialized()) return 0;
    return nuvix_init_diagnostics(STANDARD_DIAG_FLAGS);
}

void set_default_options(NUVIX_OPTIONS& o) {
    memset(&o, 0, sizeof(o));
    o.is_main_program = 1;
    o.watch_heartbeat = 1;
    o.handle_control_msgs = 1;
    o.auto_status_msgs = 1;
    o.direct_control = 1;
}

// Second process in the slot: wait once, then leave for the client to
// restart us later.
void acquire_lockfile() {
    char buf[256];
    int retval = file_lock.lock(LOCKFILE_NAME);
    if (!retval) return;
    fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n",
            nuvix_msg_prefix(buf, sizeof(buf)), retval, LOCK_RETRY_SECONDS);
    nuvix_sleep(LOCK_RETRY_SECONDS);
    retval = file_lock.lock(LOCKFILE_NAME);
    if (!retval) return;
    fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n",
            nuvix_msg_prefix(buf, sizeof(buf)), retval);
    nuvix_temporary_exit(600, "Waiting to acquire lock", false);
    // No marker could be written; still never run two instances in one slot.
    nuvix_exit(0);
}

// The channel file must hold the whole block; a shorter one would be read
// past its end.
bool mmap_file_usable() {
    struct stat sb;
    if (stat(MMAP_FILE_NAME, &sb)) return false;
    return sb.st_size >= (off_t)sizeof(CHANNEL_SET);
}

void attach_channels() {
    char buf[256];
    app_client_shm = new APP_CLIENT_SHM;
    void* p = nullptr;
    int retval;
    if (aid.shm_key == -1) {
        retval = mmap_file_usable() ? attach_shmem_mmap(MMAP_FILE_NAME, &p) : ERR_SHMGET_FAILED;
    } else {
        retval = attach_shmem(aid.shm_key, &p);
    }
    if (retval || !p) {
        delete app_client_shm;
        app_client_shm = nullptr;
        fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
                nuvix_msg_prefix(buf, sizeof(buf)), -1);
        standalone = true;
        return;
    }
    app_client_shm->block = (CHANNEL_SET*)p;
    // Kept open so that the timer thread can see whether the file was cut short; the thread
    // makes its watch on it when it starts, off the path to the task's start.
    if (aid.shm_key == -1) {
        channel_file_fd = open(MMAP_FILE_NAME, O_RDONLY | O_CLOEXEC);
        guard_channel_mapping(app_client_shm->block);
    }
}

int truncated_period(double period) {
    if (!(period > 0)) return 0;
    if (period >= (double)INT_MAX) return INT_MAX;
    return (int)period;
}

// ---- the multi-process start (fork_worker) ----

void kill_worker(int pid) {
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The exit status a finished worker hands on to the client.
int worker_exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    return 193;  // the worker died of a signal
}

[[noreturn]] void run_controller(int child) {
    char msg[MSG_BUF_SIZE];
    for (;;) {
        nuvix_sleep(0.1);
        interrupt_count++;
        check_channel_file();
        if (app_client_shm) {
            if (options.watch_heartbeat) handle_heartbeat_msg();
            if (options.handle_control_msgs && app_client_shm->block->control_in.get_msg(msg)) {
                if (strstr(msg, "<suspend/>")) kill(child, SIGSTOP);
                if (strstr(msg, "<resume/>")) kill(child, SIGCONT);
                if (strstr(msg, "<quit/>")) {
                    kill_worker(child);
                    nuvix_exit(0);
                }
                if (strstr(msg, "<abort/>")) {
                    kill_worker(child);
                    nuvix_exit(EXIT_ABORTED_BY_CLIENT);
                }
            }
        }
        if (interrupt_count % 10) continue;
        if ((options.watch_heartbeat || channel_lost) && client_dead()) {
            kill_worker(child);
            nuvix_exit(0);
        }
        int status;
        if (waitpid(child, &status, WNOHANG) == child) {
            nuvix_finish(worker_exit_status(status));
        }
    }
}

// The worker child must never outlive its controller, which holds the slot:
// the kernel kills it when the controller ends, and a controller already gone
// before the request took effect is caught by the parent check.
void tie_to_controller(int controller) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != controller) _exit(0);
}

// What the worker child inherited from the controller's start-up and must not
// keep: the lock file's descriptor and the channel file's.
void drop_controller_state() {
    if (file_lock.fd >= 0) close(file_lock.fd);
    file_lock.fd = -1;
    file_lock.locked = false;
    if (channel_file_fd >= 0) close(channel_file_fd);
    channel_file_fd = -1;
    close_channel_watch();
}

// Returns only in the worker child (with its initialisation's result) or
// with an error in the parent. The controller takes the slot's lock before
// the worker exists: refused, it makes its temporary exit alone.
int start_with_worker(const NUVIX_OPTIONS& opts) {
    NUVIX_OPTIONS controller = opts;
    controller.auto_status_msgs = 0;
    int retval = nuvix_init_options_general(controller);
    if (retval) return retval;
    int controller_pid = getpid();
    fflush(nullptr);
    int child = fork();
    if (child < 0) return ERR_FORK_FAILED;
    if (child == 0) {
        tie_to_controller(controller_pid);
        drop_controller_state();
        NUVIX_OPTIONS worker = opts;
        worker.is_main_program = 0;
        worker.watch_heartbeat = 0;
        worker.handle_control_msgs = 0;
        worker.fork_worker = 0;
        worker.control_descendants = 0;
        return nuvix_init_options(&worker);
    }
    run_controller(child);
}

}  // namespace

int nuvix_init() {
    int retval = init_diagnostics_once();
    if (retval) return retval;
    set_default_options(options);
    return nuvix_init_options(&options);
}

int nuvix_init_parallel() {
    NUVIX_OPTIONS opts;
    set_default_options(opts);
    opts.fork_worker = 1;
    return nuvix_init_options(&opts);
}

int nuvix_init_options(NUVIX_OPTIONS* opts) {
    if (opts->fork_worker) return start_with_worker(*opts);
    int retval = nuvix_init_options_general(*opts);
    if (retval) return retval;
    return nuvix_start_ticks();
}

int nuvix_start_ticks() {
    static bool started = false;
    if (started) return 0;
    if (hold_wake_fd[0] < 0 && pipe2(hold_wake_fd, O_CLOEXEC | O_NONBLOCK)) {
        hold_wake_fd[0] = hold_wake_fd[1] = -1;  // holds then wake once a second
    }
    // The handler is in place before the timer thread can first signal.
    worker_thread_handle = pthread_self();
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = worker_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    int retval = sigaction(SIGALRM, &sa, nullptr);
    if (retval) {
        perror("nuvix start_timer_thread() sigaction");
        return retval;
    }
    retval = start_timer_thread();
    started = retval == 0;
    return retval;
}

int nuvix_lock_slot() {
    if (file_lock.locked) return 0;
    int retval = file_lock.lock(LOCKFILE_NAME);
    if (!retval) return 0;
    // A slot that cannot hold the lock file is left to nuvix_init_options, as it always was.
    if (retval != ERR_FCNTL_FAILED) return retval;
    // Another instance holds it: the usual wait and temporary exit, logged where they always are.
    init_diagnostics_once();
    acquire_lockfile();
    return 0;
}

int nuvix_init_options_general(NUVIX_OPTIONS& opts) {
    char buf[256];
    options = opts;
    int retval = init_diagnostics_once();
    if (retval) return retval;

    nuvix_status.client_gone = 0;
    nuvix_status.suspended = 0;
    nuvix_status.quit_requested = 0;
    nuvix_status.abort_requested = 0;

    if (options.is_main_program && !file_lock.locked) acquire_lockfile();

    if (nuvix_parse_init_data_file()) {
        standalone = true;
    } else if (standalone) {
        fprintf(stderr, "%s Standalone mode, so not using shared memory.\n",
                nuvix_msg_prefix(buf, sizeof(buf)));
    } else {
        attach_channels();
    }

    initial_wu_cpu_time = aid.wu_cpu_time;
    last_checkpoint_cpu_time = aid.wu_cpu_time;
    last_wu_cpu_time = aid.wu_cpu_time;
    fraction_done = -1;
    time_until_checkpoint = checkpoint_period_in_force();
    if (standalone) options.watch_heartbeat = 0;
    heartbeat_giveup_count = interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    return 0;
}

int nuvix_rt::checkpoint_period_in_force() {
    int period = truncated_period(aid.checkpoint_period);
    if (app_min_checkpoint_period > period) period = app_min_checkpoint_period;
    if (period == 0) period = DEFAULT_CHECKPOINT_PERIOD;
    return period;
}

int start_timer_thread() {
    char buf[256];
    worker_thread_handle = pthread_self();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, timer_stack_request());
    // Never joined: it ends with the process, or by itself when it asked the
    // worker to end the process.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The thread starts with the application's asynchronous signals blocked, so their handlers
    // run on the application's own threads only (a job runner's ending handler run here would
    // race its main loop). Faults and SIGPIPE stay as they were: a crash here still gets its
    // report, and a broken pipe ends the process as before.
    sigset_t blocked, saved;
    sigfillset(&blocked);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE}) {
        sigdelset(&blocked, sig);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &saved);
    int retval = pthread_create(&timer_thread_handle, &attr, timer_thread, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attr);
    if (retval) {
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
                nuvix_msg_prefix(buf, sizeof(buf)), retval);
        return retval;
    }
    return 0;
}

int nuvix_parse_init_data_file() {
    char buf[256];
    if (aid.project_preferences) {
        free(aid.project_preferences);
        aid.project_preferences = nullptr;
    }
    aid.clear();
    aid.checkpoint_period = 300.0;
    // At start-up the diagnostics have just read the file whole; later reads open it afresh.
    std::string text;
    FILE* f = nullptr;
    if (diagnostics_take_init_data_text(text) && !text.empty()) {
        f = fmemopen(&text[0], text.size(), "r");
    }
    if (!f) f = nuvix_file_exists(INIT_DATA_FILE_NAME) ? nuvix_fopen(INIT_DATA_FILE_NAME, "r") : nullptr;
    if (!f) {
        fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
                nuvix_msg_prefix(buf, sizeof(buf)));
        return ERR_FOPEN_FAILED;
    }
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    if (retval) {
        fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
                nuvix_msg_prefix(buf, sizeof(buf)));
        return retval;
    }
    return 0;
}

int nuvix_get_init_data(APP_INIT_DATA& out) {
    out = aid;
    return 0;
}

APP_INIT_DATA& nuvix_init_data_record() { return aid; }

int nuvix_get_init_data_p(APP_INIT_DATA* out) {
    *out = aid;
    return 0;
}

int nuvix_is_standalone() {
    return standalone ? 1 : 0;
}
