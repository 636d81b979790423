// Starting, watching, stopping and measuring the job's child processes.
#include "task.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child_control.h"
#include "error_numbers.h"
#include "job_end.h"
#include "filesys.h"
#include "keeper.h"
#include "init_data.h"
#include "logical_names.h"
#include "nuvix_api.h"
#include "proc_sampler.h"
#include "proc_util.h"
#include "signal_safe.h"
#include "slot_claim.h"
#include "task_child.h"
#include "tree_end.h"
#include "str_util.h"

double rusage_user_seconds(const struct timeval& tv) {
    // Each part in single precision, as the client's CPU figures always were; the sum itself
    // is a double, so whole seconds beyond float's fraction digits keep their microseconds.
    double seconds = (float)tv.tv_sec;
    double fraction = (float)(tv.tv_usec / 1e6);
    return seconds + fraction;
}

// Seconds the job runner waits for a new daemon's keeper to report its program started.
static const double KEEPER_START_SECONDS = 10;

double children_user_cpu_time() {
    struct rusage ru;
    if (getrusage(RUSAGE_CHILDREN, &ru) != 0) return 0;
    return rusage_user_seconds(ru.ru_utime);
}

// The path of the application: "$PROJECT_DIR" names the project directory, else a logical name.
static std::string application_path(const std::string& application) {
    char name[256];
    safe_strcpy(name, application.c_str());
    const char* macro = strstr(name, "$PROJECT_DIR");
    if (macro) {
        std::string path = std::string(aid.project_dir) + (macro + strlen("$PROJECT_DIR"));
        return path.substr(0, 1023);
    }
    char path[1024];
    nuvix_resolve_filename(name, path, sizeof(path));
    return path;
}

// A stream file's path. Resolving reads a soft-link file's first line, and a soft-link file is
// a regular file: anything else (a FIFO a daemon opens later) is taken as named, so that only
// the task's own start, never the job runner, waits for it to open.
static void resolve_stream_file(const std::string& name, std::string& path) {
    struct stat st;
    if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        path = name;
        return;
    }
    nuvix_resolve_filename_s(name.c_str(), path);
}

// The keeper's first report: the program's id, or why its start failed (the reason written
// here, where the texts may be formatted). Once the task is known, a suspension that came
// during its start is applied to it.
static void take_started(TASK& task, const KEEPER_REPORT& report) {
    task.pid = report.pid;
    task.start_time = report.start_time;
    if (report.status == CHILD_STEP_CHDIR) {
        char prefix[256];
        fprintf(stderr, "%s chdir() to %s failed\n", nuvix_msg_prefix(prefix, sizeof(prefix)),
                task.exec_dir.c_str());
    } else if (report.status == CHILD_STEP_EXEC) {
        fprintf(stderr, "execv() failed: %s\n", strerror(report.exec_errno));
    } else if (report.status == CHILD_STEP_CONFINE) {
        char prefix[256];
        fprintf(stderr, "%s confinement could not be applied: %s; the program did not run\n",
                nuvix_msg_prefix(prefix, sizeof(prefix)), strerror(report.exec_errno));
    }
    if (task.suspended && !task.multi_process) ss_signal_if_same(task.pid, task.start_time, SIGSTOP);
}

// A daemon is never polled: its start is awaited here, within KEEPER_START_SECONDS.
static int await_daemon_start(TASK& task) {
    KEEPER_REPORT report;
    int got = read_keeper_report(task.report_fd, report, KEEPER_START_SECONDS);
    if (got == 1 && report.kind == KEEPER_STARTED) {
        take_started(task, report);
        return 0;
    }
    errno = got == 1 && report.kind == KEEPER_FORK_FAILED ? report.status : EAGAIN;
    perror("fork()");
    ::kill(task.keeper_pid, SIGKILL);
    close(task.report_fd);
    task.report_fd = -1;
    return ERR_FORK_FAILED;
}

bool wait_for_task_start(TASK& task, double seconds) {
    if (task.pid != 0) return true;
    if (task.report_fd < 0) return false;
    // The keeper's first report is always about the start.
    KEEPER_REPORT report;
    if (read_keeper_report(task.report_fd, report, seconds) != 1 || report.kind != KEEPER_STARTED) return false;
    take_started(task, report);
    return task.pid != 0;
}

