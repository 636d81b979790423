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

namespace {

// Parent of every process, read from /proc/<pid>/stat (the command name may hold spaces and
// parentheses, so the fields are read after the last ')').
std::map<pid_t, pid_t> parent_table() {
  std::map<pid_t, pid_t> parents;
  DIR* d = opendir("/proc");
  if (!d) return parents;
  while (struct dirent* de = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(de->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char* close_paren = nullptr;
    for (char* p = buf; *p; p++) {
      if (*p == ')') close_paren = p;
    }
    char state = 0;
    long ppid = 0;
    if (close_paren && sscanf(close_paren + 1, " %c %ld", &state, &ppid) == 2 && state != 'Z') {
      parents[(pid_t)pid] = (pid_t)ppid;
    }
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
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", (long)pid);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* close_paren = strrchr(buf, ')');
    char state = 0;
    unsigned long long utime = 0, stime = 0;
    // After the name: state, then fields 4 to 13, then utime and stime (fields 14, 15).
    if (close_paren &&
        sscanf(close_paren + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state,
               &utime, &stime) == 3 &&
        state != 'T' && state != 't' && state != 'Z') {
      cpu[pid] = (double)(utime + stime) / ticks;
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
