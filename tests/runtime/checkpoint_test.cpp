// Checkpoint timing and the ends of the process: the countdown with a short
// period, raising the minimum period, the finish and temporary-exit markers,
// and what a process that is not the main program leaves alone.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "rt_child.h"
#include "runtime_internal.h"
#include "test_util.h"

namespace {

// Shared base of the checkpoint tests. The code under test runs in a forked child, where a failed
// gtest check would not reach this process, so the child writes what it saw to the shared page and
// returns an exit code, and the parent checks both afterwards.
class RuntimeCheckpoint : public ::testing::Test {
protected:
    CLIENT_EMULATOR emu;
    RT_SHARED* sh = nullptr;
    void SetUp() override { sh = rt_shared_page(); }
    void TearDown() override { munmap(sh, sizeof(RT_SHARED)); }
};

TEST_F(RuntimeCheckpoint, CountdownWithShortPeriod) {
    rt_make_slot(emu, [](APP_INIT_DATA& a) { a.checkpoint_period = 2; });
    // The local copy exists because a lambda cannot capture the member sh without capturing this.
    // The pointer stays valid in the child, since a fork keeps mappings at the same address.
    RT_SHARED* s = sh;
    int code = rt_run_in(emu.slot_dir(), [s] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        if (nuvix_init_options(&o)) return 10;
        double t0 = dtime();
        s->values[0] = nuvix_time_to_checkpoint();
        // The countdown runs in the background, so the child polls the flag. The codes 10 and 11
        // tell the parent which step failed: initialisation or this wait.
        if (!rt_child_wait([] { return nuvix_rt::ready_to_checkpoint.load(); }, 10)) return 11;
        s->reals[0] = dtime() - t0;
        // A call that answers 1 also enters a critical section, so nuvix_checkpoint_completed()
        // has to follow to leave it again. The count goes from 1 in values[2] to 0 in values[3].
        s->values[1] = nuvix_time_to_checkpoint();
        s->values[2] = nuvix_rt::in_critical_section;  // opened for the checkpoint
        nuvix_checkpoint_completed();
        s->values[3] = nuvix_rt::in_critical_section;
        s->values[4] = nuvix_time_to_checkpoint();
        s->values[5] = nuvix_rt::time_until_checkpoint;
        s->reals[1] = nuvix_rt::last_checkpoint_cpu_time;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(sh->values[0], 0);
    EXPECT_GE(sh->reals[0], 1.0);  // two once-a-second steps, the first after 1 s
    EXPECT_EQ(sh->values[1], 1);
    EXPECT_EQ(sh->values[2], 1);
    EXPECT_EQ(sh->values[3], 0);
    EXPECT_EQ(sh->values[4], 0);
    // Completion restarts the countdown at the period of 2. One second may pass before the child
    // reads it, so 1 is accepted as well.
    EXPECT_GE(sh->values[5], 1);
    EXPECT_LE(sh->values[5], 2);
    EXPECT_GT(sh->reals[1], 0);
}

TEST_F(RuntimeCheckpoint, MinimumPeriodRaisesTheCountdown) {
    rt_make_slot(emu, [](APP_INIT_DATA& a) { a.checkpoint_period = 300; });
    RT_SHARED* s = sh;
    int code = rt_run_in(emu.slot_dir(), [s] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        if (nuvix_init_options(&o)) return 10;
        // Setting the countdown by hand gives a known start below the new minimum: 120 left
        // becomes 600.
        nuvix_rt::time_until_checkpoint = 120;
        nuvix_set_min_checkpoint_period(600);
        s->values[0] = nuvix_rt::time_until_checkpoint;
        nuvix_set_min_checkpoint_period(60);  // never lowers what is left
        s->values[1] = nuvix_rt::time_until_checkpoint;
        nuvix_set_min_checkpoint_period(600);
        // nuvix_checkpoint_completed() leaves a critical section, and here no
        // nuvix_time_to_checkpoint() call has entered one, so it is entered by hand.
        nuvix_begin_critical_section();
        nuvix_checkpoint_completed();
        s->values[2] = nuvix_rt::time_until_checkpoint;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(sh->values[0], 600);
    // The second call with 60 must keep what is left of the 600; the margin of 2 allows for
    // seconds counted down between the two readings.
    EXPECT_GE(sh->values[1], 598);
    // The new countdown takes the minimum of 600 over the 300 of the init data.
    EXPECT_EQ(sh->values[2], 600);
}

TEST_F(RuntimeCheckpoint, FinishMarkers) {
    struct Case {
        int status;
        const char* msg;
        bool notice;
        const char* marker;
    };
    // The marker holds the status, then the message, then the notice line. A message without
    // notice leaves that last line empty, while without a message the status stands alone, even
    // with notice set, as in the 195 case.
    const Case cases[] = {
        {0, nullptr, false, "0\n"},
        {3, "disk full", true, "3\ndisk full\nnotice\n"},
        {3, "disk full", false, "3\ndisk full\n\n"},
        {195, nullptr, true, "195\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker);
        // A fresh slot for each case, so that a marker or lock file of the case before cannot
        // decide the checks.
        CLIENT_EMULATOR slot;
        rt_make_slot(slot);
        int pid = rt_fork_in(slot.slot_dir(), [c] {
            NUVIX_OPTIONS o = rt_job_runner_options();
            o.auto_status_msgs = 1;
            if (nuvix_init_options(&o)) return 10;
            // Half done is set on purpose: the 1.0 the parent waits for can then come only from
            // finishing, not from the last value the job gave.
            nuvix_fraction_done(0.5);
            // This call must not return. The lambda has no return statement after it, and the
            // parent expects c.status itself as the exit code.
            nuvix_finish_message(c.status, c.msg, c.notice);
        });
        ASSERT_EQ(slot.start_pump(1.0), 0);  // after the fork: the pump holds locks
        EXPECT_EQ(rt_exit_code(rt_wait(pid, 20)), c.status);
        EXPECT_EQ(read_file(slot.path("nuvix_finish_called")), c.marker);
        EXPECT_FALSE(file_exists(slot.path("nuvix_lockfile")));
        std::string log = read_file(slot.path("stderr.txt"));
        EXPECT_NE(log.find(" called nuvix_finish(" + std::to_string(c.status) + ")\n"), std::string::npos);
        // The last status, sent while finishing, reports the job complete.
        EXPECT_TRUE(slot.wait_message(EMU_STATUS, "<fraction_done>1.000000e+00</fraction_done>", 5));
    }
}

TEST_F(RuntimeCheckpoint, NotMainProgramLeavesSlotFilesAlone) {
    rt_make_slot(emu);
    // The test plays the main program, whose lock file is already in the slot. The child must
    // finish without removing it and without writing a finish marker.
    write_file(emu.path("nuvix_lockfile"), "");
    int code = rt_run_in(emu.slot_dir(), [] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        o.is_main_program = 0;
        if (nuvix_init_options(&o)) return 10;
        nuvix_finish(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(file_exists(emu.path("nuvix_finish_called")));
    EXPECT_TRUE(file_exists(emu.path("nuvix_lockfile")));
}

TEST_F(RuntimeCheckpoint, TemporaryExitMarkers) {
    struct Case {
        int delay;
        const char* reason;
        bool notice;
        const char* marker;
    };
    // Unlike the finish marker, a reason without notice is not followed by an empty line. A null
    // reason leaves just the delay, and drops the notice too, as the last case shows.
    const Case cases[] = {
        {600, "Waiting to acquire lock", false, "600\nWaiting to acquire lock\n"},
        {60, "GPU busy", true, "60\nGPU busy\nnotice\n"},
        {5, nullptr, true, "5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker);
        CLIENT_EMULATOR slot;
        rt_make_slot(slot);
        int code = rt_run_in(slot.slot_dir(), [c] {
            NUVIX_OPTIONS o = rt_job_runner_options();
            if (nuvix_init_options(&o)) return 10;
            nuvix_temporary_exit(c.delay, c.reason, c.notice);
            // Reached only when the exit did not happen. Success ends the process inside the call
            // with code 0, whatever the delay.
            return 11;
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(read_file(slot.path("nuvix_temporary_exit")), c.marker);
        EXPECT_FALSE(file_exists(slot.path("nuvix_finish_called")));
        EXPECT_FALSE(file_exists(slot.path("nuvix_lockfile")));
    }
}

TEST_F(RuntimeCheckpoint, TemporaryExitWithoutMarkerReturns) {
    rt_make_slot(emu);
    // A directory in the marker's place makes its creation fail.
    ASSERT_EQ(mkdir(emu.path("nuvix_temporary_exit").c_str(), 0755), 0);
    int code = rt_run_in(emu.slot_dir(), [] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        if (nuvix_init_options(&o)) return 10;
        // If the marker cannot be written the call gives the error back and the process goes on,
        // so a caller has to handle the return.
        return nuvix_temporary_exit(600, "x", false) == ERR_FOPEN_FAILED ? 0 : 11;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(RuntimeCheckpoint, FinishWithoutMarkerStillExits) {
    rt_make_slot(emu);
    // The same obstacle as for the temporary exit, with the opposite outcome: finishing has no way
    // back to the caller, so the process still ends with its status, 7.
    ASSERT_EQ(mkdir(emu.path("nuvix_finish_called").c_str(), 0755), 0);
    int code = rt_run_in(emu.slot_dir(), [] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        if (nuvix_init_options(&o)) return 10;
        nuvix_finish(7);
    });
    EXPECT_EQ(code, 7);
}

}  // namespace
