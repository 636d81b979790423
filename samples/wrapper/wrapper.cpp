// The job runner's entry: command line, job file, archives, checkpoint, runtime start-up,
// daemons, then the tasks one at a time, polled once a second, and the job's end.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "archive_steps.h"
#include "c_numbers.h"
#include "child_control.h"
#include "diagnostics.h"
#include "error_numbers.h"
#include "init_data.h"
#include "job_end.h"
#include "job_file.h"
#include "keeper.h"
#include "loop_wait.h"
#include "nuvix_api.h"
#include "client_requests.h"
#include "confinement.h"
#include "proc_util.h"
#include "progress.h"
#include "startup_log.h"
#include "signal_safe.h"
#include "slot_claim.h"
#include "str_util.h"
#include "task.h"
#include "usage.h"

// Returned by the wait status of a task that exited with a non-zero status.
static const int EXIT_CHILD_FAILED = 195;

// A period that is not a positive, finite number of seconds would send a trickle-up at every
// poll: it is ignored, and said so.
static void set_trickle_period(const char* text, TRICKLE_PACE& trickle) {
    char prefix[256];
    char* end = nullptr;
    double value = c_strtod(text, &end);
    if (end != text && !*end && std::isfinite(value) && value > 0) {
        trickle.period = value;
        return;
    }
    trickle.period = 0;
    startup_message("%s --trickle %s ignored: the period must be a positive number of seconds\n",
                    nuvix_msg_prefix(prefix, sizeof(prefix)), text);
}

// Seconds a restarted job runner waits for the processes of an earlier one in the slot.
static const double EARLIER_RUN_WAIT_SECONDS = 15;

// Seconds before the client tries a job again whose required confinement this kernel lacks.
static const int CONFINE_RETRY_SECONDS = 3600;

// Options given last with no value are ignored.
static void scan_command_line(int argc, char** argv, TRICKLE_PACE& trickle) {
    for (int i = 1; i < argc; i++) {
        if (i + 1 >= argc) break;
        if (!strcmp(argv[i], "--nthreads")) {
            nthreads = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--device")) {
            gpu_device_num = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--trickle")) {
            set_trickle_period(argv[++i], trickle);
        }
    }
}

// The runtime's timer thread. A failure has been logged; the loop then still waits a second
// at a time, as it always did without the thread.
static void start_ticks_once() { (void)nuvix_start_ticks(); }

// Seconds the last report may wait for the client before the job finishes.
static const double STATUS_FLUSH_SECONDS = 2;

// What the task loop keeps from one second to the next, and from one task to the next.
struct JOB_LOOP {
    LOOP_WAIT wait;
    STATUS_REPORT report;
    TRICKLE_PACE trickle;
    double runtime = 0;  // elapsed running time of the whole job, seconds; checkpointed
};

// Fraction of the job done before a task, and the task's share of the job for its own
// fraction f (f x weight / total weight). With a total weight of 0 every task counts the same,
// so the client still sees progress.
static double base_fraction_of(size_t index, double weight_completed, double total_weight) {
    if (total_weight != 0) return weight_completed / total_weight;
    return (double)index / tasks.size();
}
static double task_share(size_t index, double f, double total_weight) {
    if (total_weight != 0) return f * tasks[index].weight / total_weight;
    return f / tasks.size();
}

// Runs tasks[index] to its end, polling once a second. Returns only when it ended with status 0.
static void run_task(size_t index, int argc, char** argv, double& checkpoint_cpu_time,
                     double weight_completed, double total_weight, JOB_LOOP& loop) {
    char prefix[256];
    TASK& task = tasks[index];
    double base_fraction = base_fraction_of(index, weight_completed, total_weight);
    double sampled_cpu = 0;
    // What earlier tasks left running counts from here on in this task's share of the time.
    double leftover_base = leftover_cpu_time(), leftover_cpu = 0;
    task.starting_cpu = checkpoint_cpu_time;
    int retval = task.run(argc, argv);
    if (retval) finish_job_runner(retval);
    start_ticks_once();

    int status = 0;
    begin_task_wait(loop.wait);
    LOOP_WAKE wake;
    for (int poll_count = 0;; poll_count++) {
        if (poll_task(task, wake.news, status)) {
            if (status) {
                fprintf(stderr, "%s app exit status: 0x%x\n", nuvix_msg_prefix(prefix, sizeof(prefix)),
                        status);
                finish_job_runner(EXIT_CHILD_FAILED);
            }
            break;
        }
        reap_keepers();
        continue_stopped_keepers(task, poll_count % 10 == 0);
        poll_nuvix_messages(task);
        double task_fraction = task_share(index, task.fraction_done(), total_weight);
        if (poll_count % 10 == 0) {
            sampled_cpu = task.cpu_time();
            leftover_cpu = leftover_cpu_time() - leftover_base;
        }
        report_status(loop.report, task.starting_cpu + sampled_cpu + leftover_cpu, checkpoint_cpu_time,
                      reported_fraction(base_fraction + task_fraction));
        if (task.has_checkpointed()) {
            sampled_cpu = task.cpu_time();
            checkpoint_cpu_time = task.starting_cpu + sampled_cpu + leftover_cpu;
            write_checkpoint((int)index, checkpoint_cpu_time, loop.runtime);
        }
        if (loop.trickle.period != 0) check_trickle_period(loop.trickle, loop.runtime);
        // Woken early when the task ends, so its end is recorded at once; a task that stops
        // itself is continued during the wait.
        wake = wait_one_second(loop.wait, loop.report, task);
        if (!task.suspended) {
            task.elapsed_time += 1;
            loop.runtime += 1;
        }
    }
    checkpoint_cpu_time = task.starting_cpu + task.final_cpu_time + (leftover_cpu_time() - leftover_base);
    report_status(loop.report, checkpoint_cpu_time, checkpoint_cpu_time,
                  reported_fraction(base_fraction + task_share(index, 1.0, total_weight)));
    write_checkpoint((int)index + 1, checkpoint_cpu_time, loop.runtime);
}