// A confined program's environment: the job's setenv entries (a TMPDIR of theirs kept) or the
// job runner's own (its TMPDIR replaced), pointing TMPDIR at the slot's private directory.
static void set_up_confined_env(CHILD_PLAN& plan, const std::vector<std::string>& setenv_entries) {
    bool own = !setenv_entries.empty();
    if (own) {
        plan.env_entries = setenv_entries;
    } else {
        for (char** e = environ; *e; e++) plan.env_entries.push_back(*e);
    }
    set_confined_tmpdir(job_confinement, plan.env_entries, own);
    plan.env = new char*[plan.env_entries.size() + 1];
    for (size_t i = 0; i < plan.env_entries.size(); i++) plan.env[i] = const_cast<char*>(plan.env_entries[i].c_str());
    plan.env[plan.env_entries.size()] = nullptr;
}

int TASK::run(int argc, char** argv) {
    char prefix[256];
    if (int expanded = expand_task_macros(*this)) return expanded;
    if (!fraction_done_filename.empty()) nuvix_delete_file(fraction_done_filename.c_str());

    CHILD_PLAN plan;
    plan.app_path = application_path(application);
    if (!nuvix_file_exists(plan.app_path.c_str())) {
        fprintf(stderr, "application %s missing\n", plan.app_path.c_str());
        exit_job_runner(1);
    }
    if (append_cmdline_args) {
        for (int i = 1; i < argc; i++) {
            command_line += " ";
            command_line += argv[i];
        }
    }
    fprintf(stderr, "%s wrapper: running %s (%s)\n", nuvix_msg_prefix(prefix, sizeof(prefix)),
            plan.app_path.c_str(), command_line.c_str());

    // Split in the job runner so that a command line that does not fit is refused here.
    if (command_line.size() > (size_t)TASK_COMMAND_LINE_MAX) {
        fprintf(stderr, "%s wrapper: command line of %s has %d characters; at most %d fit\n",
                nuvix_msg_prefix(prefix, sizeof(prefix)), application.c_str(), (int)command_line.size(),
                TASK_COMMAND_LINE_MAX);
        return ERR_BUFFER_OVERFLOW;
    }
    safe_strcpy(plan.command_buf, command_line.c_str());
    std::vector<char*> words(sizeof(plan.command_buf) / 2 + 2, nullptr);
    int nwords = parse_command_line(plan.command_buf, words.data());
    if (nwords > TASK_ARGV_SIZE - 2) {
        fprintf(stderr, "%s wrapper: command line of %s has %d arguments; at most %d fit\n",
                nuvix_msg_prefix(prefix, sizeof(prefix)), application.c_str(), nwords,
                TASK_ARGV_SIZE - 2);
        return ERR_BUFFER_OVERFLOW;
    }
    plan.argv.push_back(const_cast<char*>(plan.app_path.c_str()));
    plan.argv.insert(plan.argv.end(), words.begin(), words.begin() + nwords);
    plan.argv.push_back(nullptr);
    // The path was resolved relative to the slot directory and must keep meaning that after
    // the child has changed to exec_dir.
    plan.exec_path = plan.app_path;
    if (!exec_dir.empty() && !plan.app_path.empty() && plan.app_path[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd))) plan.exec_path = std::string(cwd) + "/" + plan.app_path;
    }

    if (!stdout_filename.empty()) resolve_stream_file(stdout_filename, plan.stdout_path);
    if (!stdin_filename.empty()) resolve_stream_file(stdin_filename, plan.stdin_path);
    if (!stderr_filename.empty()) resolve_stream_file(stderr_filename, plan.stderr_path);
    plan.env = nullptr;
    if (job_confinement.mode != CONFINE_OFF) {
        set_up_confined_env(plan, setenv_entries);
    } else if (!setenv_entries.empty()) {
        set_up_env_vars(&plan.env, (int)setenv_entries.size());
    }
    plan.confine = job_confine_plan;
    plan.nice_value = process_priority_value(priority);
    plan.parent = getpid();

    start_rusage = children_user_cpu_time();
    int report_pipe[2];
    if (pipe2(report_pipe, O_CLOEXEC) != 0) {
        delete[] plan.env;
        perror("fork()");
        return ERR_FORK_FAILED;
    }
    plan.exec_file = plan.exec_path.c_str();
    plan.stdin_file = stdin_filename.empty() ? nullptr : plan.stdin_path.c_str();
    plan.stdout_file = stdout_filename.empty() ? nullptr : plan.stdout_path.c_str();
    plan.stderr_file = stderr_filename.empty() ? nullptr : plan.stderr_path.c_str();
    plan.exec_dir = exec_dir.empty() ? nullptr : exec_dir.c_str();
    plan.argv_data = plan.argv.data();
    pid_t job_runner = getpid();
    fflush(nullptr);  // nothing buffered may be written twice by the child
    pid_t keeper = fork();
    if (keeper == 0) {
        close(report_pipe[0]);
        int keep[3] = {report_pipe[1], -1, -1};
        int nkeep = 1;
        if (slot_claim_fd() >= 0) keep[nkeep++] = slot_claim_fd();
        if (plan.confine.ruleset_fd >= 0) keep[nkeep++] = plan.confine.ruleset_fd;
        plan.parent = getpid();
        // A task's stops are reported, to be continued when it stopped itself; nothing reads a
        // daemon's pipe while it runs.
        keeper_main(job_runner, report_pipe[1], keep, nkeep, !daemon, start_program, &plan);
    }
    delete[] plan.env;
    close(report_pipe[1]);
    if (keeper < 0) {
        perror("fork()");
        close(report_pipe[0]);
        return ERR_FORK_FAILED;
    }
    register_keeper(keeper);
    keeper_pid = keeper;
    report_fd = report_pipe[0];
    stop_noticed = false;
    // The program's id comes with the keeper's first report, which the loop reads: a start
    // may take long (a stdin FIFO nobody has opened yet) while the loop keeps its second.
    pid = 0;
    start_time = 0;
    suspended = false;
    elapsed_time = 0;
    if (daemon) return await_daemon_start(*this);
    return 0;
}

