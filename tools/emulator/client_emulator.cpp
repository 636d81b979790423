// The client's side of one slot, for tests and the slot tool: directory
// layout, the channel file, heartbeats and control requests, collection of
// the application's messages, and running a program in the slot.
#include "client_emulator.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "error_numbers.h"
#include "filesys.h"
#include "str_util.h"

namespace {

// Plays the client for one slot: create() prepares the directory and maps a shared channel file,
// the send and take calls move single messages through it, and start_program() runs an application
// there. After start_pump(), a thread of its own sends the heartbeats and appends what the
// application writes to a log, which wait_message() and the messages calls search or copy. The
// mutex covers that log alone, not the channels or the list of children. Before create(), sending
// and taking return false, and starting the pump or a program returns an error.
const double PUMP_POLL_SECONDS = 0.05;

// Any number outside the three outgoing channels gives null, which take() turns into false.
MSG_CHANNEL* out_channel(CHANNEL_SET* block, int channel) {
    switch (channel) {
        case EMU_STATUS: return &block->status_out;
        case EMU_TRICKLE: return &block->trickle_out;
        case EMU_GRAPHICS: return &block->graphics_out;
        default: return nullptr;
    }
}

// rmdir() removes only an empty directory, so the contents go first; the result is false if
// something was left behind.
bool remove_dir_tree(const std::string& dir) {
    clean_out_dir(dir.c_str());
    return rmdir(dir.c_str()) == 0;
}

}  // namespace

CLIENT_EMULATOR::CLIENT_EMULATOR()
    : own_dir(false), block(nullptr), pump_running(false), pump_stop(false),
      heartbeats_on(true), reading_on(true), heartbeat_period(1.0) {
    pthread_mutex_init(&lock, nullptr);
}

CLIENT_EMULATOR::~CLIENT_EMULATOR() {
    // The pump must end before the munmap() below, since its thread reads and writes the mapped
    // block. Programs are killed and reaped before their working directory is removed.
    stop_pump();
    for (int pid : children) {
        kill(pid, SIGKILL);
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    children.clear();
    if (block) munmap(block, sizeof(CHANNEL_SET));
    // own_dir is set as soon as mkdtemp() succeeds, so the directory goes away even when a later
    // step of create() failed.
    if (own_dir && !dir.empty()) remove_dir_tree(dir);
    pthread_mutex_destroy(&lock);
}

int CLIENT_EMULATOR::create(const std::string& slot) {
    if (slot.empty()) {
        const char* tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/nuvix_slot_XXXXXX";
        // mkdtemp() writes the final name over the X characters, so it needs a writable,
        // zero-terminated copy.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) return ERR_MKDIR_FAILED;
        dir = buf.data();
        own_dir = true;
    } else {
        if (!is_dir(slot.c_str())) return ERR_NOT_FOUND;
        dir = slot;
    }
    std::string file = path(MMAPPED_FILE_NAME);
    // O_TRUNC drops what an earlier run left in the slot, so the growth by ftruncate() yields zero
    // bytes throughout.
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return ERR_OPEN_FAILED;
    // The file needs its full size before use: touching a mapped page beyond the end of a file
    // raises SIGBUS.
    if (ftruncate(fd, sizeof(CHANNEL_SET))) {
        close(fd);
        return ERR_TRUNCATE_FAILED;
    }
    void* p = mmap(nullptr, sizeof(CHANNEL_SET), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);  // the mapping outlives the descriptor
    if (p == MAP_FAILED) return ERR_SHMGET_FAILED;
    block = (CHANNEL_SET*)p;

    aid.clear();
    aid.shm_key = -1;
    aid.checkpoint_period = 300;
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;
    aid.client_pid = 0;
    return 0;
}

int CLIENT_EMULATOR::write_init_data() {
    // The file carries the authenticator and proxy passwords: owner-only.
    std::string file = path("init_data.xml");
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return ERR_FOPEN_FAILED;
    // The mode given to open() counts only when the file is created; this also narrows a file that
    // already existed.
    fchmod(fd, 0600);
    FILE* f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        return ERR_FOPEN_FAILED;
    }
    int retval = write_init_data_file(f, aid);
    // Buffered data may reach the file only in fclose(), so its failure counts as a write error,
    // but it does not replace an earlier error code.
    if (fclose(f) && !retval) retval = ERR_FWRITE_FAILED;
    return retval;
}

