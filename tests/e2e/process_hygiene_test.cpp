// Process hygiene that shows quickly: a task starts with a clean signal state and
// with descriptors 0 to 2 only, whatever the wrapper inherited; orphans that a task
// leaves by the thousand do not pile up as zombies; a task that stops itself is
// continued; ending signals reach the main thread only; a time-limit kill keeps the
// task's CPU time and the daemons; a second wrapper in a running slot changes nothing
// there before it has the lock.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "wrapper_slot.h"
#include "zip_facade.h"

using namespace wrapper_e2e;

namespace {

// Zombies whose parent is `parent` or a child of it (a keeper).
int zombie_children(int parent) {
    int count = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    while (struct dirent* e = readdir(proc)) {
        int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = nuvix_test::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 4 >= stat.size()) continue;
        if (stat[paren + 2] != 'Z') continue;
        int ppid = atoi(stat.c_str() + paren + 4);
        std::string up = nuvix_test::read_file("/proc/" + std::to_string(ppid) + "/stat");
        size_t up_paren = up.rfind(')');
        int grandparent = up_paren == std::string::npos ? 0 : atoi(up.c_str() + up_paren + 4);
        if (ppid == parent || grandparent == parent) count++;
    }
    closedir(proc);
    return count;
}

// The wrapper is started with signals blocked and ignored, as a careless
// parent might leave them; the tasks and daemons must not inherit that, but for
// a terminal's signal that a client started with nohup ignores (SIGHUP here).
TEST_F(WrapperSlot, TasksAndDaemonsStartWithACleanSignalState) {
    put("job.xml", job_xml(task_xml("signals daemon_sig.txt sleep", "<daemon/>", hygiene_task()) +
                           task_xml("wait daemon_sig.txt signals task_sig.txt", "",
                                    hygiene_task())));
    sigset_t blocked, saved_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask);
    struct sigaction ignore = {}, saved[3];
    ignore.sa_handler = SIG_IGN;
    const int ignored[3] = {SIGUSR2, SIGPIPE, SIGHUP};
    for (int i = 0; i < 3; i++) sigaction(ignored[i], &ignore, &saved[i]);
    start();
    for (int i = 0; i < 3; i++) sigaction(ignored[i], &saved[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);

    int status = wait_end(60);
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(WEXITSTATUS(status), 0) << log();
    const std::string clean = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000001\n";
    EXPECT_EQ(slot_file("task_sig.txt"), clean);
    EXPECT_EQ(slot_file("daemon_sig.txt"), clean);
}

// A client run with nohup or in the background of a script ignores the terminal's signals;
// one of them sent to the job's whole process group must not end any program of the job.
class IgnoredTerminalSignal : public WrapperSlot, public ::testing::WithParamInterface<int> {};

