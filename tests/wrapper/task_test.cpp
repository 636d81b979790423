// Task processes: status words of every way a child can fail, the argument limit, the time
// limit, stop and resume, CPU time, the environment vector, and the job runner's own endings
// (missing application, the runtime's exit hook) leaving no process behind.
#include "task.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "child_control.h"
#include "error_numbers.h"
#include "init_data.h"
#include "job_end_handlers.h"
#include "loop_wait.h"
#include "progress.h"
#include "runtime_internal.h"
#include "str_util.h"
#include "slot_dir_fixture.h"
#include "test_util.h"

namespace {

using nuvix_test::process_state;
bool alive(int pid) {
    char state = process_state(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

class TaskTest : public InSlotDir {
public:
    static TASK make_task(const std::string& command_line, const std::string& application = task_prog()) {
        TASK task = TASK();
        task.application = application;
        task.command_line = command_line;
        task.weight = 1;
        task.priority = 1;
        task.stat_first = true;
        return task;
    }
    // Polls until the task ends; returns its status word, or -2 at the deadline.
    static int run_to_end(TASK& task) {
        char arg0[] = "wrapper";
        char* argv[] = {arg0, nullptr};
        if (task.run(1, argv) != 0) return -3;
        int status = -2;
        wait_until([&] { return task.poll(status); }, 30);
        return status;
    }
};

TEST_F(TaskTest, StatusWords) {
    ASSERT_TRUE(write_file("notexec", "text\n"));
    struct Case {
        const char* name;
        TASK task;
        int status;
    };
    Case cases[] = {
        {"exit 0", make_task("exit 0"), 0},
        {"exit 3", make_task("exit 3"), 0x300},
        {"bad exec_dir", make_task("exit 0"), 0x100},
        {"not executable", make_task("exit 0", "notexec"), 0x6c00},
        {"bad stdout", make_task("exit 0"), 0x9400},
        {"bad stdin", make_task("exit 0"), 0x9400},
    };
    cases[2].task.exec_dir = "no_such_dir";
    cases[4].task.stdout_filename = "no_dir/out";
    cases[5].task.stdin_filename = "missing_input";
    for (Case& c : cases) EXPECT_EQ(c.status, run_to_end(c.task)) << c.name;
}

TEST_F(TaskTest, ArgumentLimit) {
    std::string fits = "args a.txt";
    for (int i = 0; i < 252; i++) fits += " x";
    TASK ok = make_task(fits);
    EXPECT_EQ(0, run_to_end(ok));
    std::string written = read_file("a.txt");
    EXPECT_EQ(254 + 1, (int)std::count(written.begin(), written.end(), '\n'));

    TASK too_many = make_task(fits + " y");
    char arg0[] = "wrapper";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, too_many.run(1, argv));
    EXPECT_EQ(0, too_many.pid);
}

TEST_F(TaskTest, AppendsJobRunnerArgumentsAndDeletesOldFraction) {
    ASSERT_TRUE(write_file("fd", "0.9\n"));
    TASK task = make_task("args a.txt 'one two'");
    task.append_cmdline_args = true;
    task.fraction_done_filename = "fd";
    char a0[] = "wrapper", a1[] = "--nthreads", a2[] = "4";
    char* argv[] = {a0, a1, a2, nullptr};
    ASSERT_EQ(0, task.run(3, argv));
    ASSERT_TRUE(wait_for_task_start(task, 20));
    EXPECT_FALSE(file_exists("fd"));
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return task.poll(status); }, 30));
    EXPECT_EQ(0, status);
    EXPECT_EQ("args a.txt 'one two' --nthreads 4", task.command_line);
    EXPECT_EQ("args\na.txt\none two\n--nthreads\n4\n--\n", read_file("a.txt"));
}

TEST_F(TaskTest, ApplicationPathStaysRelativeToTheSlot) {
    // A relative application path names the file in the slot even when the task runs elsewhere.
    ASSERT_EQ(0, symlink(task_prog().c_str(), "prog"));
    ASSERT_EQ(0, mkdir("sub", 0755));
    TASK task = make_task("args here.txt", "prog");
    task.exec_dir = "sub";
    EXPECT_EQ(0, run_to_end(task));
    // argv[0] is the path as resolved; only the program's lookup is anchored to the slot.
    EXPECT_EQ("args\nhere.txt\n--\n", read_file("sub/here.txt"));
}

