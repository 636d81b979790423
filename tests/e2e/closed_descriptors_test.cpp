// The job runner started with standard descriptors closed: its log lines still
// reach stderr.txt, and none lands in a file that happened to open on 0, 1 or 2.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "wrapper_slot.h"

using namespace wrapper_e2e;

namespace {

class ClosedDescriptors : public WrapperSlot {
protected:
    // Started in the slot with the given descriptors closed; its exit status, -1 on timeout.
    int run_with_closed(const std::vector<int>& closed) {
        std::string wrapper = wrapper_path();
        std::string dir = emu.slot_dir();
        wrapper_pid = fork();
        if (wrapper_pid < 0) return -1;
        if (wrapper_pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(120);
            for (int fd : closed) close(fd);
            char* argv[] = {const_cast<char*>(wrapper.c_str()), nullptr};
            execv(argv[0], argv);
            _exit(121);
        }
        int status = wait_end(60);
        if (status == -1 || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
};

// The diagnostics tests try each set of closed descriptors with a small
// runtime program; here the whole job runs with all three closed.
TEST_F(ClosedDescriptors, StartLineReachesStderrTxt) {
    put("job.xml", job_xml(task_xml("append order.txt A")));
    EXPECT_EQ(0, run_with_closed({0, 1, 2}));
    std::string log = slot_file("stderr.txt");
    EXPECT_NE(std::string::npos, log.find("wrapper (7.5.26012): starting")) << log;
    EXPECT_EQ(std::string::npos, slot_file("nuvix_lockfile").find("starting"));
    EXPECT_EQ(std::string::npos, slot_file("wrapper_checkpoint.txt").find("starting"));
    EXPECT_EQ("A\n", slot_file("order.txt"));
    EXPECT_EQ("0\n", slot_file("nuvix_finish_called"));
}

}  // namespace
