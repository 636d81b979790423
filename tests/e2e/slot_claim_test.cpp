// The slot's claim, which keeps a restarted job runner from running beside the processes of
// an earlier one, can be taken only by someone who can reach the slot: a process of another
// user that squats the name the claim once had, or tries the claim file, blocks nothing; a
// link planted under the claim file's name leads nowhere.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "wrapper_slot.h"

using namespace wrapper_e2e;

namespace {

const uid_t NOBODY = 65534;

// In a child of another user: binds the abstract name "nuvix_slot_processes:DEV:INO" of the
// slot and takes the claim file if it can, reports on ready_fd, and holds both until the last write end of hold_fd
// is closed.
int start_squatter(const std::string& slot, int ready_fd, int hold_fd, int hold_write_fd) {
    struct stat sb;
    if (stat(slot.c_str(), &sb) != 0) return -1;
    int pid = fork();
    if (pid != 0) return pid;
    close(hold_write_fd);
    if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(2);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    int len = snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1, "nuvix_slot_processes:%llu:%llu",
                       (unsigned long long)sb.st_dev, (unsigned long long)sb.st_ino);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    char bound = sock >= 0 && bind(sock, (struct sockaddr*)&addr,
                                   (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + len)) == 0;
    int fd = open((slot + "/nuvix_slot_claim").c_str(), O_RDWR | O_CREAT, 0666);
    char locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    char report[2] = {bound, locked};
    if (write(ready_fd, report, 2) != 2) _exit(3);
    char c;
    while (read(hold_fd, &c, 1) > 0) {
    }
    _exit(0);
}

TEST_F(WrapperSlot, ASquatterOfAnotherUserBlocksNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "a squatter of another user needs root to become user " << NOBODY;
    struct stat sb;
    ASSERT_EQ(0, stat(emu.slot_dir().c_str(), &sb));
    ASSERT_EQ(0, chmod(emu.slot_dir().c_str(), 0700));
    int ready[2], hold[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(hold));
    int squatter = start_squatter(emu.slot_dir(), ready[1], hold[0], hold[1]);
    ASSERT_GT(squatter, 0);
    close(ready[1]);
    close(hold[0]);
    char report[2] = {0, 0};
    ASSERT_EQ(2, read(ready[0], report, 2)) << "the squatter did not start";
    EXPECT_FALSE(report[1]) << "a user who cannot reach the slot took its claim";

    put("job.xml", job_xml(task_xml("write ran.txt yes")));
    fcntl(hold[1], F_SETFD, FD_CLOEXEC);
    int status = run_to_end({}, 60);
    close(hold[1]);
    close(ready[0]);
    waitpid(squatter, nullptr, 0);
    EXPECT_EQ(0, status) << log();
    EXPECT_EQ("yes\n", slot_file("ran.txt")) << log();
    EXPECT_FALSE(exists("nuvix_temporary_exit")) << log();
    EXPECT_FALSE(exists("nuvix_slot_claim"));
}

TEST_F(WrapperSlot, ALinkUnderTheClaimsNameLeadsNowhere) {
    TempDir outside;
    std::string victim = outside.file("victim.txt");
    ASSERT_TRUE(nuvix_test::write_file(victim, "precious\n"));
    ASSERT_EQ(0, symlink(victim.c_str(), path("nuvix_slot_claim").c_str()));
    put("job.xml", job_xml(task_xml("write ran.txt yes")));
    EXPECT_EQ(0, run_to_end({}, 60)) << log();
    EXPECT_EQ("yes\n", slot_file("ran.txt")) << log();
    EXPECT_EQ("precious\n", nuvix_test::read_file(victim));
    // Replaced by the claim file, which goes with the job.
    struct stat st;
    EXPECT_NE(0, lstat(path("nuvix_slot_claim").c_str(), &st));
}

}  // namespace
