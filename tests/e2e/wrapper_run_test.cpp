// The real wrapper in a slot driven by the client emulator: task order and daemons, the
// child's environment, working directory and stream files, macros, progress arithmetic,
// checkpoints and restart, client requests, time limit, trickle and every way of ending.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "str_util.h"
#include "wrapper_slot.h"
#include "zip_facade.h"

using namespace wrapper_e2e;

namespace {

TEST_F(WrapperSlot, TasksRunInOrderBesideDaemons) {
    put("job.xml", job_xml(task_xml("pid daemon.pid sleep 100", "<daemon/>") +
                           task_xml("wait daemon.pid append order.txt A") +
                           task_xml("append order.txt B")));
    EXPECT_EQ(0, run_to_end());
    EXPECT_EQ("A\nB\n", slot_file("order.txt"));
    int daemon_pid = read_pid(path("daemon.pid"));
    ASSERT_GT(daemon_pid, 0);
    EXPECT_FALSE(process_alive(daemon_pid));
    EXPECT_EQ("0\n", slot_file("nuvix_finish_called"));
    EXPECT_EQ(0u, slot_file("wrapper_checkpoint.txt").rfind("2 ", 0));
    EXPECT_NE(std::string::npos, log().find("wrapper (7.5.26012): starting"));
}

TEST_F(WrapperSlot, EnvironmentAndWorkingDirectory) {
    ASSERT_EQ(0, mkdir(path("sub").c_str(), 0755));
    put("job.xml", job_xml(task_xml("env ../env1.txt cwd here.txt",
                                    "<setenv>FOO=bar</setenv><setenv>THREADS=$NTHREADS</setenv>"
                                    "<exec_dir>sub</exec_dir>") +
                           task_xml("env env2.txt")));
    EXPECT_EQ(0, run_to_end({"--nthreads", "3"}));
    EXPECT_EQ("FOO=bar\nTHREADS=3\n", slot_file("env1.txt"));
    std::string cwd = slot_file("sub/here.txt");
    EXPECT_EQ(0, cwd.compare(cwd.size() - 5, 5, "/sub\n")) << cwd;
    // Without setenv the whole environment of the job runner is inherited.
    EXPECT_NE(std::string::npos, slot_file("env2.txt").find("PATH="));
}

TEST_F(WrapperSlot, StreamFilesAreAppendedTo) {
    put("out.txt", "old\n");
    put("in.txt", "input data\n");
    put("job.xml", job_xml(task_xml("say new stdin copy.txt",
                                    "<stdout_filename>out.txt</stdout_filename>"
                                    "<stdin_filename>in.txt</stdin_filename>")));
    EXPECT_EQ(0, run_to_end());
    EXPECT_EQ("old\nnew\n", slot_file("out.txt"));
    EXPECT_EQ("input data\n", slot_file("copy.txt"));
}

TEST_F(WrapperSlot, LogicalNamesAreResolved) {
    // The client names the application and the stream files through soft-link files.
    put("worker", "<soft_link>" + task_prog() + "</soft_link>\n");
    put("result", "<soft_link>real_result.txt</soft_link>\n");
    put("job.xml", job_xml(task_xml("say resolved", "<stdout_filename>result</stdout_filename>", "worker")));
    EXPECT_EQ(0, run_to_end());
    EXPECT_EQ("resolved\n", slot_file("real_result.txt"));
}

struct MacroCase {
    std::vector<std::string> args;
    bool append;
    const char* expected;  // lines written by "args"
};

void PrintTo(const MacroCase& c, std::ostream* os) {
    for (const std::string& a : c.args) *os << a << " ";
    *os << (c.append ? "(appended)" : "");
}

class WrapperMacros : public WrapperSlot, public ::testing::WithParamInterface<MacroCase> {};

TEST_P(WrapperMacros, CommandLineMacros) {
    const MacroCase& c = GetParam();
    put("job.xml", job_xml(task_xml("args a.txt $NTHREADS $GPU_DEVICE_NUM",
                                    c.append ? "<append_cmdline_args/>" : "")));
    EXPECT_EQ(0, run_to_end(c.args));
    EXPECT_EQ(c.expected, slot_file("a.txt"));
}

INSTANTIATE_TEST_SUITE_P(Options, WrapperMacros, ::testing::Values(
    MacroCase{{}, false, "args\na.txt\n1\n$GPU_DEVICE_NUM\n--\n"},
    MacroCase{{"--nthreads", "4", "--device", "2"}, false, "args\na.txt\n4\n2\n--\n"},
    MacroCase{{"--nthreads", "4", "--device", "2"}, true,
              "args\na.txt\n4\n2\n--nthreads\n4\n--device\n2\n--\n"},
    MacroCase{{"--device"}, true, "args\na.txt\n1\n$GPU_DEVICE_NUM\n--device\n--\n"}),
    [](const ::testing::TestParamInfo<MacroCase>& info) { return "Case" + std::to_string(info.index); });

struct WeightCase {
    const char* name;
    const char* first;   // weights of the two tasks
    const char* second;
    double during;       // reported while the second task is at 0.5
};

void PrintTo(const WeightCase& c, std::ostream* os) { *os << c.name; }

class WrapperWeights : public WrapperSlot, public ::testing::WithParamInterface<WeightCase> {};

TEST_P(WrapperWeights, FractionDone) {
    const WeightCase& c = GetParam();
    put("job.xml", job_xml(task_xml("exit 0", std::string("<weight>") + c.first + "</weight>") +
                           task_xml("write fd 0.5 wait go", std::string("<weight>") + c.second +
                                    "</weight><fraction_done_filename>fd</fraction_done_filename>")));
    start();
    EXPECT_TRUE(wait_fraction(c.during, 20)) << last_fraction();
    put("go", "");
    EXPECT_EQ(0, WEXITSTATUS(wait_end(30)));
    EXPECT_DOUBLE_EQ(1.0, last_fraction());
}

INSTANTIATE_TEST_SUITE_P(Weights, WrapperWeights, ::testing::Values(
    // 1/4 + 0.5 x 3/4
    WeightCase{"OneAndThree", "1", "3", 0.625},
    // A total of 0: every task counts the same.
    WeightCase{"AllZero", "0", "0", 0.75},
    // A negative weight counts as 0, so here every task counts the same again.
    WeightCase{"NegativeCountsAsZero", "-1", "-3", 0.75},
    // So does one that is not finite: only the second task's weight of 2 counts.
    WeightCase{"NotFiniteCountsAsZero", "nan", "2", 0.5},
    // Weights whose sum is beyond the largest double keep their proportions.
    WeightCase{"SumBeyondTheLargestDouble", "1e308", "1e308", 0.75}),
    [](const ::testing::TestParamInfo<WeightCase>& info) { return std::string(info.param.name); });

TEST_F(WrapperSlot, FractionFileTailWindow) {
    // Only the last 32 bytes count: 0.9 lies before them, the text line after 0.42 is no number.
    put("job.xml", job_xml(task_xml("write fd 0.9 append fd xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx "
                                    "append fd 0.42 append fd done wait go",
                                    "<fraction_done_filename>fd</fraction_done_filename>")));
    start();
    EXPECT_TRUE(wait_fraction(0.42, 20));
    put("go", "");
    EXPECT_EQ(0, WEXITSTATUS(wait_end(30)));
}

TEST_F(WrapperSlot, TaskCheckpointMakesAJobCheckpoint) {
    // The file is there, with its first time, before the job runner's first look: a file that
    // appears later is a checkpoint of its own, and a busy machine can delay the task's start.
    put("ck", "");
    struct timespec first[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path("ck").c_str(), first, 0));
    put("job.xml", job_xml(task_xml("write ready x wait tick mtime ck 2000000 wait go",
                                    "<checkpoint_filename>ck</checkpoint_filename>")));
    start();
    ASSERT_TRUE(wait_file("ready", 20));
    // Two status reports later the job runner has seen the file once: that is only its baseline.
    size_t seen = emu.messages_of(EMU_STATUS).size();
    ASSERT_TRUE(wait_until([&] { return emu.messages_of(EMU_STATUS).size() >= seen + 2; }, 20));
    EXPECT_FALSE(exists("wrapper_checkpoint.txt"));
    put("tick", "");
    // The running task's index: a restart from here runs this task again.
    EXPECT_TRUE(wait_until([&] { return slot_file("wrapper_checkpoint.txt").rfind("0 ", 0) == 0; }, 20));
    put("go", "");
    EXPECT_EQ(0, WEXITSTATUS(wait_end(30)));
    EXPECT_EQ(0u, slot_file("wrapper_checkpoint.txt").rfind("1 ", 0));
    EXPECT_FALSE(exists("wrapper_checkpoint.txt.tmp"));
}