int main(int argc, char** argv) {
    if (print_usage_or_version(argc, argv)) return 0;
    char prefix[256];
    int ntasks_completed = 0;
    double checkpoint_cpu_time = 0;
    JOB_LOOP loop;

    prepare_keepers(argc, argv);
    // Processes of a keeper that died are adopted here, so the final sweep still finds them.
    become_subreaper();
    install_job_end_handlers();

    set_startup_log_copy(true);
    scan_command_line(argc, argv, loop.trickle);
    // Nothing in the slot changes before the lock is ours and the processes of an earlier
    // job runner here are gone: an old computation never runs beside a new one.
    nuvix_lock_slot();
    if (claim_slot_processes(EARLIER_RUN_WAIT_SECONDS) != 0) {
        int holder = 0;
        std::string name;
        bool job_runner = true;
        if (slot_claim_holder(holder, name, job_runner) && !job_runner) {
            startup_message("%s %s is held by process %d (%s), which is no job runner of this slot - exiting\n",
                            nuvix_msg_prefix(prefix, sizeof(prefix)), SLOT_CLAIM_FILE, holder, name.c_str());
        } else {
            startup_message("%s processes of an earlier run are still ending - exiting\n",
                            nuvix_msg_prefix(prefix, sizeof(prefix)));
        }
        nuvix_temporary_exit(60, "Waiting for the processes of an earlier run to end", false);
        nuvix_exit(0);
    }
    int retval = parse_job_file();
    // The reason has been logged.
    if (retval == JOB_FILE_BAD_PATTERN) exit_job_runner(1);
    if (retval) {
        startup_message("%s can't parse job file: %d\n", nuvix_msg_prefix(prefix, sizeof(prefix)), retval);
        finish_job_runner(retval);
    }
    do_unzip_inputs();
    retval = read_checkpoint(ntasks_completed, checkpoint_cpu_time, loop.runtime);
    // The list comes first: a checkpoint says the job has started, and a restart trusts the
    // list then, so a kill between the two must never leave a checkpoint without the list.
    if (retval && !zip_filename.empty()) {
        get_initial_file_list();
        write_checkpoint(0, 0, 0);
    }

    NUVIX_OPTIONS options;
    memset(&options, 0, sizeof(options));
    options.is_main_program = true;
    options.watch_heartbeat = true;
    options.handle_control_msgs = true;
    // The timer thread starts once the first keeper is forked (start_ticks_once): a task's
    // start then waits neither for the thread nor for the fork's copy of it.
    nuvix_init_options_general(options);
    set_startup_log_copy(false);  // standard error is the slot's log from here on
    pace_waits_by_runtime_ticks();

    fprintf(stderr, "%s wrapper (%d.%d.%d): starting\n", nuvix_msg_prefix(prefix, sizeof(prefix)),
            JOB_RUNNER_MAJOR, JOB_RUNNER_MINOR, JOB_RUNNER_RELEASE);
    std::string confine_line;
    if (start_confinement(job_confinement, getenv("NUVIX_CONFINE"), aid, job_confine_plan, confine_line)) {
        nuvix_temporary_exit(CONFINE_RETRY_SECONDS, confine_line.c_str(), false);
        exit_job_runner(ERR_NOT_IMPLEMENTED);  // no marker could be made: never a success
    }

    if (ntasks_completed > (int)tasks.size()) {
        fprintf(stderr, "%s Checkpoint file: ntasks_completed too large: %d > %d\n",
                nuvix_msg_prefix(prefix, sizeof(prefix)), ntasks_completed, (int)tasks.size());
        nuvix_finish(1);
    }
    double total_weight = total_task_weight(tasks);

    // A daemon's start may take seconds, during which the heartbeat is watched.
    if (!daemons.empty()) start_ticks_once();
    retval = start_daemons(argc, argv);
    if (retval) {
        fprintf(stderr, "%s start_daemons(): %d\n", nuvix_msg_prefix(prefix, sizeof(prefix)), retval);
        finish_job_runner(retval);
    }

    double weight_completed = 0;
    for (size_t i = 0; i < tasks.size(); i++) {
        if ((int)i >= ntasks_completed) {
            run_task(i, argc, argv, checkpoint_cpu_time, weight_completed, total_weight, loop);
        }
        weight_completed += tasks[i].weight;
    }

    start_ticks_once();  // when every task had completed before this run
    kill_daemons();
    // Daemons finish their last writes before the outputs are packed.
    end_job_processes(KEEPER_GRACE_SECONDS);
    do_zip_outputs();
    flush_status_report(loop.report, STATUS_FLUSH_SECONDS);
    finish_job_runner(0);
}
