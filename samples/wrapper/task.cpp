// Starting, watching, stopping and measuring the job's child processes.
#include "task.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_control.h"
#include "error_numbers.h"
#include "filesys.h"
#include "init_data.h"
#include "logical_names.h"
#include "nuvix_api.h"
#include "proc_sampler.h"
#include "proc_util.h"
#include "signal_safe.h"
#include "str_util.h"

double rusage_user_seconds(const struct timeval& tv) {
    // Each part in single precision, as the client's CPU figures always were; the sum itself
    // is a double, so whole seconds beyond float's fraction digits keep their microseconds.
    double seconds = (float)tv.tv_sec;
    double fraction = (float)(tv.tv_usec / 1e6);
    return seconds + fraction;
}

double children_user_cpu_time() {
    struct rusage ru;
    if (getrusage(RUSAGE_CHILDREN, &ru) != 0) return 0;
    return rusage_user_seconds(ru.ru_utime);
}

// Writes the pieces to standard error with write(2) only: safe between fork and exec.
static void child_message(const char* a, const char* b = "", const char* c = "", const char* d = "") {
    ss_write_parts(STDERR_FILENO, a, b, c, d);
}

// Reopens fd on path; on failure the child ends as the client expects of a bad stream file.
static void child_redirect(int fd, const std::string& path, int flags, const char* which) {
    int opened = open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (opened < 0) {
        child_message("Can't open ", path.c_str(), " for ", which);
        child_message("; exiting\n");
        _exit(ERR_FOPEN_FAILED);
    }
    if (dup2(opened, fd) < 0) _exit(ERR_FOPEN_FAILED);
    close(opened);
}

// Everything the child needs, prepared before the fork: after it only async-signal-safe calls
// are made, because the runtime's timer thread may hold locks (stdio, malloc) at that moment.
struct CHILD_PLAN {
    std::string app_path;   // as resolved in the slot directory; argv[0] and the messages
    std::string exec_path;  // the same, still valid after the change to exec_dir
    std::string stdin_path, stdout_path, stderr_path;
    char command_buf[TASK_COMMAND_LINE_MAX + 1];
    std::vector<char*> argv;
    char** env;
    char prefix[256];
    int nice_value;
    pid_t parent;
};

