// Process-control requests from the client: recorded in the status record
// (the job runner's options), or carried out by the runtime itself with
// direct_control; critical sections defer quit and abort.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rt_child.h"
#include "runtime_internal.h"
#include "test_util.h"

namespace {

const int GO = 8;  // values[GO]: parent-to-child go signal

// Sends each text once the previous one was taken, then an unknown text:
// once that is taken too, every earlier request has been handled.
bool deliver(CLIENT_EMULATOR& emu, const std::vector<const char*>& texts) {
    for (const char* t : texts) {
        // Gives up at the first text not taken within 10 seconds, which is what happens when the
        // child has died or its timer thread is stuck.
        if (!emu.send_control_wait(t, 10)) return false;
    }
    if (!emu.send_control_wait("<no_such_request/>", 10)) return false;
    return wait_until([&] { return !emu.channels()->control_in.full; }, 10);
}

// Hook for the runtime's exit. The relative name puts an empty file in the child's working
// directory, the slot, where the parent can look for it after the process is gone.
void write_marker_from_hook() {
    int fd = open("hook_ran", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) close(fd);
}

// Shared base of the control tests. The child does endless work by raising a counter on the shared
// page, and the parent sends requests through the emulator; whether the counter moves tells it if
// the worker runs or is held. stage reports how far the child has come, and values carries results
// and the go signal.
class RuntimeControl : public ::testing::Test {
protected:
    CLIENT_EMULATOR emu;
    RT_SHARED* sh = nullptr;
    void SetUp() override {
        rt_make_slot(emu);
        sh = rt_shared_page();
        ASSERT_NE(sh, nullptr);
    }
    void TearDown() override { munmap(sh, sizeof(RT_SHARED)); }

    // Child: init with o, report stage 1, spin counting until the parent's
    // go signal, then record the status record.
    int start_recording_child(NUVIX_OPTIONS o) {
        RT_SHARED* s = sh;
        // The lambda is mutable because nuvix_init_options() takes a pointer to non-const options,
        // and a captured copy would otherwise be const.
        return rt_fork_in(emu.slot_dir(), [s, o]() mutable {
            if (nuvix_init_options(&o)) return 10;
            // Set after initialisation, so that the parent sends its first request to a runtime
            // that is already attached.
            s->stage = 1;
            while (!s->values[GO]) s->counter = s->counter + 1;
            NUVIX_STATUS st;
            nuvix_get_status(&st);
            s->values[0] = st.suspended;
            s->values[1] = st.quit_requested;
            s->values[2] = st.abort_requested;
            s->values[3] = st.reread_app_info;
            s->values[4] = st.client_gone;
            s->values[5] = nuvix_network_poll();
            return 0;
        });
    }
};

TEST_F(RuntimeControl, RecordsRequestsWithoutDirectControl) {
    struct Case {
        // Each text is a message of its own. "<suspend/><resume/>" in one message and the same two
        // in separate messages must both end unsuspended, and an unknown or cut-off text must
        // change nothing.
        std::vector<const char*> texts;
        int suspended, quit, abort_, reread;
    };
    const Case cases[] = {
        {{"<suspend/>"}, 1, 0, 0, 0},
        {{"<suspend/>", "<resume/>"}, 0, 0, 0, 0},
        {{"<suspend/><resume/>"}, 0, 0, 0, 0},
        {{"<quit/>"}, 0, 1, 0, 0},
        {{"<abort/>"}, 0, 0, 1, 0},
        {{"<reread_app_info/>"}, 0, 0, 0, 1},
        {{"<suspend/>", "<suspend/>", "<resume/>", "<suspend/>"}, 1, 0, 0, 0},
        {{"hello", "<suspend"}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texts.front());
        // Must come before the fork: the page still holds stage 1 and the go signal of the case
        // before, which would let the parent send too early and the new child leave its loop at
        // once.
        memset((void*)sh, 0, sizeof(RT_SHARED));
        int pid = start_recording_child(rt_job_runner_options());
        ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
        ASSERT_TRUE(deliver(emu, c.texts));
        // The process keeps running, whatever was asked.
        long before = sh->counter;
        // Growth by more than 1000 after delivery proves the worker still runs, even when a
        // suspend, quit or abort has been recorded.
        ASSERT_TRUE(wait_until([&] { return sh->counter > before + 1000; }, 10));
        // Given only after every text was handled, so the status record the child now reads
        // includes them all.
        sh->values[GO] = 1;
        EXPECT_EQ(rt_exit_code(rt_wait(pid, 10)), 0);
        EXPECT_EQ(sh->values[0], c.suspended);
        EXPECT_EQ(sh->values[1], c.quit);
        EXPECT_EQ(sh->values[2], c.abort_);
        EXPECT_EQ(sh->values[3], c.reread);
        EXPECT_EQ(sh->values[4], 0);
    }
}

TEST_F(RuntimeControl, NetworkAvailableEndsTheWait) {
    RT_SHARED* s = sh;
    int pid = rt_fork_in(emu.slot_dir(), [s] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        if (nuvix_init_options(&o)) return 10;
        s->values[0] = nuvix_network_poll();
        // Before this call the poll answers 0, after it 1, until the client reports the network
        // available. Stage 1 follows it, so the parent's message cannot arrive before the need was
        // stated.
        nuvix_need_network();
        s->values[1] = nuvix_network_poll();
        s->stage = 1;
        if (!rt_child_wait([] { return nuvix_network_poll() == 0; }, 10)) return 11;
        nuvix_network_done();
        return 0;
    });
    ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
    ASSERT_TRUE(emu.send_control("<network_available/>"));
    EXPECT_EQ(rt_exit_code(rt_wait(pid, 10)), 0);
    EXPECT_EQ(sh->values[0], 0);
    EXPECT_EQ(sh->values[1], 1);
}