std::string CLIENT_EMULATOR::path(const std::string& name) const {
    return dir + "/" + name;
}

bool CLIENT_EMULATOR::send_control(const char* text) {
    return block && block->control_in.send_msg(text);
}

bool CLIENT_EMULATOR::send_heartbeat(const char* text) {
    return block && block->heartbeat_in.send_msg(text);
}

bool CLIENT_EMULATOR::send_trickle_in(const char* text) {
    return block && block->trickle_in.send_msg(text);
}

bool CLIENT_EMULATOR::send_control_wait(const char* text, double deadline_seconds) {
    double end = dtime() + deadline_seconds;
    for (;;) {
        // Sending comes before the clock check, so a deadline of zero still makes one attempt.
        if (send_control(text)) return true;
        if (!block || dtime() >= end) return false;
        nuvix_sleep(0.01);
    }
}

// text is left unchanged when the result is false.
bool CLIENT_EMULATOR::take(int channel, std::string& text) {
    if (!block) return false;
    MSG_CHANNEL* ch = out_channel(block, channel);
    if (!ch) return false;
    char buf[MSG_CHANNEL_TEXT_SIZE];
    if (!ch->get_msg(buf)) return false;
    text = buf;
    return true;
}

void CLIENT_EMULATOR::pump_once(double& next_heartbeat) {
    double now = dtime();
    if (heartbeats_on && now >= next_heartbeat) {
        // A busy channel means the application has not read the last one;
        // the next period tries again, as a real client would.
        send_heartbeat("<heartbeat/>");
        // Counted from now, not from the old due time, so a late pass or a spell without
        // heartbeats is followed by one heartbeat, not a burst. With a period of 1.0, a pass at
        // 10.03 sets the next one to 11.03.
        next_heartbeat = now + heartbeat_period;
    }
    if (!reading_on) return;
    take_outgoing(now);
}

void CLIENT_EMULATOR::take_pending() {
    if (pump_running) return;
    take_outgoing(dtime());
}

// Takes at most one message per channel in a call. The lock is held just for the append, so
// readers of the log do not wait for channel access.
void CLIENT_EMULATOR::take_outgoing(double now) {
    for (int c = EMU_STATUS; c <= EMU_GRAPHICS; c++) {
        std::string text;
        if (!take(c, text)) continue;
        EMULATED_MSG m;
        m.channel = c;
        m.time = now;
        m.text = text;
        pthread_mutex_lock(&lock);
        log.push_back(m);
        pthread_mutex_unlock(&lock);
    }
}

void* CLIENT_EMULATOR::pump_main(void* arg) {
    CLIENT_EMULATOR* self = (CLIENT_EMULATOR*)arg;
    // Zero lies in the past, so the first pass sends a heartbeat at once if they are on.
    double next_heartbeat = 0;
    while (!self->pump_stop) {
        self->pump_once(next_heartbeat);
        nuvix_sleep(PUMP_POLL_SECONDS);
    }
    return nullptr;
}

int CLIENT_EMULATOR::start_pump(double period) {
    if (pump_running) return 0;
    if (!block) return ERR_INVALID_PARAMETER;
    heartbeat_period = period > 0 ? period : 1.0;
    // Cleared before the thread exists; otherwise a pump restarted after stop_pump() would leave
    // its loop immediately.
    pump_stop = false;
    if (pthread_create(&pump_thread, nullptr, pump_main, this)) return ERR_THREAD;
    // Set only after pthread_create() succeeded, so stop_pump() never joins a thread that was not
    // started.
    pump_running = true;
    return 0;
}

void CLIENT_EMULATOR::stop_pump() {
    if (!pump_running) return;
    // The thread notices the flag after its current sleep, so the join may take about one poll
    // interval.
    pump_stop = true;
    pthread_join(pump_thread, nullptr);
    pump_running = false;
}

void CLIENT_EMULATOR::set_heartbeats(bool on) {
    heartbeats_on = on;
}

void CLIENT_EMULATOR::set_reading(bool on) {
    reading_on = on;
}

std::vector<EMULATED_MSG> CLIENT_EMULATOR::messages() {
    pthread_mutex_lock(&lock);
    std::vector<EMULATED_MSG> copy = log;
    pthread_mutex_unlock(&lock);
    return copy;
}