TEST(CpuSeconds, EachPartInSinglePrecision) {
    struct Case {
        long sec, usec;
        const char* printed;  // as the "exited; CPU time %f" message shows it
    };
    const Case cases[] = {
        {0, 0, "0.000000"},
        {2, 500000, "2.500000"},
        {100, 123456, "100.123456"},          // a float sum would give 100.123459
        {16777217, 500000, "16777216.500000"},  // the seconds themselves lose their last unit
    };
    for (const Case& c : cases) {
        struct timeval tv;
        tv.tv_sec = c.sec;
        tv.tv_usec = c.usec;
        char text[64];
        snprintf(text, sizeof(text), "%f", rusage_user_seconds(tv));
        EXPECT_STREQ(c.printed, text) << c.sec << "." << c.usec;
    }
}

TEST_F(TaskTest, ProjectDirApplicationRule) {
    // With no project directory the path is the text after the macro alone.
    TASK task = make_task("write ran yes", "ignored$PROJECT_DIR" + task_prog());
    EXPECT_EQ(0, run_to_end(task));
    EXPECT_EQ("yes\n", read_file("ran"));
}

TEST_F(TaskTest, TimeLimitEndsTheTask) {
    TASK task = make_task("pid t.pid sleep 100");
    task.time_limit = 10;
    char arg0[] = "wrapper";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(0, task.run(1, argv));
    ASSERT_TRUE(wait_for_task_start(task, 20));
    ASSERT_TRUE(wait_until([&] { return read_file("t.pid").size() > 0; }, 20));
    int status = -1;
    task.elapsed_time = 10;
    EXPECT_FALSE(task.poll(status));  // strictly greater
    task.elapsed_time = 11;
    EXPECT_TRUE(task.poll(status));
    EXPECT_EQ(0, status);
    EXPECT_FALSE(alive(task.pid));
}

TEST_F(TaskTest, StopAndResume) {
    for (bool multi : {false, true}) {
        clear_job_description();
        daemons.push_back(make_task("pid d.pid sleep 100"));
        char arg0[] = "wrapper";
        char* argv[] = {arg0, nullptr};
        ASSERT_EQ(0, start_daemons(1, argv));
        TASK task = make_task("pid t.pid sleep 100");
        task.multi_process = multi;
        ASSERT_EQ(0, task.run(1, argv));
        ASSERT_TRUE(wait_for_task_start(task, 20));
        ASSERT_TRUE(wait_until([&] { return read_file("t.pid").size() && read_file("d.pid").size(); }, 20));
        int daemon_pid = atoi(read_file("d.pid").c_str());
        task.stop();
        EXPECT_TRUE(task.suspended);
        EXPECT_TRUE(wait_until([&] { return process_state(task.pid) == 'T'; }, 10));
        // Only a multi-process task stops every descendant, the daemons included.
        if (multi) {
            EXPECT_TRUE(wait_until([&] { return process_state(daemon_pid) == 'T'; }, 10));
        } else {
            EXPECT_NE('T', process_state(daemon_pid));
        }
        task.resume();
        EXPECT_FALSE(task.suspended);
        EXPECT_TRUE(wait_until([&] { return process_state(task.pid) != 'T'; }, 10));
        EXPECT_TRUE(wait_until([&] { return process_state(daemon_pid) != 'T'; }, 10));
        kill_daemons();
        ::kill(task.pid, SIGKILL);
        waitpid(task.pid, nullptr, 0);
        waitpid(daemon_pid, nullptr, 0);
        unlink("t.pid");
        unlink("d.pid");
    }
}

TEST_F(TaskTest, CpuTimeNeverDecreases) {
    TASK task = make_task("spin 0.3 write spun x wait go");
    char arg0[] = "wrapper";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(0, task.run(1, argv));
    ASSERT_TRUE(wait_for_task_start(task, 20));
    ASSERT_TRUE(wait_until([] { return file_exists("spun"); }, 30));
    double during = task.cpu_time();
    EXPECT_GT(during, 0.2);
    ASSERT_TRUE(write_file("go", ""));
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return task.poll(status); }, 30));
    EXPECT_EQ(during, task.cpu_time());  // the process is gone; the value stays
    EXPECT_GE(task.final_cpu_time, during);
}

TEST_F(TaskTest, EnvironmentVector) {
    TASK task = make_task("");
    task.setenv_entries = {"A=1", "B=two"};
    char** env = nullptr;
    task.set_up_env_vars(&env, 2);
    ASSERT_TRUE(env);
    EXPECT_STREQ("A=1", env[0]);
    EXPECT_STREQ("B=two", env[1]);
    EXPECT_EQ(nullptr, env[2]);
    delete[] env;
}

