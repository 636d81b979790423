// The multi-process start: a controlling parent that holds the slot and
// relays the client's requests to a worker child by signals.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "rt_child.h"
#include "runtime_internal.h"
#include "test_util.h"

namespace {

// Starts the multi-process runtime in emulated slots and checks that the worker's exit status and
// the client's requests pass through the controller. The worker leaves its pid and progress on a
// shared page, and the test follows its state in /proc. The state letter is sought after the last
// ')', as a command name may itself contain parentheses; '?' means that no such process is left.
char process_state(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return p == std::string::npos || p + 2 >= stat.size() ? '?' : stat[p + 2];
}

class RuntimeParallel : public ::testing::Test {
protected:
    CLIENT_EMULATOR emu;
    RT_SHARED* sh = nullptr;
    void SetUp() override {
        rt_make_slot(emu);
        sh = rt_shared_page();
    }
    void TearDown() override { munmap(sh, sizeof(RT_SHARED)); }
};

TEST_F(RuntimeParallel, WorkerStatusBecomesTheJobStatus) {
    RT_SHARED* s = sh;
    int code = rt_run_in(emu.slot_dir(), [s] {
        // Taken before the start splits the process, so the worker's copy still names the
        // controller and can be compared with its parent.
        int controller = getpid();
        if (nuvix_init_parallel()) return 10;
        // Only the worker gets here.
        s->values[0] = getppid() == controller;
        s->values[1] = nuvix_rt::options.is_main_program;
        nuvix_finish(3);
    });
    EXPECT_EQ(code, 3);
    EXPECT_EQ(sh->values[0], 1);
    EXPECT_EQ(sh->values[1], 0);
    // Written once, by the controller that holds the slot.
    EXPECT_EQ(read_file(emu.path("nuvix_finish_called")), "3\n");
    EXPECT_FALSE(file_exists(emu.path("nuvix_lockfile")));
}

TEST_F(RuntimeParallel, ControllerRelaysRequests) {
    struct Case {
        const char* text;
        int code;
    };
    const Case cases[] = {{"<quit/>", 0}, {"<abort/>", EXIT_ABORTED_BY_CLIENT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CLIENT_EMULATOR slot;
        rt_make_slot(slot);
        // The page is shared by both cases. A stage of 1 left by the first would end the next wait
        // at once and yield a dead worker's pid.
        memset((void*)sh, 0, sizeof(RT_SHARED));
        RT_SHARED* s = sh;
        int pid = rt_fork_in(slot.slot_dir(), [s] {
            if (nuvix_init_parallel()) return 10;
            // Stored before stage, because the test reads the pid as soon as stage is 1.
            s->values[0] = getpid();
            s->stage = 1;
            // Never sleeping keeps the worker in state 'R' whenever it is not stopped, which is
            // what the check after the resume looks for.
            for (;;) s->counter = s->counter + 1;
        });
        ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
        int worker = sh->values[0];
        ASSERT_TRUE(slot.send_control("<suspend/>"));
        EXPECT_TRUE(wait_until([&] { return process_state(worker) == 'T'; }, 10));
        ASSERT_TRUE(slot.send_control_wait("<resume/>", 10));
        EXPECT_TRUE(wait_until([&] { return process_state(worker) == 'R'; }, 10));
        ASSERT_TRUE(slot.send_control_wait(c.text, 10));
        EXPECT_EQ(rt_exit_code(rt_wait(pid, 20)), c.code);
        // A zombie would show 'Z', so the worker must also have been reaped.
        EXPECT_TRUE(wait_until([&] { return process_state(worker) == '?'; }, 10));
        EXPECT_FALSE(file_exists(slot.path("nuvix_lockfile")));
    }
}

}  // namespace