TEST_F(WrapperSlot, RestartResumesWithFirstUnfinishedTask) {
    put("wrapper_checkpoint.txt", "1 100.000000 50.000000\n");
    put("job.xml", job_xml(task_xml("append order.txt A") + task_xml("append order.txt B")));
    EXPECT_EQ(0, run_to_end());
    EXPECT_EQ("B\n", slot_file("order.txt"));
    double cpu = 0, run = 0;
    int n = 0;
    ASSERT_EQ(3, sscanf(slot_file("wrapper_checkpoint.txt").c_str(), "%d %lf %lf", &n, &cpu, &run));
    EXPECT_EQ(2, n);
    EXPECT_GE(cpu, 100.0);
    // Carried on from the checkpoint. A poll adds a second only while the task still runs, and
    // a task this short may be gone at the first poll when the machine is busy.
    EXPECT_GE(run, 50.0);
    // The CPU time reported while the second task ran starts from the checkpointed 100 s.
    std::vector<std::string> reports = emu.messages_of(EMU_STATUS);
    ASSERT_FALSE(reports.empty());
    EXPECT_GE(atof(reports.front().c_str() + reports.front().find("<current_cpu_time>") + 18), 100.0);
}

TEST_F(WrapperSlot, CheckpointCountTooLarge) {
    put("wrapper_checkpoint.txt", "5 0.000000 0.000000\n");
    put("job.xml", job_xml(task_xml("pid daemon.pid sleep 100", "<daemon/>") + task_xml("exit 0")));
    EXPECT_EQ(1, run_to_end());
    EXPECT_NE(std::string::npos, log().find("Checkpoint file: ntasks_completed too large: 5 > 1"));
    EXPECT_FALSE(exists("daemon.pid"));
}