static void run_missing_application() {
    daemons.push_back(TaskTest::make_task("pid d.pid sleep 100"));
    char arg0[] = "wrapper";
    char* argv[] = {arg0, nullptr};
    start_daemons(1, argv);
    wait_until([] { return read_file("d.pid").size() > 0; }, 20);
    TASK task = TaskTest::make_task("", "no_such_application");
    task.run(1, argv);
    wait_for_task_start(task, 20);
}

TEST_F(TaskTest, MissingApplicationEndsDaemonsAndExitsWithOne) {
    EXPECT_EXIT(run_missing_application(), ::testing::ExitedWithCode(1),
                "application no_such_application missing");
    int daemon_pid = atoi(read_file("d.pid").c_str());
    ASSERT_GT(daemon_pid, 0);
    EXPECT_FALSE(alive(daemon_pid));
}

static void quit_during_checkpoint() {
    nuvix_set_before_exit_hook(end_children_before_exit);
    daemons.push_back(TaskTest::make_task("pid d.pid ignore_term sleep 100"));
    char arg0[] = "wrapper";
    char* argv[] = {arg0, nullptr};
    start_daemons(1, argv);
    TASK task = TaskTest::make_task("pid t.pid sleep 100");
    task.run(1, argv);
    wait_for_task_start(task, 20);
    wait_until([] { return read_file("t.pid").size() && read_file("d.pid").size(); }, 20);
    nuvix_rt::nuvix_status.quit_requested = 1;
    write_checkpoint(3, 1.5, 2.5);
    fprintf(stderr, "still running\n");
    exit(7);
}

