// Process-tree clean-up for nuvix-slot.
#include "process_cleanup.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "signal_safe.h"

namespace {

// Parent of every living process.
std::map<pid_t, pid_t> parent_table() {
  std::map<pid_t, pid_t> parents;
  DIR* d = opendir("/proc");
  if (!d) return parents;
  while (struct dirent* de = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(de->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    SS_STAT st;
    if (ss_read_stat_fields((int)pid, st) && st.state != 'Z') parents[(pid_t)pid] = (pid_t)st.ppid;
  }
  closedir(d);
  return parents;
}

void reap_if_child(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::vector<pid_t> descendants_of(pid_t root) {
  std::map<pid_t, pid_t> parents = parent_table();
  std::vector<pid_t> found;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    pid_t p = frontier.back();
    frontier.pop_back();
    for (const auto& entry : parents) {
      if (entry.second == p) {
        found.push_back(entry.first);
        frontier.push_back(entry.first);
      }
    }
  }
  return found;
}

std::map<pid_t, double> running_cpu_of(pid_t root) {
  std::map<pid_t, double> cpu;
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return cpu;
  for (pid_t pid : descendants_of(root)) {
    SS_STAT st;
    if (ss_read_stat_fields(pid, st) && st.state != 'T' && st.state != 't' && st.state != 'Z') {
      cpu[pid] = (double)(st.utime + st.stime) / ticks;
    }
  }
  return cpu;
}

void kill_tree_below(pid_t root) {
  // Repeat: a task may fork while the previous round is being killed.
  for (int round = 0; round < 5; round++) {
    std::vector<pid_t> pids = descendants_of(root);
    if (pids.empty()) return;
    for (pid_t p : pids) kill(p, SIGKILL);
  }
}

void kill_orphans(pid_t keep) {
  for (int round = 0; round < 5; round++) {
    std::vector<pid_t> children = descendants_of(getpid());
    std::map<pid_t, pid_t> parents = parent_table();
    bool any = false;
    for (pid_t p : children) {
      if (p == keep || parents[p] != getpid()) continue;
      any = true;
      kill_tree_below(p);
      kill(p, SIGKILL);
      reap_if_child(p);
    }
    if (!any) return;
  }
}