TEST_F(WrapperSlot, GarbageCheckpointRunsEveryTask) {
    put("wrapper_checkpoint.txt", "\x01\x02garbage 7\n");
    put("job.xml", job_xml(task_xml("append order.txt A") + task_xml("append order.txt B")));
    EXPECT_EQ(0, run_to_end());
    EXPECT_EQ("A\nB\n", slot_file("order.txt"));
}

TEST_F(WrapperSlot, SuspendAndResume) {
    put("job.xml", job_xml(task_xml("pid t.pid wait go")));
    start();
    ASSERT_TRUE(wait_file("t.pid", 20));
    int task = read_pid(path("t.pid"));
    ASSERT_TRUE(emu.send_control_wait("<suspend/>", 10));
    EXPECT_TRUE(wait_until([&] { return process_state(task) == 'T'; }, 60))
        << "state " << process_state(task) << "\n" << log();
    ASSERT_TRUE(emu.send_control_wait("<resume/>", 10));
    EXPECT_TRUE(wait_until([&] { return process_state(task) != 'T'; }, 60)) << log();
    put("go", "");
    EXPECT_EQ(0, WEXITSTATUS(wait_end(30)));
}

struct EndRequest {
    const char* request;
    bool suspend_first;
};

void PrintTo(const EndRequest& r, std::ostream* os) {
    *os << r.request << (r.suspend_first ? " while suspended" : "");
}

