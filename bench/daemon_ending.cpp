// The daemons' ending: N daemons (/bin/sleep), each under its keeper, are started the way the
// job runner starts them, then ended in the job's one round (end_job_processes). Measured: the
// wall time of the round and the CPU time the keepers and the job runner spent in it (user plus
// system, from getrusage). Each keeper lists only its own tree, so the CPU grows with N, not
// with N times the host's processes. NUVIX_DAEMON_COUNTS: the counts, comma-separated
// (default 50,200,800).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_control.h"
#include "job_file.h"
#include "keeper.h"
#include "proc_util.h"
#include "str_util.h"
#include "task.h"

namespace {

double cpu_seconds(int who) {
    struct rusage ru;
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// One round: the wall and CPU seconds of ending n daemons; false when they could not start.
bool end_daemons(int n, double& wall, double& cpu) {
    clear_job_description();
    char arg0[] = "wrapper";
    char* argv[] = {arg0, nullptr};
    for (int i = 0; i < n; i++) {
        TASK task = TASK();
        task.application = "/bin/sleep";
        task.command_line = "1000";
        task.daemon = true;
        task.weight = 1;
        daemons.push_back(task);
    }
    if (start_daemons(1, argv) != 0) return false;
    double cpu0 = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
    double t0 = dtime();
    kill_daemons();
    end_job_processes(KEEPER_GRACE_SECONDS);
    wall = dtime() - t0;
    cpu = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    clear_job_description();
    return true;
}

}  // namespace

int main() {
    become_subreaper();
    // The start lines of a thousand daemons say nothing here; the table goes to standard output.
    if (!freopen("/dev/null", "w", stderr)) return 1;
    const char* env = getenv("NUVIX_DAEMON_COUNTS");
    std::string counts = env && *env ? env : "50,200,800";
    printf("%8s %10s %10s %14s\n", "daemons", "wall s", "CPU s", "CPU ms/daemon");
    for (size_t at = 0; at < counts.size();) {
        int n = atoi(counts.c_str() + at);
        size_t comma = counts.find(',', at);
        at = comma == std::string::npos ? counts.size() : comma + 1;
        if (n <= 0) continue;
        double wall = 0, cpu = 0;
        if (!end_daemons(n, wall, cpu)) {
            fprintf(stderr, "could not start %d daemons\n", n);
            return 1;
        }
        printf("%8d %10.3f %10.3f %14.3f\n", n, wall, cpu, cpu * 1000 / n);
    }
    return 0;
}
