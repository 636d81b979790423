// Process utilities: snapshots of the process table (read from /proc), the
// process tree built on them, tree CPU totals, and stop/continue/terminate
// signals sent to sets of processes. Used by the job runner (task control) and
// the runtime (descendant control). Every query takes a fresh snapshot; nothing
// but the brand identifier is kept between calls.
#ifndef NUVIX_PROC_UTIL_H
#define NUVIX_PROC_UTIL_H

#include <map>
#include <vector>

struct PROCINFO {
    int process_id;
    int parent_id;
    double virtual_size;        // bytes
    double resident_size;       // bytes (working set)
    unsigned long page_ins;     // major page faults
    double user_cpu;            // seconds: user plus system time of the process
    double kernel_cpu;          // seconds; always 0, user_cpu holds the total
    bool is_platform_process;   // the caller, a client process, or counted by a totals walk
    bool low_priority;          // runs at a "pri" below 13 (nice 7 or more)
    char name[256];             // command name
    bool counted;               // visited flag of the tree walks
    std::vector<int> child_ids; // ascending process IDs of the children

    PROCINFO() { clear(); }
    void clear();
};

typedef std::map<int, PROCINFO> PROC_MAP;

// Where the client's brand identifier ("BrandId=%ld") is read from.
#define NUVIX_BRANDING_FILE "/var/lib/nuvix/Branding"

// Snapshot of all processes with their children linked; 0, ERR_FOPEN_FAILED
// when the process table cannot be read, ERR_FGETS_FAILED when it is empty.
int procinfo_setup(PROC_MAP& table);
void find_children(PROC_MAP& table);

// Adds up the processes named by totals.process_id or `pids` and all their
// descendants; marks entries named `app_name` as platform processes.
void procinfo_app(PROCINFO& totals, const std::vector<int>* pids, PROC_MAP& table,
                  const char* app_name);
void add_child_totals(PROCINFO& totals, PROC_MAP& table, PROC_MAP::iterator parent);
// Totals of the processes that are neither the platform's nor low-priority work.
void procinfo_non_nuvix(PROCINFO& totals, PROC_MAP& table);

// CPU seconds of `pid` and its living descendants; 0.0 if `pid` is unknown.
double process_tree_cpu_time(int pid);
// Descendants of `pid` in depth-first pre-order, `pid` itself excluded.
void get_descendants(int pid, std::vector<int>& pids);
// Appends the process IDs of a /proc "children" file's text (decimal numbers, spaces).
void append_pid_list(const char* text, std::vector<int>& pids);
// True when a listed process is still a (possibly unreaped) child of the caller;
// reaps the exited one it finds.
bool any_process_exists(const std::vector<int>& pids);
// SIGTERM then SIGCONT to every listed process, in order.
void kill_all(const std::vector<int>& pids);
// Ends a task's process tree, the task `pid` being a child of the caller, with everything
// else below the caller (its daemons, the orphans it adopted), through the one tree ending
// (tree_end.h): SIGTERM and SIGCONT to all, up to ten seconds while one of them lives (the
// task reaped as soon as it has ended), then SIGKILL and up to five seconds for them to go.
// With pid 0: SIGTERM to all descendants, no wait, async-signal-safe (at most 1024 of them).
void kill_descendants(int pid);
// SIGCONT (resume) or SIGSTOP to every descendant; async-signal-safe, as above.
void suspend_or_resume_descendants(bool resume);
int suspend_or_resume_process(int pid, bool resume);
int process_priority_value(int priority_class);

// Makes orphaned descendants children of this process (Linux); 0 or ERR_INVALID_PARAMETER.
int become_subreaper();

// Single-process helpers.
int nuvix_calling_thread_cpu_time(double& cpu);
double linux_cpu_time(int pid);
int run_program(const char* dir, const char* file, int argc, char* const argv[],
                double wait, int& pid);
int kill_program(int pid);
int get_exit_status(int pid);
bool process_exists(int pid);

// The client's process names, indexed by brand identifier 1 to 3 (index 0 unused).
extern const char* client_process_names[4];

#endif
