// The long waits of the runtime: a second process refused the slot's lock
// (35 s), a client that stops sending heartbeats (30 s) and a client
// process that has gone (probed every 10 s).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "rt_child.h"
#include "runtime_internal.h"
#include "test_util.h"

namespace {

// Starts processes in emulated slots and checks how the runtime ends them when the slot's lock is
// taken, heartbeats stop or the client's process is gone. The lock and client-process tests run a
// helper program and judge it by exit status, elapsed time, log text and the files in its slot.
// The heartbeat test forks children instead, which report through a shared page or just their exit
// code. Each slot is laid out before its process starts, since the runtime reads it at
// initialisation.
const std::string APP = std::string(NUVIX_BIN_DIR) + "/helper_rt_app";

TEST(RuntimeLifetime, SecondProcessWaitsForTheLockThenLeaves) {
    CLIENT_EMULATOR emu;
    rt_make_slot(emu);
    int holder = 0, second = 0, status = 0;
    ASSERT_EQ(emu.start_program({APP, "hold", "120"}, holder), 0);
    ASSERT_TRUE(wait_until([&] { return file_exists(emu.path("started")); }, 10));
    // The holder wrote this marker. With it removed, a "started" file found later can only mean
    // that the second process got past the lock.
    unlink(emu.path("started").c_str());

    double t0 = dtime();
    ASSERT_EQ(emu.start_program({APP, "finish", "0"}, second), 0);
    ASSERT_EQ(emu.wait_program(second, 60, status), 0);
    // One second of slack below the 35 s wait that the log announces.
    EXPECT_GE(dtime() - t0, 34.0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(emu.path("nuvix_temporary_exit")), "600\nWaiting to acquire lock\n");
    EXPECT_FALSE(file_exists(emu.path("started")));
    EXPECT_FALSE(file_exists(emu.path("nuvix_finish_called")));
    std::string log = read_file(emu.path("stderr.txt"));
    EXPECT_NE(log.find(" Can't acquire lockfile (-154) - waiting 35s\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Can't acquire lockfile (-154) - exiting\n"), std::string::npos) << log;
    EXPECT_TRUE(file_exists(emu.path("nuvix_lockfile")));  // still the holder's

    // The lock dies with its holder: the next start goes straight through.
    emu.signal_program(holder, SIGKILL);
    // Reaping the holder first makes sure that it has ended, and its lock with it, before the
    // third start. The 20 s bound below is shorter than the 35 s wait, so a start that still met a
    // lock would fail the test.
    ASSERT_EQ(emu.wait_program(holder, 10, status), 0);
    int third = 0;
    t0 = dtime();
    ASSERT_EQ(emu.start_program({APP, "finish", "0"}, third), 0);
    ASSERT_EQ(emu.wait_program(third, 20, status), 0);
    EXPECT_LT(dtime() - t0, 20.0);
    EXPECT_EQ(read_file(emu.path("nuvix_finish_called")), "0\n");
}

TEST(RuntimeLifetime, RefusedProcessLeavesEvenWithoutMarker) {
    CLIENT_EMULATOR emu;
    rt_make_slot(emu);
    // A directory at the marker's path cannot be opened for writing, so the refused process has to
    // leave without recording its reason.
    ASSERT_EQ(mkdir(emu.path("nuvix_temporary_exit").c_str(), 0755), 0);  // marker impossible
    int holder = 0, second = 0, status = 0;
    ASSERT_EQ(emu.start_program({APP, "hold", "120"}, holder), 0);
    ASSERT_TRUE(wait_until([&] { return file_exists(emu.path("started")); }, 10));
    unlink(emu.path("started").c_str());
    ASSERT_EQ(emu.start_program({APP, "finish", "0"}, second), 0);
    ASSERT_EQ(emu.wait_program(second, 60, status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(file_exists(emu.path("started"))) << "ran beside the lock holder";
    EXPECT_FALSE(file_exists(emu.path("nuvix_finish_called")));
}

// One child per behaviour, all waiting out the same 30 seconds.
TEST(RuntimeLifetime, HeartbeatLoss) {
    CLIENT_EMULATOR silent, beating, sectioned, direct;
    for (CLIENT_EMULATOR* e : {&silent, &beating, &sectioned, &direct}) rt_make_slot(*e);
    RT_SHARED* sh = rt_shared_page();

    // values[0..2]: client_gone seen by silent, beating, sectioned.
    int p_silent = rt_fork_in(silent.slot_dir(), [sh] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        if (nuvix_init_options(&o)) return 10;
        // Without direct_control the loss is only reported in the status, so this child must live
        // to see client_gone and return 0. The 45 s deadline leaves 15 s beyond the 30 s limit;
        // code 11 means that the flag never came.
        if (!rt_child_wait([] {
                NUVIX_STATUS st;
                nuvix_get_status(&st);
                return st.client_gone != 0;
            }, 45)) {
            return 11;
        }
        sh->values[0] = 1;
        // Ticks come every 0.1 s (the hundredth falls at 10 s), so 30 s of silence is 300 ticks,
        // the minimum the parent expects here.
        sh->reals[0] = nuvix_rt::interrupt_count;
        return 0;
    });
    int p_beating = rt_fork_in(beating.slot_dir(), [sh] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        if (nuvix_init_options(&o)) return 10;
        // 380 ticks are about 38 s, well past the 30 s limit, so a zero client_gone shows that the
        // pumped heartbeats were counted.
        rt_child_wait([] { return nuvix_rt::interrupt_count >= 380; }, 60);
        NUVIX_STATUS st;
        nuvix_get_status(&st);
        sh->values[1] = st.client_gone;
        return 0;
    });
    int p_sectioned = rt_fork_in(sectioned.slot_dir(), [sh] {
        NUVIX_OPTIONS o = rt_direct_options();
        if (nuvix_init_options(&o)) return 10;
        nuvix_begin_critical_section();
        // About 35 s, so the limit passes while the section is still open. Both the missing
        // client_gone and the process's end must be put off until the section closes.
        rt_child_wait([] { return nuvix_rt::interrupt_count >= 350; }, 60);
        NUVIX_STATUS st;
        nuvix_get_status(&st);
        sh->values[2] = st.client_gone;
        sh->values[3] = 1;  // still alive inside the section
        nuvix_end_critical_section();
        // Gives the timer time to act once the section is closed. The parent expects exit code 0,
        // so returning 12 fails the test.
        nuvix_sleep(10);
        return 12;  // the client check should have ended the process
    });
    int p_direct = rt_fork_in(direct.slot_dir(), [] {
        NUVIX_OPTIONS o = rt_direct_options();
        if (nuvix_init_options(&o)) return 10;
        // The sleep outlasts the limit by 15 s. The runtime has to end the process with code 0
        // during it; code 11 means that it survived.
        nuvix_sleep(45);
        return 11;
    });
    // Only now: a child forked while the pump runs could inherit its locks.
    ASSERT_EQ(beating.start_pump(10.0), 0);

    EXPECT_EQ(rt_exit_code(rt_wait(p_silent, 60)), 0);
    EXPECT_EQ(sh->values[0], 1);
    EXPECT_GE(sh->reals[0], 300);
    EXPECT_EQ(rt_exit_code(rt_wait(p_direct, 60)), 0);
    EXPECT_EQ(rt_exit_code(rt_wait(p_beating, 60)), 0);
    EXPECT_EQ(sh->values[1], 0);
    EXPECT_EQ(rt_exit_code(rt_wait(p_sectioned, 60)), 0);
    EXPECT_EQ(sh->values[2], 0);
    EXPECT_EQ(sh->values[3], 1);

    std::string log = read_file(silent.path("stderr.txt"));
    size_t p = log.find(" No heartbeat from client for 30 sec - exiting\n");
    ASSERT_NE(p, std::string::npos) << log;
    size_t line_end = log.find('\n', p);
    size_t next_end = log.find('\n', line_end + 1);
    ASSERT_NE(next_end, std::string::npos);
    // The two messages must be on adjacent lines. The length takes in the closing newline that the
    // search below needs: with line_end 50 and next_end 90, 40 characters from 51 run through 90.
    std::string next = log.substr(line_end + 1, next_end - line_end);
    EXPECT_NE(next.find("): timer handler: client dead, exiting\n"), std::string::npos) << next;
    EXPECT_EQ(read_file(beating.path("stderr.txt")).find("No heartbeat"), std::string::npos);
    EXPECT_NE(read_file(direct.path("stderr.txt")).find("timer handler: client dead, exiting"),
              std::string::npos);
    munmap(sh, sizeof(RT_SHARED));
}

TEST(RuntimeLifetime, ClientProcessGone) {
    // The "client": a process of ours that dies at once.
    int client = fork();
    if (client == 0) {
        pause();
        _exit(0);
    }
    kill(client, SIGKILL);
    int st;
    // Until it is reaped, a killed child stays as a zombie whose pid still answers a signal probe,
    // so the client would not yet look gone.
    waitpid(client, &st, 0);

    CLIENT_EMULATOR recorded, direct;
    for (CLIENT_EMULATOR* e : {&recorded, &direct}) {
        // The adjustment runs before init_data.xml is written, so the program reads the dead pid
        // from there.
        rt_make_slot(*e, [client](APP_INIT_DATA& a) { a.client_pid = client; });
    }
    int p_recorded = 0, p_direct = 0, status = 0;
    double t0 = dtime();
    ASSERT_EQ(recorded.start_program({APP, "watch"}, p_recorded), 0);
    ASSERT_EQ(direct.start_program({APP, "--direct", "hold", "40"}, p_direct), 0);

    ASSERT_EQ(recorded.wait_program(p_recorded, 30, status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Found by the probe at the hundredth tick, long before 30 s of silence.
    EXPECT_LT(dtime() - t0, 20.0);
    EXPECT_TRUE(file_exists(recorded.path("client_gone")));
    std::string log = read_file(recorded.path("stderr.txt"));
    EXPECT_NE(log.find("): NUVIX client no longer exists - exiting\n"), std::string::npos) << log;

    ASSERT_EQ(direct.wait_program(p_direct, 30, status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(file_exists(direct.path("nuvix_finish_called")));
    EXPECT_FALSE(file_exists(direct.path("nuvix_lockfile")));
}

}  // namespace