TEST_F(TaskTest, RuntimeExitAfterCheckpointEndsTheTask) {
    // A quit that arrives while the checkpoint is written is carried out by the runtime at the
    // end of the critical section; the hook must end the task and daemons first.
    EXPECT_EXIT(quit_during_checkpoint(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ("3 1.500000 2.500000\n", read_file("wrapper_checkpoint.txt"));
    for (const char* name : {"t.pid", "d.pid"}) {
        int pid = atoi(read_file(name).c_str());
        ASSERT_GT(pid, 0) << name;
        EXPECT_FALSE(alive(pid)) << name;
    }
}

TEST_F(TaskTest, ReapedDaemonIsForgottenAndNeverSignalledAgain) {
    daemons.push_back(make_task("pid d.pid exit 0"));
    daemons.back().daemon = true;
    char arg0[] = "wrapper";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(0, start_daemons(1, argv));
    int keeper = daemons[0].keeper_pid;
    ASSERT_GT(keeper, 0);
    ASSERT_TRUE(wait_until([&] { reap_keepers(); return daemons[0].pid == 0; }, 20));
    EXPECT_EQ(0, daemons[0].keeper_pid);
    EXPECT_EQ(-1, daemons[0].report_fd);
    EXPECT_FALSE(is_keeper(keeper));
    kill_daemons();  // nothing left to signal
}

TEST_F(TaskTest, KeeperAdoptsAndReapsOrphansAndKeepsTheStatus) {
    TASK task = make_task("orphan o.pid wait go exit 3");
    char arg0[] = "wrapper";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(0, task.run(1, argv));
    ASSERT_TRUE(wait_for_task_start(task, 20));
    ASSERT_TRUE(wait_until([] { return atoi(read_file("o.pid").c_str()) > 0; }, 20));
    int orphan = atoi(read_file("o.pid").c_str());
    // The double-forked, detached orphan stays below the task's keeper...
    std::string stat = read_file("/proc/" + std::to_string(orphan) + "/stat");
    EXPECT_EQ(task.keeper_pid, atoi(stat.c_str() + stat.rfind(')') + 4));
    // ...which reaps it when it ends, leaving no zombie.
    ::kill(orphan, SIGKILL);
    EXPECT_TRUE(wait_until([&] { return process_state(orphan) == 0; }, 10));
    int status = -1;
    EXPECT_FALSE(task.poll(status));
    write_file("go", "");
    ASSERT_TRUE(wait_until([&] { return task.poll(status); }, 20));
    EXPECT_EQ(0x300, status);
    EXPECT_TRUE(wait_until([&] { reap_keepers(); return process_state(task.keeper_pid) == 0; }, 10));
}

// The loop's one-second wait: it ends as soon as the task does, also right after a wait that
// timed out (whose following poll does not look at the pipe again).
TEST_F(TaskTest, WaitEndsWhenTheTaskEndsAfterAQuietWait) {
    TASK task = make_task("pid t.pid wait go exit 2");
    char arg0[] = "wrapper";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(0, task.run(1, argv));
    ASSERT_TRUE(wait_for_task_start(task, 20));
    ASSERT_TRUE(wait_until([] { return read_file("t.pid").size() > 0; }, 20));
    int status = -1;
    LOOP_WAIT wait;
    double start = dtime();
    LOOP_WAKE wake = wait_for_task_news(wait, task, 0.3);
    EXPECT_GE(dtime() - start, 0.25);
    EXPECT_EQ(TASK_NEWS_NONE, wake.news.kind);
    write_file("go", "");
    ASSERT_TRUE(wait_until([&] { return process_state(task.pid) == 'Z' || process_state(task.pid) == 0; }, 20));
    EXPECT_FALSE(poll_task(task, wake.news, status));  // quiet: the end is seen by the next wait
    start = dtime();
    wake = wait_for_task_news(wait, task, 20);
    EXPECT_LT(dtime() - start, 10);
    EXPECT_EQ(LOOP_TASK_NEWS, wake.event);
    ASSERT_TRUE(poll_task(task, wake.news, status));
    EXPECT_EQ(0x200, status);
    // A second task gets a wait of its own, not the first one's.
    TASK next = make_task("wait again");
    ASSERT_EQ(0, next.run(1, argv));
    ASSERT_TRUE(wait_for_task_start(next, 20));
    begin_task_wait(wait);
    start = dtime();
    wake = wait_for_task_news(wait, next, 0.3);
    EXPECT_GE(dtime() - start, 0.25);
    write_file("again", "");
    wake = wait_for_task_news(wait, next, 20);
    EXPECT_LT(dtime() - start, 10);
    EXPECT_TRUE(wait_until([&] {
        if (poll_task(next, wake.news, status)) return true;
        wake = LOOP_WAKE();
        return false;
    }, 20));
    EXPECT_EQ(0, status);
}

// The keeper reports every stop of the program. A task that stopped itself while the job is
// not suspended is continued, every time, whether the report comes during the one-second wait
// (which still lasts its whole time) or at a poll; the next task gets its own reports. The job's
// own suspension is left alone, and its stop reported late, after the resume, is no stop of the
// task's own.
TEST_F(TaskTest, SelfStoppedTaskIsContinued) {
    char arg0[] = "wrapper";
    char* argv[] = {arg0, nullptr};
    for (const char* pid_file : {"first.pid", "second.pid"}) {
        SCOPED_TRACE(pid_file);
        TASK task = make_task(std::string("pid ") + pid_file + " sleep 100");
        ASSERT_EQ(0, task.run(1, argv));
        ASSERT_TRUE(wait_for_task_start(task, 20));
        ASSERT_TRUE(wait_until([&] { return read_file(pid_file).size() > 0; }, 20));
        int status = -1;
        LOOP_WAIT wait;
        task.stop();
        ASSERT_TRUE(wait_until([&] { return process_state(task.pid) == 'T'; }, 10));
        wait_for_task_news(wait, task, 0.3);
        EXPECT_EQ('T', process_state(task.pid));
        task.resume();
        wait_for_task_news(wait, task, 0.3);
        EXPECT_FALSE(task.poll(status));
        EXPECT_FALSE(task.stop_noticed);
        for (int round = 0; round < 2; round++) {
            ::kill(task.pid, SIGSTOP);
            ASSERT_TRUE(wait_until([&] { return process_state(task.pid) == 'T'; }, 10));
            double start = dtime();
            wait_for_task_news(wait, task, 0.5);
            EXPECT_GE(dtime() - start, 0.45);
            EXPECT_TRUE(wait_until([&] {
                wait_for_task_news(wait, task, 0.1);
                return process_state(task.pid) != 'T';
            }, 10));
            EXPECT_TRUE(task.stop_noticed);
            ::kill(task.pid, SIGSTOP);
            ASSERT_TRUE(wait_until([&] { return process_state(task.pid) == 'T'; }, 10));
            EXPECT_TRUE(wait_until([&] {
                EXPECT_FALSE(task.poll(status));
                return process_state(task.pid) != 'T';
            }, 10));
        }
        ::kill(task.pid, SIGKILL);
        EXPECT_TRUE(wait_until([&] { return task.poll(status); }, 20));
        EXPECT_EQ(SIGKILL, status & 0x7f);
    }
}

}  // namespace
