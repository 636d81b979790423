// The program's start in the keeper's child, between its clone and the exec: the plan made
// beforehand in the job runner, and the step that failed, which the keeper reports so that
// the job runner writes the reason (task_child.cpp holds only async-signal-safe code).
#ifndef NUVIX_TASK_CHILD_H
#define NUVIX_TASK_CHILD_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "confinement.h"
#include "task.h"

// The step of the child that failed, as reported with KEEPER_STARTED (0: the program runs).
enum CHILD_STEP { CHILD_STEP_NONE = 0, CHILD_STEP_CHDIR = 1, CHILD_STEP_EXEC = 2, CHILD_STEP_CONFINE = 3 };

// Everything the child needs, prepared before the fork: after it only async-signal-safe calls
// are made, because the runtime's timer thread may hold locks (stdio, malloc) at that moment.
struct CHILD_PLAN {
    std::string app_path;   // as resolved in the slot directory; argv[0] and the messages
    std::string exec_path;  // the same, still valid after the change to exec_dir
    std::string stdin_path, stdout_path, stderr_path;
    // What the child reads, as plain strings into the above and the task (null: none), so that
    // nothing of a string class is called after the fork.
    const char* exec_file;
    const char* stdin_file;
    const char* stdout_file;
    const char* stderr_file;
    const char* exec_dir;
    char command_buf[TASK_COMMAND_LINE_MAX + 1];
    std::vector<char*> argv;
    char* const* argv_data;  // argv.data()
    char** env;
    int nice_value;
    pid_t parent;
    CONFINE_PLAN confine;  // applied last before the exec: the program never runs without it
    std::vector<std::string> env_entries;  // what env points into, when built for confinement
};

// keeper_main's start_program: runs the plan (a CHILD_PLAN) and never returns. A failed
// step is left in *failure (the step) and *failure_errno for the keeper.
[[noreturn]] void start_program(void* plan, int* failure, int* failure_errno);

#endif
