// The job runner's endings beside a daemon that ignores SIGTERM: a lost client (30 s without
// heartbeat, then at most 12 s), a quit and an abort of a suspended multi-process job (at most
// 12 s: task and daemon are ended in one round, the daemon killed after its 10 s of grace),
// each with a margin for a loaded machine. Whatever the way of ending, no task, daemon or
// double-forked process may survive it. A task that takes 5 s to save its state on SIGTERM
// completes the save, whether it is quit or reaches its time limit.
#include <gtest/gtest.h>

#include <string>

#include "str_util.h"
#include "wrapper_slot.h"
#include "zip_inspect.h"

using namespace wrapper_e2e;

namespace {

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A task that double-forks a detached sleeper, beside a daemon that ignores SIGTERM.
std::string job_with_leftovers(const std::string& extra = "") {
    return job_xml(task_xml("pid daemon.pid ignore_term sleep 100", "<daemon/>") +
                   task_xml("orphan o.pid pid t.pid sleep 100", extra));
}

class WrapperEndingSlow : public WrapperSlot {
protected:
    std::vector<int> job_pids() {
        return {read_pid(path("daemon.pid")), read_pid(path("o.pid")), read_pid(path("t.pid"))};
    }
    void wait_job_running() {
        ASSERT_TRUE(wait_until([&] {
            for (int pid : job_pids()) {
                if (pid <= 0) return false;
            }
            return true;
        }, 20));
    }
    void expect_ended_without_finish(int status) {
        ASSERT_NE(-1, status) << log();
        ASSERT_TRUE(WIFEXITED(status)) << log();
        EXPECT_EQ(0, WEXITSTATUS(status)) << log();
        EXPECT_FALSE(exists("nuvix_finish_called"));
        for (int pid : job_pids()) EXPECT_FALSE(process_alive(pid)) << pid;
    }
};

TEST_F(WrapperEndingSlow, LostClient) {
    put("job.xml", job_with_leftovers());
    start();
    wait_job_running();
    emu.set_heartbeats(false);
    expect_ended_without_finish(wait_end(30 + 12 + 4));
}

TEST_F(WrapperEndingSlow, QuitWhileDaemonsRun) {
    put("job.xml", job_with_leftovers());
    start();
    wait_job_running();
    ASSERT_TRUE(emu.send_control_wait("<quit/>", 10));
    expect_ended_without_finish(wait_end(12 + 4));
    EXPECT_EQ(1, count_of(log(), "quit requested; task ")) << log();
}

TEST_F(WrapperEndingSlow, MultiProcessSuspendStopsEverythingThenAbort) {
    put("job.xml", job_with_leftovers("<multi_process/>"));
    start();
    wait_job_running();
    ASSERT_TRUE(emu.send_control_wait("<suspend/>", 10));
    for (int pid : job_pids()) {
        EXPECT_TRUE(wait_until([&] { return process_state(pid) == 'T'; }, 10)) << pid;
    }
    ASSERT_TRUE(emu.send_control_wait("<abort/>", 10));
    expect_ended_without_finish(wait_end(12 + 4));
    // One line per request acted on.
    std::string text = log();
    EXPECT_EQ(1, count_of(text, "suspended; task ")) << text;
    EXPECT_EQ(1, count_of(text, "abort requested; task ")) << text;
}

// Killed the moment its first checkpoint appears, the job must already have the list of the
// files present at its first start; the restart then packs the task's output and no input.
TEST_F(WrapperSlot, KillAtTheFirstCheckpointPacksNoInput) {
    const int INPUTS = 1500;
    for (int i = 0; i < INPUTS; i++) put("input_" + std::to_string(i) + ".dat", "input\n");
    put("job.xml", "<job_desc>\n" + task_xml("write out_1.txt done wait go", "", task_prog()) +
                       "<zip_output><zipfilename>out.zip</zipfilename><filename>\\.(dat|txt)$</filename>"
                       "</zip_output>\n</job_desc>\n");
    start();
    ASSERT_TRUE(wait_until([&] { return exists("wrapper_checkpoint.txt"); }, 30, 0.0005)) << log();
    kill(wrapper_pid, SIGKILL);
    bool listed = exists("initial_file_list");
    ASSERT_NE(-1, wait_end(10));
    EXPECT_TRUE(listed) << "a checkpoint without the list of the first start's files";
    // The keeper ends the task once the job runner is gone; the restart waits for that.
    put("go", "");
    start();
    int status = wait_end(60);
    ASSERT_TRUE(WIFEXITED(status)) << log();
    ASSERT_EQ(0, WEXITSTATUS(status)) << log();
    std::vector<std::string> entries;
    ASSERT_EQ(0, nuvix_zip_entry_names(path("out.zip"), entries)) << log();
    // The log begins after the list is made, so it is new and packed like the task's output.
    EXPECT_EQ((std::vector<std::string>{"out_1.txt", "stderr.txt"}), entries);
}

// A task's stdin is a FIFO that a daemon opens only after a dozen of the loop's seconds: the
// start waits for it as long as it takes, and the task then runs as any other.
TEST_F(WrapperSlot, AStdinFifoOpenedLateStillStartsTheTask) {
    ASSERT_EQ(0, mkfifo(path("in.fifo").c_str(), 0644));
    put("job.xml", job_xml(task_xml("wait go write in.fifo hello", "<daemon/>") +
                           task_xml("stdin copy.txt", "<stdin_filename>in.fifo</stdin_filename>")));
    start();
    ASSERT_TRUE(wait_until([&] { return log().find("wrapper: running") != std::string::npos; }, 30)) << log();
    size_t reports = emu.messages_of(EMU_STATUS).size();
    ASSERT_TRUE(wait_until([&] { return emu.messages_of(EMU_STATUS).size() >= reports + 12; }, 40)) << log();
    put("go", "");
    int status = wait_end(30);
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();
    EXPECT_EQ("hello\n", slot_file("copy.txt")) << log();
}

// A process a task leaves running goes on under its keeper (the next task may rely on it), its
// CPU counts in the job's, one line names the task, and it ends with the job.
TEST_F(WrapperSlot, AFinishedTasksLeftoverIsCountedLoggedAndEnded) {
    put("job.xml", job_xml(task_xml("burner b.pid") + task_xml("wait b.pid pid t2.pid wait go")));
    start();
    ASSERT_TRUE(wait_until([&] { return read_pid(path("t2.pid")) > 0; }, 30)) << log();
    int burner = read_pid(path("b.pid"));
    ASSERT_TRUE(process_alive(burner));
    EXPECT_NE(std::string::npos, log().find("left 1 process running; they are ended with the job")) << log();
    // The burner spins all the time; under load it still gets a second now and then.
    EXPECT_TRUE(wait_until([&] {
        std::vector<std::string> reports = emu.messages_of(EMU_STATUS);
        if (reports.empty()) return false;
        const std::string& last = reports.back();
        size_t at = last.find("<current_cpu_time>");
        return at != std::string::npos && atof(last.c_str() + at + 18) > 1.0;
    }, 60)) << "the leftover's CPU time is not counted\n" << log();
    EXPECT_TRUE(process_alive(burner)) << "the leftover was ended before the job";
    put("go", "");
    int status = wait_end(30);
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();
    EXPECT_FALSE(process_alive(burner));
}

struct TermSave {
    const char* name;
    const char* task_extra;
    const char* request;  // null: the time limit ends the task
};
void PrintTo(const TermSave& t, std::ostream* os) { *os << t.name; }

class SavingOnTerm : public WrapperSlot, public ::testing::WithParamInterface<TermSave> {};

TEST_P(SavingOnTerm, FiveSecondSaveCompletes) {
    const TermSave& t = GetParam();
    put("job.xml", job_xml(task_xml("save_on_term 5 saved.txt pid t.pid sleep", t.task_extra, hygiene_task()) +
                           task_xml("exit 0", "", hygiene_task())));
    start();
    ASSERT_TRUE(wait_until([&] { return read_pid(path("t.pid")) > 0; }, 30)) << log();
    double t0 = dtime();
    if (t.request) {
        ASSERT_TRUE(emu.send_control_wait(t.request, 10));
        t0 = dtime();
    } else {
        ASSERT_TRUE(wait_until([&] { return log().find("reached time limit") != std::string::npos; }, 60))
            << log();
    }
    // A process that exits on SIGTERM ends the job's wait for it as soon as it is gone.
    EXPECT_TRUE(wait_until([&] { return !process_alive(read_pid(path("t.pid"))); }, 6 + 4)) << log();
    printf("[ ending ] %s: the saving task gone %.2f s after SIGTERM\n", t.name, dtime() - t0);
    int status = wait_end(30);
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();
    EXPECT_EQ("saved\n", slot_file("saved.txt")) << "the task was killed while it saved\n" << log();
}

INSTANTIATE_TEST_SUITE_P(Endings, SavingOnTerm, ::testing::Values(
    TermSave{"Quit", "", "<quit/>"},
    TermSave{"TimeLimit", "<time_limit>2</time_limit>", nullptr}),
    [](const ::testing::TestParamInfo<TermSave>& info) { return std::string(info.param.name); });

}  // namespace
