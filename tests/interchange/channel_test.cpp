// The channel block: one-slot mailbox semantics, attaching to the channel
// file and to System V segments, and the hand-over between two processes.
#include "channel.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "test_util.h"

namespace {

// Zeroed memory has to be a valid starting state, because a freshly created channel file or
// segment is used without further set-up. The cast to void* only tells the compiler that filling a
// type with atomic members bytewise is intended.
TEST(MsgChannel, EmptyBlockIsEightEmptyChannels) {
    CHANNEL_SET set;
    memset(static_cast<void*>(&set), 0, sizeof(set));
    char out[MSG_CHANNEL_TEXT_SIZE];
    // Steps from channel to channel by address, so the check relies on control_in coming first,
    // trickle_in last and nothing but channels lying between them. A channel declared outside that
    // range would go unchecked.
    for (MSG_CHANNEL* ch = &set.control_in; ch <= &set.trickle_in; ch++) {
        EXPECT_FALSE(ch->get_msg(out));
    }
}

// Plays both ends of a single channel in one thread, so each step's result follows from the flag
// alone: send_msg succeeds only on an empty channel, and get_msg both copies the text and empties
// the channel.
TEST(MsgChannel, SendGetSemantics) {
    CHANNEL_SET set;
    memset(static_cast<void*>(&set), 0, sizeof(set));
    MSG_CHANNEL& ch = set.status_out;
    char out[MSG_CHANNEL_TEXT_SIZE];

    // An empty channel leaves the caller's buffer alone.
    strcpy(out, "untouched");
    EXPECT_FALSE(ch.get_msg(out));
    EXPECT_STREQ("untouched", out);

    // A second send while full is refused and the first text survives.
    EXPECT_TRUE(ch.send_msg("<first/>"));
    EXPECT_EQ(1, ch.full.load());
    EXPECT_FALSE(ch.send_msg("<second/>"));
    EXPECT_TRUE(ch.get_msg(out));
    EXPECT_STREQ("<first/>", out);
    EXPECT_EQ(0, ch.full.load());
    EXPECT_FALSE(ch.get_msg(out));

    // Overwrite replaces an unread message and stays full.
    EXPECT_TRUE(ch.send_msg("<old/>"));
    ch.send_msg_overwrite("<new/>");
    EXPECT_EQ(1, ch.full.load());
    EXPECT_TRUE(ch.get_msg(out));
    EXPECT_STREQ("<new/>", out);

    // Neighbouring channels are untouched.
    EXPECT_FALSE(set.heartbeat_in.get_msg(out));
    EXPECT_FALSE(set.trickle_out.get_msg(out));
}

// The lengths sit on both sides of the limit: 1022 characters still fit, and 1023 is the first
// length to lose one. Length 0 shows that an empty text is still a message, since fullness is kept
// in the flag and not judged from the text.
TEST(MsgChannel, LongMessagesAreCutTo1022Characters) {
    struct Case { size_t length; size_t delivered; };
    const Case cases[] = {{0, 0}, {1022, 1022}, {1023, 1022}, {1500, 1022}};
    for (const Case& c : cases) {
        CHANNEL_SET set;
        // The garbage also makes the full flag non-zero, which would make send_msg refuse, hence
        // the reset on the next line. The same pattern left in spare_1's flag shows whether a long
        // text ran over into that channel.
        memset(static_cast<void*>(&set), 0xAB, sizeof(set));   // garbage around the text
        set.control_in.full = 0;
        std::string msg(c.length, 'x');
        ASSERT_TRUE(set.control_in.send_msg(msg.c_str()));
        EXPECT_EQ(0xAB, (unsigned char)set.spare_1.full.load())
            << "wrote past its channel";
        // The 16 extra bytes keep an overrun inside this array, where the 'z' just past
        // MSG_CHANNEL_TEXT_SIZE reveals it.
        char out[MSG_CHANNEL_TEXT_SIZE + 16];
        memset(out, 'z', sizeof(out));
        ASSERT_TRUE(set.control_in.get_msg(out));
        EXPECT_EQ(c.delivered, strlen(out)) << "length " << c.length;
        EXPECT_EQ('z', out[MSG_CHANNEL_TEXT_SIZE]) << "wrote past 1023 bytes";
    }
}

// The other process can put any bytes in shared memory, so get_msg must limit the copy and add the
// terminator itself. With 'q' throughout the block, a search for a NUL would run through the
// following channels and past the end.
TEST(MsgChannel, UnterminatedTextFromPeerIsCut) {
    CHANNEL_SET set;
    memset(static_cast<void*>(&set), 'q', sizeof(set));     // no NUL anywhere
    set.heartbeat_in.full = 1;
    char out[MSG_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(set.heartbeat_in.get_msg(out));
    EXPECT_EQ(std::string(1022, 'q'), out);
}

TEST(AppClientShm, ResetEmptiesEveryChannel) {
    CHANNEL_SET set;
    memset(static_cast<void*>(&set), 0, sizeof(set));
    APP_CLIENT_SHM shm;
    EXPECT_EQ(nullptr, shm.block);
    shm.block = &set;
    set.trickle_in.send_msg("<x/>");
    set.control_in.send_msg("<quit/>");
    shm.reset_msgs();
    const unsigned char* bytes = reinterpret_cast<unsigned char*>(&set);
    // Compares raw bytes, which asks for more than empty channels: the old text must be wiped as
    // well as the flags.
    for (size_t i = 0; i < sizeof(set); i++) ASSERT_EQ(0, bytes[i]) << i;
}

// A mapping shorter than the block would fault on access beyond the file's last page, so one byte
// too few must already be refused. A size of -1 in the table means that the file is not created at
// all.
TEST(AttachShmemMmap, RefusesMissingEmptyAndShortFiles) {
    TempDir dir;
    struct Case { const char* name; long size; int expected; };
    const Case cases[] = {
        {"missing", -1, ERR_SHMGET_FAILED},
        {"empty", 0, ERR_SHMGET_FAILED},
        {"short", 100, ERR_SHMGET_FAILED},
        {"one_short", CHANNEL_SET_SIZE - 1, ERR_SHMGET_FAILED},
        {"exact", CHANNEL_SET_SIZE, 0},
        {"longer", CHANNEL_SET_SIZE + 4096, 0},
    };
    for (const Case& c : cases) {
        std::string path = dir.file(c.name);
        if (c.size >= 0) {
            ASSERT_TRUE(write_file(path, std::string(c.size, 0)));
        }
        // Starts from a non-null value, so the null expected after a failure can only have been
        // stored by the call.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(c.expected, attach_shmem_mmap(path.c_str(), &p)) << c.name;
        if (c.expected) {
            EXPECT_EQ(nullptr, p) << c.name;
        } else {
            ASSERT_NE(nullptr, p);
            // The length passed is that of the whole file, so for "longer" it is CHANNEL_SET_SIZE
            // + 4096 and not just the block.
            EXPECT_EQ(0, detach_shmem_mmap(p, (size_t)c.size));
        }
        if (c.size < 0) {
            EXPECT_FALSE(file_exists(path)) << "attach created it";
        }
    }
}

TEST(CreateShmemMmap, CreatesFileThatAttachSees) {
    TempDir dir;
    std::string path = dir.file(MMAPPED_FILE_NAME);
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(ERR_SHMGET_FAILED, create_shmem_mmap(path.c_str(), 0, &p));
    EXPECT_EQ(nullptr, p);

    void* client = nullptr;
    ASSERT_EQ(0, create_shmem_mmap(path.c_str(), sizeof(CHANNEL_SET), &client));
    EXPECT_EQ((size_t)CHANNEL_SET_SIZE, read_file(path).size());
    void* app = nullptr;
    ASSERT_EQ(0, attach_shmem_mmap(path.c_str(), &app));
    // Differing addresses prove that there are two separate mappings, so the message below really
    // travels through the file's shared pages.
    ASSERT_NE(client, app);

    CHANNEL_SET* c = static_cast<CHANNEL_SET*>(client);
    CHANNEL_SET* a = static_cast<CHANNEL_SET*>(app);
    ASSERT_TRUE(c->control_in.send_msg("<suspend/>"));
    char out[MSG_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(a->control_in.get_msg(out));
    EXPECT_STREQ("<suspend/>", out);
    // The reader emptied the channel through its own mapping, and the sender must see that through
    // the other one before it can send again.
    EXPECT_FALSE(c->control_in.full.load());
    EXPECT_EQ(0, destroy_shmem_mmap(0));
    EXPECT_EQ(0, detach_shmem_mmap(app, sizeof(CHANNEL_SET)));
    EXPECT_EQ(0, detach_shmem_mmap(client, sizeof(CHANNEL_SET)));

    // An existing longer file is mapped, not shrunk.
    ASSERT_TRUE(write_file(path, std::string(3 * CHANNEL_SET_SIZE, 0)));
    ASSERT_EQ(0, create_shmem_mmap(path.c_str(), sizeof(CHANNEL_SET), &client));
    EXPECT_EQ((size_t)3 * CHANNEL_SET_SIZE, read_file(path).size());
    EXPECT_EQ(0, detach_shmem_mmap(client, sizeof(CHANNEL_SET)));
}

// Removes the segment even when an assertion ends the test early.
struct SegmentGuard {
    key_t key;
    // May run after the test has already destroyed the segment, which is fine because
    // destroy_shmem returns 0 for a missing one.
    ~SegmentGuard() { destroy_shmem(key); }
};

// A key nobody else uses: derived from this test's own directory, moved on
// past any key that is taken (ftok keeps only part of the inode).
static key_t private_key(const TempDir& dir, int id) {
    key_t key = ftok(dir.path().c_str(), id);
    if (key == (key_t)-1) return key;
    // With size 0 and no IPC_CREAT, shmget only looks a key up and creates nothing. If K and K+1
    // are in use, the result is K+2.
    for (int i = 0; i < 100 && shmget(key, 0, 0) >= 0; i++) key++;
    return key;
}

TEST(SysvShmem, CreateAttachInfoDestroy) {
    TempDir dir;
    key_t key = private_key(dir, 'n');
    ASSERT_NE((key_t)-1, key);
    SegmentGuard guard{key};
    void* p = reinterpret_cast<void*>(1);
    testing::internal::CaptureStderr();
    int missing = attach_shmem(key, &p);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ERR_SHMGET_FAILED, missing);
    EXPECT_EQ(nullptr, p);
    EXPECT_NE(std::string::npos, err.find("shmget in attach_shmem"));
    EXPECT_EQ(ERR_SHMGET_FAILED, print_shmem_info(key));
    EXPECT_EQ(0, destroy_shmem(key)) << "a missing segment is not an error";

    void* client = nullptr;
    int rc = create_shmem(key, sizeof(CHANNEL_SET), 0, &client);
    // Only ENOSYS, a system without these calls, skips the test; another error falls through to
    // the assertion. errno must be read before anything else can change it.
    if (rc == ERR_SHMGET_FAILED && errno == ENOSYS) {
        GTEST_SKIP() << "no System V shared memory here";
    }
    ASSERT_EQ(0, rc);
    void* app = nullptr;
    ASSERT_EQ(0, attach_shmem(key, &app));
    static_cast<CHANNEL_SET*>(app)->status_out.send_msg("<current_cpu_time>1");
    char out[MSG_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(static_cast<CHANNEL_SET*>(client)->status_out.get_msg(out));
    EXPECT_STREQ("<current_cpu_time>1", out);

    testing::internal::CaptureStderr();
    EXPECT_EQ(0, print_shmem_info(key));
    err = testing::internal::GetCapturedStderr();
    char expected[64];
    // The segment's id is chosen by the kernel, so the expected text stops just before it, and the
    // rest of the line is searched for separately.
    snprintf(expected, sizeof(expected), "shmem key: %x\t\tid: ", (unsigned)key);
    EXPECT_EQ(0u, err.find(expected)) << err;
    // Counts two attachments because client and app are both still attached, though in the same
    // process. The check must therefore come before the detaches.
    EXPECT_NE(std::string::npos, err.find(", size: 8192, nattach: 2\n")) << err;

    // System V keeps a removed segment alive until its last detach, so both attachments go first
    // and the removal takes effect at once.
    EXPECT_EQ(0, detach_shmem(app));
    EXPECT_EQ(0, detach_shmem(client));
    EXPECT_EQ(0, destroy_shmem(key));
    EXPECT_EQ(ERR_SHMGET_FAILED, print_shmem_info(key));
}

TEST(SysvShmem, SegmentSmallerThanTheBlockIsRefused) {
    TempDir dir;
    key_t key = private_key(dir, 's');
    ASSERT_NE((key_t)-1, key);
    SegmentGuard guard{key};
    void* client = nullptr;
    int rc = create_shmem(key, 100, 0, &client);
    if (rc == ERR_SHMGET_FAILED && errno == ENOSYS) {
        GTEST_SKIP() << "no System V shared memory here";
    }
    ASSERT_EQ(0, rc);
    void* app = reinterpret_cast<void*>(1);
    testing::internal::CaptureStderr();
    // The segment exists and its key is right, so its 100 bytes are the only reason for refusal.
    EXPECT_EQ(ERR_SHMGET_FAILED, attach_shmem(key, &app));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(nullptr, app);
    EXPECT_EQ(0, detach_shmem(client));
}

TEST(SysvShmem, CreateSetsTheGroup) {
    TempDir dir;
    key_t key = private_key(dir, 'g');
    ASSERT_NE((key_t)-1, key);
    SegmentGuard guard{key};
    // A group the caller may hand the segment to: its own, or any for root.
    gid_t group = getegid() ? getegid() : 1;
    void* p = nullptr;
    int rc = create_shmem(key, sizeof(CHANNEL_SET), group, &p);
    if (rc == ERR_SHMGET_FAILED && errno == ENOSYS) {
        GTEST_SKIP() << "no System V shared memory here";
    }
    ASSERT_EQ(0, rc);
    struct shmid_ds ds;
    ASSERT_EQ(0, shmctl(shmget(key, 0, 0), IPC_STAT, &ds));
    EXPECT_EQ(group, ds.shm_perm.gid);
    EXPECT_EQ(0, detach_shmem(p));
}

// Message i: its number, then filler whose length and letter depend on i,
// so that a torn copy (text read before it was complete) is caught.
static std::string numbered_message(int i) {
    std::string s = std::to_string(i) + ":";
    // For i = 27, 27 * 37 % 1000 gives 999 letters 'b' after "27:". The longest possible text for
    // the numbers used, five characters of prefix and 999 of filler, stays below the 1022 limit,
    // so no message is cut.
    s.append((size_t)(i * 37 % 1000), (char)('a' + i % 26));
    return s;
}

static bool check_message(const char* got, int i) {
    return numbered_message(i) == got;
}

// Child: receive kMessages on control_in in order, echo each on status_out.
// Exit status 0 when every one arrived whole and in order.
static int run_echo_child(const char* path, int count) {
    alarm(60);  // never outlive a broken parent
    void* p = nullptr;
    // Attaches by path instead of using the mapping inherited through fork, as a separately
    // started program would have to. The exit statuses tell a failed attach (10) from a damaged or
    // misplaced message (11).
    if (attach_shmem_mmap(path, &p)) return 10;
    CHANNEL_SET* set = static_cast<CHANNEL_SET*>(p);
    char buf[MSG_CHANNEL_TEXT_SIZE];
    for (int i = 0; i < count; i++) {
        while (!set->control_in.get_msg(buf)) sched_yield();
        if (!check_message(buf, i)) return 11;
        while (!set->status_out.send_msg(buf)) sched_yield();
    }
    return 0;
}

TEST(ChannelHandOver, TwoProcessesExchangeThroughTheFile) {
    const int kMessages = 5000;
    TempDir dir;
    std::string path = dir.file(MMAPPED_FILE_NAME);
    void* p = nullptr;
    ASSERT_EQ(0, create_shmem_mmap(path.c_str(), sizeof(CHANNEL_SET), &p));
    CHANNEL_SET* set = static_cast<CHANNEL_SET*>(p);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit skips the destructors and exit handlers, which the child would otherwise run on its
    // copies of the parent's objects, the temporary directory among them.
    if (pid == 0) _exit(run_echo_child(path.c_str(), kMessages));

    // Keep the sender ahead: the next message goes out while the child is
    // still echoing the previous one, so both directions are busy at once.
    int sent = 0, received = 0, bad = 0;
    char buf[MSG_CHANNEL_TEXT_SIZE];
    int status = 0;
    bool child_gone = false;
    bool done = wait_until([&] {
        // Polls the channels 1000 times between looks at the child, so that system calls don't
        // slow the exchange.
        for (int spin = 0; spin < 1000; spin++) {
            // A refused send leaves the counter alone, so the same message is tried again on a
            // later round.
            if (sent < kMessages &&
                set->control_in.send_msg(numbered_message(sent).c_str())) {
                sent++;
            }
            if (set->status_out.get_msg(buf)) {
                // The number of messages received is also the number expected next, so a lost,
                // repeated or reordered message counts as bad. It is still counted as received,
                // which lets the loop reach its end.
                if (!check_message(buf, received)) bad++;
                received++;
            }
            if (received == kMessages) return true;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) child_gone = true;
        return child_gone;
    }, 120.0, 0.0);  // two busy processes on a loaded machine: far slower than alone
    // A child can be reaped only once, so this wait is skipped if the loop already collected its
    // status. The child is killed only after a timeout; otherwise it is finishing by itself.
    if (!child_gone) {
        if (!done) {
            kill(pid, SIGKILL);
        }
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
    }
    EXPECT_TRUE(done) << "sent " << sent << ", received " << received;
    // Needed besides done, which is also true when the child ended early.
    EXPECT_EQ(kMessages, received);
    EXPECT_EQ(0, bad);
    // A child ended by a signal, such as its own alarm, fails here; WEXITSTATUS has a meaning only
    // after a normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    detach_shmem_mmap(p, sizeof(CHANNEL_SET));
}

}  // namespace
