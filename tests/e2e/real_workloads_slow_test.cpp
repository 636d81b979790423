// Real programs of the system as tasks of the wrapper: a compressor, a hash and a multi-process
// xargs run over generated data, and a python script that reports its fraction done and
// checkpoints. Each is suspended and resumed mid-run, and its outputs must be byte for byte
// those of the same program run without the wrapper. A missing program skips its case.
//
// None of it depends on how fast the machine is: each program reads its data from a FIFO the
// test feeds, so it is still running whenever the test acts, and it ends only once the test
// has closed its input; the script holds until the test writes the file it waits for.
#include <gtest/gtest.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "confinement.h"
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

// Generated data a running program reads through a FIFO: nothing of it reaches the program
// until the test writes it, and the program sees its end only when the test closes the FIFO.
// The name the job uses is a symlink to the FIFO: the job runner reads the first line of a
// plain stdin file (it might be a soft-link file) and leaves a symlink to the system.
class Feed {
public:
    Feed(const std::string& link, std::string data) : data_(std::move(data)) {
        std::string fifo = link + ".fifo";
        if (mkfifo(fifo.c_str(), 0600) != 0 || symlink(fifo.c_str(), link.c_str()) != 0) return;
        // Read and write: the program's open does not wait for a writer, and the FIFO stays
        // open until the test says the data is complete.
        fd_ = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~Feed() { finish(); }
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    bool ready() const { return fd_ >= 0; }
    // Bytes written that the program has not read yet.
    int unread() const {
        int n = -1;
        return ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
    }
    // Writes the rest of the data; false when the program took none of it for `seconds`. A
    // slow program is no fault: the task runs at the lowest priority, and beside programs
    // that use every core it gets a sliver of one.
    bool send_rest(double seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (sent_ < data_.size()) {
            ssize_t n = write(fd_, data_.data() + sent_, data_.size() - sent_);
            if (n > 0) {
                sent_ += (size_t)n;
                deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            struct pollfd p = {fd_, POLLOUT, 0};
            poll(&p, 1, (int)std::min(left * 1000, 200.0));
        }
        return true;
    }
    // Writes what the pipe takes at once of the next `bytes`, without waiting for a reader.
    size_t offer(size_t bytes) {
        ssize_t n = write(fd_, data_.data() + sent_, std::min(bytes, data_.size() - sent_));
        if (n > 0) sent_ += (size_t)n;
        return n > 0 ? (size_t)n : 0;
    }
    // Closing the last writer is the end of the program's input.
    void finish() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    size_t sent() const { return sent_; }
    size_t size() const { return data_.size(); }

private:
    std::string data_;
    size_t sent_ = 0;
    int fd_ = -1;
};

std::string sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

struct Workload {
    const char* name;
    const char* program;        // absolute path
    std::string command_line;
    const char* stdin_name;     // "" = none
    const char* stdout_name;    // "" = none
    bool multi_process;
    size_t processes;           // suspended once this many of its processes run
    std::vector<std::pair<std::string, size_t>> fed;       // read through FIFOs: name, size
    std::vector<std::pair<std::string, std::string>> files;  // plain input files: name, text
    std::vector<std::string> outputs;                      // compared with the direct run
    bool any_line_order;        // parallel workers write their lines in any order
};

void PrintTo(const Workload& c, std::ostream* os) { *os << c.name; }

// Input written while the job is suspended (as much of it as the pipe takes): it must still be
// there when the job is resumed.
const size_t WHILE_SUSPENDED = 16 * 1024;
// Bounds of the waits: only a broken job reaches them. With every core busy (ctest at three
// times the cores beside other builds) one poll of the wrapper has been seen to take seconds.
const double DEADLINE = 90;

class WorkloadSlot : public WrapperSlot {
protected:
    TempDir reference;   // the direct run's directory
    std::vector<std::unique_ptr<Feed>> feeds;

    // Inputs in the slot and, as plain files with the same bytes, in the reference directory.
    void put_inputs(const Workload& w) {
        uint32_t seed = 1;
        for (const auto& input : w.fed) {
            std::string text = make_text(seed++, input.second);
            ASSERT_TRUE(nuvix_test::write_file(reference.file(input.first), text));
            feeds.push_back(std::make_unique<Feed>(path(input.first), text));
            ASSERT_TRUE(feeds.back()->ready()) << "cannot make the FIFO " << path(input.first) << ".fifo";
        }
        for (const auto& file : w.files) {
            ASSERT_TRUE(nuvix_test::write_file(path(file.first), file.second));
            ASSERT_TRUE(nuvix_test::write_file(reference.file(file.first), file.second));
        }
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

    // Suspends the running job and checks that it stands still over two status reports: no
    // CPU time, and none of the input written meanwhile read. Then resumes it. The job cannot
    // end on its own meanwhile: its input is not complete, or it waits for a file of the test.
    void suspend_and_resume(bool multi_process, size_t wanted) {
        std::vector<int> pids;
        ASSERT_TRUE(wait_until([&] { return (pids = job_processes(multi_process)).size() >= wanted; }, DEADLINE))
            << "expected " << wanted << " running process(es) of the job, found " << pids.size() << "\n" << log();
        ASSERT_TRUE(emu.send_control_wait("<suspend/>", DEADLINE)) << "the client could not send <suspend/>";
        auto all_stopped = [&] {
            for (int pid : pids) {
                ProcStat st;
                if (read_proc_stat(pid, st) && st.state != 'T' && st.state != 'Z') return false;
            }
            return true;
        };
        ASSERT_TRUE(wait_until(all_stopped, DEADLINE)) << "the job's processes were not stopped after <suspend/>\n"
                                                       << log();
        std::vector<size_t> offered;
        for (auto& feed : feeds) {
            offered.push_back(feed->offer(WHILE_SUSPENDED));
            ASSERT_GT(offered.back(), 0u) << "an empty pipe took nothing of the job's input";
        }
        std::vector<unsigned long long> ticks;
        for (int pid : pids) {
            ProcStat st;
            ticks.push_back(read_proc_stat(pid, st) ? st.cpu_ticks : 0);
        }
        size_t seen = emu.messages_of(EMU_STATUS).size();
        ASSERT_TRUE(wait_until([&] { return emu.messages_of(EMU_STATUS).size() >= seen + 2; }, DEADLINE))
            << "expected two status reports while the job is suspended, got "
            << emu.messages_of(EMU_STATUS).size() - seen << " in " << DEADLINE << " s\n" << log();
        EXPECT_TRUE(all_stopped()) << "a process of the job went on while suspended\n" << log();
        for (size_t i = 0; i < pids.size(); i++) {
            ProcStat st;
            if (read_proc_stat(pids[i], st)) {
                EXPECT_EQ(ticks[i], st.cpu_ticks) << "process " << pids[i] << " ran while suspended";
            }
        }
        for (size_t i = 0; i < feeds.size(); i++) {
            EXPECT_EQ((int)offered[i], feeds[i]->unread())
                << "expected the " << offered[i] << " bytes written to input " << i
                << " while the job was suspended to be still unread";
        }
        ASSERT_TRUE(emu.send_control_wait("<resume/>", DEADLINE)) << "the client could not send <resume/>";
        EXPECT_TRUE(wait_until([&] {
            for (int pid : pids) {
                ProcStat st;
                if (read_proc_stat(pid, st) && st.state == 'T') return false;
            }
            return true;
        }, DEADLINE)) << "the job's processes were still stopped after <resume/>\n" << log();
    }

    // The rest of every input, then the end of it.
    void complete_inputs() {
        for (auto& feed : feeds) {
            ASSERT_TRUE(feed->send_rest(DEADLINE))
                << "the job took none of its input for " << DEADLINE << " s (it had been given " << feed->sent()
                << " of " << feed->size() << " bytes)\n" << log();
            feed->finish();
        }
    }
};

class RealWorkload : public WorkloadSlot, public ::testing::WithParamInterface<Workload> {
protected:
    void same_output_as_without_the_wrapper(bool confined);
};

// The job's own confinement (its programs are system ones and the slot's, so it needs no grant).
std::string confined_job(bool confined, const std::string& tasks) {
    return job_xml((confined ? "<confine/>\n" : "") + tasks);
}

TEST_P(RealWorkload, SameOutputAsWithoutTheWrapper) { same_output_as_without_the_wrapper(false); }
TEST_P(RealWorkload, SameOutputConfined) {
    if (landlock_abi() < 1) GTEST_SKIP() << "this kernel offers no Landlock: nothing to confine with";
    same_output_as_without_the_wrapper(true);
}

void RealWorkload::same_output_as_without_the_wrapper(bool confined) {
    const Workload& w = GetParam();
    if (!nuvix_test::file_exists(w.program)) GTEST_SKIP() << w.program << " is not installed";
    put_inputs(w);
    ASSERT_FALSE(HasFatalFailure());
    std::string extra;
    if (*w.stdin_name) extra += std::string("<stdin_filename>") + w.stdin_name + "</stdin_filename>";
    if (*w.stdout_name) extra += std::string("<stdout_filename>") + w.stdout_name + "</stdout_filename>";
    if (w.multi_process) extra += "<multi_process/>";
    put("job.xml", confined_job(confined, task_xml(w.command_line, extra, w.program)));
    start();
    suspend_and_resume(w.multi_process, w.processes);
    ASSERT_FALSE(HasFatalFailure());
    complete_inputs();
    ASSERT_FALSE(HasFatalFailure());
    int status = wait_end(300);
    ASSERT_NE(-1, status) << "the job did not end within 300 s of its input's end\n" << log();
    ASSERT_TRUE(WIFEXITED(status)) << "the wrapper ended by signal " << WTERMSIG(status) << "\n" << log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();
    EXPECT_EQ(confined, log().find("confinement in force") != std::string::npos) << log();

    std::vector<std::string> words{w.program};
    char buf[8192];
    snprintf(buf, sizeof(buf), "%s", w.command_line.c_str());
    for (char* word = strtok(buf, " "); word; word = strtok(nullptr, " ")) words.push_back(word);
    ASSERT_EQ(0, run_direct(words, reference.path(), w.stdin_name, w.stdout_name))
        << "the program failed without the wrapper in " << reference.path();
    for (const std::string& out : w.outputs) {
        std::string expected = nuvix_test::read_file(reference.file(out));
        std::string got = slot_file(out);
        ASSERT_FALSE(expected.empty()) << "the direct run wrote no " << out;
        if (w.any_line_order) {
            expected = sorted_lines(expected);
            got = sorted_lines(got);
        }
        EXPECT_TRUE(expected == got) << out << " differs from the direct run's (" << got.size() << " bytes, expected "
                                     << expected.size() << ")\n" << log();
    }
}

// Sizes: several pipes' worth, and small enough that a starved task (the task runs at the
// lowest priority, beside programs that keep every core busy) still ends in seconds.
const size_t KB = 1000, MB = 1000 * KB;

INSTANTIATE_TEST_SUITE_P(Programs, RealWorkload, ::testing::Values(
    Workload{"Gzip", "/usr/bin/gzip", "-9 -c -n", "data.txt", "data.gz", false, 1, {{"data.txt", 512 * KB}}, {},
             {"data.gz"}, false},
    Workload{"Xz", "/usr/bin/xz", "-6 -T1 -c", "data.txt", "data.xz", false, 1, {{"data.txt", 256 * KB}}, {},
             {"data.xz"}, false},
    // A named input rather than standard input.
    Workload{"Sha256sum", "/usr/bin/sha256sum", "data.txt", "", "sums.txt", false, 1, {{"data.txt", 2 * MB}}, {},
             {"sums.txt"}, false},
    // Caught with all three workers running beside xargs; each reads its own FIFO.
    Workload{"XargsParallelSha256sum", "/usr/bin/xargs", "-P 3 -n 1 /usr/bin/sha256sum", "inputs.list",
             "sums.txt", true, 4, {{"p1", 1 * MB}, {"p2", 1 * MB}, {"p3", 1 * MB}},
             {{"inputs.list", "p1\np2\np3\n"}}, {"sums.txt"}, true}),
    [](const ::testing::TestParamInfo<Workload>& info) { return std::string(info.param.name); });

// A python script that works in chunks, rewrites its fraction-done file after each chunk and
// checkpoints its state now and then (state file through a rename, then the checkpoint file).
// Halfway it holds until py_go exists, checkpointing afresh meanwhile so that the job runner
// sees a checkpoint of the running task whenever it looks.
const char* const PY_TASK = R"(import hashlib, json, os, time
N, HOLD = 16, 8
start, digest = 0, b'seed'
if os.path.exists('py_state.json'):
    with open('py_state.json') as f:
        st = json.load(f)
    start, digest = st['i'], bytes.fromhex(st['h'])
with open('py_starts.txt', 'a') as f:
    f.write('%d\n' % start)
for i in range(start, N):
    while i == HOLD and not os.path.exists('py_go'):
        with open('py_ckpt', 'w') as f:
            f.write('%d\n' % i)
        time.sleep(0.05)
    for _ in range(20000):
        digest = hashlib.sha256(digest + i.to_bytes(4, 'big')).digest()
    if (i + 1) % 4 == 0:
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

class PythonWorkload : public WorkloadSlot {
protected:
    void checkpoints_survive_a_quit(bool confined);

    std::vector<int> starts() {
        std::vector<int> found;
        std::istringstream in(slot_file("py_starts.txt"));
        for (int n; in >> n;) found.push_back(n);
        return found;
    }
};

// Quit while the script holds after a checkpoint, restart, suspend and resume the second
// run, then let it end: the result is the uninterrupted run's, and the restarted script went
// on from its checkpoint.
TEST_F(PythonWorkload, CheckpointsSurviveAQuitAndTheResultMatches) { checkpoints_survive_a_quit(false); }
TEST_F(PythonWorkload, CheckpointsSurviveAQuitConfined) {
    if (landlock_abi() < 1) GTEST_SKIP() << "this kernel offers no Landlock: nothing to confine with";
    checkpoints_survive_a_quit(true);
}

void PythonWorkload::checkpoints_survive_a_quit(bool confined) {
    const char* python = "/usr/bin/python3";
    if (!nuvix_test::file_exists(python)) GTEST_SKIP() << python << " is not installed";
    put("py_task.py", PY_TASK);
    ASSERT_TRUE(nuvix_test::write_file(reference.file("py_task.py"), PY_TASK));
    ASSERT_TRUE(nuvix_test::write_file(reference.file("py_go"), ""));
    put("job.xml", confined_job(confined, task_xml("py_task.py",
                                    "<fraction_done_filename>py_fraction</fraction_done_filename>"
                                    "<checkpoint_filename>py_ckpt</checkpoint_filename>",
                                    python)));
    start();
    // The job runner saw a checkpoint of the running task (the first only sets its baseline).
    ASSERT_TRUE(wait_until([&] { return slot_file("wrapper_checkpoint.txt").rfind("0 ", 0) == 0; }, DEADLINE))
        << "expected wrapper_checkpoint.txt to begin with \"0 \" (a checkpoint of the first task), found \""
        << slot_file("wrapper_checkpoint.txt") << "\"\n" << log();
    // The script holds halfway, its state saved for the restart; the client learns so from the
    // status of a later poll (one may be refused by a full channel and go at the next).
    ASSERT_TRUE(wait_fraction(0.5, DEADLINE))
        << "expected the client to see the fraction done 0.5, the last it saw is " << last_fraction() << "\n"
        << log();
    ASSERT_TRUE(emu.send_control_wait("<quit/>", DEADLINE)) << "the client could not send <quit/>";
    int status = wait_end(DEADLINE);
    ASSERT_NE(-1, status) << "the wrapper did not end within " << DEADLINE << " s of <quit/>\n" << log();
    ASSERT_TRUE(WIFEXITED(status)) << "the wrapper ended by signal " << WTERMSIG(status) << "\n" << log();
    ASSERT_EQ(0, WEXITSTATUS(status)) << log();
    ASSERT_FALSE(exists("py_result.txt")) << "the script finished though it waits for py_go\n" << log();

    start();
    ASSERT_TRUE(wait_until([&] { return starts().size() == 2; }, DEADLINE))
        << "the restarted script did not begin (py_starts.txt: \"" << slot_file("py_starts.txt") << "\")\n"
        << log();
    suspend_and_resume(false, 1);
    ASSERT_FALSE(HasFatalFailure());
    put("py_go", "");
    status = wait_end(300);
    ASSERT_NE(-1, status) << "the job did not end within 300 s of py_go\n" << log();
    ASSERT_TRUE(WIFEXITED(status)) << "the wrapper ended by signal " << WTERMSIG(status) << "\n" << log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();
    EXPECT_DOUBLE_EQ(1.0, last_fraction());
    EXPECT_EQ(0u, slot_file("wrapper_checkpoint.txt").rfind("1 ", 0))
        << "expected wrapper_checkpoint.txt to begin with \"1 \" (the task completed), found \""
        << slot_file("wrapper_checkpoint.txt") << "\"";

    EXPECT_EQ((std::vector<int>{0, 8}), starts()) << "the restarted script should go on from its checkpoint (8)";
    ASSERT_EQ(0, run_direct({python, "py_task.py"}, reference.path(), "", ""))
        << "the script failed without the wrapper in " << reference.path();
    std::string expected = nuvix_test::read_file(reference.file("py_result.txt"));
    ASSERT_EQ(65u, expected.size()) << "the direct run's py_result.txt: \"" << expected << "\"";
    EXPECT_EQ(expected, slot_file("py_result.txt"));
}

}  // namespace