[[noreturn]] static void run_child(const TASK& task, CHILD_PLAN& plan) {
    // A job runner that dies without ending its children must not leave them running.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != plan.parent) _exit(1);
    // A task starts as it would from a shell: nothing blocked, every signal at its default
    // (the job runner's own ignored signals are not the task's business).
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (!task.stdout_filename.empty()) {
        child_redirect(STDOUT_FILENO, plan.stdout_path, O_WRONLY | O_CREAT | O_APPEND, "stdout");
    }
    if (!task.stdin_filename.empty()) {
        child_redirect(STDIN_FILENO, plan.stdin_path, O_RDONLY, "stdin");
    }
    if (!task.stderr_filename.empty()) {
        child_redirect(STDERR_FILENO, plan.stderr_path, O_WRONLY | O_CREAT | O_APPEND, "stderr");
    }
    setpriority(PRIO_PROCESS, 0, plan.nice_value);
    if (!task.exec_dir.empty() && chdir(task.exec_dir.c_str()) != 0) {
        child_message(plan.prefix, " chdir() to ", task.exec_dir.c_str(), " failed\n");
        _exit(1);
    }
    if (plan.env) {
        execve(plan.exec_path.c_str(), plan.argv.data(), plan.env);
    } else {
        execv(plan.exec_path.c_str(), plan.argv.data());
    }
    child_message("execv() failed: ", strerror(errno), "\n");
    _exit(ERR_EXEC_FAILED);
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

int TASK::run(int argc, char** argv) {
    char prefix[256];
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

    if (!stdout_filename.empty()) nuvix_resolve_filename_s(stdout_filename.c_str(), plan.stdout_path);
    if (!stdin_filename.empty()) nuvix_resolve_filename_s(stdin_filename.c_str(), plan.stdin_path);
    if (!stderr_filename.empty()) nuvix_resolve_filename_s(stderr_filename.c_str(), plan.stderr_path);
    plan.env = nullptr;
    if (!setenv_entries.empty()) set_up_env_vars(&plan.env, (int)setenv_entries.size());
    nuvix_msg_prefix(plan.prefix, sizeof(plan.prefix));
    plan.nice_value = process_priority_value(priority);
    plan.parent = getpid();

    start_rusage = children_user_cpu_time();
    fflush(nullptr);  // nothing buffered may be written twice by the child
    pid_t child = fork();
    if (child == 0) run_child(*this, plan);
    delete[] plan.env;
    if (child < 0) {
        perror("fork()");
        return ERR_FORK_FAILED;
    }
    pid = child;
    suspended = false;
    elapsed_time = 0;
    return 0;
}

bool TASK::poll(int& status) {
    char prefix[256];
    if (time_limit != 0 && elapsed_time > time_limit) {
        fprintf(stderr, "%s task %s reached time limit %.0f\n", nuvix_msg_prefix(prefix, sizeof(prefix)),
                application.c_str(), time_limit);
        kill();
        status = 0;
        return true;
    }
    int wait_status = 0;
    pid_t result;
    do {
        result = waitpid(pid, &wait_status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return false;
    if (result < 0) {
        // The exit status is lost: count the task as failed rather than report success.
        fprintf(stderr, "%s wait for %s failed: %s\n", nuvix_msg_prefix(prefix, sizeof(prefix)),
                application.c_str(), strerror(errno));
        status = -1;
        return true;
    }
    final_cpu_time = children_user_cpu_time() - start_rusage;
    fprintf(stderr, "%s %s exited; CPU time %f\n", nuvix_msg_prefix(prefix, sizeof(prefix)),
            application.c_str(), final_cpu_time);
    if (current_cpu_time > final_cpu_time) final_cpu_time = current_cpu_time;
    status = wait_status;
    return true;
}

void TASK::kill() {
    kill_descendants(pid);
}

void TASK::stop() {
    if (multi_process) {
        suspend_or_resume_descendants(false);
    } else {
        suspend_or_resume_process(pid, false);
    }
    suspended = true;
}

void TASK::resume() {
    if (multi_process) {
        suspend_or_resume_descendants(true);
    } else {
        suspend_or_resume_process(pid, true);
    }
    suspended = false;
}

// One task runs at a time; its tree's descriptors stay open from sample to sample.
static PROC_SAMPLER task_tree_sampler;

double TASK::cpu_time() {
    double x = task_tree_sampler.tree_cpu_time(pid);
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
    std::vector<int> pids;
    for (const TASK& daemon_task : daemons) {
        if (daemon_task.pid) pids.push_back(daemon_task.pid);
    }
    kill_all(pids);
}

void reap_adopted_processes(const TASK& running) {
    // A task that churns out orphans must not fill the process table with zombies: reap in
    // batches until none is left waiting.
    int reaped[64];
    int count;
    do {
        count = reap_adopted_children(running.pid, reaped, 64);
        for (int i = 0; i < count; i++) {
            // A reaped daemon's id may be reused: never signal it again.
            for (TASK& daemon_task : daemons) {
                if (daemon_task.pid == reaped[i]) daemon_task.pid = 0;
            }
        }
    } while (count == 64);
}

void end_children_before_exit() {
    end_all_descendants(DESCENDANT_GRACE_SECONDS);
}

void exit_job_runner(int status) {
    kill_daemons();
    end_all_descendants(DESCENDANT_GRACE_SECONDS);
    nuvix_exit(status);
}

void finish_job_runner(int status) {
    kill_daemons();
    end_all_descendants(DESCENDANT_GRACE_SECONDS);
    nuvix_finish(status);
}
