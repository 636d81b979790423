// Process-tree clean-up for nuvix-slot.
#include "process_cleanup.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "signal_safe.h"
#include "tree_end.h"

std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<int> pids(1024);
  for (;;) {
    int count = ss_list_descendants(root, pids.data(), (int)pids.size());
    if (count < (int)pids.size()) return std::vector<pid_t>(pids.begin(), pids.begin() + count);
    pids.resize(pids.size() * 2);
  }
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

namespace {

// Seconds a SIGKILLed tree may take to vanish: a killed process still needs the CPU to exit.
const double KILL_WAIT_SECONDS = 5;

void reap_children_of_ours(void*) {
  int status;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
}

// SIGKILL to the tree below root, without a SIGTERM first: nuvix-slot ends what the wrapper
// failed to end. reap: our own exited children, which it then reaps.
void kill_tree(pid_t root, void (*reap)(void*)) {
  static std::vector<int> listed(8192);
  static std::vector<SS_TRACKED> tracked(8192);
  SS_TREE_ENDING plan = ss_tree_ending(root, false, 0, true, KILL_WAIT_SECONDS,
                                       {listed.data(), (int)listed.size(), tracked.data(), (int)tracked.size()});
  plan.reap = reap;
  ss_end_tree(plan);
}

}  // namespace

void kill_tree_below(pid_t root) { kill_tree(root, nullptr); }

void kill_orphans() { kill_tree(getpid(), reap_children_of_ours); }
