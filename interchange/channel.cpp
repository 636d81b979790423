// Channel operations and attaching to / creating the client's block.
#include "channel.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error_numbers.h"

// Copies at most 1022 characters and terminates; never reads past the
// source's own buffer when that is the channel's text, which the peer may
// have left unterminated.
static void copy_channel_text(char* dst, const char* src, size_t src_cap) {
    const size_t max = MSG_CHANNEL_TEXT_SIZE - 1;
    size_t cap = src_cap < max ? src_cap : max;
    size_t n = strnlen(src, cap);
    memcpy(dst, src, n);
    dst[n] = 0;
}

bool MSG_CHANNEL::get_msg(char* out) {
    // Acquire: the sender's text is visible once its flag is.
    if (!full.load(std::memory_order_acquire)) return false;
    copy_channel_text(out, text, sizeof(text));
    // Release: the copy is finished before the sender may write again.
    full.store(0, std::memory_order_release);
    return true;
}

bool MSG_CHANNEL::send_msg(const char* msg) {
    // Acquire: pairs with the receiver's release, so our writes to `text`
    // cannot overtake its copy of the previous message.
    if (full.load(std::memory_order_acquire)) return false;
    copy_channel_text(text, msg, (size_t)-1);
    full.store(1, std::memory_order_release);
    return true;
}

void MSG_CHANNEL::send_msg_overwrite(const char* msg) {
    copy_channel_text(text, msg, (size_t)-1);
    full.store(1, std::memory_order_release);
}

APP_CLIENT_SHM::APP_CLIENT_SHM() : block(nullptr) {}

void APP_CLIENT_SHM::reset_msgs() {
    if (!block) return;
    for (MSG_CHANNEL* ch = &block->control_in; ch <= &block->trickle_in; ch++) {
        memset(ch->text, 0, sizeof(ch->text));
        ch->full.store(0, std::memory_order_release);
    }
}

int attach_shmem_mmap(const char* path, void** out) {
    *out = nullptr;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return ERR_SHMGET_FAILED;
    struct stat sb;
    // A file shorter than the block would fault on the first access to a
    // channel beyond its end, so it is refused like an empty one.
    if (fstat(fd, &sb) != 0 || sb.st_size < (off_t)sizeof(CHANNEL_SET)) {
        close(fd);
        return ERR_SHMGET_FAILED;
    }
    // A sparse file on a full filesystem would fault on the first write into
    // a page without a block; a filesystem that cannot reserve is trusted.
    int reserved = posix_fallocate(fd, 0, (off_t)sizeof(CHANNEL_SET));
    if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) {
        close(fd);
        return ERR_SHMGET_FAILED;
    }
    void* p = mmap(nullptr, (size_t)sb.st_size, PROT_READ | PROT_WRITE,
                   MAP_SHARED, fd, 0);
    close(fd);  // the mapping outlives the descriptor
    if (p == MAP_FAILED) return ERR_SHMGET_FAILED;
    *out = p;
    return 0;
}

static int attach_segment(key_t key, size_t min_size, void** out) {
    *out = nullptr;
    // shmget refuses an existing segment smaller than the size asked for.
    int id = shmget(key, min_size, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET_FAILED;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == (void*)-1) {
        perror("shmat");
        return ERR_SHMAT_FAILED;
    }
    *out = p;
    return 0;
}

int attach_shmem(key_t key, void** out) {
    return attach_segment(key, sizeof(CHANNEL_SET), out);
}

int create_shmem_mmap(const char* path, size_t size, void** out) {
    *out = nullptr;
    if (size == 0) return ERR_SHMGET_FAILED;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return ERR_SHMGET_FAILED;
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        close(fd);
        return ERR_SHMGET_FAILED;
    }
    if (sb.st_size < (off_t)size) {
        const char zero = 0;
        if (pwrite(fd, &zero, 1, (off_t)size - 1) != 1) {
            close(fd);
            return ERR_SHMGET_FAILED;
        }
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET_FAILED;
    *out = p;
    return 0;
}

int destroy_shmem_mmap(key_t) {
    return 0;
}

int detach_shmem_mmap(void* p, size_t size) {
    return munmap(p, size);
}

int create_shmem(key_t key, int size, gid_t gid, void** out) {
    *out = nullptr;
    int id = shmget(key, (size_t)size, IPC_CREAT | 0666);
    if (id < 0) id = shmget(key, (size_t)size, IPC_CREAT | 0600);
    if (id < 0) {
        perror("shmget");
        fprintf(stderr, "shmem size: %d\n", size);
        return ERR_SHMGET_FAILED;
    }
    if (gid) {
        struct shmid_ds buf;
        if (shmctl(id, IPC_STAT, &buf) != 0) {
            perror("shmget: shmctl STAT");
            return ERR_SHMGET_FAILED;
        }
        buf.shm_perm.gid = gid;
        if (shmctl(id, IPC_SET, &buf) != 0) {
            perror("shmget: shmctl IPC_SET");
            return ERR_SHMGET_FAILED;
        }
    }
    return attach_segment(key, (size_t)size, out);
}

int destroy_shmem(key_t key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return 0;   // nothing to remove
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) != 0) {
        perror("shmctl STAT");
        return ERR_SHMCTL_FAILED;
    }
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
        perror("shmctl RMID");
        return ERR_SHMCTL_FAILED;
    }
    return 0;
}

int detach_shmem(void* p) {
    return shmdt(p);
}

int print_shmem_info(key_t key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return ERR_SHMGET_FAILED;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) != 0) return ERR_SHMGET_FAILED;
    fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n",
            (unsigned)key, id, (int)buf.shm_segsz, (int)buf.shm_nattch);
    return 0;
}
