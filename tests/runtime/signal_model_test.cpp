// The runtime's signal model, tried on real application programs in emulated
// slots: requests carried out by the runtime never end the process inside a
// critical section; a worker held while it owns stderr's lock still ends on
// abort; the exit with control_descendants is safe beside a worker inside the
// allocator; the worker of the multi-process start never outlives its
// controller; and the application's own sleeps are not cut short.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuvix_api.h"
#include "rt_programs.h"

namespace {

// Runs `total` programs, `batch` at a time, through body(program, index).
template <typename Body>
void in_batches(int total, int batch, Body body) {
    for (int first = 0; first < total; first += batch) {
        std::vector<std::unique_ptr<RT_PROGRAM>> programs;
        for (int i = first; i < total && i < first + batch; i++) {
            programs.emplace_back(new RT_PROGRAM);
        }
        body(programs, first);
    }
}

TEST(RuntimeSignalModel, RequestsNeverEndTheProcessInsideASection) {
    struct Case {
        const char* text;
        int code;
    };
    const Case cases[] = {{"<quit/>", 0}, {"<abort/>", EXIT_ABORTED_BY_CLIENT}};
    const int RUNS = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int inside = 0, wrong_code = 0;
        in_batches(RUNS, 10, [&](std::vector<std::unique_ptr<RT_PROGRAM>>& programs, int first) {
            for (auto& p : programs) ASSERT_TRUE(p->start({SIGNAL_APP, "sections"}));
            unsigned seed = (unsigned)first + 1;
            for (auto& p : programs) {
                // Anywhere in the loop: in or out of a section, computing or asleep.
                nuvix_sleep((rand_r(&seed) % 100) / 1000.0);
                ASSERT_TRUE(p->emu.send_control(c.text));
            }
            for (auto& p : programs) {
                int code = p->wait_exit(20);
                ASSERT_NE(code, -1) << "still running";
                if (code != c.code) wrong_code++;
                if (read_progress(p->emu, PROGRESS_IN_SECTION) != 0) inside++;
            }
        });
        EXPECT_EQ(inside, 0) << "ended inside a critical section";
        EXPECT_EQ(wrong_code, 0);
    }
}

// Held by a suspension while it owns stderr's lock, the worker must not keep
// the abort from printing its report and ending the process.
TEST(RuntimeSignalModel, HeldWorkerOwningStderrEndsOnAbort) {
    const int RUNS = 3;
    in_batches(RUNS, RUNS, [&](std::vector<std::unique_ptr<RT_PROGRAM>>& programs, int) {
        for (auto& p : programs) {
            ASSERT_TRUE(p->start({SIGNAL_APP, "stderr_lock"}));
            ASSERT_TRUE(p->emu.send_control("<suspend/>"));
        }
        for (auto& p : programs) EXPECT_TRUE(counter_stops(p->emu, 10)) << "never held";
        std::vector<double> sent;
        for (auto& p : programs) {
            ASSERT_TRUE(p->emu.send_control_wait("<abort/>", 5));
            sent.push_back(dtime());
        }
        for (size_t i = 0; i < programs.size(); i++) {
            RT_PROGRAM& p = *programs[i];
            EXPECT_EQ(p.wait_exit(20), EXIT_ABORTED_BY_CLIENT);
            // About a second at most on an idle machine; the margin is for load.
            EXPECT_LT(dtime() - sent[i], 10.0);
            std::string log = read_file(p.emu.path("stderr.txt"));
            EXPECT_NE(log.find("built using NUVIX library version"), std::string::npos);
            EXPECT_FALSE(file_exists(p.emu.path("nuvix_lockfile")));
        }
    });
}

// The exit from the signal handler ends the descendants without allocating:
// a worker stopped inside malloc would otherwise deadlock it.
TEST(RuntimeSignalModel, ControlDescendantsEndsBesideAMallocHeavyWorker) {
    const int RUNS = 12;
    int hung = 0;
    in_batches(RUNS, 6, [&](std::vector<std::unique_ptr<RT_PROGRAM>>& programs, int) {
        for (auto& p : programs) {
            ASSERT_TRUE(p->start({SIGNAL_APP, "malloc_kids"}));
        }
        for (auto& p : programs) {
            ASSERT_TRUE(wait_until([&] { return read_progress(p->emu, PROGRESS_KID + 1) > 0; }, 10));
            ASSERT_TRUE(p->emu.send_control("<quit/>"));
        }
        for (auto& p : programs) {
            int code = p->wait_exit(15);
            if (code == -1) hung++;
            EXPECT_TRUE(code == 0 || code == -1) << code;
            for (int k = 0; k < 2; k++) {
                int kid = (int)read_progress(p->emu, PROGRESS_KID + k);
                EXPECT_TRUE(wait_until([&] { return process_gone(kid); }, 10)) << "child left";
                if (kid > 0) kill(kid, SIGKILL);
            }
        }
    });
    EXPECT_EQ(hung, 0);
}

TEST(RuntimeSignalModel, ParallelWorkerEndsWithItsController) {
    RT_PROGRAM p;
    ASSERT_TRUE(p.start({SIGNAL_APP, "parallel"}));
    int worker = (int)read_progress(p.emu, PROGRESS_PID);
    ASSERT_GT(worker, 0);
    ASSERT_NE(worker, p.pid);
    EXPECT_FALSE(process_gone(worker));
    p.emu.signal_program(p.pid, SIGKILL);
    EXPECT_EQ(p.wait_exit(10), 1000 + SIGKILL);
    EXPECT_TRUE(wait_until([&] { return process_gone(worker); }, 5)) << "worker outlived its controller";
    if (!process_gone(worker)) kill(worker, SIGKILL);
}

// Without a request the worker is never signalled: its sleeps run their course.
TEST(RuntimeSignalModel, ApplicationSleepIsNotCutShort) {
    RT_PROGRAM p;
    ASSERT_TRUE(p.start({SIGNAL_APP, "usleep"}));
    ASSERT_TRUE(wait_until([&] { return file_exists(p.emu.path("slept")); }, 20));
    std::string text = read_file(p.emu.path("slept"));
    int lines = 0;
    for (const char* line = text.c_str(); *line; lines++) {
        int rc = -9, err = -9;
        double seconds = 0;
        ASSERT_EQ(sscanf(line, "%d %d %lf", &rc, &err, &seconds), 3) << text;
        EXPECT_EQ(rc, 0) << text;
        EXPECT_EQ(err, 0) << text;
        EXPECT_GE(seconds, 0.299) << text;
        const char* next = strchr(line, '\n');
        if (!next) break;
        line = next + 1;
    }
    EXPECT_EQ(lines, 3) << text;
    ASSERT_TRUE(p.emu.send_control("<quit/>"));
    EXPECT_EQ(p.wait_exit(10), 0);
}

}  // namespace