TEST_P(IgnoredTerminalSignal, SentToTheGroupChangesNothing) {
    int sig = GetParam();
    put("job.xml", job_xml(task_xml("pid d.pid sleep", "<daemon/>", hygiene_task()) +
                           task_xml("wait d.pid pid t.pid wait go", "", hygiene_task())));
    struct sigaction ignore = {}, saved;
    ignore.sa_handler = SIG_IGN;
    sigaction(sig, &ignore, &saved);
    own_group = true;
    start();
    sigaction(sig, &saved, nullptr);
    ASSERT_TRUE(wait_until([&] { return read_pid(path("t.pid")) > 0; }, 30)) << log();
    int daemon = read_pid(path("d.pid"));
    ASSERT_EQ(0, kill(-wrapper_pid, sig));
    // Delivered before the task can see the file: a task the signal ends never exits 0.
    put("go", "");
    int status = wait_end(60);
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();
    EXPECT_EQ(std::string::npos, log().find("app exit status")) << log();
    EXPECT_FALSE(process_alive(daemon));
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredTerminalSignal, ::testing::Values(SIGHUP, SIGINT, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

// A task whose start blocks (its stdin a FIFO nobody opens) is no reason for the loop to stop:
// the reports go on. Ended then, by a quit or a signal, the start is ended at once (it runs the
// job runner's own code and has nothing to save), not after a grace and the final sweep.
struct BlockedStartEnding {
    const char* name;
    const char* request;  // control message; null: SIGTERM to the job runner
};

void PrintTo(const BlockedStartEnding& e, std::ostream* os) { *os << e.name; }

class BlockedStart : public WrapperSlot, public ::testing::WithParamInterface<BlockedStartEnding> {};

TEST_P(BlockedStart, KeepsTheLoopsSecondAndEndsPromptly) {
    const BlockedStartEnding& e = GetParam();
    ASSERT_EQ(0, mkfifo(path("in.fifo").c_str(), 0644));
    put("job.xml", job_xml(task_xml("stdin copy.txt", "<stdin_filename>in.fifo</stdin_filename>")));
    start();
    ASSERT_TRUE(wait_until([&] { return log().find("wrapper: running") != std::string::npos; }, 30)) << log();
    size_t reports = emu.messages_of(EMU_STATUS).size();
    EXPECT_TRUE(wait_until([&] { return emu.messages_of(EMU_STATUS).size() >= reports + 2; }, 8))
        << "no status reports while the task starts\n" << log();
    if (e.request) {
        ASSERT_TRUE(emu.send_control_wait(e.request, 10));
    } else {
        ASSERT_EQ(0, kill(wrapper_pid, SIGTERM));
    }
    // Well within the grace a task's processes get (10 s) and the sweep after it.
    int status = wait_end(6 + 4);
    ASSERT_NE(-1, status) << "the ending waited for the start\n" << log();
    if (e.request) {
        ASSERT_TRUE(WIFEXITED(status)) << log();
        EXPECT_EQ(0, WEXITSTATUS(status)) << log();
    } else {
        ASSERT_TRUE(WIFSIGNALED(status)) << log();
        EXPECT_EQ(SIGTERM, WTERMSIG(status)) << log();
    }
    EXPECT_EQ(std::string::npos, log().find("fork()")) << log();
    EXPECT_EQ(std::string::npos, log().find("still ending")) << log();
    EXPECT_FALSE(exists("nuvix_finish_called"));
    EXPECT_EQ(processes_in(emu.slot_dir()), std::vector<int>()) << log();
}

INSTANTIATE_TEST_SUITE_P(Endings, BlockedStart,
                         ::testing::Values(BlockedStartEnding{"Quit", "<quit/>"},
                                           BlockedStartEnding{"Sigterm", nullptr}),
                         [](const ::testing::TestParamInfo<BlockedStartEnding>& info) {
                             return std::string(info.param.name);
                         });

// A task that stops its parent (the keeper) or its whole process group must not hang the job:
// the keeper is continued, the task's own stop too, and the job goes on to its end.
class StoppingTask : public WrapperSlot, public ::testing::WithParamInterface<const char*> {};

TEST_P(StoppingTask, DoesNotHangTheJob) {
    put("job.xml", job_xml(task_xml(std::string(GetParam()) + " write first.txt x") +
                           task_xml("write second.txt y")));
    start();
    int status = wait_end(30);
    ASSERT_NE(-1, status) << "the job hangs\n" << log();
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();
    EXPECT_EQ("y\n", slot_file("second.txt")) << log();
    EXPECT_NE(std::string::npos, log().find("was stopped; continuing it")) << log();
}

INSTANTIATE_TEST_SUITE_P(Stops, StoppingTask, ::testing::Values("stop_parent", "stop_group"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// The client (or anyone) killing the job runner's whole process group with SIGKILL: the
// keepers are outside it and end their trees, a task's new session included.
TEST_F(WrapperSlot, AGroupKillLeavesNothingOfTheJob) {
    put("job.xml", job_xml(task_xml("pid d.pid sleep 100", "<daemon/>") +
                           task_xml("wait d.pid orphan o.pid pid t.pid sleep 100")));
    own_group = true;
    start();
    ASSERT_TRUE(wait_until([&] { return read_pid(path("t.pid")) > 0 && read_pid(path("o.pid")) > 0; }, 30))
        << log();
    std::vector<int> job = {read_pid(path("d.pid")), read_pid(path("o.pid")), read_pid(path("t.pid"))};
    ASSERT_EQ(0, kill(-wrapper_pid, SIGKILL));
    ASSERT_NE(-1, wait_end(10));
    EXPECT_TRUE(wait_until([&] {
        for (int pid : job) {
            if (process_alive(pid)) return false;
        }
        return true;
    }, 12 + 4)) << log();
    EXPECT_TRUE(wait_until([&] { return processes_in(emu.slot_dir()).empty(); }, 5)) << log();
}

// In ps the keeper between the wrapper and each task goes by a name of its own.
TEST_F(WrapperSlot, TheKeeperHasAProcessNameOfItsOwn) {
    put("job.xml", job_xml(task_xml("pid t.pid wait go")));
    start({"--nthreads", "2"});
    ASSERT_TRUE(wait_until([&] { return read_pid(path("t.pid")) > 0; }, 30)) << log();
    std::string stat = nuvix_test::read_file("/proc/" + std::to_string(read_pid(path("t.pid"))) + "/stat");
    int keeper = atoi(stat.c_str() + stat.rfind(')') + 4);
    ASSERT_GT(keeper, 0);
    EXPECT_NE(keeper, wrapper_pid);
    std::string comm = nuvix_test::read_file("/proc/" + std::to_string(keeper) + "/comm");
    std::string cmdline = nuvix_test::read_file("/proc/" + std::to_string(keeper) + "/cmdline");
    EXPECT_EQ("nuvix-keeper\n", comm);
    EXPECT_EQ("nuvix-keeper", std::string(cmdline.c_str()));
    EXPECT_EQ(std::string::npos, cmdline.find("nthreads"));
    put("go", "");
    int status = wait_end(30);
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();
}

TEST_F(WrapperSlot, ThousandOrphansLeaveNoZombies) {
    put("job.xml", job_xml(task_xml("churn 1000 churned wait go", "", hygiene_task())));
    start();
    int peak = 0;
    ASSERT_TRUE(wait_until([&] {
        int z = zombie_children(wrapper_pid);
        if (z > peak) peak = z;
        return exists("churned");
    }, 60)) << log();
    printf("[ zombies ] at most %d seen below the wrapper while 1000 orphans ended\n", peak);
    EXPECT_TRUE(wait_until([&] { return zombie_children(wrapper_pid) == 0; }, 5))
        << zombie_children(wrapper_pid) << " zombies left";
    put("go", "");
    int status = wait_end(60);
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Descriptors the client leaves open without close-on-exec never reach a task or daemon.
TEST_F(WrapperSlot, TasksAndDaemonsStartWithTheStandardDescriptorsOnly) {
    put("job.xml", job_xml(task_xml("fds daemon_fds.txt sleep", "<daemon/>", hygiene_task()) +
                           task_xml("wait daemon_fds.txt fds task_fds.txt", "", hygiene_task())));
    int opened[3];
    const int wanted[3] = {7, 10, 251};
    for (int i = 0; i < 3; i++) {
        int fd = open(path("job.xml").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        opened[i] = dup2(fd, wanted[i]);
        close(fd);
        ASSERT_EQ(wanted[i], opened[i]);
    }
    start();
    for (int fd : opened) close(fd);
    int status = wait_end(60);
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();
    EXPECT_EQ("0\n1\n2\n", slot_file("task_fds.txt"));
    EXPECT_EQ("0\n1\n2\n", slot_file("daemon_fds.txt"));
}

// A task that stops itself while the job is not suspended would hang the job in silence.
TEST_F(WrapperSlot, TaskThatStopsItselfIsContinuedAndLoggedOnce) {
    put("job.xml", job_xml(task_xml("stop stop append after.txt went_on", "", hygiene_task())));
    int status = 0;
    start();
    status = wait_end(30);
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();
    EXPECT_EQ("went_on\n", slot_file("after.txt"));
    std::string text = log();
    size_t first = text.find("stopped itself; continuing it");
    EXPECT_NE(std::string::npos, first) << text;
    EXPECT_EQ(std::string::npos, text.find("stopped itself", first + 1)) << text;
}

// SIGTERM, SIGINT and SIGHUP end the job on the main thread only; taken by another thread, the
// main loop would see the tasks die meanwhile and finish the job as failed.
TEST_F(WrapperSlot, EndingSignalsAreTakenByTheMainThreadOnly) {
    put("job.xml", job_xml(task_xml("pid t.pid sleep 100")));
    start();
    ASSERT_TRUE(wait_until([&] { return read_pid(path("t.pid")) > 0; }, 20)) << log();
    std::string threads_dir = "/proc/" + std::to_string(wrapper_pid) + "/task";
    int others = 0;
    DIR* dir = opendir(threads_dir.c_str());
    ASSERT_NE(nullptr, dir);
    while (struct dirent* e = readdir(dir)) {
        int tid = atoi(e->d_name);
        if (tid <= 0 || tid == wrapper_pid) continue;
        others++;
        std::string status = nuvix_test::read_file(threads_dir + "/" + e->d_name + "/status");
        size_t at = status.find("SigBlk:\t");
        ASSERT_NE(std::string::npos, at) << status;
        unsigned long long blocked = strtoull(status.c_str() + at + 8, nullptr, 16);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            EXPECT_TRUE(blocked & (1ULL << (sig - 1))) << "thread " << tid << " takes signal " << sig;
        }
    }
    closedir(dir);
    EXPECT_GT(others, 0) << "the runtime's timer thread is missing";
    kill(wrapper_pid, SIGTERM);
    int status = wait_end(30);
    ASSERT_TRUE(WIFSIGNALED(status)) << log();
    EXPECT_EQ(SIGTERM, WTERMSIG(status));
    EXPECT_FALSE(exists("nuvix_finish_called"));
}

// A time-limit kill ends the task's own processes only, and its CPU time counts.
TEST_F(WrapperSlot, TimeLimitKeepsTheCpuTimeAndTheDaemons) {
    put("job.xml", job_xml(task_xml("pid d.pid sleep 100", "<daemon/>") +
                           task_xml("spin 0.3 sleep 100", "<time_limit>2</time_limit>") +
                           task_xml("pid t2.pid wait go")));
    start();
    ASSERT_TRUE(wait_until([&] { return read_pid(path("t2.pid")) > 0 && read_pid(path("d.pid")) > 0; }, 30))
        << log();
    EXPECT_TRUE(process_alive(read_pid(path("d.pid")))) << "the daemon was ended with the task";
    double cpu = 0, run = 0;
    int n = 0;
    ASSERT_EQ(3, sscanf(slot_file("wrapper_checkpoint.txt").c_str(), "%d %lf %lf", &n, &cpu, &run));
    EXPECT_EQ(1, n);
    // Under load the spin may be cut short by the limit at any point; a lost time reads 0.
    EXPECT_GT(cpu, 0.0) << "the killed task's CPU time was lost";
    put("go", "");
    int status = wait_end(30);
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();
}

// A second wrapper started in a running slot waits for the lock before it unpacks or
// deletes anything there.
TEST_F(WrapperSlot, SecondInstanceTakesTheLockBeforeTouchingTheSlot) {
    put("job.xml", job_xml(task_xml("pid t.pid wait go")));
    start();
    ASSERT_TRUE(wait_until([&] { return read_pid(path("t.pid")) > 0; }, 30)) << log();
    int first = wrapper_pid;
    put("data.txt", "second input\n");
    ASSERT_EQ(0, nuvix_zip(ZIP_CREATE, path("in.zip"), path("data.txt")));
    ASSERT_EQ(0, unlink(path("data.txt").c_str()));
    put("job.xml", "<job_desc>\n<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" +
                       task_xml("exit 0") + "</job_desc>\n");
    start();
    int second = wrapper_pid;
    EXPECT_TRUE(wait_until([&] { return log().find("Can't acquire lockfile") != std::string::npos; }, 20))
        << log();
    EXPECT_TRUE(exists("in.zip")) << "the second instance deleted the running job's input";
    EXPECT_FALSE(exists("data.txt")) << "the second instance unpacked into the running slot";
    EXPECT_FALSE(exists("initial_file_list"));
    kill(second, SIGKILL);
    waitpid(second, nullptr, 0);
    wrapper_pid = first;
    put("go", "");
    int status = wait_end(30);
    ASSERT_TRUE(WIFEXITED(status)) << log();
}

}  // namespace
