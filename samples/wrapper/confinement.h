// Confinement of the job's programs: what a task or daemon can still reach once it runs (the
// slot, the project and system directories, a few devices, what job.xml grants; TCP only when
// granted; no signal and no abstract UNIX socket outside its own processes). Read from job.xml's
// <confine> and the volunteer's NUVIX_CONFINE; the kernel ruleset is built here before the fork
// and applied in the child by confinement_apply (confinement_apply.cpp). The job runner and the
// keepers stay unconfined. CPU, memory and disk are not limited here.
#ifndef NUVIX_CONFINEMENT_H
#define NUVIX_CONFINEMENT_H

#include <string>
#include <vector>

class XML_PARSER;
struct APP_INIT_DATA;

enum CONFINE_MODE {
    CONFINE_OFF = 0,
    CONFINE_ON = 1,        // confine with what the kernel offers
    CONFINE_REQUIRED = 2,  // run nothing unless every protection is in force
};

// A job's confinement. The job-file part is filled by parse_confine, the rest by
// complete_confinement.
struct CONFINEMENT {
    bool requested = false;                // job.xml has <confine>
    std::vector<std::string> read_paths;   // <read>: read and execute beneath
    std::vector<std::string> write_paths;  // <write>: every file right beneath
    bool network = false;                  // <network/>: TCP bind and connect allowed

    CONFINE_MODE mode = CONFINE_OFF;  // the stronger of the job's and the volunteer's wish
    std::string slot_dir;             // absolute
    std::string project_dir;          // absolute; empty = none
    std::string tmp_dir;              // private TMPDIR in the slot
    bool coprocessor = false;         // GPU device nodes are reachable
};

// The child's part, prepared before the fork. Copyable. The descriptor is close-on-exec and must
// stay so: a program holding it could add rules that the next task would get.
struct CONFINE_PLAN {
    int ruleset_fd = -1;  // -1: the child applies nothing
};

// Name of the private temporary directory in the slot.
extern const char* const CONFINE_TMP_DIR_NAME;

// Reads from just after <confine> up to and including </confine> (nothing more after an empty
// <confine/>, which the caller passes too): <read>PATH</read>,
// <write>PATH</write>, <network/>. A PATH is absolute or begins with $PROJECT_DIR (expanded by
// complete_confinement). 0, ERR_XML_SYNTAX (the file ended), or ERR_BAD_FILENAME for another
// path or one with a ".." component (reported; not kept). Other content is reported, skipped.
// With problems given, the refused paths and the unknown tags go there instead of stderr.txt,
// for the job-file reader to tell and report.
struct CONFINE_PROBLEMS {
    std::vector<std::string> refused_paths;
    std::vector<std::string> unknown_tags;
};
int parse_confine(XML_PARSER& xp, CONFINEMENT& c, CONFINE_PROBLEMS* problems = nullptr);

// NUVIX_CONFINE: "1" is CONFINE_ON, "required" CONFINE_REQUIRED, anything else (or null) off.
CONFINE_MODE confine_mode_from_env(const char* value);

// True when the initialisation data gives the job a GPU.
bool init_data_gives_coprocessor(const APP_INIT_DATA& aid);

// Sets the mode (the stronger of <confine> and volunteer) and the directories; slot_dir and
// project_dir are made absolute against the working directory, grants under $PROJECT_DIR
// follow it (and are dropped without a project directory). 0, or ERR_BAD_FILENAME when a
// directory cannot be made absolute.
int complete_confinement(CONFINEMENT& c, CONFINE_MODE volunteer, const char* slot_dir,
                         const char* project_dir, bool coprocessor);

// The Landlock ABI version the kernel offers; 0 when it offers none.
int landlock_abi();

// Builds the ruleset for abi (landlock_abi(), or lower to act as an older kernel) and makes the
// private temporary directory. line gets the one stderr.txt line (no prefix, no newline) that
// says which protections are in force, or why confinement cannot be had; notes get a line per
// granted path that could not be granted. Returns 0 (plan ready; nothing to apply when off or
// when the kernel offers nothing), or ERR_NOT_IMPLEMENTED when the mode is required and some
// protection cannot be had: the caller then makes a temporary exit with line.
int prepare_confinement(const CONFINEMENT& c, int abi, CONFINE_PLAN& plan, std::string& line,
                        std::vector<std::string>& notes);
// What a confined program may reach, one line per path ("/usr: read and execute") and for the
// network and the scopes, for a checker to show; the same rules prepare_confinement builds.
std::vector<std::string> confinement_allowances(const CONFINEMENT& c);
// The job runner's step once the initialisation data is read: completes c for the slot (the
// working directory), the project and the volunteer's NUVIX_CONFINE value, prepares plan and
// writes the notes and the line to stderr.txt. 0, or ERR_NOT_IMPLEMENTED when confinement is
// required and cannot be had: line then says why, for the temporary exit.
int start_confinement(CONFINEMENT& c, const char* volunteer_value, const APP_INIT_DATA& aid,
                      CONFINE_PLAN& plan, std::string& line);
// Closes the plan's descriptor (the job runner's end, once no child needs it).
void release_confinement(CONFINE_PLAN& plan);

// Points TMPDIR of env (NAME=value entries) at the private temporary directory: an inherited
// TMPDIR is replaced; with keep_own, one that is already there (the job's setenv) is kept.
// Nothing when confinement is off.
void set_confined_tmpdir(const CONFINEMENT& c, std::vector<std::string>& env, bool keep_own);

// Between fork and exec (confinement_apply.cpp; async-signal-safe): no new privileges, then
// the ruleset. 0, or the errno of the step that failed; the child must then not exec.
int confinement_apply(const CONFINE_PLAN& plan);

#endif
