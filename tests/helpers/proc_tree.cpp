// Builds a small process tree for the process-utility tests and benchmarks.
//   helper_proc_tree <dir> <shape> <behaviour>
// shape: "tree" (this process A starts B and C, B starts D), "single" (A alone)
// "fan" (A starts 5 children with 9 children each: 50 processes below A) or
// "thread" (a second, lasting thread of A starts T; A starts C) or "chain"
// (A starts a chain of 1,200 processes, each the child of the one before; the
// last one is Z; each ends with its parent).
// behaviour: "sleep" (wait for signals), "busy" (spin on the CPU),
// "ignore_term" (ignore SIGTERM, then wait).
// Every process writes its ID to <dir>/<name>.pid once its own children exist.
#include <pthread.h>
#include <sys/prctl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

static std::string dir;
static std::string behaviour;

static void write_pid(const std::string& name) {
    std::string tmp = dir + "/." + name + ".tmp";
    std::string final_path = dir + "/" + name + ".pid";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) _exit(2);
    fprintf(f, "%d\n", (int)getpid());
    fclose(f);
    rename(tmp.c_str(), final_path.c_str());
}

[[noreturn]] static void behave() {
    if (behaviour == "ignore_term") signal(SIGTERM, SIG_IGN);
    if (behaviour == "busy") {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
    }
    for (;;) pause();
}

// Starts a child that runs `body`; the parent goes on.
template <typename F>
static void start_child(F body) {
    pid_t pid = fork();
    if (pid < 0) _exit(3);
    if (pid == 0) body();
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s dir shape behaviour\n", argv[0]);
        return 1;
    }
    dir = argv[1];
    std::string shape = argv[2];
    behaviour = argv[3];
    if (shape == "tree") {
        start_child([] {
            start_child([] { write_pid("D"); behave(); });
            write_pid("B");
            behave();
        });
        start_child([] { write_pid("C"); behave(); });
    } else if (shape == "thread") {
        // The thread stays, so T stays that thread's child rather than A's. The
        // main thread waits meanwhile, so that it holds no allocator lock
        // that the child would inherit.
        static int forked[2];
        if (pipe(forked)) _exit(4);
        pthread_t thread;
        pthread_create(&thread, nullptr, [](void*) -> void* {
            start_child([] { write_pid("T"); behave(); });
            if (write(forked[1], "x", 1) != 1) _exit(5);
            for (;;) pause();
        }, nullptr);
        char c;
        if (read(forked[0], &c, 1) != 1) _exit(6);
        start_child([] { write_pid("C"); behave(); });
    } else if (shape == "chain") {
        start_child([] {
            pid_t parent = getppid();
            for (int depth = 1;; depth++) {
                // Killing A ends the whole chain, not just its first link.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent) _exit(0); // the parent is gone already
                if (depth == 1200) {
                    write_pid("Z");
                    behave();
                }
                parent = getpid();
                pid_t pid = fork();
                if (pid < 0) _exit(3);
                if (pid > 0) behave(); // this link waits; the child goes on
            }
        });
    } else if (shape == "fan") {
        for (int i = 0; i < 5; i++) {
            start_child([i] {
                for (int j = 0; j < 9; j++) {
                    start_child([i, j] {
                        write_pid("g" + std::to_string(i) + "_" + std::to_string(j));
                        behave();
                    });
                }
                write_pid("c" + std::to_string(i));
                behave();
            });
        }
    }
    write_pid("A");
    behave();
}
