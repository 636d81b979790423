// Trickle-up files and their announcements (retried while the client does
// not read), trickle-down discovery, upload requests and statuses, and the
// graphics and remote-desktop addresses.
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rt_child.h"
#include "runtime_internal.h"
#include "test_util.h"

namespace {

// Index in the shared values array for the parent's go signal, clear of the results at 0 to 4.
// Most tests let a child make its calls and raise stage, then work on the emulator's channels
// while the child idles, and finally release it.
const int GO = 8;

// Gives each test a slot with init data and a page mapped before any fork. Tests pair start with
// finish: in between, the child stays alive so that its timer can go on retrying what the channels
// did not accept.
class RuntimeTrickle : public ::testing::Test {
protected:
    CLIENT_EMULATOR emu;
    RT_SHARED* sh = nullptr;
    void SetUp() override {
        rt_make_slot(emu);
        sh = rt_shared_page();
    }
    void TearDown() override { munmap(sh, sizeof(RT_SHARED)); }

    // Child: init with the job runner's options, run body, then idle until
    // the parent's go signal. Returns the pid.
    int start(const std::function<int(RT_SHARED*)>& body) {
        RT_SHARED* s = sh;
        // Captures the page pointer and a copy of body, not the fixture. The pointer is valid in
        // the child because a fork keeps the mapping at its address.
        return rt_fork_in(emu.slot_dir(), [s, body] {
            NUVIX_OPTIONS o = rt_job_runner_options();
            if (nuvix_init_options(&o)) return 10;
            int rc = body(s);
            // A failing body ends the child before stage is raised, so the parent's wait for stage
            // 1 times out and body's code becomes the exit code.
            if (rc) return rc;
            s->stage = 1;
            while (!s->values[GO]) nuvix_sleep(0.01);
            return 0;
        });
    }
    // Releases the idling child and returns its exit code. To be called once the test has seen all
    // it needs, since announcements end with the process.
    int finish(int pid) {
        sh->values[GO] = 1;
        return rt_exit_code(rt_wait(pid, 10));
    }
};

TEST_F(RuntimeTrickle, TrickleUpFileContents) {
    struct Case {
        const char* variety;
        const char* text;
        const char* file;
    };
    // The text follows the variety line byte for byte: an empty one adds nothing, and one without
    // a final newline gets none. All runs share a slot, so each file must also fully replace the
    // one before.
    const Case cases[] = {
        {"runtime", "<rt>12</rt>\n", "<variety>runtime</variety>\n<rt>12</rt>\n"},
        {"empty", "", "<variety>empty</variety>\n"},
        {"no_newline", "abc", "<variety>no_newline</variety>\nabc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variety);
        int code = rt_run_in(emu.slot_dir(), [c] {
            NUVIX_OPTIONS o = rt_job_runner_options();
            if (nuvix_init_options(&o)) return 10;
            // Any error becomes 11, because an exit status keeps only the low 8 bits of a value
            // and could garble the real code.
            return nuvix_send_trickle_up(c.variety, c.text) == 0 ? 0 : 11;
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(read_file(emu.path("trickle_up.xml")), c.file);
    }
}

TEST_F(RuntimeTrickle, AnnouncementIsRetriedUntilTaken) {
    // The client's channel still holds an earlier, unread announcement.
    ASSERT_TRUE(emu.channels()->trickle_out.send_msg("earlier"));
    // Both calls must return 0 although the channel is full: the file is written at once, and only
    // the announcement stays pending.
    int pid = start([](RT_SHARED*) {
        if (nuvix_send_trickle_up("a", "first")) return 11;
        if (nuvix_send_trickle_up("b", "second")) return 12;
        return 0;
    });
    ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
    // Two seconds of retries change nothing in the channel.
    nuvix_sleep(2.2);
    std::string msg;
    ASSERT_TRUE(emu.take(EMU_TRICKLE, msg));
    EXPECT_EQ(msg, "earlier");
    // Once there is room, the two trickle-ups go out as one announcement.
    ASSERT_TRUE(wait_until([&] { return emu.take(EMU_TRICKLE, msg); }, 5));
    EXPECT_EQ(msg, "<have_new_trickle_up/>\n");
    // There is one trickle file, so the second call has replaced the first one's contents before
    // the client was told of either.
    EXPECT_EQ(read_file(emu.path("trickle_up.xml")), "<variety>b</variety>\nsecond");
    // Waits past another retry period to show that a delivered announcement is not repeated.
    EXPECT_FALSE(wait_until([&] { return emu.take(EMU_TRICKLE, msg); }, 1.5)) << msg;
    EXPECT_EQ(finish(pid), 0);
}

TEST_F(RuntimeTrickle, UploadRequestAnnouncedWithTrickle) {
    // Held back by an unread message so that both requests share one.
    ASSERT_TRUE(emu.channels()->trickle_out.send_msg("earlier"));
    int pid = start([](RT_SHARED*) {
        std::string name = "out.dat";
        if (nuvix_upload_file(name)) return 11;
        if (nuvix_send_trickle_up("v", "t")) return 12;
        return 0;
    });
    ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
    std::string msg;
    ASSERT_TRUE(emu.take(EMU_TRICKLE, msg));
    EXPECT_TRUE(wait_until([&] { return emu.take(EMU_TRICKLE, msg); }, 5));
    // The trickle element comes first although the upload was requested first, so the order in the
    // message is fixed and not that of the calls.
    EXPECT_EQ(msg, "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    EXPECT_TRUE(file_exists(emu.path("nuvix_ufr_out.dat")));
    // The request file is empty; its name alone, the prefix followed by "out.dat", tells which
    // file to upload.
    EXPECT_EQ(read_file(emu.path("nuvix_ufr_out.dat")), "");
    EXPECT_EQ(finish(pid), 0);
}

// Uses two processes: the first one's log shows how unreadable files are reported, the second
// queries the parsed statuses.
TEST_F(RuntimeTrickle, UploadStatuses) {
    write_file(emu.path("nuvix_ufs_out.dat"), "<status>0</status>\n");
    write_file(emu.path("nuvix_ufs_bad.dat"), "<status>-131</status>\n");
    // Hexadecimal is accepted, so 0x10 must come back as 16.
    write_file(emu.path("nuvix_ufs_hex.dat"), "<status>0x10</status>\n");
    write_file(emu.path("nuvix_ufs_junk.dat"), "no status here\n");
    write_file(emu.path("nuvix_ufs_empty.dat"), "");
    int pid = start([](RT_SHARED* s) {
        std::string n = "out.dat";
        s->values[0] = nuvix_upload_file(n);  // starts reading trickle_in
        return 0;
    });
    ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
    ASSERT_TRUE(emu.send_trickle_in("<upload_file_status/>"));
    EXPECT_TRUE(wait_until([&] {
        return read_file(emu.path("stderr.txt")).find("can't parse") != std::string::npos;
    }, 10));
    EXPECT_EQ(finish(pid), 0);

    // A fresh process reads the same files; query in the child.
    CLIENT_EMULATOR slot;
    rt_make_slot(slot);
    write_file(slot.path("nuvix_ufs_out.dat"), "<status>0</status>\n");
    write_file(slot.path("nuvix_ufs_bad.dat"), "<status>-131</status>\n");
    write_file(slot.path("nuvix_ufs_hex.dat"), "<status>0x10</status>\n");
    RT_SHARED* s = sh;
    int pid2 = rt_fork_in(slot.slot_dir(), [s] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        if (nuvix_init_options(&o)) return 10;
        char buf[64];
        nuvix_receive_trickle_down(buf, sizeof(buf));  // starts reading trickle_in
        std::string out = "out.dat", bad = "bad.dat", hex = "hex.dat", none = "never.dat";
        // Asked before the announcement is sent: the status files already exist, but this name has
        // none and must give ERR_NOT_FOUND now and again at the end.
        s->values[4] = nuvix_upload_status(none);
        s->stage = 1;
        // Each status is awaited on its own, so the test does not depend on the order in which the
        // files are read.
        if (!rt_child_wait([&] { return nuvix_upload_status(hex) != ERR_NOT_FOUND; }, 10)) return 11;
        if (!rt_child_wait([&] { return nuvix_upload_status(bad) != ERR_NOT_FOUND; }, 10)) return 12;
        if (!rt_child_wait([&] { return nuvix_upload_status(out) != ERR_NOT_FOUND; }, 10)) return 13;
        // Queries again after the waits above have already seen these statuses, which shows that
        // asking does not use a status up.
        s->values[0] = nuvix_upload_status(out);
        s->values[1] = nuvix_upload_status(bad);
        s->values[2] = nuvix_upload_status(hex);
        s->values[3] = nuvix_upload_status(none);
        return 0;
    });
    ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
    ASSERT_TRUE(slot.send_trickle_in("<upload_file_status/>"));
    EXPECT_EQ(rt_exit_code(rt_wait(pid2, 20)), 0);
    EXPECT_EQ(sh->values[0], 0);
    EXPECT_EQ(sh->values[1], -131);
    EXPECT_EQ(sh->values[2], 16);
    EXPECT_EQ(sh->values[3], ERR_NOT_FOUND);
    EXPECT_EQ(sh->values[4], ERR_NOT_FOUND);

    // Read after the first child has exited. A file with unusable text is logged with that text,
    // an empty one with its name, as there is nothing to quote.
    std::string log = read_file(emu.path("stderr.txt"));
    EXPECT_NE(log.find(" handle_upload_file_status: can't parse no status here\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" handle_upload_file_status: can't parse nuvix_ufs_empty.dat\n"), std::string::npos)
        << log;
}

TEST_F(RuntimeTrickle, TrickleDownDiscovery) {
    RT_SHARED* s = sh;
    int pid = rt_fork_in(emu.slot_dir(), [s] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        if (nuvix_init_options(&o)) return 10;
        char buf[256] = "";
        s->values[0] = nuvix_receive_trickle_down(buf, sizeof(buf));  // none: stops scanning
        s->stage = 1;
        while (s->values[GO] < 1) nuvix_sleep(0.01);
        // Must still give 0: after a call that found nothing, the directory is not searched again
        // until the client announces a trickle-down.
        s->values[1] = nuvix_receive_trickle_down(buf, sizeof(buf));  // file there, not announced
        s->stage = 2;
        // Polls because the announcement reaches the child asynchronously; the same call turns
        // from 0 to 1 once it has been handled.
        if (!rt_child_wait([&] { return nuvix_receive_trickle_down(buf, sizeof(buf)) == 1; }, 10)) {
            return 11;
        }
        // The buffer receives the name of the file, not its contents "<x/>".
        s->values[2] = strcmp(buf, "msg_trickle_down_1") == 0;
        char small[6];
        // The same file is reported again, since finding it does not remove it. Six bytes hold
        // five characters and the terminator, so the name is cut to "msg_t".
        s->values[3] = nuvix_receive_trickle_down(small, sizeof(small));
        s->values[4] = strcmp(small, "msg_t") == 0;
        return 0;
    });
    ASSERT_TRUE(wait_until([&] { return sh->stage == 1; }, 10));
    write_file(emu.path("msg_trickle_down_1"), "<x/>");
    // Raised after the file is written, so the child's next call runs with the file present but
    // not announced.
    sh->values[GO] = 1;
    ASSERT_TRUE(wait_until([&] { return sh->stage == 2; }, 10));
    ASSERT_TRUE(emu.send_trickle_in("<have_trickle_down/>"));
    EXPECT_EQ(rt_exit_code(rt_wait(pid, 20)), 0);
    EXPECT_EQ(sh->values[0], 0);
    EXPECT_EQ(sh->values[1], 0);
    EXPECT_EQ(sh->values[2], 1);
    EXPECT_EQ(sh->values[3], 1);
    EXPECT_EQ(sh->values[4], 1);
    // The file is still there after being reported twice; the runtime leaves it in place.
    EXPECT_TRUE(file_exists(emu.path("msg_trickle_down_1")));
}

TEST_F(RuntimeTrickle, GraphicsAddressesInOrder) {
    // Both addresses are set back to back, but the channel holds one message, so the second has to
    // wait until the parent has taken the first.
    int pid = start([](RT_SHARED*) {
        nuvix_web_graphics_url("http://localhost:8080/g");
        nuvix_remote_desktop_addr("localhost:5901");
        return 0;
    });
    std::string msg;
    ASSERT_TRUE(wait_until([&] { return emu.take(EMU_GRAPHICS, msg); }, 5));
    EXPECT_EQ(msg, "<web_graphics_url>http://localhost:8080/g</web_graphics_url>");
    ASSERT_TRUE(wait_until([&] { return emu.take(EMU_GRAPHICS, msg); }, 5));
    EXPECT_EQ(msg, "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
    EXPECT_EQ(finish(pid), 0);
}

TEST_F(RuntimeTrickle, StandaloneAnnouncesNothing) {
    // A separate slot is needed because the fixture's own one already has init data.
    CLIENT_EMULATOR slot;
    ASSERT_EQ(slot.create(), 0);  // channel file, but no init data
    int code = rt_run_in(slot.slot_dir(), [] {
        NUVIX_OPTIONS o = rt_job_runner_options();
        if (nuvix_init_options(&o)) return 10;
        if (nuvix_send_trickle_up("v", "t")) return 11;
        nuvix_web_graphics_url("http://x");
        nuvix_sleep(1.5);
        // After more than one timer period the trickle flag is still set, as nothing was
        // announced, while the graphics flag is not set. Reading these internals tells "never
        // sent" apart from "sent and taken".
        return nuvix_rt::have_new_trickle_up && !nuvix_rt::send_web_graphics_url ? 0 : 12;
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(slot.channels()->trickle_out.full);
    EXPECT_FALSE(slot.channels()->graphics_out.full);
    // The trickle file is written even without a client; only its announcement is left out.
    EXPECT_TRUE(file_exists(slot.path("trickle_up.xml")));
}

}  // namespace
