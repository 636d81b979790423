// Upload statuses the client reports in "nuvix_ufs_" files: a status is an
// int, and one that does not fit is refused as unreadable rather than
// wrapped (4294967296 would otherwise read as 0, success).
#include <limits.h>

#include <string>

#include <gtest/gtest.h>

#include "rt_child.h"
#include "test_util.h"

namespace {

const int GO = 15;

TEST(RuntimeUploadStatus, StatusesOutsideTheIntRangeAreRefused) {
    struct Case {
        const char* status;
        int expected;       // what nuvix_upload_status gives for the file
    };
    const Case cases[] = {
        {"0", 0},
        {"-131", -131},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"4294967296", ERR_NOT_FOUND},
        {"2147483648", ERR_NOT_FOUND},
        {"-2147483649", ERR_NOT_FOUND},
        {"0x100000000", ERR_NOT_FOUND},
        {"99999999999999999999", ERR_NOT_FOUND},
    };
    const int n = (int)(sizeof(cases) / sizeof(cases[0]));
    CLIENT_EMULATOR emu;
    rt_make_slot(emu);
    int refused = 0;
    for (int i = 0; i < n; i++) {
        write_file(emu.path("nuvix_ufs_case" + std::to_string(i) + ".dat"),
                   std::string("<status>") + cases[i].status + "</status>\n");
        if (cases[i].expected == ERR_NOT_FOUND) refused++;
    }
    RT_SHARED* s = rt_shared_page();
    ASSERT_NE(s, nullptr);
    int pid = rt_fork_in(emu.slot_dir(), [s, n] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        if (nuvix_init_options(&o)) return 10;
        char buf[64];
        nuvix_receive_trickle_down(buf, sizeof(buf));  // starts reading trickle_in
        s->stage = 1;
        if (!rt_child_wait([&] { return s->values[GO] != 0; }, 20)) return 11;
        for (int i = 0; i < n; i++) {
            std::string name = "case" + std::to_string(i) + ".dat";
            s->values[i] = nuvix_upload_status(name);
        }
        return 0;
    });
    ASSERT_TRUE(wait_until([&] { return s->stage == 1; }, 10));
    ASSERT_TRUE(emu.send_trickle_in("<upload_file_status/>"));
    // The scan is one pass: once every refusal is logged, it is complete.
    auto refusals = [&] {
        std::string log = read_file(emu.path("stderr.txt"));
        int count = 0;
        for (size_t at = 0; (at = log.find("can't parse", at)) != std::string::npos; at++) count++;
        return count;
    };
    EXPECT_TRUE(wait_until([&] { return refusals() >= refused; }, 10));
    s->values[GO] = 1;
    EXPECT_EQ(rt_exit_code(rt_wait(pid, 20)), 0);
    std::string log = read_file(emu.path("stderr.txt"));
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(s->values[i], cases[i].expected) << cases[i].status;
        std::string line = std::string(" handle_upload_file_status: can't parse <status>") +
                           cases[i].status + "</status>\n";
        EXPECT_EQ(log.find(line) != std::string::npos, cases[i].expected == ERR_NOT_FOUND)
            << cases[i].status << "\n" << log;
    }
    munmap(s, sizeof(RT_SHARED));
}

}  // namespace