TEST_F(RuntimeControl, DirectQuitAndAbortEndTheProcess) {
    struct Case {
        const char* text;
        int code;
    };
    const Case cases[] = {{"<quit/>", 0}, {"<abort/>", EXIT_ABORTED_BY_CLIENT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CLIENT_EMULATOR slot;
        rt_make_slot(slot);
        memset((void*)sh, 0, sizeof(RT_SHARED));
        RT_SHARED* s = sh;
        int pid = rt_fork_in(slot.slot_dir(), [s] {
            NUVIX_OPTIONS o = rt_direct_options();
            if (nuvix_init_options(&o)) return 10;
            // Installed before stage 1 is reported, because the parent may end the process right
            // after that.
            nuvix_set_before_exit_hook(write_marker_from_hook);
            s->stage = 1;
            // The worker never returns, so an exit within the deadline can only be the work of the
            // runtime.
            for (;;) s->counter = s->counter + 1;
        });
        ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
        ASSERT_TRUE(slot.send_control(c.text));
        EXPECT_EQ(rt_exit_code(rt_wait(pid, 20)), c.code);
        EXPECT_TRUE(file_exists(slot.path("hook_ran")));
        EXPECT_FALSE(file_exists(slot.path("nuvix_lockfile")));
        // A process ended by request is not a finished job, so no finish marker may appear.
        EXPECT_FALSE(file_exists(slot.path("nuvix_finish_called")));
        std::string log = read_file(slot.path("stderr.txt"));
        bool has_report = log.find("built using NUVIX library version") != std::string::npos;
        // The report with the library version is expected in the log for an abort and must be
        // missing for a plain quit.
        EXPECT_EQ(has_report, c.code == EXIT_ABORTED_BY_CLIENT) << log;
    }
}

TEST_F(RuntimeControl, DirectSuspendHoldsTheWorkerUntilResume) {
    RT_SHARED* s = sh;
    int pid = rt_fork_in(emu.slot_dir(), [s] {
        NUVIX_OPTIONS o = rt_direct_options();
        if (nuvix_init_options(&o)) return 10;
        s->stage = 1;
        for (;;) s->counter = s->counter + 1;
    });
    ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
    ASSERT_TRUE(deliver(emu, {"<suspend/>"}));
    // Held within a tick: the counter stands still for a whole second.
    long last = -1;
    // The condition is tried once a second and holds when two samples in a row agree. Starting
    // last at -1, which the counter never has, keeps the first sample from passing: -1, 5000, 5000
    // succeeds on the third value.
    bool held = wait_until([&] {
        long now = sh->counter;
        bool still = now == last;
        last = now;
        return still;
    }, 10, 1.0);
    EXPECT_TRUE(held);
    // The resume can be taken although the worker is held, because requests are handled on the
    // timer thread.
    ASSERT_TRUE(deliver(emu, {"<resume/>"}));
    // Read after the delivery, when the worker may already be moving again; the check is for
    // further growth from this point.
    long at_resume = sh->counter;
    EXPECT_TRUE(wait_until([&] { return sh->counter > at_resume + 1000; }, 10));
    // A quit while held still ends the process.
    ASSERT_TRUE(deliver(emu, {"<suspend/>"}));
    ASSERT_TRUE(emu.send_control_wait("<quit/>", 10));
    EXPECT_EQ(rt_exit_code(rt_wait(pid, 20)), 0);
}

// The worker takes the runtime's lock for its own calls (the upload-status
// lookup, the end of a section). Held by a suspension while it has the lock,
// it would keep the timer thread from ever taking the resume.
TEST_F(RuntimeControl, SuspendWhileTheWorkerHoldsTheLockStillResumes) {
    // A long status list keeps the worker inside the lock most of the time.
    const int FILES = 300;
    for (int i = 0; i < FILES; i++) {
        write_file(emu.path("nuvix_ufs_f" + std::to_string(i)), "<status>0</status>\n");
    }
    RT_SHARED* s = sh;
    int pid = rt_fork_in(emu.slot_dir(), [s, FILES] {
        NUVIX_OPTIONS o = rt_direct_options();
        if (nuvix_init_options(&o)) return 10;
        char buf[64];
        nuvix_receive_trickle_down(buf, sizeof(buf));  // starts reading trickle_in
        s->stage = 1;
        std::string last = "f" + std::to_string(FILES - 1);
        // Polls until one of the listed files is known with status 0, so that the loop below
        // searches a list that has been loaded.
        if (!rt_child_wait([&] { return nuvix_upload_status(last) == 0; }, 10)) return 11;
        s->stage = 2;
        // This name is not among the files written above, so no lookup can end early on a match.
        std::string none = "never.dat";
        for (;;) {
            nuvix_upload_status(none);
            nuvix_begin_critical_section();
            nuvix_end_critical_section();
            s->counter = s->counter + 1;
        }
    });
    // A failed check must not leave the child deadlocked behind the test.
    struct Reaper {
        int pid;
        ~Reaper() {
            if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
    ASSERT_TRUE(emu.send_trickle_in("<upload_file_status/>"));
    ASSERT_TRUE(wait_until([&] { return sh->stage == 2; }, 10));
    // Where the worker stands when the suspend arrives is a matter of chance, so several rounds
    // give more chances to hit it with the lock in use.
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(deliver(emu, {"<suspend/>"}));
        long last = -1;
        EXPECT_TRUE(wait_until([&] {
            long now = sh->counter;
            bool still = now == last;
            last = now;
            return still;
        }, 10, 0.5));
        ASSERT_TRUE(deliver(emu, {"<resume/>"})) << "the resume was never handled";
        long at_resume = sh->counter;
        // Only 100 steps are asked for here, since each one includes a search of the long list and
        // a whole section, not just an addition.
        ASSERT_TRUE(wait_until([&] { return sh->counter > at_resume + 100; }, 10));
    }
    ASSERT_TRUE(emu.send_control_wait("<quit/>", 10));
    EXPECT_EQ(rt_exit_code(rt_wait(pid, 20)), 0);
    // The child has been reaped, and its number may be given to another process; zero tells the
    // reaper to leave it alone.
    reaper.pid = 0;
}

TEST_F(RuntimeControl, SuspendInsideSectionWaitsForItsEnd) {
    // values[0]: 1 once the section end returned.
    RT_SHARED* s = sh;
    int pid = rt_fork_in(emu.slot_dir(), [s] {
        NUVIX_OPTIONS o = rt_direct_options();
        if (nuvix_init_options(&o)) return 10;
        nuvix_begin_critical_section();
        s->stage = 1;
        while (!s->values[GO]) s->counter = s->counter + 1;
        // The suspend that arrived inside the section takes effect here: the call does not return
        // until the resume, and so values[0] stays 0 meanwhile.
        nuvix_end_critical_section();
        s->values[0] = 1;
        while (s->values[GO] < 2) s->counter = s->counter + 1;
        return 0;
    });
    ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
    ASSERT_TRUE(deliver(emu, {"<suspend/>"}));
    long before = sh->counter;
    EXPECT_TRUE(wait_until([&] { return sh->counter > before + 1000; }, 10))
        << "not held inside the section";
    sh->values[GO] = 1;
    // A check that something does not happen, so it uses its full 1.5 seconds when it passes. That
    // is long against a timer that ticks ten times a second.
    EXPECT_FALSE(wait_until([&] { return sh->values[0] == 1; }, 1.5)) << "section end did not hold";
    ASSERT_TRUE(deliver(emu, {"<resume/>"}));
    EXPECT_TRUE(wait_until([&] { return sh->values[0] == 1; }, 10));
    // The second go signal keeps the child alive until now. deliver() sends a further text after
    // the resume, and a child that had already exited would never take it.
    sh->values[GO] = 2;
    EXPECT_EQ(rt_exit_code(rt_wait(pid, 10)), 0);
}

TEST_F(RuntimeControl, ResumeInsideSectionCancelsThePendingSuspend) {
    RT_SHARED* s = sh;
    int pid = rt_fork_in(emu.slot_dir(), [s] {
        NUVIX_OPTIONS o = rt_direct_options();
        if (nuvix_init_options(&o)) return 10;
        nuvix_begin_critical_section();
        s->stage = 1;
        while (!s->values[GO]) s->counter = s->counter + 1;
        nuvix_end_critical_section();
        NUVIX_STATUS st;
        nuvix_get_status(&st);
        // If the suspension were still pending, the section end would hold the child and the
        // parent's wait would run out; 11 covers the case where just the recorded flag was left
        // set.
        return st.suspended ? 11 : 0;
    });
    ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
    // Both requests are handled before the child may leave its section, so the resume meets a
    // suspension that has not yet taken hold.
    ASSERT_TRUE(deliver(emu, {"<suspend/>", "<resume/>"}));
    sh->values[GO] = 1;
    EXPECT_EQ(rt_exit_code(rt_wait(pid, 10)), 0);
}

TEST_F(RuntimeControl, NestedSectionsDeferQuitAndAbort) {
    struct Case {
        const char* text;
        bool direct;
        int code;
    };
    // The expected codes are the same with and without direct control: leaving the outermost
    // section carries out a pending quit or abort even for a process that otherwise just records
    // it.
    const Case cases[] = {
        {"<quit/>", false, 0},
        {"<abort/>", false, EXIT_ABORTED_BY_CLIENT},
        {"<quit/>", true, 0},
        {"<abort/>", true, EXIT_ABORTED_BY_CLIENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.direct ? " direct" : ""));
        CLIENT_EMULATOR slot;
        rt_make_slot(slot);
        memset((void*)sh, 0, sizeof(RT_SHARED));
        RT_SHARED* s = sh;
        int pid = rt_fork_in(slot.slot_dir(), [s, c] {
            NUVIX_OPTIONS o = c.direct ? rt_direct_options() : rt_job_runner_options();
            if (nuvix_init_options(&o)) return 10;
            nuvix_set_before_exit_hook(write_marker_from_hook);
            nuvix_begin_critical_section();
            // Two levels deep: the first end goes from 2 to 1 and must return, the second goes
            // from 1 to 0 and must end the process with the code of the request.
            nuvix_begin_critical_section();
            s->stage = 1;
            // The request shows in the status record while it is still deferred. Waiting for it
            // makes sure that the ends below meet a pending request.
            if (!rt_child_wait([] {
                    NUVIX_STATUS st;
                    nuvix_get_status(&st);
                    return st.quit_requested || st.abort_requested;
                }, 10)) {
                return 11;
            }
            // A few ticks inside the sections: nothing may end the process.
            nuvix_sleep(0.5);
            nuvix_end_critical_section();
            s->values[0] = 1;  // survived the inner end
            nuvix_sleep(0.5);
            nuvix_end_critical_section();
            return 12;  // the outer end must not return
        });
        ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
        ASSERT_TRUE(slot.send_control(c.text));
        EXPECT_EQ(rt_exit_code(rt_wait(pid, 20)), c.code);
        // Without this check, a process that ended already inside the sections would pass, as its
        // exit code would be the same.
        EXPECT_EQ(sh->values[0], 1);
        EXPECT_TRUE(file_exists(slot.path("hook_ran")));
    }
}

TEST_F(RuntimeControl, UnbalancedSectionEndActsAsEnd) {
    RT_SHARED* s = sh;
    int pid = rt_fork_in(emu.slot_dir(), [s] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        if (nuvix_init_options(&o)) return 10;
        nuvix_end_critical_section();
        nuvix_end_critical_section();
        // Two ends without a begin must leave the count at 0, not at -2, or later sections would
        // be counted wrongly.
        s->values[0] = nuvix_rt::in_critical_section;
        s->stage = 1;
        if (!rt_child_wait([] {
                NUVIX_STATUS st;
                nuvix_get_status(&st);
                return st.quit_requested != 0;
            }, 10)) {
            return 11;
        }
        // An end without a begin still carries out the pending quit, so the process exits with 0
        // here and 12 is never returned.
        nuvix_end_critical_section();
        return 12;
    });
    ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
    EXPECT_EQ(sh->values[0], 0);
    ASSERT_TRUE(emu.send_control("<quit/>"));
    EXPECT_EQ(rt_exit_code(rt_wait(pid, 20)), 0);
}

