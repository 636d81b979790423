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

// SIGKILLs root's descendants (not root itself) and reaps those that became our children.
void kill_tree_below(pid_t root);

// SIGKILLs and reaps every process that is now our direct child, other than keep.
void kill_orphans(pid_t keep);

#endif
