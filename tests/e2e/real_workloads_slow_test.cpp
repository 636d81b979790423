// Real programs of the system as tasks of the wrapper: compressors and a hash over generated
// data, a multi-process xargs run, and a python script that reports its fraction done and
// checkpoints. Each is suspended and resumed mid-run, and its outputs must be byte for byte
// those of the same program run without the wrapper. A missing program skips its case.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdint.h>

#include <ostream>
#include <algorithm>
#include <string>
#include <vector>

#include "wrapper_slot.h"

using namespace wrapper_e2e;

namespace {

// Text of pseudo-random words: compressible like real data, the same for a given seed.
std::string make_text(uint32_t seed, size_t bytes) {
    uint64_t x = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    auto next = [&x] {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        return (uint32_t)(x >> 33);
    };
    std::vector<std::string> words(3000);
    for (std::string& w : words) {
        size_t len = 2 + next() % 9;
        for (size_t i = 0; i < len; i++) w += (char)('a' + next() % 26);
    }
    std::string text;
    text.reserve(bytes + 16);
    while (text.size() < bytes) {
        text += words[next() % words.size()];
        text += (next() % 12 == 0) ? '\n' : ' ';
    }
    text.resize(bytes);
    return text;
}

std::string repeat_words(const std::string& word, int count) {
    std::string s;
    for (int i = 0; i < count; i++) s += (i ? " " : "") + word;
    return s;
}

struct ProcStat {
    int ppid = 0;
    char state = 0;
    unsigned long long cpu_ticks = 0;
};

bool read_proc_stat(int pid, ProcStat& st) {
    std::string text = nuvix_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return false;
    const char* p = text.c_str() + close_paren + 2;
    unsigned long long utime = 0, stime = 0;
    // Fields from the state on: state ppid pgrp session tty tpgid flags minflt cminflt majflt
    // cmajflt utime stime.
    if (sscanf(p, "%c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &st.state, &st.ppid, &utime,
               &stime) != 4) {
        return false;
    }
    st.cpu_ticks = utime + stime;
    return true;
}

// Every living process below pid.
std::vector<int> descendants(int pid) {
    std::vector<std::pair<int, int>> table;  // pid, ppid
    DIR* d = opendir("/proc");
    if (!d) return {};
    while (struct dirent* e = readdir(d)) {
        int p = atoi(e->d_name);
        ProcStat st;
        if (p > 0 && read_proc_stat(p, st) && st.state != 'Z' && st.state != 'X') table.push_back({p, st.ppid});
    }
    closedir(d);
    std::vector<int> found{pid};
    for (size_t i = 0; i < found.size(); i++) {
        for (const auto& entry : table) {
            if (entry.second == found[i]) found.push_back(entry.first);
        }
    }
    found.erase(found.begin());
    return found;
}

// Runs argv in dir without the wrapper, standard input and output on files of dir when named.
int run_direct(const std::vector<std::string>& words, const std::string& dir, const std::string& stdin_name,
               const std::string& stdout_name) {
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(120);
        if (!stdin_name.empty()) {
            int fd = open(stdin_name.c_str(), O_RDONLY);
            if (fd < 0 || dup2(fd, 0) < 0) _exit(121);
        }
        if (!stdout_name.empty()) {
            int fd = open(stdout_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(122);
        }
        execv(argv[0], argv.data());
        _exit(123);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

struct Workload {
    const char* name;
    const char* program;        // absolute path
    std::string command_line;
    const char* stdin_name;     // "" = none
    const char* stdout_name;    // "" = none
    bool multi_process;
    std::vector<std::pair<std::string, size_t>> inputs;   // generated: name, size
    std::vector<std::string> outputs;                      // compared with the direct run
};

void PrintTo(const Workload& c, std::ostream* os) { *os << c.name; }

class WorkloadSlot : public WrapperSlot {
protected:
    TempDir reference;   // the direct run's directory

    void put_inputs(const Workload& w) {
        uint32_t seed = 1;
        std::string list;
        for (const auto& input : w.inputs) {
            std::string text = make_text(seed++, input.second);
            ASSERT_TRUE(nuvix_test::write_file(path(input.first), text));
            ASSERT_TRUE(nuvix_test::write_file(reference.file(input.first), text));
            list += input.first + "\n";
        }
        // xargs reads the names of the inputs.
        ASSERT_TRUE(nuvix_test::write_file(path("inputs.list"), list));
        ASSERT_TRUE(nuvix_test::write_file(reference.file("inputs.list"), list));
    }

    // The job's processes while it runs: the task, with all its descendants when multi_process.
    // The wrapper's own children are the keepers that run the programs; the job's processes
    // are below them, the program itself a keeper's child.
    std::vector<int> job_processes(bool whole_tree) {
        std::vector<int> all = descendants(wrapper_pid), keepers, job;
        for (int pid : all) {
            ProcStat st;
            if (read_proc_stat(pid, st) && st.ppid == wrapper_pid) keepers.push_back(pid);
        }
        for (int pid : all) {
            ProcStat st;
            if (std::find(keepers.begin(), keepers.end(), pid) != keepers.end()) continue;
            if (!read_proc_stat(pid, st)) continue;
            bool program = std::find(keepers.begin(), keepers.end(), st.ppid) != keepers.end();
            if (whole_tree) job.push_back(pid);
            else if (program) return {pid};
        }
        return job;
    }

    // Suspends the running job, checks that it stands still over two status reports, resumes.
    // The deadlines are generous: with every core busy (ctest at three times the cores beside
    // other builds) one poll of the wrapper has been seen to take several seconds.
    void suspend_and_resume(bool multi_process) {
        const double deadline = 90;
        std::vector<int> pids;
        // A multi-process job is caught once its workers run beside their parent.
        size_t wanted = multi_process ? 2 : 1;
        ASSERT_TRUE(wait_until([&] { return (pids = job_processes(multi_process)).size() >= wanted; }, deadline));
        ASSERT_TRUE(emu.send_control_wait("<suspend/>", deadline));
        auto all_stopped = [&] {
            for (int pid : pids) {
                ProcStat st;
                if (read_proc_stat(pid, st) && st.state != 'T' && st.state != 'Z') return false;
            }
            return true;
        };
        ASSERT_TRUE(wait_until(all_stopped, deadline)) << "the job did not stop";
        std::vector<unsigned long long> ticks;
        for (int pid : pids) {
            ProcStat st;
            ticks.push_back(read_proc_stat(pid, st) ? st.cpu_ticks : 0);
        }
        size_t seen = emu.messages_of(EMU_STATUS).size();
        ASSERT_TRUE(wait_until([&] { return emu.messages_of(EMU_STATUS).size() >= seen + 2; }, deadline))
            << "fewer than two status reports while suspended\n" << log();
        EXPECT_TRUE(all_stopped());
        for (size_t i = 0; i < pids.size(); i++) {
            ProcStat st;
            if (read_proc_stat(pids[i], st)) {
                EXPECT_EQ(ticks[i], st.cpu_ticks) << "process " << pids[i] << " ran while suspended";
            }
        }
        ASSERT_TRUE(emu.send_control_wait("<resume/>", deadline));
        EXPECT_TRUE(wait_until([&] {
            for (int pid : pids) {
                ProcStat st;
                if (read_proc_stat(pid, st) && st.state == 'T') return false;
            }
            return true;
        }, deadline)) << "the job was not resumed";
    }
};

class RealWorkload : public WorkloadSlot, public ::testing::WithParamInterface<Workload> {};

TEST_P(RealWorkload, SameOutputAsWithoutTheWrapper) {
    const Workload& w = GetParam();
    if (!nuvix_test::file_exists(w.program)) GTEST_SKIP() << w.program << " is not installed";
    put_inputs(w);
    ASSERT_FALSE(HasFatalFailure());
    std::string extra;
    if (*w.stdin_name) extra += std::string("<stdin_filename>") + w.stdin_name + "</stdin_filename>";
    if (*w.stdout_name) extra += std::string("<stdout_filename>") + w.stdout_name + "</stdout_filename>";
    if (w.multi_process) extra += "<multi_process/>";
    put("job.xml", job_xml(task_xml(w.command_line, extra, w.program)));
    start();
    suspend_and_resume(w.multi_process);
    int status = wait_end(300);
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();

    std::vector<std::string> words{w.program};
    char buf[8192];
    snprintf(buf, sizeof(buf), "%s", w.command_line.c_str());
    for (char* word = strtok(buf, " "); word; word = strtok(nullptr, " ")) words.push_back(word);
    ASSERT_EQ(0, run_direct(words, reference.path(), w.stdin_name, w.stdout_name));
    for (const std::string& out : w.outputs) {
        std::string expected = nuvix_test::read_file(reference.file(out));
        ASSERT_FALSE(expected.empty()) << out;
        EXPECT_TRUE(expected == slot_file(out)) << out << " differs from the direct run";
    }
}

const size_t MB = 1000 * 1000;

INSTANTIATE_TEST_SUITE_P(Programs, RealWorkload, ::testing::Values(
    Workload{"Gzip", "/usr/bin/gzip", "-9 -c -n " + repeat_words("data.txt", 12), "", "data.gz", false,
             {{"data.txt", 8 * MB}}, {"data.gz"}},
    Workload{"Xz", "/usr/bin/xz", "-6 -T1 -c data.txt", "", "data.xz", false, {{"data.txt", 3 * MB}}, {"data.xz"}},
    Workload{"Sha256sum", "/usr/bin/sha256sum", repeat_words("data.txt", 60), "", "sums.txt", false,
             {{"data.txt", 8 * MB}}, {"sums.txt"}},
    // Enough work that the job still runs when the suspension comes on an idle machine.
    Workload{"XargsParallelXz", "/usr/bin/xargs", "-P 3 -n 1 /usr/bin/xz -6 -T1 -k", "inputs.list", "", true,
             {{"p1", 3 * MB}, {"p2", 3 * MB}, {"p3", 3 * MB}, {"p4", 3 * MB}, {"p5", 3 * MB}, {"p6", 3 * MB},
              {"p7", 3 * MB}, {"p8", 3 * MB}, {"p9", 3 * MB}},
             {"p1.xz", "p2.xz", "p3.xz", "p4.xz", "p5.xz", "p6.xz", "p7.xz", "p8.xz", "p9.xz"}}),
    [](const ::testing::TestParamInfo<Workload>& info) { return std::string(info.param.name); });

// A python script that works in chunks, rewrites its fraction-done file after each chunk and
// checkpoints its state now and then (state file through a rename, then the checkpoint file).
const char* const PY_TASK = R"(import hashlib, json, os
N = 120
start, digest = 0, b'seed'
if os.path.exists('py_state.json'):
    with open('py_state.json') as f:
        st = json.load(f)
    start, digest = st['i'], bytes.fromhex(st['h'])
with open('py_starts.txt', 'a') as f:
    f.write('%d\n' % start)
for i in range(start, N):
    for _ in range(70000):
        digest = hashlib.sha256(digest + i.to_bytes(4, 'big')).digest()
    if (i + 1) % 8 == 0:
        with open('py_state.tmp', 'w') as f:
            json.dump({'i': i + 1, 'h': digest.hex()}, f)
        os.replace('py_state.tmp', 'py_state.json')
        with open('py_ckpt', 'w') as f:
            f.write('%d\n' % (i + 1))
    with open('py_fraction', 'w') as f:
        f.write('%f\n' % ((i + 1) / N))
with open('py_result.txt', 'w') as f:
    f.write(digest.hex() + '\n')
)";

class PythonWorkload : public WorkloadSlot {};

// Quit after a checkpoint, restart, suspend and resume the second run: the result is the
// uninterrupted run's, and the restarted script went on from its checkpoint.
TEST_F(PythonWorkload, CheckpointsSurviveAQuitAndTheResultMatches) {
    const char* python = "/usr/bin/python3";
    if (!nuvix_test::file_exists(python)) GTEST_SKIP() << python << " is not installed";
    put("py_task.py", PY_TASK);
    ASSERT_TRUE(nuvix_test::write_file(reference.file("py_task.py"), PY_TASK));
    put("job.xml", job_xml(task_xml("py_task.py",
                                    "<fraction_done_filename>py_fraction</fraction_done_filename>"
                                    "<checkpoint_filename>py_ckpt</checkpoint_filename>",
                                    python)));
    start();
    // The job runner saw a checkpoint of the running task (the first only sets its baseline).
    ASSERT_TRUE(wait_until([&] { return slot_file("wrapper_checkpoint.txt").rfind("0 ", 0) == 0; }, 120))
        << log();
    // The status of that poll may still be on its way to the client (or was refused by a full
    // channel and goes at the next poll).
    double fraction = 0;
    EXPECT_TRUE(wait_until([&] { return (fraction = last_fraction()) > 0.0; }, 60)) << fraction;
    EXPECT_LT(fraction, 1.0);
    ASSERT_TRUE(emu.send_control_wait("<quit/>", 60));
    int status = wait_end(120);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    ASSERT_FALSE(exists("py_result.txt")) << "the script ended before the quit; make it longer";

    start();
    ASSERT_TRUE(wait_until([&] { return slot_file("py_starts.txt").find('\n') + 1 < slot_file("py_starts.txt").size(); },
                           90));
    suspend_and_resume(false);
    status = wait_end(300);
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();
    EXPECT_DOUBLE_EQ(1.0, last_fraction());
    EXPECT_EQ(0u, slot_file("wrapper_checkpoint.txt").rfind("1 ", 0));

    int second_start = atoi(slot_file("py_starts.txt").c_str() + slot_file("py_starts.txt").find('\n') + 1);
    EXPECT_GT(second_start, 0) << "the restarted script began from scratch";
    ASSERT_EQ(0, run_direct({python, "py_task.py"}, reference.path(), "", ""));
    std::string expected = nuvix_test::read_file(reference.file("py_result.txt"));
    ASSERT_EQ(65u, expected.size());
    EXPECT_EQ(expected, slot_file("py_result.txt"));
}

}  // namespace
