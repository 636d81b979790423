// Keeps nuvix-slot from leaving processes behind: it becomes the reaper of orphans of the
// programs it starts, so the tasks of a killed wrapper can still be found and ended.
#ifndef NUVIX_SLOT_PROCESS_CLEANUP_H
#define NUVIX_SLOT_PROCESS_CLEANUP_H

#include <sys/types.h>

#include <map>
#include <vector>

// Every live descendant of root (children, grandchildren, ...), from /proc.
std::vector<pid_t> descendants_of(pid_t root);

// CPU seconds (user + system) used so far by each descendant of root that is not stopped,
// from /proc/<pid>/stat: what still computes while the job is meant to be suspended.
std::map<pid_t, double> running_cpu_of(pid_t root);

// SIGKILLs root's descendants (not root itself) and waits, within a bound, until they are
// gone; root's own children are left for root to reap (zombies count as gone).
void kill_tree_below(pid_t root);

// SIGKILLs every descendant of this process and reaps those that are its children.
void kill_orphans();

#endif
