// The kill loop: the wrapper runs a job whose daemon and three tasks each leave behind a
// child in a new session, a double-forked detached grandchild and a group leader that both
// ignore SIGTERM, a grandchild and a stopped child, and it is ended at random (seeded)
// moments by SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGSEGV or SIGKILL, then restarted in the same
// slot at once, as a client does. Checked after every ending: the client sees the signal's
// usual ending, no process of the job is left 15 s after the wrapper's end (10 s of grace for
// those that ignore SIGTERM, then SIGKILL, and a margin), no task recorded
// as completed runs again, and no process of an earlier run ever runs beside a restarted
// one (each program holds a lock that its leftovers inherit).
// NUVIX_KILL_LOOP_ROUNDS (default 12) and NUVIX_KILL_LOOP_SEED (default 20261224).
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "str_util.h"
#include "wrapper_slot.h"

using namespace wrapper_e2e;

namespace {

const int TASKS = 3;

int env_int(const char* name, int fallback) {
    const char* v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string job() {
    std::string xml = task_xml("exclusive daemon.lock leftovers daemon_left.txt sleep", "<daemon/>",
                               hygiene_task());
    for (int t = 1; t <= TASKS; t++) {
        std::string n = std::to_string(t);
        xml += task_xml("exclusive task_" + n + ".lock append runs.log start_" + n + " leftovers left_" + n +
                            ".txt nap 0.4 append runs.log end_" + n,
                        "", hygiene_task());
    }
    return job_xml(xml);
}

class KillLoop : public WrapperSlot {
protected:
    int completed() {
        int n = 0;
        double cpu, run;
        std::string text = slot_file("wrapper_checkpoint.txt");
        return sscanf(text.c_str(), "%d %lf %lf", &n, &cpu, &run) == 3 ? n : 0;
    }
    void new_job() {
        emu.~CLIENT_EMULATOR();
        new (&emu) CLIENT_EMULATOR();
        make_slot(true);
        put("job.xml", job());
    }
};

// The ending the client sees: that of the signal's default action, or the crash status.
bool expected_ending(int sig, int status) {
    if (sig == SIGSEGV && WIFEXITED(status) && WEXITSTATUS(status) == 193) return true;
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

TEST_F(KillLoop, NoProcessOutlivesAnyEndingAndNoTaskRunsTwice) {
    struct rlimit no_core = {0, 0};
    ASSERT_EQ(0, setrlimit(RLIMIT_CORE, &no_core));  // SIGQUIT and SIGSEGV would dump one
    const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGSEGV, SIGKILL};
    const int rounds = env_int("NUVIX_KILL_LOOP_ROUNDS", 12);
    std::mt19937 rng((unsigned)env_int("NUVIX_KILL_LOOP_SEED", 20261224));
    std::uniform_real_distribution<double> moment(0.05, 1.6);
    int survivors = 0, reruns = 0, wrong_endings = 0, lost_completions = 0, finished_jobs = 0;
    int restarts_after_completions = 0;  // restarts that found completed tasks to skip
    put("job.xml", job());
    for (int round = 0; round < rounds; round++) {
        int sig = signals[round % 6];
        int completed_before = completed();
        if (completed_before > 0) restarts_after_completions++;
        size_t lines_before = lines_of(slot_file("runs.log")).size();
        start();
        double kill_at = dtime() + moment(rng);
        int status = 0;
        bool ended_by_itself = false;
        while (dtime() < kill_at) {
            if (waitpid(wrapper_pid, &status, WNOHANG) == wrapper_pid) {
                ended_by_itself = true;
                break;
            }
            nuvix_sleep(0.005);
        }
        if (!ended_by_itself) {
            kill(wrapper_pid, sig);
            status = wait_end(20);
            ASSERT_NE(-1, status) << "the wrapper did not end after signal " << sig << "\n" << log();
            if (!expected_ending(sig, status)) {
                wrong_endings++;
                ADD_FAILURE() << "signal " << sig << " gave status 0x" << std::hex << status << std::dec;
            }
        } else {
            wrapper_pid = 0;
        }
        double ended = dtime();
        bool gone = wait_until([&] { return processes_in(emu.slot_dir()).empty(); }, 15.0);
        if (!gone) {
            survivors += (int)processes_in(emu.slot_dir()).size();
            ADD_FAILURE() << processes_in(emu.slot_dir()).size() << " processes left "
                          << dtime() - ended << " s after the end by signal " << sig;
            for (int pid : processes_in(emu.slot_dir())) kill(pid, SIGKILL);
        }
        std::vector<std::string> lines = lines_of(slot_file("runs.log"));
        int completed_after = completed();
        for (size_t i = lines_before; i < lines.size(); i++) {
            int task = 0;
            if (sscanf(lines[i].c_str(), "start_%d", &task) == 1 && task <= completed_before) {
                reruns++;
                ADD_FAILURE() << "task " << task << " ran again after " << completed_before << " were recorded";
            }
            if (sscanf(lines[i].c_str(), "end_%d", &task) == 1 && task > completed_after) lost_completions++;
        }
        EXPECT_EQ("", slot_file("overlaps.log")) << "a process of an earlier run ran beside a new one";
        if (exists("nuvix_finish_called")) {
            finished_jobs++;
            new_job();
        }
    }
    printf("[ kill loop ] %d rounds (%d restarts with completed tasks), %d finished jobs; survivors %d, "
           "reruns %d, wrong endings %d, completions lost to a kill %d\n",
           rounds, restarts_after_completions, finished_jobs, survivors, reruns, wrong_endings,
           lost_completions);
    EXPECT_GT(restarts_after_completions, 0) << "no restart had completed tasks to skip";
}

}  // namespace
