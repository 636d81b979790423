// A start that finds the slot's claim held by a process that is no job runner of the slot
// waits for it as for an earlier run (15 s), then says who holds it in the slot's log and
// exits temporarily.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "wrapper_slot.h"

using namespace wrapper_e2e;

namespace {

TEST_F(WrapperSlot, AClaimHeldByAnUnrelatedProcessIsNamedInTheLog) {
    int fd = open(path("nuvix_slot_claim").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
    put("job.xml", job_xml(task_xml("write ran.txt yes")));
    int status = run_to_end({}, 60);
    close(fd);
    EXPECT_EQ(0, status) << log();
    EXPECT_FALSE(exists("ran.txt"));
    EXPECT_TRUE(exists("nuvix_temporary_exit"));
    std::string expected = "nuvix_slot_claim is held by process " + std::to_string(getpid());
    EXPECT_NE(std::string::npos, slot_file("stderr.txt").find(expected)) << log();
}

}  // namespace
