// Cost of confining a task: the job runner's preparation before the fork (probing the kernel,
// the private temporary directory, the ruleset with every rule) and the child's application
// before exec, beside the same start unconfined, in interleaved rounds of one run. Each start
// is a fork, the child's change to the slot, exec of /usr/bin/true (its loading then runs under
// the rules) and the wait. NUVIX_CONFINE_ROUNDS sets the number of rounds (default 300).
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"
#include "confinement.h"

namespace {

using bench_util::now_ms;


const char* const PROGRAM = "/usr/bin/true";

// One start in slot; confined with plan when given. False when it did not run.
bool start(const std::string& slot, const CONFINE_PLAN* plan) {
    char* argv[] = {const_cast<char*>(PROGRAM), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(slot.c_str()) != 0) _exit(125);
        if (plan && confinement_apply(*plan) != 0) _exit(126);
        execv(PROGRAM, argv);
        _exit(127);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The job runner's whole part for one job: settings, probe, ruleset.
bool prepare(const std::string& slot, CONFINE_PLAN& plan) {
    CONFINEMENT c;
    if (complete_confinement(c, CONFINE_ON, slot.c_str(), "/usr/share", false)) return false;
    std::string line;
    std::vector<std::string> notes;
    return prepare_confinement(c, landlock_abi(), plan, line, notes) == 0 && plan.ruleset_fd >= 0;
}

struct SERIES {
    const char* name;
    std::vector<double> ms;
};

void print(SERIES& s) {
    std::sort(s.ms.begin(), s.ms.end());
    size_t n = s.ms.size();
    printf("%-34s median %7.3f ms   p90 %7.3f ms   min %7.3f ms   (%zu rounds)\n", s.name, s.ms[n / 2],
           s.ms[n * 9 / 10], s.ms[0], n);
}

}  // namespace

int main() {
    int abi = landlock_abi();
    if (abi < 1) {
        printf("this kernel offers no Landlock: nothing to measure\n");
        return 0;
    }
    const char* env_rounds = getenv("NUVIX_CONFINE_ROUNDS");
    int rounds = env_rounds ? atoi(env_rounds) : 300;
    if (rounds < 10) rounds = 10;
    char dir[] = "/tmp/nuvix-confine-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string slot = dir;

    SERIES plain{"start unconfined", {}}, confined{"start confined (prepare + apply)", {}};
    SERIES prep{"prepare alone (job runner)", {}}, apply{"start with a ready plan", {}};
    for (int i = 0; i < rounds + 5; i++) {
        bool keep = i >= 5;  // the first rounds warm the caches
        double t0 = now_ms();
        if (!start(slot, nullptr)) return 1;
        double t1 = now_ms();
        CONFINE_PLAN plan;
        if (!prepare(slot, plan)) return 1;
        double t2 = now_ms();
        if (!start(slot, &plan)) return 1;
        double t3 = now_ms();
        if (!start(slot, &plan)) return 1;
        double t4 = now_ms();
        release_confinement(plan);
        if (!keep) continue;
        plain.ms.push_back(t1 - t0);
        prep.ms.push_back(t2 - t1);
        confined.ms.push_back(t3 - t1);
        apply.ms.push_back(t4 - t3);
    }
    printf("Landlock ABI %d; each start: fork, chdir, exec %s, wait\n", abi, PROGRAM);
    for (SERIES* s : {&plain, &confined, &prep, &apply}) print(*s);
    rmdir((slot + "/" + CONFINE_TMP_DIR_NAME).c_str());
    rmdir(dir);
    return 0;
}
