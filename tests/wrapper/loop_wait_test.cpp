// The loop's one-second wait, against real tasks under their keepers: what it returns when the
// task ends during it, stops itself, or does nothing, and that the next poll acts on the news
// it returns.
#include "loop_wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "child_control.h"
#include "init_data.h"
#include "str_util.h"
#include "slot_dir_fixture.h"
#include "test_util.h"

namespace {

using nuvix_test::process_state;

using LoopWaitTest = InSlotDir;

enum DURING { NOTHING, TASK_ENDS, TASK_STOPS };

TEST_F(LoopWaitTest, ReturnsWhatHappened) {
    struct Case {
        const char* name;
        DURING during;
        double seconds;
        LOOP_EVENT event;
        TASK_NEWS_KIND news;
        bool whole_time;   // the wait lasted all its seconds
        int exit_status;   // of the poll that follows, when the news is the end
    };
    const Case cases[] = {
        {"a plain second", NOTHING, 0.4, LOOP_SECOND_OVER, TASK_NEWS_NONE, true, 0},
        {"the task ends during the wait", TASK_ENDS, 20, LOOP_TASK_NEWS, TASK_NEWS_REPORT, false, 0x300},
        {"the task stops itself", TASK_STOPS, 0.4, LOOP_SECOND_OVER, TASK_NEWS_NONE, true, 0},
    };
    char arg0[] = "wrapper";
    char* argv[] = {arg0, nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink("go");
        unlink("t.pid");
        TASK task = TASK();
        task.application = task_prog();
        task.command_line = "pid t.pid wait go exit 3";
        task.weight = 1;
        task.priority = 1;
        ASSERT_EQ(0, task.run(1, argv));
        ASSERT_TRUE(wait_for_task_start(task, 20));
        ASSERT_TRUE(wait_until([] { return read_file("t.pid").size() > 0; }, 20));
        LOOP_WAIT wait;
        if (c.during == TASK_ENDS) write_file("go", "");
        if (c.during == TASK_STOPS) {
            ::kill(task.pid, SIGSTOP);
            ASSERT_TRUE(wait_until([&] { return process_state(task.pid) == 'T'; }, 10));
        }
        double start = dtime();
        LOOP_WAKE wake = wait_for_task_news(wait, task, c.seconds);
        double took = dtime() - start;
        EXPECT_EQ(c.event, wake.event);
        EXPECT_EQ(c.news, wake.news.kind);
        if (c.whole_time) EXPECT_GE(took, c.seconds * 0.9);
        else EXPECT_LT(took, c.seconds / 2);
        int status = -1;
        if (c.during == TASK_STOPS) {
            // The stop is acted on by the waits, which still last their time: the task runs on.
            EXPECT_TRUE(wait_until([&] {
                if (task.stop_noticed && process_state(task.pid) != 'T') return true;
                wake = wait_for_task_news(wait, task, 0.2);
                EXPECT_EQ(LOOP_SECOND_OVER, wake.event);
                return false;
            }, 10));
        }
        if (c.during == TASK_ENDS) {
            ASSERT_EQ(1, wake.news.got);
            EXPECT_EQ(KEEPER_EXITED, wake.news.report.kind);
            // The poll acts on the report the wait read: the pipe holds nothing more.
            ASSERT_TRUE(poll_task(task, wake.news, status));
            EXPECT_EQ(c.exit_status, status);
            continue;
        }
        write_file("go", "");
        EXPECT_TRUE(wait_until([&] {
            if (poll_task(task, wake.news, status)) return true;
            wake = wait_for_task_news(wait, task, 0.2);
            return false;
        }, 20));
        EXPECT_EQ(0x300, status);
    }
}

}  // namespace
