// An application that sets a decimal-comma locale before the runtime starts,
// run in a slot of the client emulator: init_data.xml's reals, a heartbeat's
// number and the status messages keep the C conventions the client speaks.
#include <locale.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "client_emulator.h"
#include "error_numbers.h"
#include "test_util.h"

namespace {

bool locale_exists(const char* name) {
    locale_t loc = newlocale(LC_ALL_MASK, name, (locale_t)0);
    if (!loc) return false;
    freelocale(loc);
    return true;
}

// Text of <tag> in a status message; "missing" when absent.
std::string element(const std::string& msg, const std::string& tag) {
    std::smatch m;
    if (!std::regex_search(msg, m, std::regex("<" + tag + ">([^<]*)</" + tag + ">\n"))) {
        return "missing";
    }
    return m[1];
}

// A "%e" value as the C locale writes it.
bool is_c_exponent_form(const std::string& text) {
    return std::regex_match(text, std::regex("[0-9]\\.[0-9]{6}e[+-][0-9]{2}"));
}

struct Expected {
    const char* checkpoint_cpu_time;  // exact text, or null: at least wu_cpu_time
    const char* fraction_done;
    const char* bytes_received;       // exact text, or null: absent
};

void run_locale_app(bool auto_status, const Expected& want) {
    if (!locale_exists("de_DE.UTF-8")) {
        GTEST_SKIP() << "the locale de_DE.UTF-8 is not available here (scripts/test.sh builds it)";
    }
    CLIENT_EMULATOR emu;
    ASSERT_EQ(emu.create(), 0);
    emu.aid.checkpoint_period = 2.5;    // misread, it would be 300 s
    emu.aid.wu_cpu_time = 3.25;         // misread, the earlier runs' CPU time is lost
    emu.aid.fraction_done_start = 0.5;
    emu.aid.fraction_done_end = 0.75;
    ASSERT_EQ(emu.write_init_data(), 0);
    std::string init_data = read_file(emu.path("init_data.xml"));
    ASSERT_NE(init_data.find("<checkpoint_period>2.5</checkpoint_period>"), std::string::npos);
    ASSERT_NE(init_data.find("<wu_cpu_time>3.25</wu_cpu_time>"), std::string::npos);

    // One heartbeat carries the number; the 30 s allowance outlasts the test.
    ASSERT_TRUE(emu.send_heartbeat("<heartbeat/><wss>123456.5</wss>"));
    emu.set_heartbeats(false);
    ASSERT_EQ(emu.start_pump(), 0);
    std::vector<std::string> argv = {NUVIX_BIN_DIR "/helper_locale_app"};
    if (auto_status) argv.push_back("--auto-status");
    int pid = 0;
    ASSERT_EQ(emu.start_program(argv, pid), 0);

    std::string msg;
    bool got = emu.wait_message(EMU_STATUS, "<bytes_sent>", 15, &msg);
    int wait_status = 0;
    if (!got && emu.wait_program(pid, 0.5, wait_status) == 0 && WIFEXITED(wait_status)) {
        ASSERT_NE(WEXITSTATUS(wait_status), 77) << "the application found no de_DE.UTF-8";
        FAIL() << "the application ended with status " << WEXITSTATUS(wait_status) << "\n"
               << read_file(emu.path("stderr.txt"));
    }
    ASSERT_TRUE(got) << read_file(emu.path("stderr.txt"));

    EXPECT_EQ(msg.find(','), std::string::npos) << msg;
    std::string cpu = element(msg, "current_cpu_time");
    EXPECT_TRUE(is_c_exponent_form(cpu)) << msg;
    EXPECT_GE(strtod(cpu.c_str(), nullptr), 3.25) << "wu_cpu_time counts\n" << msg;
    EXPECT_LT(strtod(cpu.c_str(), nullptr), 3.25 + 30) << msg;
    std::string checkpoint = element(msg, "checkpoint_cpu_time");
    EXPECT_TRUE(is_c_exponent_form(checkpoint)) << msg;
    if (want.checkpoint_cpu_time) {
        EXPECT_EQ(checkpoint, want.checkpoint_cpu_time) << msg;
    } else {
        EXPECT_GE(strtod(checkpoint.c_str(), nullptr), 3.25) << msg;
    }
    EXPECT_EQ(element(msg, "fraction_done"), want.fraction_done) << msg;
    EXPECT_EQ(element(msg, "bytes_sent"), "123456.500000") << "the heartbeat's wss\n" << msg;
    EXPECT_EQ(element(msg, "bytes_received"), want.bytes_received ? want.bytes_received : "missing")
        << msg;

    ASSERT_TRUE(emu.send_control_wait("<quit/>", 5));
    ASSERT_EQ(emu.wait_program(pid, 10, wait_status), 0);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
}

// The job runner's way: the application reports its own status.
TEST(RuntimeLocale, ApplicationStatusUnderADecimalCommaLocale) {
    // checkpoint_cpu_time carries the checkpoint_period the runtime read.
    run_locale_app(false, {"2.500000e+00", "2.500000e-01", nullptr});
}

TEST(RuntimeLocale, TimerThreadStatusUnderADecimalCommaLocale) {
    // 0.25 of the range 0.5 to 0.75 of the whole job.
    run_locale_app(true, {nullptr, "5.625000e-01", "1.500000"});
}

}  // namespace
