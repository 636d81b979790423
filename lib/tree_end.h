// The one way a process tree is ended, for every caller: the keeper's tree, the job runner's
// keepers and its final sweep, the runtime's descendants, nuvix-slot's clean-up. They differ
// only by the plan: the root, whether SIGTERM (with SIGCONT) comes first and for how long the
// signalled processes may live after it, whether SIGKILL follows and how long the tree then
// has to vanish. The tree is listed a listing at a time, so any size ends whole, and listed
// again for processes born meanwhile. Async-signal-safe: the caller's buffers, raw calls only.
#ifndef NUVIX_TREE_END_H
#define NUVIX_TREE_END_H

#include "signal_safe.h"

// What the terminating step does with a listed process.
enum SS_TREE_ROLE {
    SS_TREE_TERMINATE,     // SIGTERM and SIGCONT, then waited for up to the grace
    SS_TREE_KILL_AT_ONCE,  // SIGKILL now: it has nothing to save (a fork of ours before its exec)
    SS_TREE_LEAVE,         // not signalled yet (another process ends it); SIGKILL still reaches it
};

// A signalled process, known by its start time so that a reused id is never taken for it.
struct SS_TRACKED {
    int pid;
    bool gone;
    unsigned long long start_time;
};

// Room for one listing, and for the signalled processes (a larger tree is signalled again at
// each listing).
struct SS_TREE_ROOM {
    int* listed;
    int listed_size;
    SS_TRACKED* tracked;
    int tracked_size;
};

struct SS_TREE_ENDING {
    int root;                  // the tree: root's descendants; root itself is never signalled
    bool terminate;            // SIGTERM and SIGCONT first
    double grace_seconds;      // ... then up to this long while a signalled process lives
    int terminate_depth;       // generations below root the terminating step lists (0: all)
    // Role of a listed process in the terminating step; null: every one is terminated.
    SS_TREE_ROLE (*role)(int pid, const SS_STAT& st, void* context);
    bool kill;                 // SIGKILL to whatever of the tree is left after that
    double kill_wait_seconds;  // ... and up to this long for the tree to vanish
    // Called at every round: reaps the caller's exited children. May be null.
    void (*reap)(void* context);
    // Waits up to ms between two rounds, returning early on news (a child's end) where the
    // caller can see it; null: a plain sleep.
    void (*wait)(long ms, void* context);
    void* context;
    SS_TREE_ROOM room;
};

// A plan for root's tree with the caller's room; role, depth, reap and wait left unset.
SS_TREE_ENDING ss_tree_ending(int root, bool terminate, double grace_seconds, bool kill,
                              double kill_wait_seconds, const SS_TREE_ROOM& room);

// Ends the tree as planned and returns how many of its processes were left at the end: with
// kill, those still there after the kill wait; without, the signalled ones that still lived
// when the grace ran out. 0 as soon as all are gone.
int ss_end_tree(const SS_TREE_ENDING& plan);

#endif