class WrapperQuit : public WrapperSlot, public ::testing::WithParamInterface<EndRequest> {};

TEST_P(WrapperQuit, RequestEndsTaskWithoutFinishing) {
    put("job.xml", job_xml(task_xml("pid t.pid sleep 100")));
    start();
    ASSERT_TRUE(wait_file("t.pid", 20));
    int task = read_pid(path("t.pid"));
    if (GetParam().suspend_first) {
        ASSERT_TRUE(emu.send_control_wait("<suspend/>", 10));
        // Generous: under full load the wrapper's next poll can be many seconds away.
        ASSERT_TRUE(wait_until([&] { return process_state(task) == 'T'; }, 60))
            << "state " << process_state(task) << "\n" << log();
    }
    ASSERT_TRUE(emu.send_control_wait(GetParam().request, 10));
    int status = wait_end(30);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_FALSE(process_alive(task));
    EXPECT_FALSE(exists("nuvix_finish_called"));
}

INSTANTIATE_TEST_SUITE_P(Requests, WrapperQuit, ::testing::Values(
    EndRequest{"<quit/>", false}, EndRequest{"<abort/>", false},
    EndRequest{"<quit/>", true}, EndRequest{"<abort/>", true}),
    [](const ::testing::TestParamInfo<EndRequest>& info) {
        return std::string(info.param.request[1] == 'q' ? "Quit" : "Abort") +
               (info.param.suspend_first ? "WhileSuspended" : "");
    });

TEST_F(WrapperSlot, TimeLimitKillsTaskAndGoesOn) {
    put("job.xml", job_xml(task_xml("pid t.pid sleep 100", "<time_limit>2</time_limit>") +
                           task_xml("append order.txt B")));
    EXPECT_EQ(0, run_to_end());
    EXPECT_EQ("B\n", slot_file("order.txt"));
    EXPECT_NE(std::string::npos, log().find("reached time limit 2"));
    EXPECT_FALSE(process_alive(read_pid(path("t.pid"))));
}

TEST_F(WrapperSlot, TrickleAtThePeriod) {
    put("job.xml", job_xml(task_xml("sleep 3.5")));
    EXPECT_EQ(0, run_to_end({"--trickle", "2"}));
    std::string trickle = slot_file("trickle_up.xml");
    EXPECT_NE(std::string::npos, trickle.find("<variety>cpu_time</variety>")) << trickle;
    // The file holds the latest trickle: at 2 s of run time, or at 4 s when a loaded machine
    // kept the task running past its fourth second.
    size_t at = trickle.find("<cpu_time>");
    ASSERT_NE(std::string::npos, at) << trickle;
    double sent = atof(trickle.c_str() + at + strlen("<cpu_time>"));
    EXPECT_TRUE(sent == 2 || sent == 4) << trickle;
    EXPECT_NE(std::string::npos, trickle.find(".000000</cpu_time>")) << trickle;
}

// A report the client has not taken yet waits for it and goes out as soon as the channel is
// free again, not a second later with the next one: here the first task's end (half the job),
// reported while the client does not read.
TEST_F(WrapperSlot, PendingReportGoesOutWhenTheClientReadsAgain) {
    put("job.xml", job_xml(task_xml("wait a_go") + task_xml("pid b.pid wait b_go")));
    start();
    ASSERT_TRUE(emu.wait_message(EMU_STATUS, "<fraction_done>", 20));
    emu.set_reading(false);
    // A report of the once-a-second loop fills the channel and stays there unread.
    ASSERT_TRUE(nuvix_test::wait_until(
        [&] { return emu.channels()->status_out.full.load() != 0; }, 20));
    put("a_go", "");
    ASSERT_TRUE(wait_file("b.pid", 20));
    double reading_again = dtime();
    emu.set_reading(true);
    double arrived = -1;
    ASSERT_TRUE(nuvix_test::wait_until([&] {
        for (const EMULATED_MSG& m : emu.messages()) {
            if (m.channel == EMU_STATUS && m.time >= reading_again &&
                m.text.find("<fraction_done>5.000000e-01</fraction_done>") != std::string::npos) {
                arrived = m.time;
                return true;
            }
        }
        return false;
    }, 20)) << log();
    // The loop's next report would come about a second after the second task started.
    EXPECT_LT(arrived - reading_again, 0.7);
    put("b_go", "");
    EXPECT_EQ(0, WEXITSTATUS(wait_end(30)));
}

