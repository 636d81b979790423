// The client's block of eight one-slot message channels: the fixed 8192-byte
// layout shared with the client, the send and receive operations with their
// lock-free hand-over, and attaching to the block as a memory-mapped file or
// a System V segment. The creating side's operations (used by the client and
// by test tools, not by the application) live here too.
#ifndef NUVIX_CHANNEL_H
#define NUVIX_CHANNEL_H

#include <stddef.h>
#include <sys/types.h>

#include <atomic>

#define MSG_CHANNEL_SIZE 1024
#define MSG_CHANNEL_TEXT_SIZE 1023          // text buffer, NUL included
#define CHANNEL_SET_SIZE 8192
#define MMAPPED_FILE_NAME "nuvix_mmap_file"

// One mailbox. The other process owns the opposite end, so the layout is
// fixed: `full` at offset 0, the text right behind it. `full` is an atomic
// byte so that the text is published before the flag (release) and read only
// after it (acquire); a lock-free atomic byte is plain memory in another
// process.
struct MSG_CHANNEL {
    std::atomic<char> full;             // 1 while an unread message is held
    char text[MSG_CHANNEL_TEXT_SIZE];   // NUL-terminated, at most 1022 chars

    // Takes the message into `out` (1023 bytes); false when empty.
    bool get_msg(char* out);
    // false, changing nothing, while the previous message is unread.
    bool send_msg(const char* msg);
    // Replaces any unread message.
    void send_msg_overwrite(const char* msg);
};

// The block in the order both sides expect; all zero bytes is all empty.
struct CHANNEL_SET {
    MSG_CHANNEL control_in;     // client to app: process-control requests
    MSG_CHANNEL spare_1;
    MSG_CHANNEL spare_2;
    MSG_CHANNEL graphics_out;   // app to client: graphics and remote desktop
    MSG_CHANNEL heartbeat_in;   // client to app: heartbeat, working set
    MSG_CHANNEL status_out;     // app to client: CPU time, fraction done
    MSG_CHANNEL trickle_out;    // app to client: trickle-up / upload notices
    MSG_CHANNEL trickle_in;     // client to app: trickle-down / upload status
};

static_assert(std::atomic<char>::is_always_lock_free,
              "the channel flag must be a plain byte in shared memory");
static_assert(sizeof(std::atomic<char>) == 1, "channel flag is one byte");
static_assert(sizeof(MSG_CHANNEL) == MSG_CHANNEL_SIZE, "channel is 1024 bytes");
static_assert(offsetof(MSG_CHANNEL, full) == 0, "flag at offset 0");
static_assert(offsetof(MSG_CHANNEL, text) == 1, "text at offset 1");
static_assert(sizeof(CHANNEL_SET) == CHANNEL_SET_SIZE, "block is 8192 bytes");
static_assert(offsetof(CHANNEL_SET, control_in) == 0, "control_in");
static_assert(offsetof(CHANNEL_SET, spare_1) == 1024, "spare_1");
static_assert(offsetof(CHANNEL_SET, spare_2) == 2048, "spare_2");
static_assert(offsetof(CHANNEL_SET, graphics_out) == 3072, "graphics_out");
static_assert(offsetof(CHANNEL_SET, heartbeat_in) == 4096, "heartbeat_in");
static_assert(offsetof(CHANNEL_SET, status_out) == 5120, "status_out");
static_assert(offsetof(CHANNEL_SET, trickle_out) == 6144, "trickle_out");
static_assert(offsetof(CHANNEL_SET, trickle_in) == 7168, "trickle_in");

// The application's handle on the attached block.
struct APP_CLIENT_SHM {
    CHANNEL_SET* block;         // null until attached; never detached

    APP_CLIENT_SHM();
    void reset_msgs();          // all channels empty
};

// Application side. 0, or ERR_SHMGET_FAILED / ERR_SHMAT_FAILED; *out is
// null on failure. A file or segment smaller than a CHANNEL_SET is refused.
int attach_shmem_mmap(const char* path, void** out);
int attach_shmem(key_t key, void** out);

// Creating side.
int create_shmem_mmap(const char* path, size_t size, void** out);
int destroy_shmem_mmap(key_t key);
int detach_shmem_mmap(void* p, size_t size);
int create_shmem(key_t key, int size, gid_t gid, void** out);
int destroy_shmem(key_t key);
int detach_shmem(void* p);
int print_shmem_info(key_t key);

#endif