// The keeper has been reaped (by this call or earlier); false while it still runs.
static bool keeper_gone(TASK& task) {
    if (task.keeper_pid == 0) return true;
    int status;
    pid_t result = waitpid(task.keeper_pid, &status, WNOHANG);
    if (result == 0 || (result < 0 && errno == EINTR)) return false;
    forget_keeper(task.keeper_pid);
    task.keeper_pid = 0;
    return true;
}

// The trees of finished tasks that left processes running: their keepers stay until the job
// ends them, and their CPU counts in the job's.
struct LEFTOVER_TREE {
    int keeper_pid;
    double last_sample;
};
static std::vector<LEFTOVER_TREE> leftover_trees;
static double leftover_cpu = 0;

double leftover_cpu_time() {
    for (LEFTOVER_TREE& tree : leftover_trees) {
        double now = process_tree_cpu_time(tree.keeper_pid);
        // A process that ended takes its time out of the tree's sum: only growth counts.
        if (now > tree.last_sample) leftover_cpu += now - tree.last_sample;
        tree.last_sample = now;
    }
    return leftover_cpu;
}

// Told once, when the task ends: a job may rely on what a task left (a helper for the next
// task), so it keeps running; the project sees that it does.
static void note_leftovers(const TASK& task) {
    if (task.daemon || task.keeper_pid == 0) return;
    std::vector<int> left;
    get_descendants(task.keeper_pid, left);
    if (left.empty()) return;
    char prefix[256];
    fprintf(stderr, "%s task %s left %d process%s running; they are ended with the job\n",
            nuvix_msg_prefix(prefix, sizeof(prefix)), task.application.c_str(), (int)left.size(),
            left.size() == 1 ? "" : "es");
    leftover_trees.push_back({task.keeper_pid, process_tree_cpu_time(task.keeper_pid)});
}

// The program has been reaped: its status word and its CPU time, as for any ending.
static void take_exit_report(TASK& task, const KEEPER_REPORT& report, int& status) {
    char prefix[256];
    struct timeval user;
    user.tv_sec = (time_t)report.user_sec;
    user.tv_usec = (suseconds_t)report.user_usec;
    task.final_cpu_time = rusage_user_seconds(user);
    fprintf(stderr, "%s %s exited; CPU time %f\n", nuvix_msg_prefix(prefix, sizeof(prefix)),
            task.application.c_str(), task.final_cpu_time);
    if (task.current_cpu_time > task.final_cpu_time) task.final_cpu_time = task.current_cpu_time;
    status = report.status;
}

static void close_reports(TASK& task) {
    if (task.report_fd >= 0) close(task.report_fd);
    task.report_fd = -1;
}

// The next report of the task's keeper that is not a stop, within timeout_seconds, as
// read_keeper_report returns it. Stops and the program's start are acted on here.
static int next_report(TASK& task, KEEPER_REPORT& report, double timeout_seconds) {
    double deadline = dtime() + timeout_seconds;
    for (;;) {
        int got = read_keeper_report(task.report_fd, report, std::max(0.0, deadline - dtime()));
        if (got == 1 && report.kind == KEEPER_STARTED) {
            take_started(task, report);
            continue;
        }
        if (got != 1 || report.kind != KEEPER_STOPPED) return got;
        notice_self_stop(task);
    }
}