std::vector<std::string> CLIENT_EMULATOR::messages_of(int channel) {
    std::vector<std::string> out;
    pthread_mutex_lock(&lock);
    for (const EMULATED_MSG& m : log) {
        if (m.channel == channel) out.push_back(m.text);
    }
    pthread_mutex_unlock(&lock);
    return out;
}

// Looks only at the log and takes nothing from the channels itself, so something must fill the log
// meanwhile, normally the pump. Messages recorded before the call match too, the oldest first;
// call clear_messages() beforehand to wait for a new one.
bool CLIENT_EMULATOR::wait_message(int channel, const char* needle, double deadline_seconds,
                                   std::string* out) {
    double end = dtime() + deadline_seconds;
    for (;;) {
        pthread_mutex_lock(&lock);
        for (const EMULATED_MSG& m : log) {
            if (m.channel == channel && m.text.find(needle) != std::string::npos) {
                if (out) *out = m.text;
                pthread_mutex_unlock(&lock);
                return true;
            }
        }
        pthread_mutex_unlock(&lock);
        if (dtime() >= end) return false;
        nuvix_sleep(0.02);
    }
}

void CLIENT_EMULATOR::clear_messages() {
    pthread_mutex_lock(&lock);
    log.clear();
    pthread_mutex_unlock(&lock);
}

int CLIENT_EMULATOR::start_program(const std::vector<std::string>& argv, int& pid,
                                   const char* stdout_file) {
    if (argv.empty() || dir.empty()) return ERR_INVALID_PARAMETER;
    // Everything the child needs is prepared here: after fork it may only
    // make async-signal-safe calls, since other threads (the pump) exist.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string out_path = stdout_file ? path(stdout_file) : std::string();
    int report[2];
    // Tells a started program from a failed one: a successful exec closes the child's write end,
    // so the parent reads 0 bytes, while a failure sends errno as one whole int.
    if (pipe2(report, O_CLOEXEC)) return ERR_FORK_FAILED;
    int child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return ERR_FORK_FAILED;
    }
    if (child == 0) {
        // The signal mask survives exec, so signals blocked in the calling thread would otherwise
        // stay blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int err = 0;
        if (chdir(dir.c_str())) err = errno;
        if (!err && stdout_file) {
            int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0) err = errno;
            // When standard output was closed in the parent, open() may return 1 itself; dup2()
            // then changes nothing, and closing it would lose the output.
            if (fd > 1) close(fd);
        }
        if (!err) {
            execv(args[0], args.data());
            err = errno;
        }
        ssize_t n = write(report[1], &err, sizeof(err));
        (void)n;  // the parent sees a short read either way
        // _exit() skips the exit handlers and the stdio buffers copied from the parent, which
        // would otherwise run or be written twice.
        _exit(127);
    }
    // While the parent held this end open, the read below would never see end of file after a
    // successful exec.
    close(report[1]);
    int err = 0;
    ssize_t n;
    while ((n = read(report[0], &err, sizeof(err))) < 0 && errno == EINTR) {
    }
    close(report[0]);
    // A failed chdir() or open() of the output file arrives here as well. The child is reaped on
    // the spot and never enters children.
    if (n == (ssize_t)sizeof(err)) {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return ERR_EXEC_FAILED;
    }
    children.push_back(child);
    pid = child;
    return 0;
}

int CLIENT_EMULATOR::wait_program(int pid, double deadline_seconds, int& wait_status) {
    double end = dtime() + deadline_seconds;
    for (;;) {
        int status;
        int r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            children.erase(std::remove(children.begin(), children.end(), pid), children.end());
            wait_status = status;
            return 0;
        }
        // Typically the pid is not a child of this process or was already reaped, so it is dropped
        // from the list too.
        if (r < 0 && errno != EINTR) {
            children.erase(std::remove(children.begin(), children.end(), pid), children.end());
            return ERR_NOT_FOUND;
        }
        if (dtime() >= end) return ERR_TIMEOUT;
        nuvix_sleep(0.01);
    }
}

void CLIENT_EMULATOR::signal_program(int pid, int sig) {
    // A child that has not been reaped keeps its pid, so membership in the list ensures that the
    // signal cannot hit an unrelated process that was given the same number later.
    if (std::find(children.begin(), children.end(), pid) != children.end()) kill(pid, sig);
}