// Descendant processes follow suspend and resume, and end with the process.
char process_state(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself contain spaces or a ')', so the search
    // runs from the back. In "42 (a) b) T 1" the last ')' is followed by a space and then the
    // state, T.
    size_t p = stat.rfind(')');
    // '?' stands for no readable state, as when the process is gone and the text is empty or too
    // short.
    return p == std::string::npos || p + 2 >= stat.size() ? '?' : stat[p + 2];
}

TEST_F(RuntimeControl, ControlDescendantsStopsAndContinuesChildren) {
    RT_SHARED* s = sh;
    int pid = rt_fork_in(emu.slot_dir(), [s] {
        NUVIX_OPTIONS o = rt_direct_options();
        o.control_descendants = 1;
        // Forked before the runtime starts, so the grandchild is a plain process with no timer
        // thread, and can be stopped only from outside.
        int grandchild = fork();
        if (grandchild == 0) {
            for (;;) pause();
        }
        s->values[0] = grandchild;
        if (nuvix_init_options(&o)) return 10;
        s->stage = 1;
        for (;;) s->counter = s->counter + 1;
    });
    ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
    int grandchild = sh->values[0];
    ASSERT_TRUE(deliver(emu, {"<suspend/>"}));
    // T is the kernel's letter for a stopped process and S for one asleep, which is how a
    // grandchild waiting in pause() looks once it has been continued.
    EXPECT_TRUE(wait_until([&] { return process_state(grandchild) == 'T'; }, 10));
    ASSERT_TRUE(deliver(emu, {"<resume/>"}));
    EXPECT_TRUE(wait_until([&] { return process_state(grandchild) == 'S'; }, 10));
    ASSERT_TRUE(emu.send_control("<quit/>"));
    EXPECT_EQ(rt_exit_code(rt_wait(pid, 20)), 0);
    // Orphaned and ended by SIGTERM: gone or a zombie awaiting its new parent.
    EXPECT_TRUE(wait_until([&] {
        char st = process_state(grandchild);
        return st == '?' || st == 'Z';
    }, 10));
    // Cleans up when the check above failed, since the grandchild would otherwise wait in pause()
    // for ever. If it is already gone the call just fails, and the result is ignored.
    kill(grandchild, SIGKILL);
}

}  // namespace