// Ends the task's own processes (its keeper's tree, nothing else) and waits for them, so
// that the next task never runs beside them. Returns the keeper's report of the program's end.
// A report the last wait read comes first.
static bool end_task_tree(TASK& task, const TASK_NEWS& news, KEEPER_REPORT& report) {
    task.kill();
    bool reported = false, more = true;
    if (news.kind == TASK_NEWS_REPORT) {
        report = news.report;
        more = news.got == 1;
        reported = more && report.kind == KEEPER_EXITED;
    }
    double deadline = dtime() + KEEPER_GRACE_SECONDS + KEEPER_KILL_WAIT_SECONDS + KEEPER_EXIT_SLACK_SECONDS;
    while (more && !reported && task.report_fd >= 0) {
        int got = next_report(task, report, deadline - dtime());
        if (got != 1) break;
        reported = report.kind == KEEPER_EXITED;
    }
    while (!keeper_gone(task) && dtime() < deadline) nuvix_sleep(0.01);
    if (!keeper_gone(task)) {
        // A keeper that does not end: its tree and the keeper itself are killed outright.
        std::vector<int> listed(KEEPER_TREE_ROOM);
        std::vector<SS_TRACKED> tracked(KEEPER_TREE_ROOM);
        ss_end_tree(ss_tree_ending(task.keeper_pid, false, 0, true, KEEPER_KILL_WAIT_SECONDS,
                                   {listed.data(), KEEPER_TREE_ROOM, tracked.data(), KEEPER_TREE_ROOM}));
        ::kill(task.keeper_pid, SIGKILL);
        double kill_deadline = dtime() + 1;
        while (!keeper_gone(task) && dtime() < kill_deadline) nuvix_sleep(0.01);
    }
    close_reports(task);
    return reported;
}

int read_task_news(TASK& task, KEEPER_REPORT& report) { return next_report(task, report, 0); }

bool TASK::poll(int& status) { return poll_task(*this, TASK_NEWS(), status); }

bool poll_task(TASK& task, const TASK_NEWS& news, int& status) {
    char prefix[256];
    if (task.time_limit != 0 && task.elapsed_time > task.time_limit) {
        fprintf(stderr, "%s task %s reached time limit %.0f\n", nuvix_msg_prefix(prefix, sizeof(prefix)),
                task.application.c_str(), task.time_limit);
        KEEPER_REPORT report;
        if (end_task_tree(task, news, report)) {
            int killed_status;
            take_exit_report(task, report, killed_status);
        } else if (task.current_cpu_time > task.final_cpu_time) {
            task.final_cpu_time = task.current_cpu_time;
        }
        status = 0;
        return true;
    }
    if (task.report_fd < 0) {
        status = -1;
        return true;
    }
    KEEPER_REPORT report;
    int got = -1;
    if (news.kind == TASK_NEWS_REPORT) {
        got = news.got;
        report = news.report;
    } else if (news.kind == TASK_NEWS_UNKNOWN) {
        got = next_report(task, report, 0);
    }
    if (got < 0) return false;
    if (got == 1 && report.kind == KEEPER_EXITED) {
        take_exit_report(task, report, status);
        close_reports(task);
        note_leftovers(task);
        return true;
    }
    if (got == 1 && report.kind == KEEPER_FORK_FAILED) {
        errno = report.status;
        perror("fork()");
        close_reports(task);
        finish_job_runner(ERR_FORK_FAILED);
    }
    // The keeper went without a word: its own status stands for the program's, and the
    // task counts as failed rather than as a success.
    close_reports(task);
    int keeper_status = -1;
    double deadline = dtime() + 1;
    while (task.keeper_pid != 0 && dtime() < deadline) {
        pid_t result = waitpid(task.keeper_pid, &keeper_status, WNOHANG);
        if (result == task.keeper_pid || (result < 0 && errno != EINTR)) {
            forget_keeper(task.keeper_pid);
            task.keeper_pid = 0;
        } else {
            nuvix_sleep(0.01);
        }
    }
    fprintf(stderr, "%s the process that ran %s ended without its status\n",
            nuvix_msg_prefix(prefix, sizeof(prefix)), task.application.c_str());
    status = keeper_status ? keeper_status : -1;
    return true;
}

// Asks the keeper to end the task's tree; exit_job_runner or the time limit wait for it.
void TASK::kill() {
    if (keeper_pid == 0) return;
    ss_terminate(keeper_pid);
    // A keeper waits for its program's exec before it acts on anything: a program still
    // starting (blocked opening a stream file) is ended directly, as the keeper would.
    if (pid == 0) {
        int pids[16];
        int count = list_descendants(keeper_pid, pids, 16);
        ss_signal_all(pids, count, SIGTERM);
    }
}

