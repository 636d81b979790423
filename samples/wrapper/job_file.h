// The job description of the job runner: the TASK record (job.xml settings plus run-time state),
// the lists tasks and daemons, and the archive settings that the archive steps read.
// parse_job_file fills them once at start-up, keeping exec_dir, setenv and command_line as
// written; expand_task_macros expands their macros $PROJECT_DIR, $NTHREADS and $GPU_DEVICE_NUM
// when the task starts, once the initialisation data is known. The reader
// never ends the process; nuvix-slot's check reads job.xml with it too (job_file_report.h).
// Running, watching and measuring a TASK is in task.cpp; its progress files in progress.cpp.
#ifndef NUVIX_JOB_FILE_H
#define NUVIX_JOB_FILE_H

#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "confinement.h"
#include "job_file_report.h"
#include "output_progress.h"

class XML_PARSER;
struct APP_INIT_DATA;
struct tag_regexp;

// Capacity of the buffers of the macro-expanded elements (exec_dir, setenv, command_line).
const int JOB_TEXT_BUF_SIZE = 8192;
// Arguments a task's own command line may hold: its argument vector has room for the
// program, these and the end.
const int TASK_ARGS_MAX = 254;
// The longest zipfilename and output-file pattern: a file name holds no more.
const size_t ARCHIVE_NAME_MAX = 255;
const size_t OUTPUT_PATTERN_MAX = 255;
// parse_job_file's result for an output-file pattern or fraction_done_pattern that cannot be
// used; the job runner then ends with exit status 1.
const int JOB_FILE_BAD_PATTERN = 1;

// One program of the job, task or daemon. Defaults are set by TASK::parse, not the constructor.
struct TASK {
    std::string application;                  // logical name of the executable
    std::string exec_dir;                     // child's working directory; empty = slot
    std::vector<std::string> setenv_entries;  // NAME=value; when given, the whole environment
    std::string stdin_filename;               // logical names; empty = inherited stream
    std::string stdout_filename;
    std::string stderr_filename;
    std::string checkpoint_filename;          // slot-relative, not resolved; mtime marks a checkpoint
    std::string fraction_done_filename;       // slot-relative, not resolved
    std::string command_line;
    double weight;                            // share of the job's fraction done
    bool daemon;
    bool append_cmdline_args;                 // append the job runner's own arguments
    bool multi_process;                       // stop/resume act on all descendants
    double time_limit;                        // seconds of elapsed_time; 0 = none
    int priority;                             // class 1 (lowest) to 5 (highest)
    OUTPUT_PROGRESS output_progress;          // fraction_done_pattern and its read state

    double current_cpu_time;                  // largest process-tree CPU time seen
    double final_cpu_time;                    // CPU time when the task exited
    double starting_cpu;                      // job CPU time before this task started
    bool suspended;
    double elapsed_time;                      // seconds run while not suspended
    int pid;                                  // 0 = not started
    struct stat last_stat;                    // checkpoint file at last check (mtime only)
    double start_rusage;                      // user CPU of finished children before the fork
    bool stat_first;                          // checkpoint file not yet found once
    bool fraction_file_reported;              // told once that the fraction file is no regular file
    bool checkpoint_file_reported;            // the same for the checkpoint file

    // task.cpp: the keeper process that started the program and holds its process tree.
    int keeper_pid;                           // 0 = none (never started, or reaped)
    int report_fd;                            // keeper's reports, read end; -1 = closed
    unsigned long long start_time;            // of pid: a reused id is never signalled
    bool stop_noticed;                        // a stop of its own has been logged

    // job_file.cpp: reads from just after <task> up to and including </task>.
    int parse(XML_PARSER& xp);

    // task.cpp
    int run(int argc, char** argv);
    bool poll(int& status);
    void kill();
    void stop();
    void resume();
    double cpu_time();
    void set_up_env_vars(char*** env_vec, int count);

    // progress.cpp
    double fraction_done();
    bool has_checkpointed();
};

// Filled by parse_job_file; each list owns its records for the life of the process.
extern std::vector<TASK> tasks;
extern std::vector<TASK> daemons;

// Archive settings.
extern std::vector<std::string> unzip_filenames;  // logical names of input archives, file order
extern std::string zip_filename;                  // output archive; empty = none
extern std::vector<tag_regexp*> zip_patterns;     // output-file patterns, kept for the process

// <confine> as read; completed and prepared once the initialisation data is known.
extern CONFINEMENT job_confinement;
extern CONFINE_PLAN job_confine_plan;  // the children's part, for the life of the process

// Command-line values the macros see, and the initialisation data: the runtime's record.
extern int nthreads;        // "--nthreads", default 1
extern int gpu_device_num;  // "--device", -1 = none
extern APP_INIT_DATA& aid;

// Reads job.xml. 0, ERR_FOPEN_FAILED, ERR_XML_SYNTAX, JOB_FILE_BAD_PATTERN, or an error of the
// content, each told in a message: ERR_BAD_FILENAME (a file name for the job runner that
// leaves the slot), ERR_BUFFER_OVERFLOW (exec_dir, setenv or command_line not readable whole, a
// zipfilename or output pattern over 255 characters). The whole file is read first; the first
// problem's code is returned.
// A negative or non-finite weight or time_limit is reported and taken as 0. Messages about
// unexpected content stop after the first 100; one line then gives the number left out.
int parse_job_file();
// The same from an open file (left open): appends to the lists. With a report, everything
// skipped, misread, replaced or refused is also recorded there with its place in the file.
int parse_job_desc(FILE* f, JOB_FILE_REPORT* report = nullptr);
// The elements the reader knows directly inside parent ("job_desc", "task", "unzip_input",
// "zip_output"), in the order it tries them.
std::vector<std::string> job_file_elements(const std::string& parent);
// Empties the lists and archive settings and frees the compiled patterns (tests, fuzzing).
void clear_job_description();
// Read from just after the start tag up to and including the end tag. 0, ERR_XML_SYNTAX,
// ERR_BAD_FILENAME for a zipfilename that leaves the slot (reported; not kept),
// ERR_BUFFER_OVERFLOW for one too long, or JOB_FILE_BAD_PATTERN for a filename pattern that
// does not compile (the engine's reason and "re_comp_w() failed: N" are written).
int parse_unzip_input(XML_PARSER& xp);
int parse_zip_output(XML_PARSER& xp);

// Expands the macros of the task's exec_dir, setenv entries and command_line in place, with
// the initialisation data and command-line values as they are now; 0, or ERR_BUFFER_OVERFLOW
// (told in a message) when one no longer fits in JOB_TEXT_BUF_SIZE - 1 characters. Called
// once, when the task starts.
int expand_task_macros(TASK& task);
// Expands the macros in place in a buffer of JOB_TEXT_BUF_SIZE bytes; false when the result
// had to be cut to fit (the caller must not use it then).
bool macro_substitute(char* text);
// Replaces every occurrence of name by value in place; text must hold JOB_TEXT_BUF_SIZE bytes.
// The search resumes after each inserted value, so a value containing name cannot loop.
void str_replace_all(char* text, const char* name, const char* value);

#endif
