// Start-up: standalone fallbacks, attaching the channel file (and a file cut
// short later), the first checkpoint deadline, the status record after start
// and the log prefix.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "rt_child.h"
#include "runtime_internal.h"
#include "test_util.h"

namespace {

// The search resumes one character after each hit, so overlapping hits count too: "aa" in "aaa"
// gives 2. Callers compare with 1, which also catches a message logged twice.
int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
    return n;
}

struct StandaloneCase {
    const char* name;
    // Runs on a complete slot, after rt_make_slot and before the child starts, so each case has
    // exactly one thing wrong.
    std::function<void(CLIENT_EMULATOR&)> spoil;  // what is wrong with the slot
    const char* message;
};

// Initialisation must succeed (return 0) in spite of the damage and only switch to standalone
// mode. Each case runs in a child process, so the runtime's globals start afresh, and the child's
// findings come back through the shared page.
TEST(RuntimeInit, FallsBackToStandalone) {
    const StandaloneCase cases[] = {
        {"no init data", [](CLIENT_EMULATOR& e) { unlink(e.path("init_data.xml").c_str()); },
         "Can't open init data file - running in standalone mode\n"},
        {"unparsable init data",
         [](CLIENT_EMULATOR& e) {
             // The closing tag is left out, so the file opens but does not parse.
             write_file(e.path("init_data.xml"), "<app_init_data>\n<slot>3</slot>\n");
         },
         "Can't parse init data file - running in standalone mode\n"},
        {"channel file missing", [](CLIENT_EMULATOR& e) { unlink(e.path("nuvix_mmap_file").c_str()); },
         "Can't set up shared mem: -1. Will run in standalone mode.\n"},
        {"channel file empty",
         [](CLIENT_EMULATOR& e) { truncate(e.path("nuvix_mmap_file").c_str(), 0); },
         "Can't set up shared mem: -1. Will run in standalone mode.\n"},
        {"no such segment",
         [](CLIENT_EMULATOR& e) {
             // No segment is created under this key. The low half comes from the process id, which
             // keeps test processes running side by side apart.
             e.aid.shm_key = 0x6e750000 + (getpid() & 0xffff);
             e.write_init_data();
         },
         "Can't set up shared mem: -1. Will run in standalone mode.\n"},
        {"channel file too short",
         [](CLIENT_EMULATOR& e) { truncate(e.path("nuvix_mmap_file").c_str(), 4000); },
         "Can't set up shared mem: -1. Will run in standalone mode.\n"},
    };
    for (const StandaloneCase& c : cases) {
        SCOPED_TRACE(c.name);
        CLIENT_EMULATOR emu;
        rt_make_slot(emu);
        c.spoil(emu);
        RT_SHARED* sh = rt_shared_page();
        int code = rt_run_in(emu.slot_dir(), [sh] {
            NUVIX_OPTIONS o = rt_job_runner_options();
            sh->values[0] = nuvix_init_options(&o);
            sh->values[1] = nuvix_is_standalone();
            sh->values[2] = nuvix_rt::time_until_checkpoint;
            sh->values[3] = nuvix_rt::options.watch_heartbeat;
            sh->values[4] = nuvix_rt::app_client_shm == nullptr;
            return 0;
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(sh->values[0], 0);
        EXPECT_EQ(sh->values[1], 1);
        // The same 300 that FirstCheckpointDeadline expects when the slot gives no usable period.
        EXPECT_EQ(sh->values[2], 300);
        EXPECT_EQ(sh->values[3], 0) << "a standalone application never waits for a heartbeat";
        EXPECT_EQ(sh->values[4], 1);
        std::string log = read_file(emu.path("stderr.txt"));
        EXPECT_EQ(count_of(log, c.message), 1) << log;
        munmap(sh, sizeof(RT_SHARED));
    }
}

TEST(RuntimeInit, AttachesAndStartsClean) {
    CLIENT_EMULATOR emu;
    // 12.5 is a value no default would give; it has to come back both in the copied init data and
    // from nuvix_wu_cpu_time.
    rt_make_slot(emu, [](APP_INIT_DATA& a) { a.wu_cpu_time = 12.5; });
    RT_SHARED* sh = rt_shared_page();
    int code = rt_run_in(emu.slot_dir(), [sh] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        // Kept on the shared page so that the parent can print the error code when the child exits
        // with 10.
        sh->values[15] = nuvix_init_options(&o);
        if (sh->values[15]) return 10;
        sh->values[0] = nuvix_is_standalone();
        NUVIX_STATUS st;
        // Filled with a pattern first, so a field that nuvix_get_status does not set cannot pass
        // for a zero.
        memset(&st, 0x55, sizeof(st));
        nuvix_get_status(&st);
        sh->values[1] = st.client_gone + st.suspended + st.quit_requested + st.reread_app_info +
                        st.abort_requested + st.suspend_network;
        sh->reals[0] = st.wss;
        sh->reals[1] = st.max_wss;
        APP_INIT_DATA copy;
        nuvix_get_init_data(copy);
        sh->reals[2] = copy.wu_cpu_time;
        // Starts at -1, so a call that stored nothing is noticed.
        double cpu = -1;
        nuvix_wu_cpu_time(cpu);
        sh->reals[3] = cpu;
        sh->values[2] = nuvix_file_exists("nuvix_lockfile");
        sh->reals[4] = nuvix_get_fraction_done();
        return 0;
    });
    EXPECT_EQ(code, 0) << sh->values[15];
    EXPECT_EQ(sh->values[0], 0);
    EXPECT_EQ(sh->values[1], 0);
    EXPECT_EQ(sh->reals[0], 0);
    EXPECT_EQ(sh->reals[1], 0);
    EXPECT_EQ(sh->reals[2], 12.5);
    EXPECT_EQ(sh->reals[3], 12.5);
    EXPECT_EQ(sh->values[2], 1);
    // -1 stands for no fraction reported yet, as distinct from a reported 0.
    EXPECT_EQ(sh->reals[4], -1);
    munmap(sh, sizeof(RT_SHARED));
}

// The start in two steps, as the job runner makes it around its first keeper's fork: no
// timer thread before the second step, one after it however often it is called, and ticking.
TEST(RuntimeInit, TicksStartOnceAfterTheGeneralStart) {
    CLIENT_EMULATOR emu;
    rt_make_slot(emu);
    RT_SHARED* sh = rt_shared_page();
    int code = rt_run_in(emu.slot_dir(), [sh] {
        // Counts this process's threads as the kernel sees them. The 9 skips the newline and
        // "Threads:", and atoi passes over the blanks before the number; -1 means the line was not
        // found.
        auto threads = [] {
            std::string status = read_file("/proc/self/status");
            size_t at = status.find("\nThreads:");
            return at == std::string::npos ? -1 : atoi(status.c_str() + at + 9);
        };
        NUVIX_OPTIONS o = rt_job_runner_options();
        if (nuvix_init_options_general(o)) return 10;
        // The forked child begins with a single thread, since fork copies only the caller, so 1
        // here means the general start added none.
        sh->values[0] = threads();
        sh->values[1] = nuvix_start_ticks();
        // The repeated call must succeed as well but start nothing: the count read next is 2, the
        // main thread and one timer thread.
        sh->values[2] = nuvix_start_ticks();
        sh->values[3] = threads();
        // The timer may have ticked already, so the wait is for two ticks beyond this count, which
        // a single tick at the start cannot satisfy.
        int before = nuvix_rt::interrupt_count;
        sh->values[4] = wait_until([&] { return nuvix_rt::interrupt_count >= before + 2; }, 20);
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(sh->values[0], 1);
    EXPECT_EQ(sh->values[1], 0);
    EXPECT_EQ(sh->values[2], 0);
    EXPECT_EQ(sh->values[3], 2);
    EXPECT_EQ(sh->values[4], 1);
    munmap(sh, sizeof(RT_SHARED));
}

TEST(RuntimeInit, AttachesSystemVSegment) {
    // The high half differs from that of the key used for the missing segment above, so the two
    // cannot coincide within one test process.
    key_t key = 0x6e760000 + (getpid() & 0xffff);
    void* p = nullptr;
    // The segment has to exist before the child initialises; otherwise the child would fall back
    // to standalone and exit with 11.
    ASSERT_EQ(create_shmem(key, CHANNEL_SET_SIZE, 0, &p), 0);
    CHANNEL_SET* block = (CHANNEL_SET*)p;
    CLIENT_EMULATOR emu;
    rt_make_slot(emu, [key](APP_INIT_DATA& a) { a.shm_key = key; });
    int code = rt_run_in(emu.slot_dir(), [] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        if (nuvix_init_options(&o)) return 10;
        if (nuvix_is_standalone()) return 11;
        return nuvix_report_app_status(1, 0, 0.5) ? 12 : 0;
    });
    EXPECT_EQ(code, 0);
    // Read through the test's own attachment after the child has ended: the status went through
    // the segment and stayed there, with the reported 0.5 written in exponent form.
    EXPECT_TRUE(block->status_out.full);
    EXPECT_NE(std::string(block->status_out.text).find("<fraction_done>5.000000e-01"), std::string::npos);
    detach_shmem(p);
    // A System V segment outlives the processes that used it, so it has to be removed explicitly.
    EXPECT_EQ(destroy_shmem(key), 0);
}

TEST(RuntimeInit, FirstCheckpointDeadline) {
    struct Case {
        double period;
        int minimum;  // set before initialisation, 0 = none
        int expected;
    };
    // The period is cut to whole seconds (60.9 gives 60), a larger minimum wins (120 over 60),
    // zero and negative periods give 300, and 1e30, which no int can hold, is held to the largest
    // int.
    const Case cases[] = {{60.9, 0, 60}, {60.9, 120, 120}, {0, 0, 300}, {-5, 0, 300}, {1e30, 0, 2147483647}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        CLIENT_EMULATOR emu;
        rt_make_slot(emu, [&](APP_INIT_DATA& a) { a.checkpoint_period = c.period; });
        RT_SHARED* sh = rt_shared_page();
        int code = rt_run_in(emu.slot_dir(), [&] {
            // Set before initialisation, so this also checks that starting up does not discard the
            // minimum.
            if (c.minimum) nuvix_set_min_checkpoint_period(c.minimum);
            NUVIX_OPTIONS o = rt_job_runner_options();
            if (nuvix_init_options(&o)) return 10;
            sh->values[0] = nuvix_rt::time_until_checkpoint;
            return 0;
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(sh->values[0], c.expected);
        munmap(sh, sizeof(RT_SHARED));
    }
}

TEST(RuntimeInit, DefaultInitTakesDiagnosticsAndLock) {
    CLIENT_EMULATOR emu;
    rt_make_slot(emu);
    int code = rt_run_in(emu.slot_dir(), [] {
        if (nuvix_init()) return 10;
        fprintf(stderr, "marker line\n");
        if (!nuvix_file_exists("nuvix_lockfile")) return 11;
        if (nuvix_is_standalone()) return 12;
        // Ends the process, which is why no return follows. Codes 10 to 12 above tell which step
        // failed.
        nuvix_finish(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_NE(read_file(emu.path("stderr.txt")).find("marker line"), std::string::npos);
    // The file holds the code passed to nuvix_finish and a newline. The lock file, present while
    // the application ran, must be gone by now.
    EXPECT_EQ(read_file(emu.path("nuvix_finish_called")), "0\n");
    EXPECT_FALSE(file_exists(emu.path("nuvix_lockfile")));
}

TEST(RuntimeInit, TimerTicksWhileWorkerSleeps) {
    CLIENT_EMULATOR emu;
    rt_make_slot(emu);
    RT_SHARED* sh = rt_shared_page();
    int code = rt_run_in(emu.slot_dir(), [sh] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        if (nuvix_init_options(&o)) return 10;
        // The worker must see interrupted sleeps resume (restart flag) and
        // the timer thread must tick ten times a second.
        double t0 = dtime();
        // A tick that interrupts the sleep must not shorten it: the elapsed time has to reach at
        // least 1.0 of the 1.05 seconds.
        nuvix_sleep(1.05);
        sh->reals[0] = dtime() - t0;
        sh->values[0] = nuvix_rt::interrupt_count;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_GE(sh->reals[0], 1.0);
    // About ten ticks are due in this time; asking for five leaves room for a loaded machine.
    EXPECT_GE(sh->values[0], 5);
    munmap(sh, sizeof(RT_SHARED));
}

// A channel file cut short under a running application, to nothing, to less
// than the page of the heartbeat channel, or by a few bytes: the timer thread
// sees it at once, never reads past the end, and the job ends as on client
// death (direct control exits; the job runner is told the client is gone). An application
// thread that keeps sending its status meanwhile (as the job runner's main thread does) may
// touch the channels before the timer thread has seen the cut: that access must not crash it.
TEST(RuntimeInit, ChannelFileCutShortWhileRunning) {
    struct Case {
        off_t size;
        bool direct;
        bool sending;
    };
    // With 4096-byte pages, size 0 leaves no page of the mapping backed, 4000 only the first and
    // 8000 the first two. Touching a page wholly past the end raises SIGBUS, while the rest of a
    // partly filled last page reads as zeros.
    const Case cases[] = {{0, true, false},  {4000, true, false},  {8000, true, false},
                          {0, false, false}, {4000, false, false}, {8000, false, false},
                          {0, false, true},  {4000, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.direct ? " direct control" : " job runner") +
                     (c.sending ? ", sending its status" : ""));
        CLIENT_EMULATOR emu;
        rt_make_slot(emu);
        RT_SHARED* sh = rt_shared_page();
        bool direct = c.direct, sending = c.sending;
        int pid = rt_fork_in(emu.slot_dir(), [sh, direct, sending] {
            NUVIX_OPTIONS o = direct ? rt_direct_options() : rt_job_runner_options();
            if (nuvix_init_options(&o)) return 10;
            // Tells the parent that initialisation is over. A file cut before that would be
            // refused at the start and lead to standalone mode instead.
            sh->stage = 1;
            NUVIX_STATUS st;
            double end = dtime() + 20;
            do {
                if (sending) {
                    // This writes to the mapping from the main thread, so it can meet a page that
                    // the cut has just taken away.
                    nuvix_report_app_status(1, 0, 0.5);
                } else {
                    nuvix_sleep(0.01);
                }
                nuvix_get_status(&st);
            } while (!st.client_gone && dtime() < end);
            // Under direct control the process may be ended before it gets here; both ways give 0.
            // 11 means that 20 seconds passed without the client being reported gone.
            return st.client_gone ? 0 : 11;
        });
        ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
        ASSERT_EQ(0, truncate(emu.path("nuvix_mmap_file").c_str(), c.size));
        int status = rt_wait(pid, 20);
        // WIFEXITED rules out a death by signal, such as an unhandled SIGBUS.
        ASSERT_TRUE(status >= 0 && WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(0, WEXITSTATUS(status));
        // Exactly one message, even with two threads touching the channels.
        EXPECT_EQ(1, count_of(read_file(emu.path("stderr.txt")), " channel file cut short - exiting\n"));
        munmap(sh, sizeof(RT_SHARED));
    }
}

// The timer thread waits on SIGURG for the channel file's watch; an application's own
// SIGURG (a kill, socket out-of-band data) must still reach its handler every time, here on
// a thread of its own while the main thread blocks it.
volatile sig_atomic_t urgent_count = 0;
void count_urgent(int) { urgent_count = urgent_count + 1; }
// Exists to leave SIGURG unblocked in one application thread. pause returns after each handled
// signal, hence the loop.
void* idle_thread(void*) {
    for (;;) pause();
    return nullptr;
}

TEST(RuntimeInit, ApplicationKeepsItsUrgentSignal) {
    for (bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct control" : "job runner");
        CLIENT_EMULATOR emu;
        rt_make_slot(emu);
        int pid = rt_fork_in(emu.slot_dir(), [direct] {
            struct sigaction action;
            memset(&action, 0, sizeof(action));
            action.sa_handler = count_urgent;
            // Installed before initialisation, so the runtime starts with the application's
            // handler already in place.
            sigaction(SIGURG, &action, nullptr);
            NUVIX_OPTIONS o = direct ? rt_direct_options() : rt_job_runner_options();
            if (nuvix_init_options(&o)) return 10;
            pthread_t handler_thread;
            // Created before the main thread blocks SIGURG: a new thread inherits its creator's
            // mask, so in the other order neither of them could run the handler.
            if (pthread_create(&handler_thread, nullptr, idle_thread, nullptr)) return 12;
            sigset_t urgent;
            sigemptyset(&urgent);
            sigaddset(&urgent, SIGURG);
            pthread_sigmask(SIG_BLOCK, &urgent, nullptr);
            for (int i = 1; i <= 20; i++) {
                // One signal at a time: ordinary signals do not queue, so a second one sent while
                // the first is pending would merge with it and look lost. The loop therefore waits
                // for the count to reach i before it goes on.
                kill(getpid(), SIGURG);
                double end = dtime() + 10;
                while (urgent_count < i && dtime() < end) nuvix_sleep(0.01);
                if (urgent_count < i) return 11;
            }
            return 0;
        });
        int status = rt_wait(pid, 60);
        ASSERT_TRUE(status >= 0 && WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(0, WEXITSTATUS(status)) << "an urgent signal was lost";
    }
}

TEST(RuntimeMsgPrefix, FormatsTimeAndPid) {
    char buf[256];
    EXPECT_EQ(nuvix_msg_prefix(buf, sizeof(buf)), buf);
    std::string expect_tail = " (" + std::to_string(getpid()) + "):";
    std::string s = buf;
    // Eight characters of time, with colons at positions 2 and 5, then the process id in
    // parentheses and a colon. The digits are not compared, as they depend on the clock.
    ASSERT_EQ(s.size(), 8 + expect_tail.size());
    EXPECT_EQ(s.substr(8), expect_tail);
    EXPECT_EQ(s[2], ':');
    EXPECT_EQ(s[5], ':');

    struct Case {
        int size;
        size_t length;
    };
    // The size includes the terminator: 5 leaves four characters, 1 leaves an empty string, and 9
    // cuts right after the time.
    const Case cases[] = {{5, 4}, {1, 0}, {9, 8}};
    for (const Case& c : cases) {
        char small[16];
        // Filled with a visible character, so a missing terminator would make the measured length
        // too long.
        memset(small, 'x', sizeof(small));
        nuvix_msg_prefix(small, c.size);
        EXPECT_EQ(strlen(small), c.length) << c.size;
        EXPECT_EQ(std::string(small), s.substr(0, c.length));
    }
}

}  // namespace