void TASK::stop() {
    if (multi_process) {
        signal_job_processes(SIGSTOP);
    } else if (pid != 0) {
        ss_signal_if_same(pid, start_time, SIGSTOP);
    }
    suspended = true;
}

void TASK::resume() {
    if (multi_process) {
        signal_job_processes(SIGCONT);
    } else if (pid != 0) {
        ss_signal_if_same(pid, start_time, SIGCONT);
    }
    suspended = false;
}

// One task runs at a time; its tree's descriptors stay open from sample to sample.
static PROC_SAMPLER task_tree_sampler;

double TASK::cpu_time() {
    // The keeper's tree: the program, its descendants and the orphans the keeper adopted,
    // with those of them that have ended (through the child times of whoever reaped them).
    if (keeper_pid == 0) return current_cpu_time;
    double x = task_tree_sampler.total_cpu_time(keeper_pid);
    if (x > current_cpu_time) current_cpu_time = x;
    return current_cpu_time;
}

void TASK::set_up_env_vars(char*** env_vec, int count) {
    char** env = new char*[count + 1];
    for (int i = 0; i <= count; i++) env[i] = nullptr;
    for (int i = 0; i < count && i < (int)setenv_entries.size(); i++) {
        env[i] = const_cast<char*>(setenv_entries[i].c_str());
    }
    *env_vec = env;
}

int start_daemons(int argc, char** argv) {
    for (TASK& daemon_task : daemons) {
        int retval = daemon_task.run(argc, argv);
        if (retval) return retval;
    }
    return 0;
}

void kill_daemons() {
    for (const TASK& daemon_task : daemons) {
        if (daemon_task.keeper_pid == 0) continue;
        ss_terminate(daemon_task.keeper_pid);
    }
}

static void forget_reaped_keeper(std::vector<TASK>& list, int reaped) {
    for (TASK& t : list) {
        if (t.keeper_pid != reaped) continue;
        t.keeper_pid = 0;
        // A reaped daemon's id may be reused: never signal it again.
        if (t.daemon) {
            t.pid = 0;
            close_reports(t);
        }
    }
}

void reap_keepers() {
    int reaped[64];
    int count;
    do {
        count = reap_children(reaped, 64);
        for (int i = 0; i < count; i++) {
            forget_reaped_keeper(daemons, reaped[i]);
            forget_reaped_keeper(tasks, reaped[i]);
            // Its id may be reused by the next keeper: the tree's time is counted already.
            leftover_trees.erase(std::remove_if(leftover_trees.begin(), leftover_trees.end(),
                                                [&](const LEFTOVER_TREE& t) { return t.keeper_pid == reaped[i]; }),
                                 leftover_trees.end());
        }
    } while (count == 64);
}

void notice_self_stop(TASK& task) {
    int ppid;
    char state;
    unsigned long long start_time;
    // A stop reported late, after a suspension's end, finds the task running again.
    if (task.suspended || task.pid == 0 || !ss_read_stat(task.pid, ppid, state, start_time)) return;
    if (start_time != task.start_time || state != 'T') return;
    if (!task.stop_noticed) {
        char prefix[256];
        fprintf(stderr, "%s task %s stopped itself; continuing it\n", nuvix_msg_prefix(prefix, sizeof(prefix)),
                task.application.c_str());
        task.stop_noticed = true;
    }
    ss_signal_if_same(task.pid, task.start_time, SIGCONT);
}

static void continue_if_stopped(const TASK& task, std::vector<int>& logged) {
    int ppid;
    char state;
    unsigned long long start_time;
    // An unreaped child: its id cannot have been reused.
    if (task.keeper_pid == 0 || !ss_read_stat(task.keeper_pid, ppid, state, start_time)) return;
    if (state != 'T' && state != 't') return;
    if (std::find(logged.begin(), logged.end(), task.keeper_pid) == logged.end()) {
        logged.push_back(task.keeper_pid);
        char prefix[256];
        fprintf(stderr, "%s the keeper of %s %s was stopped; continuing it\n", nuvix_msg_prefix(prefix, sizeof(prefix)),
                task.daemon ? "daemon" : "task", task.application.c_str());
    }
    kill(task.keeper_pid, SIGCONT);
}

void continue_stopped_keepers(TASK& task, bool daemons_too) {
    static std::vector<int> logged;
    continue_if_stopped(task, logged);
    if (!daemons_too) return;
    for (const TASK& daemon_task : daemons) continue_if_stopped(daemon_task, logged);
}