TEST_F(WrapperSlot, JobWithoutTasks) {
    put("job.xml", job_xml(task_xml("pid daemon.pid sleep 100", "<daemon/>")));
    EXPECT_EQ(0, run_to_end());
    EXPECT_EQ("0\n", slot_file("nuvix_finish_called"));
    EXPECT_NE(std::string::npos, log().find("(pid daemon.pid sleep 100)"));
    // The daemon may be ended before it writes its id; if it did, it is gone.
    if (exists("daemon.pid")) {
        EXPECT_FALSE(process_alive(read_pid(path("daemon.pid"))));
    }
}

TEST_F(WrapperSlot, OrphanStaysBelowTheJobAndEndsWithIt) {
    put("job.xml", job_xml(task_xml("orphan o.pid wait go")));
    start();
    ASSERT_TRUE(wait_file("o.pid", 20));
    ASSERT_TRUE(wait_until([&] { return read_pid(path("o.pid")) > 0; }, 10));
    int orphan = read_pid(path("o.pid"));
    std::string stat = nuvix_test::read_file("/proc/" + std::to_string(orphan) + "/stat");
    // Adopted by the keeper that runs the task, a child of the wrapper.
    int keeper = atoi(stat.c_str() + stat.rfind(')') + 4);
    std::string keeper_stat = nuvix_test::read_file("/proc/" + std::to_string(keeper) + "/stat");
    EXPECT_EQ(wrapper_pid, atoi(keeper_stat.c_str() + keeper_stat.rfind(')') + 4));
    put("go", "");
    EXPECT_EQ(0, WEXITSTATUS(wait_end(30)));
    EXPECT_FALSE(process_alive(orphan));
}

TEST_F(WrapperSlot, ArchivesAroundTheTasks) {
    put("data.txt", "packed input\n");
    ASSERT_EQ(0, nuvix_zip(ZIP_CREATE, path("in.zip"), path("data.txt")));
    ASSERT_EQ(0, unlink(path("data.txt").c_str()));
    put("job.xml", "<job_desc>\n<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" +
                   task_xml("stdin copy_1.txt", "<stdin_filename>data.txt</stdin_filename>") +
                   "<zip_output><zipfilename>out.zip</zipfilename><filename>^copy_</filename>"
                   "<filename>data</filename></zip_output>\n</job_desc>\n");
    EXPECT_EQ(0, run_to_end());
    EXPECT_FALSE(exists("in.zip"));
    EXPECT_EQ("packed input\n", slot_file("copy_1.txt"));
    // Written at the first start, before the zero checkpoint: the input is on it, so not packed.
    std::string initial = slot_file("initial_file_list");
    EXPECT_NE(std::string::npos, initial.find("data.txt\n"));
    TempDir out;
    ASSERT_EQ(0, nuvix_zip(ZIP_EXTRACT, path("out.zip"), out.path()));
    EXPECT_EQ("packed input\n", read_file(out.file("copy_1.txt")));
    EXPECT_FALSE(file_exists(out.file("data.txt")));
    EXPECT_FALSE(file_exists(out.file("wrapper_checkpoint.txt")));
}

class WrapperStandalone : public WrapperSlot {
    void SetUp() override { make_slot(false); }
};

