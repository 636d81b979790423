// The client emulator the runtime's tests stand on: slot layout, init data
// round trip, the pump, and running programs with deadlines.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "client_emulator.h"
#include "test_util.h"

namespace {

// Covers who owns the slot directory. Without an argument create() makes one and the destructor
// removes it; with a directory given, it is used as it is and left behind, and a directory that
// does not exist is an error, not created.
TEST(ClientEmulator, LaysOutTheSlotAndRemovesIt) {
    std::string dir;
    {
        CLIENT_EMULATOR emu;
        ASSERT_EQ(emu.create(), 0);
        dir = emu.slot_dir();
        struct stat sb;
        ASSERT_EQ(stat(emu.path("nuvix_mmap_file").c_str(), &sb), 0);
        EXPECT_EQ(sb.st_size, 8192);
        EXPECT_FALSE(emu.channels()->control_in.full);

        emu.aid.client_pid = 4321;
        emu.aid.checkpoint_period = 60;
        ASSERT_EQ(emu.write_init_data(), 0);
        FILE* f = fopen(emu.path("init_data.xml").c_str(), "r");
        ASSERT_NE(f, nullptr);
        APP_INIT_DATA back;
        EXPECT_EQ(parse_init_data_file(f, back), 0);
        fclose(f);
        // This value was not set above: it is the emulator's default and sends the application to
        // the channel file. A real key selects a System V segment instead.
        EXPECT_EQ(back.shm_key, -1);
        EXPECT_EQ(back.client_pid, 4321);
        EXPECT_EQ(back.checkpoint_period, 60);
        EXPECT_EQ(back.fraction_done_end, 1);
    }
    // The inner block has ended, so the emulator's destructor has already run.
    EXPECT_FALSE(file_exists(dir));

    TempDir kept;
    {
        CLIENT_EMULATOR emu;
        ASSERT_EQ(emu.create(kept.path()), 0);
        EXPECT_EQ(emu.slot_dir(), kept.path());
    }
    EXPECT_TRUE(file_exists(kept.file("nuvix_mmap_file")));

    CLIENT_EMULATOR missing;
    EXPECT_EQ(missing.create(kept.file("no_such_dir")), ERR_NOT_FOUND);
}

TEST(ClientEmulator, ChannelsAndPump) {
    CLIENT_EMULATOR emu;
    ASSERT_EQ(emu.create(), 0);
    EXPECT_TRUE(emu.send_control("<suspend/>"));
    // A channel holds one message. With nobody reading, a second send is refused, also after
    // waiting, and the first text stays untouched.
    EXPECT_FALSE(emu.send_control("<resume/>"));  // not taken yet
    EXPECT_FALSE(emu.send_control_wait("<resume/>", 0.1));
    EXPECT_EQ(std::string(emu.channels()->control_in.text), "<suspend/>");

    std::string msg;
    EXPECT_FALSE(emu.take(EMU_STATUS, msg));
    // Both messages are in place before the pump starts, so it also has to pick up what was sent
    // earlier.
    ASSERT_TRUE(emu.channels()->status_out.send_msg("<current_cpu_time>1</current_cpu_time>"));
    ASSERT_TRUE(emu.channels()->graphics_out.send_msg("<web_graphics_url>u</web_graphics_url>"));

    ASSERT_EQ(emu.start_pump(0.2), 0);
    EXPECT_TRUE(emu.wait_message(EMU_STATUS, "current_cpu_time", 5, &msg));
    EXPECT_EQ(msg, "<current_cpu_time>1</current_cpu_time>");
    EXPECT_TRUE(emu.wait_message(EMU_GRAPHICS, "web_graphics_url", 5));
    EXPECT_FALSE(emu.wait_message(EMU_TRICKLE, "", 0.2));
    // Nothing in this test takes the heartbeat, so the channel stays full once the pump has filled
    // it and its text can be read without a race.
    EXPECT_TRUE(wait_until([&] { return emu.channels()->heartbeat_in.full != 0; }, 5));
    EXPECT_EQ(std::string(emu.channels()->heartbeat_in.text), "<heartbeat/>");

    emu.set_reading(false);
    ASSERT_TRUE(emu.channels()->trickle_out.send_msg("<have_new_trickle_up/>\n"));
    // With reading off the message stays in the channel and is not lost: it arrives after reading
    // is turned on again, and exactly once.
    EXPECT_FALSE(emu.wait_message(EMU_TRICKLE, "trickle", 0.3));
    emu.set_reading(true);
    EXPECT_TRUE(emu.wait_message(EMU_TRICKLE, "trickle", 5));
    EXPECT_EQ(emu.messages_of(EMU_TRICKLE).size(), 1u);
    emu.clear_messages();
    EXPECT_TRUE(emu.messages().empty());
    emu.stop_pump();
}

TEST(ClientEmulator, RunsProgramsInTheSlot) {
    CLIENT_EMULATOR emu;
    ASSERT_EQ(emu.create(), 0);
    int pid = 0, status = 0;
    // A program that cannot be executed is reported by start_program() itself, so the caller need
    // not tell it from a program's own exit code.
    EXPECT_EQ(emu.start_program({"/no/such/program"}, pid), ERR_EXEC_FAILED);
    EXPECT_EQ(emu.start_program({}, pid), ERR_INVALID_PARAMETER);

    ASSERT_EQ(emu.start_program({"/bin/pwd"}, pid, "pwd.txt"), 0);
    ASSERT_EQ(emu.wait_program(pid, 10, status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char real[4096];
    // pwd prints the path with symbolic links resolved, and the temporary directory may lie behind
    // one, so both sides are compared in resolved form.
    ASSERT_NE(realpath(emu.slot_dir().c_str(), real), nullptr);
    EXPECT_EQ(read_file(emu.path("pwd.txt")), std::string(real) + "\n");

    ASSERT_EQ(emu.start_program({"/bin/sleep", "30"}, pid), 0);
    // A timeout neither ends nor reaps the program, which is why the same pid can still be
    // signalled and waited for below.
    EXPECT_EQ(emu.wait_program(pid, 0.2, status), ERR_TIMEOUT);
    emu.signal_program(pid, SIGTERM);
    ASSERT_EQ(emu.wait_program(pid, 10, status), 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    // Left running: the emulator's end kills and reaps it.
    int orphan = 0;
    {
        CLIENT_EMULATOR other;
        ASSERT_EQ(other.create(), 0);
        ASSERT_EQ(other.start_program({"/bin/sleep", "30"}, orphan), 0);
    }
    // Signal 0 sends nothing and just tests whether the pid exists. A zombie still counts as
    // existing, so a failure here shows that the program was reaped as well as killed.
    EXPECT_NE(kill(orphan, 0), 0);
}

}  // namespace
