// The one tree-ending algorithm. It runs in the keeper (a fork that never execs) and in the job
// runner's signal handlers: async-signal-safe calls only, on the caller's buffers.
#include "tree_end.h"

#include <errno.h>
#include <signal.h>

namespace {

// How often the tree is listed again while signalled processes live: often enough that one
// born meanwhile gets its SIGTERM early in the grace, seldom enough that listing a large tree
// costs little beside the tree's own ending.
const double RELIST_SECONDS = 0.25;
// Between two looks at the tree: how late the ending may notice that all have gone.
const long ROUND_MS = 10;

struct RUN {
    const SS_TREE_ENDING& plan;
    int ntracked;
    int nsorted;      // tracked[0, nsorted) is in ascending order of pid
    bool overflowed;  // the last listing held processes to terminate that are not tracked
};

bool is_gone_state(char state) { return state == 'Z' || state == 'X'; }

// Shell sort by pid: no allocation, and a tree's listing is mostly in order already.
void sort_tracked(RUN& run) {
    SS_TRACKED* t = run.plan.room.tracked;
    int n = run.ntracked;
    for (int gap = n / 2; gap > 0; gap /= 2) {
        for (int i = gap; i < n; i++) {
            SS_TRACKED x = t[i];
            int j = i;
            for (; j >= gap && t[j - gap].pid > x.pid; j -= gap) t[j] = t[j - gap];
            t[j] = x;
        }
    }
    run.nsorted = n;
}

bool is_tracked(const RUN& run, int pid, unsigned long long start_time) {
    const SS_TRACKED* t = run.plan.room.tracked;
    int lo = 0, hi = run.nsorted;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (t[mid].pid < pid) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // An id may be there twice: an ended process and the later one that reused its id.
    for (int i = lo; i < run.nsorted && t[i].pid == pid; i++) {
        if (t[i].start_time == start_time) return true;
    }
    return false;
}

// True while a tracked process lives; the ones found gone are marked so and not read again.
bool any_tracked_alive(RUN& run) {
    for (int i = 0; i < run.ntracked; i++) {
        SS_TRACKED& t = run.plan.room.tracked[i];
        if (t.gone) continue;
        if (ss_same_process_alive(t.pid, t.start_time)) return true;
        t.gone = true;
    }
    return false;
}

int tracked_alive_count(RUN& run) {
    int alive = 0;
    for (int i = 0; i < run.ntracked; i++) {
        SS_TRACKED& t = run.plan.room.tracked[i];
        if (!t.gone && ss_same_process_alive(t.pid, t.start_time)) {
            alive++;
        } else {
            t.gone = true;
        }
    }
    return alive;
}

// Lists the tree and sends SIGTERM and SIGCONT to each process to terminate that has not had
// them; returns how many processes to terminate the listing held (a full listing counts one
// more, for those it could not hold).
int list_and_terminate(RUN& run) {
    const SS_TREE_ENDING& plan = run.plan;
    bool full;
    int count =
        ss_list_descendants_to_depth(plan.root, plan.room.listed, plan.room.listed_size, plan.terminate_depth, full);
    int pending = full ? 1 : 0;
    run.overflowed = full;
    for (int i = 0; i < count; i++) {
        int pid = plan.room.listed[i];
        SS_STAT st;
        if (!ss_read_stat_fields(pid, st) || is_gone_state(st.state)) continue;
        SS_TREE_ROLE role = plan.role ? plan.role(pid, st, plan.context) : SS_TREE_TERMINATE;
        if (role == SS_TREE_LEAVE) continue;
        if (role == SS_TREE_KILL_AT_ONCE) {
            ss_signal_all(&pid, 1, SIGKILL);
            continue;
        }
        pending++;
        if (is_tracked(run, pid, st.start_time)) continue;
        ss_terminate(pid);
        if (run.ntracked < plan.room.tracked_size) {
            plan.room.tracked[run.ntracked++] = {pid, false, st.start_time};
        } else {
            run.overflowed = true;
        }
    }
    sort_tracked(run);
    return pending;
}

// SIGKILL to every tracked process still alive and to the whole tree as listed now; returns
// how many the listing held (one more when it was full).
int list_and_kill(RUN& run) {
    const SS_TREE_ENDING& plan = run.plan;
    for (int i = 0; i < run.ntracked; i++) {
        SS_TRACKED& t = plan.room.tracked[i];
        if (!t.gone && !ss_signal_if_same(t.pid, t.start_time, SIGKILL)) t.gone = true;
    }
    bool full;
    int count = ss_list_descendants_to_depth(plan.root, plan.room.listed, plan.room.listed_size, 0, full);
    for (int i = 0; i < count; i++) {
        int ppid;
        char state;
        unsigned long long start_time;
        int pid = plan.room.listed[i];
        if (ss_read_stat(pid, ppid, state, start_time) && !is_gone_state(state)) ss_signal_all(&pid, 1, SIGKILL);
    }
    return full ? count + 1 : count;
}

void reap(const SS_TREE_ENDING& plan) {
    if (plan.reap) plan.reap(plan.context);
}

void wait_round(const SS_TREE_ENDING& plan) {
    if (plan.wait) {
        plan.wait(ROUND_MS, plan.context);
    } else {
        ss_sleep_ms(ROUND_MS);
    }
}

// The grace: the tree is listed again now and then, and at once when every signalled process
// has gone; the step ends when a listing finds none to wait for. Returns the last count.
int terminate_step(RUN& run) {
    double deadline = ss_monotonic_seconds() + run.plan.grace_seconds;
    double next_listing = 0;
    int pending = 0;
    for (;;) {
        reap(run.plan);
        double now = ss_monotonic_seconds();
        if ((!run.overflowed && !any_tracked_alive(run)) || now >= next_listing) {
            pending = list_and_terminate(run);
            next_listing = now + RELIST_SECONDS;
            // The kernel's children lists can skip a child while a sibling is being reaped:
            // a listing that finds none is confirmed by another before the step ends.
            if (pending == 0 && !any_tracked_alive(run)) pending = list_and_terminate(run);
            if (pending == 0 && !any_tracked_alive(run)) return 0;
        }
        if (now >= deadline) return pending;
        wait_round(run.plan);
    }
}

int kill_step(RUN& run) {
    double deadline = ss_monotonic_seconds() + run.plan.kill_wait_seconds;
    for (;;) {
        int left = list_and_kill(run);
        reap(run.plan);
        if (left == 0) left = tracked_alive_count(run);
        if (left == 0 || ss_monotonic_seconds() >= deadline) return left;
        wait_round(run.plan);
    }
}

}  // namespace

SS_TREE_ENDING ss_tree_ending(int root, bool terminate, double grace_seconds, bool kill,
                              double kill_wait_seconds, const SS_TREE_ROOM& room) {
    SS_TREE_ENDING plan = {};
    plan.root = root;
    plan.terminate = terminate;
    plan.grace_seconds = grace_seconds;
    plan.kill = kill;
    plan.kill_wait_seconds = kill_wait_seconds;
    plan.room = room;
    return plan;
}

int ss_end_tree(const SS_TREE_ENDING& plan) {
    int saved_errno = errno;
    RUN run = {plan, 0, 0, false};
    int left = 0;
    if (plan.terminate) left = terminate_step(run);
    if (plan.kill) left = kill_step(run);
    reap(plan);
    errno = saved_errno;
    return left;
}
