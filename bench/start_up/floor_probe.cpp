// The floor of the job runner's start: the system calls its start makes up to the task's
// exec, without any of its code. Run in a laid-out slot as `floor_probe <program> [args]`:
// the slot's lock, job.xml and init_data.xml read whole, the channel file mapped, one thread
// (the runtime's timer), then a keeper forked that becomes the subreaper in a group of its
// own, blocks and resets every signal and starts the program at nice 19 in a child sharing
// its memory until the exec, reporting its id over a pipe. Built twice by bench/: linked
// dynamically as the job runner is, and static.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

const size_t CHANNEL_FILE_SIZE = 8192;
char file_buffer[64 * 1024];
alignas(64) char child_stack[64 * 1024];

int read_whole(const char* name) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    ssize_t n = read(fd, file_buffer, sizeof(file_buffer));
    close(fd);
    return n < 0 ? -1 : 0;
}

void* ticker(void*) {
    for (;;) {
        struct timespec ts = {0, 100000000L};
        nanosleep(&ts, nullptr);
    }
    return nullptr;
}

char** program_argv;
pid_t keeper_id;

int start_program(void*) {
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != keeper_id) _exit(1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setpriority(PRIO_PROCESS, 0, 19);
    execv(program_argv[0], program_argv);
    _exit(127);
}

[[noreturn]] void keeper(pid_t parent, int report_fd, int go_fd) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
    prctl(PR_SET_NAME, "probe-keeper", 0, 0, 0);
    setpgid(0, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    if (getppid() != parent) _exit(1);
    keeper_id = getpid();
    char go;
    if (go_fd >= 0 && read(go_fd, &go, 1) != 1) _exit(1);
    pid_t program = clone(start_program, child_stack + sizeof(child_stack), CLONE_VM | CLONE_VFORK | SIGCHLD,
                          nullptr);
    if (write(report_fd, &program, sizeof(program)) != (ssize_t)sizeof(program)) _exit(1);
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGCHLD);
    sigaddset(&wanted, SIGTERM);
    for (;;) {
        struct timespec bound = {10, 0};
        int sig = sigtimedwait(&wanted, nullptr, &bound);
        if (sig == SIGTERM || getppid() != parent) {
            kill(-program, SIGKILL);
            _exit(0);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool keeper_first = argc > 1 && strcmp(argv[1], "--keeper-first") == 0;
    if (argc < 2 + keeper_first) return 2;
    program_argv = argv + 1 + keeper_first;
    int lock = open("nuvix_lockfile", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) return 3;
    int report[2], go[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0) return 7;
    pid_t parent = getpid(), pid = -1;
    if (keeper_first) {
        if (pipe2(go, O_CLOEXEC) != 0) return 7;
        pid = fork();
        if (pid == 0) keeper(parent, report[1], go[0]);
    }
    if (read_whole("job.xml") != 0 || read_whole("init_data.xml") != 0) return 4;
    int channel = open("nuvix_mmap_file", O_RDWR | O_CLOEXEC);
    if (channel < 0) return 5;
    void* block = mmap(nullptr, CHANNEL_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, channel, 0);
    close(channel);
    if (block == MAP_FAILED) return 5;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, ticker, nullptr) != 0) return 6;
    if (keeper_first) {
        if (write(go[1], "", 1) != 1) return 8;
    } else {
        pid = fork();
        if (pid == 0) keeper(parent, report[1], -1);
    }
    close(report[1]);
    pid_t program = 0;
    if (pid < 0 || read(report[0], &program, sizeof(program)) != (ssize_t)sizeof(program)) return 8;
    // As the job runner does, wait for the keeper's news until ended.
    for (;;) pause();
}
