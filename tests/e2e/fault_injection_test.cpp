// The wrapper under faults of its slot: job.xml or init_data.xml replaced by random bytes, an
// unreadable slot or job file, a slot on a tiny filesystem that fills up while a task writes
// and while the output archive is packed, and a channel file cut short while the job runs.
// In every case the wrapper ends the way the client expects, leaves no process behind and
// writes nothing outside the slot.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <ostream>
#include <string>

#include "fault_injection_slot.h"

using namespace fault_e2e;

namespace {

// Standard output of a program started by argument vector; "" when it cannot run.
std::string run_capture(const std::vector<std::string>& words) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    pid_t pid = fork();
    if (pid < 0) return "";
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

std::string random_bytes(unsigned seed, size_t count) {
    std::mt19937 gen(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = (char)(gen() & 0xff);
    return bytes;
}

// ---- damaged input files ----

struct DamagedFile {
    const char* name;
    std::string prefix;    // kept before the random bytes
    unsigned seed;
    size_t size;
};

void PrintTo(const DamagedFile& c, std::ostream* os) { *os << c.name; }

class DamagedInput : public FaultSlot, public ::testing::WithParamInterface<DamagedFile> {};

// A job file that does not parse ends the job with the parser's error code before any task.
TEST_P(DamagedInput, JobFileEndsWithParseError) {
    const DamagedFile& c = GetParam();
    make_client();
    put("job.xml", c.prefix + random_bytes(c.seed, c.size));
    start();
    int status = wait_end(60);
    ASSERT_NE(-1, status);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(256 - 112, WEXITSTATUS(status)) << log();
    EXPECT_NE(std::string::npos, log().find("can't parse job file: -112")) << log();
}

// Damaged initialisation data: the runtime goes standalone and the job still runs to its end.
TEST_P(DamagedInput, InitDataFallsBackToStandalone) {
    const DamagedFile& c = GetParam();
    make_client();
    put("init_data.xml", c.prefix + random_bytes(c.seed, c.size));
    put("job.xml", job_xml(fault_task_xml("pid ran.pid")));
    start();
    int status = wait_end(60);
    ASSERT_NE(-1, status);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();
    EXPECT_GT(watch_pid("ran.pid", 1), 0);
    EXPECT_EQ("0\n", slot_file("nuvix_finish_called"));
    EXPECT_NE(std::string::npos, log().find("standalone")) << log();
}

INSTANTIATE_TEST_SUITE_P(Seeds, DamagedInput, ::testing::Values(
    DamagedFile{"Random1", "", 1, 4096},
    DamagedFile{"Random2", "", 2, 300},
    DamagedFile{"Random3", "", 3, 65536},
    DamagedFile{"AfterTaskStart", "<job_desc>\n<task>\n<application>", 4, 4096},
    DamagedFile{"AfterInitDataStart", "<app_init_data>\n<shm_key>", 5, 4096}),
    [](const ::testing::TestParamInfo<DamagedFile>& info) { return std::string(info.param.name); });

// ---- unreadable slot or job file ----

struct Unreadable {
    const char* name;
    bool whole_slot;   // else only job.xml
};

void PrintTo(const Unreadable& c, std::ostream* os) { *os << c.name; }

// Asked of the kernel by a child that becomes that user: search permission on every parent
// directory counts, which a look at the file's own mode would miss.
bool user_can_execute(const std::string& path, uid_t uid) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
        _exit(access(path.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A copy of a program in a fresh directory that another user can reach, for a build tree
// below a private directory (a clone in /root or under a 0700 mktemp -d). Removed at the end.
class ReachableCopy {
public:
    // "" when no candidate directory is reachable for uid.
    std::string make(const std::string& program, uid_t uid) {
        std::string body = read_file(program);
        if (body.empty()) return "";
        for (const char* base : {"/tmp", "/var/tmp", "/dev/shm"}) {
            std::string templ = std::string(base) + "/nuvix-reach-XXXXXX";
            std::vector<char> buf(templ.begin(), templ.end());
            buf.push_back(0);
            if (!mkdtemp(buf.data())) continue;
            dir_ = buf.data();
            std::string copy = dir_ + "/" + program.substr(program.rfind('/') + 1);
            if (chmod(dir_.c_str(), 0755) == 0 && write_file(copy, body) &&
                chmod(copy.c_str(), 0755) == 0 && user_can_execute(copy, uid)) {
                return copy;
            }
            nuvix_test::remove_tree(dir_);
            dir_.clear();
        }
        return "";
    }
    ~ReachableCopy() {
        if (!dir_.empty()) nuvix_test::remove_tree(dir_);
    }

private:
    std::string dir_;
};

class UnreadableSlot : public FaultSlot, public ::testing::WithParamInterface<Unreadable> {};

TEST_P(UnreadableSlot, EndsWithOpenError) {
    make_client(false);
    put("job.xml", job_xml(fault_task_xml("pid ran.pid")));
    // Root reads through any mode, so the wrapper then runs as another user, who must be
    // able to reach the wrapper program itself.
    uid_t as_user = geteuid() == 0 ? NOBODY : 0;
    ReachableCopy reachable;
    if (as_user != 0 && !user_can_execute(wrapper_e2e::wrapper_path(), as_user)) {
        wrapper_program = reachable.make(wrapper_e2e::wrapper_path(), as_user);
        if (wrapper_program.empty()) {
            GTEST_SKIP() << "user " << as_user << " cannot reach " << wrapper_e2e::wrapper_path()
                         << ", and no copy of it in /tmp, /var/tmp or /dev/shm is reachable either";
        }
    }
    if (GetParam().whole_slot) {
        start({}, as_user, 0);
    } else {
        ASSERT_EQ(0, chmod(path("job.xml").c_str(), 0));
        ASSERT_EQ(0, chmod(slot.c_str(), 0777));
        start({}, as_user);
    }
    int status = wait_end(60);
    chmod(slot.c_str(), 0755);
    chmod(path("job.xml").c_str(), 0644);
    ASSERT_NE(-1, status);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(256 - 108, WEXITSTATUS(status)) << log();
    EXPECT_NE(std::string::npos, log().find("can't open job file")) << log();
    EXPECT_NE(std::string::npos, log().find("can't parse job file: -108")) << log();
    EXPECT_FALSE(exists("ran.pid"));
}

INSTANTIATE_TEST_SUITE_P(What, UnreadableSlot, ::testing::Values(
    Unreadable{"WholeSlot", true}, Unreadable{"JobFile", false}),
    [](const ::testing::TestParamInfo<Unreadable>& info) { return std::string(info.param.name); });

// ---- a slot that cannot be written ----

class ReadOnlySlot : public FaultSlot {
protected:
    // The slot with a job in it, then made read-only: a read-only tmpfs as root, else modes.
    void make_read_only_slot(const std::string& job) {
        bool root = geteuid() == 0;
        if (root) {
            ASSERT_TRUE(mount_tiny_slot(256 * 1024));
        }
        make_client(false);
        put("job.xml", job);
        // A writable mapping of the channel file would keep the filesystem from going read-only.
        emu.reset();
        if (root) {
            ASSERT_TRUE(remount_read_only()) << strerror(errno);
        } else {
            ASSERT_EQ(0, chmod(slot.c_str(), 0555));
        }
    }
};

// The runtime cannot start (no log file, no lock), a result the job runner does not examine:
// the tasks still run, and one that needs to write fails like any failed task.
TEST_F(ReadOnlySlot, TasksStillRun) {
    make_read_only_slot(job_xml(fault_task_xml("wait job.xml") + fault_task_xml("wait init_data.xml exit 7")));
    ASSERT_FALSE(HasFatalFailure());
    start();
    EXPECT_EQ(195, exit_code(wait_end(60)));
}

TEST_F(ReadOnlySlot, JobOfReadersEndsNormally) {
    make_read_only_slot(job_xml(fault_task_xml("wait job.xml sleep 0.2")));
    ASSERT_FALSE(HasFatalFailure());
    start();
    EXPECT_EQ(0, exit_code(wait_end(60)));
}

TEST_F(ReadOnlySlot, MessagesAreNotLost) {
    make_read_only_slot(job_xml(fault_task_xml("exit 7")));
    ASSERT_FALSE(HasFatalFailure());
    start();
    EXPECT_EQ(195, exit_code(wait_end(60)));
    EXPECT_NE(std::string::npos, read_file(launch_log).find("app exit status: 0x700")) << log();
}

// ---- a slot on a filesystem that fills up ----

const size_t TINY_SLOT_BYTES = 256 * 1024;

class FullSlot : public FaultSlot {
protected:
    void SetUp() override {
        FaultSlot::SetUp();
        if (!mount_tiny_slot(TINY_SLOT_BYTES)) GTEST_SKIP() << "mounting a tmpfs needs root";
        make_client(false);
        // The channel file is made sparse; its pages are given memory now, or the first touch
        // of a mapped page on the full filesystem raises SIGBUS in whoever touches it.
        ASSERT_TRUE(give_pages("nuvix_mmap_file", sizeof(CHANNEL_SET)));
        ASSERT_EQ(0, emu->start_pump(0.5));
    }
    bool give_pages(const std::string& name, size_t size) {
        int fd = open(path(name).c_str(), O_WRONLY);
        if (fd < 0) return false;
        std::string zeros(size, '\0');
        bool ok = write(fd, zeros.data(), size) == (ssize_t)size;
        return close(fd) == 0 && ok;
    }
    // Fills the rest of the filesystem with a file of that name.
    void fill_up(const std::string& name) {
        int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        while (write(fd, block.data(), 1) > 0) {
        }
        close(fd);
    }
};

// The task meets ENOSPC and fails: the job ends as for any failed task, with nothing left running.
TEST_F(FullSlot, TaskFailsWhenTheDiskFills) {
    put("job.xml", job_xml(fault_task_xml("pid t.pid fill big.dat exit 5")));
    start();
    int status = wait_end(60);
    watch_pid("t.pid", 1);
    ASSERT_NE(-1, status);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << log();
    EXPECT_EQ(195, WEXITSTATUS(status)) << log();
    EXPECT_NE(std::string::npos, log().find("No space left on device")) << log();
}

// The task shrugs the full disk off and ends well; the wrapper's own writes (checkpoint,
// log, finish marker) fail, yet it still ends the job normally.
TEST_F(FullSlot, TaskIgnoresTheFullDisk) {
    put("job.xml", job_xml(fault_task_xml("pid t.pid fill big.dat") + fault_task_xml("exit 0")));
    start();
    int status = wait_end(60);
    watch_pid("t.pid", 1);
    ASSERT_NE(-1, status);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();
    // Both tasks ran: the client was told the whole job is done.
    EXPECT_TRUE(emu->wait_message(EMU_STATUS, "<fraction_done>1.000000e+00", 10));
}

// Outputs fit, their archive does not: the archive step fails with status 1, the outputs stay
// whole and no archive appears under the final name. Once there is room, the restarted job
// runs no task again and packs the same outputs.
TEST_F(FullSlot, OutputArchiveDoesNotFit) {
    put("job.xml", job_xml(fault_task_xml("pid t.pid random out1.dat 70000 7 random out2.dat 70000 8") +
                           "<zip_output><zipfilename>result.zip</zipfilename>"
                           "<filename>^out</filename></zip_output>\n"));
    start();
    int status = wait_end(60);
    watch_pid("t.pid", 1);
    ASSERT_NE(-1, status);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << log();
    EXPECT_EQ(1, WEXITSTATUS(status)) << log();
    EXPECT_NE(std::string::npos, log().find("nuvix_zip() failed:")) << log();
    EXPECT_FALSE(exists("result.zip"));
    EXPECT_FALSE(exists("temp.zip"));
    struct stat st;
    ASSERT_EQ(0, stat(path("out1.dat").c_str(), &st));
    EXPECT_EQ(70000, st.st_size);
    ASSERT_EQ(0, stat(path("out2.dat").c_str(), &st));
    EXPECT_EQ(70000, st.st_size);

    ASSERT_EQ(0, mount("tmpfs", slot.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=1048576"));
    std::string out1 = slot_file("out1.dat"), out2 = slot_file("out2.dat");
    ASSERT_EQ(0, unlink(path("t.pid").c_str()));
    start();
    EXPECT_EQ(0, exit_code(wait_end(60))) << log();
    EXPECT_FALSE(exists("t.pid"));
    ASSERT_TRUE(exists("result.zip"));
    if (!file_exists("/usr/bin/unzip")) return;
    EXPECT_TRUE(out1 == run_capture({"/usr/bin/unzip", "-p", path("result.zip"), "out1.dat"}));
    EXPECT_TRUE(out2 == run_capture({"/usr/bin/unzip", "-p", path("result.zip"), "out2.dat"}));
}

// A slot that is already full when the job starts: the list of the slot's first files cannot
// be written, so the job stops before any task rather than pack its inputs as outputs later.
TEST_F(FullSlot, FullBeforeTheJobStarts) {
    put("job.xml", job_xml(fault_task_xml("pid t.pid") +
                           "<zip_output><zipfilename>result.zip</zipfilename>"
                           "<filename>^out</filename></zip_output>\n"));
    fill_up("filler");
    start();
    EXPECT_EQ(1, exit_code(wait_end(60))) << log();
    EXPECT_NE(std::string::npos, read_file(launch_log).find("initial_file_list")) << log();
    EXPECT_FALSE(exists("t.pid"));
    EXPECT_FALSE(exists("initial_file_list"));
    EXPECT_FALSE(exists("initial_file_list_temp"));
}

TEST_F(FaultSlot, SparseChannelFileOnAFullDisk) {
    if (!mount_tiny_slot(TINY_SLOT_BYTES)) GTEST_SKIP() << "mounting a tmpfs needs root";
    make_client(false);
    put("job.xml", job_xml(fault_task_xml("sleep 2")));
    int fd = open(path("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
    start();
    int status = wait_end(60);
    ASSERT_NE(-1, status);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();
}

// ---- the channel file cut short under a running job ----

TEST_F(FaultSlot, ChannelFileTruncatedWhileTheJobRuns) {
    make_client();
    put("job.xml", job_xml(fault_task_xml("pid t.pid sleep 100")));
    start();
    int task = watch_pid("t.pid");
    ASSERT_GT(task, 0);
    ASSERT_TRUE(emu->wait_message(EMU_STATUS, "<fraction_done>", 20));
    // The emulator's own mapping must not be touched once the file is short.
    emu->stop_pump();
    ASSERT_EQ(0, truncate(path("nuvix_mmap_file").c_str(), 0));
    int status = wait_end(90);
    ASSERT_NE(-1, status) << log();
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << log();
    EXPECT_FALSE(process_alive(task));
}

}  // namespace