TEST_F(WrapperStandalone, RunsWithoutAClient) {
    put("job.xml", job_xml(task_xml("append order.txt A")));
    EXPECT_EQ(0, run_to_end());
    EXPECT_EQ("A\n", slot_file("order.txt"));
    EXPECT_NE(std::string::npos, log().find("standalone"));
}

struct EndingCase {
    const char* name;
    std::string job;   // job.xml; empty = none
    int exit_status;   // as the client reads it
    const char* message;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class WrapperEndings : public WrapperSlot, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(WrapperEndings, StatusAndMessage) {
    const EndingCase& c = GetParam();
    put("notexec", "just text\n");
    ASSERT_EQ(0, mkdir(path("out_dir.zip").c_str(), 0755));
    if (!c.job.empty()) put("job.xml", c.job);
    EXPECT_EQ(c.exit_status, run_to_end());
    EXPECT_NE(std::string::npos, log().find(c.message)) << log();
    // Every ending removes the slot's lock and claim, so that the next start need not wait.
    EXPECT_FALSE(exists("nuvix_lockfile")) << log();
    EXPECT_FALSE(exists("nuvix_slot_claim")) << log();
    // Nothing of the job survives its end.
    if (exists("daemon.pid")) {
        EXPECT_FALSE(process_alive(read_pid(path("daemon.pid"))));
    }
}

static std::string many_arguments() {
    std::string args = "exit 0";
    for (int i = 0; i < 300; i++) args += " x";
    return args;
}

static const std::string daemon_task = task_xml("pid daemon.pid sleep 100", "<daemon/>");

INSTANTIATE_TEST_SUITE_P(Cases, WrapperEndings, ::testing::Values(
    EndingCase{"ExitCode3", job_xml(daemon_task + task_xml("wait daemon.pid exit 3")), 195,
               "app exit status: 0x300"},
    EndingCase{"NoJobFile", "", 256 - 108, "can't parse job file: -108"},
    EndingCase{"NotAJob", "<other/>", 256 - 112, "can't parse job file: -112"},
    EndingCase{"TruncatedJob", "<job_desc><task><application>x", 256 - 112, "can't parse job file: -112"},
    EndingCase{"MissingApplication", job_xml(daemon_task + task_xml("exit 0", "", "no_such_app")), 1,
               "application no_such_app missing"},
    EndingCase{"BadExecDir", job_xml(task_xml("exit 0", "<exec_dir>no_dir</exec_dir>")), 195,
               "chdir() to no_dir failed\n"},
    EndingCase{"BadExecDirStatus", job_xml(task_xml("exit 0", "<exec_dir>no_dir</exec_dir>")), 195,
               "app exit status: 0x100"},
    EndingCase{"NotExecutable", job_xml(task_xml("exit 0", "", "notexec")), 195,
               "execv() failed: Permission denied\n"},
    EndingCase{"NotExecutableStatus", job_xml(task_xml("exit 0", "", "notexec")), 195,
               "app exit status: 0x6c00"},
    EndingCase{"OutputArchiveNameIsADirectory",
               "<job_desc>\n" + task_xml("write out_1.txt x") +
                   "<zip_output><zipfilename>out_dir.zip</zipfilename><filename>^out_</filename>"
                   "</zip_output>\n</job_desc>\n",
               1, "nuvix_zip() failed"},
    EndingCase{"BadOutputPattern",
               job_xml(daemon_task + task_xml("exit 0", "<fraction_done_pattern>(unclosed</fraction_done_pattern>")),
               1, "unterminated ()"},
    EndingCase{"UnwritableStdout", job_xml(task_xml("exit 0", "<stdout_filename>no_dir/out</stdout_filename>")),
               195, "Can't open no_dir/out for stdout; exiting"},
    EndingCase{"TooManyArguments", job_xml(daemon_task + task_xml(many_arguments())), 256 - 118,
               "has 302 arguments; at most 254 fit"},
    EndingCase{"DaemonCannotStart", job_xml(daemon_task + task_xml(many_arguments(), "<daemon/>")), 256 - 118,
               "start_daemons(): -118"}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

}  // namespace
