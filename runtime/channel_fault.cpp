// The handler that keeps a channel file cut short under its mapping from crashing the
// process. The timer thread swaps the mapping as soon as its watch sees the file shrink, but
// any thread may touch the channels in between (the job runner's main thread sends its
// status itself); such an access raises SIGBUS. The handler swaps the mapping, in one step,
// for private zeroed memory, as the timer thread would, and returns so that the access is made
// again there; the timer thread then finds the file short and ends the job as on client death.
// Any other SIGBUS goes to the handler that was there before. Runs in a signal handler: only
// async-signal-safe calls on state prepared beforehand.
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime_internal.h"

namespace {

struct sigaction previous_bus;
char* guarded_block = nullptr;

void on_bus(int sig, siginfo_t* info, void* context) {
    char* at = info ? (char*)info->si_addr : nullptr;
    bool in_block = guarded_block && info && info->si_code > 0 && at >= guarded_block &&
                    at < guarded_block + sizeof(CHANNEL_SET);
    if (in_block && (long)syscall(SYS_mmap, guarded_block, sizeof(CHANNEL_SET), PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != -1) {
        nuvix_rt::channel_lost = true;
        return;
    }
    // Not ours: the handler before takes it. A fault repeats on return and reaches it then;
    // a SIGBUS sent by a process is sent again.
    if (previous_bus.sa_flags & SA_SIGINFO) {
        previous_bus.sa_sigaction(sig, info, context);
        return;
    }
    sigaction(SIGBUS, &previous_bus, nullptr);
    if (!info || info->si_code <= 0) raise(SIGBUS);
}

}  // namespace

void nuvix_rt::guard_channel_mapping(CHANNEL_SET* block) {
    if (guarded_block || !block) return;
    guarded_block = (char*)block;
    struct sigaction action;
    sigemptyset(&action.sa_mask);
    action.sa_sigaction = on_bus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    if (sigaction(SIGBUS, &action, &previous_bus) != 0) guarded_block = nullptr;
}
