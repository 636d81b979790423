// Reading job.xml into tasks, daemons and the archive settings; macro expansion. One
// reading walks the file's tokens once, flat: an element it does not know is skipped, and what
// stands inside it is read as if it stood in its place. Whatever it skips, misreads, replaces
// or refuses is told in the job runner's log and, when the caller asks, in a JOB_FILE_REPORT.
#include "job_file.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "c_numbers.h"
#include "confinement.h"
#include "error_numbers.h"
#include "filesys.h"
#include "init_data.h"
#include "job_file_read.h"
#include "logical_names.h"
#include "miofile.h"
#include "nuvix_api.h"
#include "pattern_compile.h"
#include "regexp.h"
#include "slot_files.h"
#include "startup_log.h"
#include "str_util.h"
#include "xml_parser.h"
#include "xml_util.h"

// Turns the job file into the global settings below. parse_job_file finds and opens the file and
// parse_job_desc builds the JOB_READ that the element readers share; the root loop hands each
// element it knows to a reader, which takes the tokens up to its closing tag and stores into these
// globals. A content error does not stop the walk: the first code is carried up while later
// elements are still read. expand_task_macros is a separate step on a task, using nthreads,
// gpu_device_num and aid as they stand at the call. The readers append, so a second reading needs
// clear_job_description first.
std::vector<TASK> tasks;
CONFINEMENT job_confinement;
// Not touched by the reading or by clear_job_description. It can hold an open descriptor, which
// release_confinement closes.
CONFINE_PLAN job_confine_plan;
std::vector<TASK> daemons;
std::vector<std::string> unzip_filenames;
std::string zip_filename;
// Owns its compiled patterns: read_output_file_pattern adds them and clear_job_description frees
// them with re_free. Copying a pointer out does not extend its life.
std::vector<tag_regexp*> zip_patterns;
int nthreads = 1;
// -1 stands for no device; $GPU_DEVICE_NUM is then left in the text as written.
int gpu_device_num = -1;
// A reference to the runtime's own record, not a copy, so macro expansion sees whatever the record
// holds at that moment.
APP_INIT_DATA& aid = nuvix_init_data_record();

// Replaces every name by value; returns false when the result had to be cut to the buffer.
static bool replace_all_bounded(char* text, const char* name, const char* value) {
    // text must be a buffer of at least JOB_TEXT_BUF_SIZE bytes holding a terminated string that
    // fits it; otherwise cap - at below would wrap around. An empty name would match at each
    // position, so it counts as nothing to replace.
    size_t name_len = strlen(name);
    if (name_len == 0) return true;
    const size_t cap = JOB_TEXT_BUF_SIZE - 1;
    size_t value_len = strlen(value);
    char* p = strstr(text, name);
    while (p) {
        // The tail is copied out first because the value is written over the place where it
        // stands; a longer value would otherwise destroy text still to be moved.
        std::string rest(p + name_len);
        size_t at = (size_t)(p - text);
        // Value and tail are each cut to the room left. With cap 8, text "a$Nbcdef", name "$N" and
        // value "123": at is 1, all 3 characters of the value fit, pos becomes 4, and 4 of the 5
        // tail characters fit. The result is "a123bcde" and the return is false.
        size_t value_copy = value_len < cap - at ? value_len : cap - at;
        memcpy(p, value, value_copy);
        size_t pos = at + value_copy;
        size_t rest_copy = rest.size() < cap - pos ? rest.size() : cap - pos;
        memcpy(text + pos, rest.data(), rest_copy);
        text[pos + rest_copy] = 0;
        if (value_copy < value_len || rest_copy < rest.size()) return false;
        // The search goes on behind the inserted value, so a value that contains the name itself
        // is not expanded again and the loop ends.
        p = strstr(text + pos, name);
    }
    return true;
}

// Drops the result of the bounded replacement, so a caller cannot tell that the text was cut;
// macro_substitute is the one that tells. The buffer must hold JOB_TEXT_BUF_SIZE bytes here too.
void str_replace_all(char* text, const char* name, const char* value) {
    replace_all_bounded(text, name, value);
}

// Expands in place, in a buffer of JOB_TEXT_BUF_SIZE bytes. False means that some replacement was
// cut, and the text is then not fit for use. An empty project directory becomes ".", so that
// "$PROJECT_DIR/x" gives "./x" and not the absolute "/x".
bool macro_substitute(char* text) {
    char number[32];
    bool fits = replace_all_bounded(text, "$PROJECT_DIR", aid.project_dir[0] ? aid.project_dir : ".");
    c_snprintf(number, sizeof(number), "%d", nthreads);
    // The call stands before "&& fits" so that the replacement is made even when an earlier one
    // was cut.
    fits = replace_all_bounded(text, "$NTHREADS", number) && fits;
    // A side effect on the global: a device in the initialisation data overrides the one held so
    // far, while a negative number there leaves the held one in place.
    if (aid.gpu_device_num >= 0) gpu_device_num = aid.gpu_device_num;
    if (gpu_device_num >= 0) {
        c_snprintf(number, sizeof(number), "%d", gpu_device_num);
        fits = replace_all_bounded(text, "$GPU_DEVICE_NUM", number) && fits;
    }
    return fits;
}

// An exit status keeps eight bits, so other codes are reduced to their low byte: -1 becomes 255. A
// bad pattern is mapped apart, because the messages about it promise exit status 1.
int job_file_exit_status(int result) {
    if (result == JOB_FILE_BAD_PATTERN) return 1;
    return result & 0xff;
}

// How a task's elements are read, in the order they are tried.
enum VALUE_TYPE { V_STRING, V_EXPANDED, V_PATTERN, V_REAL, V_BOOL, V_INT };
struct ELEMENT_KIND {
    const char* name;
    VALUE_TYPE type;
};
// The first matching row wins, and job_file_elements reads its task names from here. A new row
// also needs its own branch in parse_task: within each type the last field there is the fallback,
// so a new V_STRING name would be stored in fraction_done_filename and a new V_BOOL name in
// append_cmdline_args.
static const ELEMENT_KIND TASK_ELEMENTS[] = {
    {"application", V_STRING},        {"exec_dir", V_EXPANDED},
    {"setenv", V_EXPANDED},           {"stdin_filename", V_STRING},
    {"stdout_filename", V_STRING},    {"stderr_filename", V_STRING},
    {"command_line", V_EXPANDED},     {"checkpoint_filename", V_STRING},
    {"fraction_done_filename", V_STRING}, {"fraction_done_pattern", V_PATTERN},
    {"weight", V_REAL},               {"daemon", V_BOOL},
    {"multi_process", V_BOOL},        {"append_cmdline_args", V_BOOL},
    {"time_limit", V_REAL},           {"priority", V_INT},
};

// The names a parent may hold; an unknown parent gives an empty list. The lists for the parents
// other than task are written out by hand and must be kept in step with the readers below and with
// parse_confine.
std::vector<std::string> job_file_elements(const std::string& parent) {
    std::vector<std::string> names;
    if (parent == "job_desc") {
        names = {"task", "unzip_input", "zip_output", "confine"};
    } else if (parent == "task") {
        for (const ELEMENT_KIND& e : TASK_ELEMENTS) names.push_back(e.name);
    } else if (parent == "unzip_input") {
        names = {"zipfilename"};
    } else if (parent == "zip_output") {
        names = {"zipfilename", "filename"};
    } else if (parent == "confine") {
        names = {"read", "write", "network"};
    }
    return names;
}

// Checks what a task's settings can hold only once it is read whole. Values that would make
// nonsense of the progress or the time limit are reported and replaced; a file name outside
// the slot or a text that could not be taken whole is a job-file error.
struct TASK_READ {
    // Gathered while the task is read and reported by check_task at the closing tag, when messages
    // can use the task's other settings.
    std::vector<std::pair<std::string, long>> unreadable;  // element, offset
    // Byte places for the report, -1 while the element has not been seen. When an element is
    // repeated, the place is that of the last one.
    long weight_at = -1, time_limit_at = -1, priority_at = -1, command_line_at = -1;
    long checkpoint_at = -1, fraction_file_at = -1, pattern_at = -1, application_at = -1;
    int error = 0;
};

// Notes each refusal but keeps the first code, so a task with several faults shows them all and
// returns the one found first.
static void refuse(JOB_READ& r, TASK_READ& t, int code, const std::string& element,
                   const std::string& value, const std::string& text, long offset) {
    job_note(r, JOB_REFUSED, element, value, text, code, offset);
    if (!t.error) t.error = code;
}

// Waits for the closing tag because the stream's file name may stand after the pattern in the
// file. A missing stream file is an error. A fraction_done_filename beside the pattern merely
// makes the pattern unused and leaves the task valid.
static void check_output_pattern(JOB_READ& r, TASK& task, TASK_READ& t) {
    const OUTPUT_PROGRESS& p = task.output_progress;
    const std::string& stream = p.from_stderr ? task.stderr_filename : task.stdout_filename;
    if (stream.empty()) {
        std::string problem = std::string("the task names no ") +
                              (p.from_stderr ? "stderr_filename" : "stdout_filename") + " to read it from";
        job_task_problem(r, task, "fraction_done_pattern " + p.pattern_text + ": " + problem);
        refuse(r, t, JOB_FILE_BAD_PATTERN, "fraction_done_pattern", p.pattern_text,
               problem + ": the job runner ends at start-up with exit status 1", t.pattern_at);
    }
    if (!task.fraction_done_filename.empty()) {
        job_task_problem(r, task, "fraction_done_filename " + task.fraction_done_filename +
                                  " gives the fraction done; fraction_done_pattern is not used");
        job_note(r, JOB_SKIPPED, "fraction_done_pattern", p.pattern_text,
                 "the task also names a fraction_done_filename, which gives the fraction done; "
                 "the pattern is not used", 0, t.pattern_at);
    }
}

// Runs once per task, at its closing tag, and returns 0 or the first error. Unreadable texts,
// names outside the slot and a pattern without its stream are errors; a bad weight or time limit
// is replaced by 0 and the task is kept.
static int check_task(JOB_READ& r, TASK& task, TASK_READ& t) {
    char text[512];
    for (const auto& u : t.unreadable) {
        job_task_problem(r, task, u.first + " could not be read whole (more than 8191 characters, or a "
                              "comment or NUL inside); the task is not run cut");
        refuse(r, t, ERR_BUFFER_OVERFLOW, u.first, "",
               "it could not be read whole (more than 8191 characters, or a comment or NUL "
               "inside): the job runner refuses the job file", u.second);
    }
    // Name, value and place are bundled so that both files go through the same test and the same
    // two messages.
    const std::pair<const char*, std::pair<const std::string*, long>> named[] = {
        {"fraction_done_filename", {&task.fraction_done_filename, t.fraction_file_at}},
        {"checkpoint_filename", {&task.checkpoint_filename, t.checkpoint_at}},
    };
    for (const auto& n : named) {
        const std::string& name = *n.second.first;
        if (stays_in_slot(name)) continue;
        job_task_problem(r, task, std::string(n.first) + " " + name +
                                  " is not a file of the slot directory (absolute or with \"..\")");
        refuse(r, t, ERR_BAD_FILENAME, n.first, name,
               name + " is not a file of the slot directory (absolute or with \"..\"): the job "
               "runner refuses the job file", n.second.second);
    }
    if (task.output_progress.pattern) check_output_pattern(r, task, t);
    // The test for finite values is needed beside the comparison: NaN < 0 is false, so a NaN would
    // pass the second half alone.
    if (!std::isfinite(task.weight) || task.weight < 0) {
        c_snprintf(text, sizeof(text), "weight %g is not a finite number of 0 or more; it counts as 0",
                   task.weight);
        job_task_problem(r, task, text);
        job_note(r, JOB_REPLACED, "weight", "", text, 0, t.weight_at);
        task.weight = 0;
    }
    if (!std::isfinite(task.time_limit) || task.time_limit < 0) {
        c_snprintf(text, sizeof(text), "time_limit %g is not a finite number of 0 or more; no limit",
                   task.time_limit);
        job_task_problem(r, task, text);
        job_note(r, JOB_REPLACED, "time_limit", "", text, 0, t.time_limit_at);
        task.time_limit = 0;
    }
    // Unlike weight and time_limit, the value is left as read, and whoever applies it has to deal
    // with numbers outside the range. The default of 1 set in parse_task lies inside it, so a task
    // without the element causes no note.
    if (task.priority < 1 || task.priority > 5) {
        c_snprintf(text, sizeof(text), "priority %d is not 1 to 5; the task runs at normal priority, "
                   "as with 3", task.priority);
        job_task_problem(r, task, text);
        job_note(r, JOB_REPLACED, "priority", std::to_string(task.priority), text, 0, t.priority_at);
    }
    // Only noted; the full text stays in the task, and no error is set.
    if (task.application.size() > 255) {
        job_note(r, JOB_REPLACED, "application", task.application,
                 "only its first 255 characters are used", 0, t.application_at);
    }
    if (!task.command_line.empty()) {
        // The split gets a writable, terminated copy, so the task keeps its command line unsplit
        // for the start.
        std::vector<char> words_text(task.command_line.begin(), task.command_line.end());
        words_text.push_back(0);
        // Words are at least one character apart, so half the buffer's length bounds their number,
        // with room to spare for the end. For "a b c" the copy has 6 bytes, which gives 6 / 2 + 2
        // = 5 slots for 3 words.
        std::vector<char*> words(words_text.size() / 2 + 2, nullptr);
        int count = parse_command_line(words_text.data(), words.data());
        // The argument vector holds the program, TASK_ARGS_MAX arguments and its end. The
        // start refuses a longer one (the job runner's own arguments may still be appended),
        // so the reading only records it.
        if (count > TASK_ARGS_MAX) {
            c_snprintf(text, sizeof(text), "command_line has %d arguments; at most %d fit: the "
                       "job runner cannot start the %s", count, TASK_ARGS_MAX,
                       task.daemon ? "daemon" : "task");
            job_note(r, JOB_START_FAILS, "command_line", "", text, ERR_BUFFER_OVERFLOW, t.command_line_at);
        }
    }
    return t.error;
}

// Expands one text in place; false when it no longer fits.
static bool expand_text(std::string& text) {
    // Each macro begins with "$", so a text without one is left alone and needs no trip through
    // the buffer.
    if (text.find('$') == std::string::npos) return true;
    char buf[JOB_TEXT_BUF_SIZE];
    snprintf(buf, sizeof(buf), "%s", text.c_str());
    // On failure the cut result stays in buf, and the caller's text is still the unexpanded one.
    if (!macro_substitute(buf)) return false;
    text = buf;
    return true;
}

// Expands exec_dir, then command_line, then the setenv entries, and stops at the first that does
// not fit. The texts before that one are already expanded by then, so after ERR_BUFFER_OVERFLOW
// the task is half done and must not be started.
int expand_task_macros(TASK& task) {
    char prefix[256];
    std::pair<const char*, std::string*> texts[] = {{"exec_dir", &task.exec_dir},
                                                    {"command_line", &task.command_line}};
    for (auto& t : texts) {
        if (expand_text(*t.second)) continue;
        startup_message("%s job.xml: task %s: %s does not fit in %d characters once its macros are "
                        "expanded; the task is not run cut\n", nuvix_msg_prefix(prefix, sizeof(prefix)),
                        task.application.c_str(), t.first, JOB_TEXT_BUF_SIZE - 1);
        return ERR_BUFFER_OVERFLOW;
    }
    for (std::string& entry : task.setenv_entries) {
        if (expand_text(entry)) continue;
        startup_message("%s job.xml: task %s: setenv does not fit in %d characters once its macros are "
                        "expanded; the task is not run cut\n", nuvix_msg_prefix(prefix, sizeof(prefix)),
                        task.application.c_str(), JOB_TEXT_BUF_SIZE - 1);
        return ERR_BUFFER_OVERFLOW;
    }
    return 0;
}

// The element fraction_done_pattern, compiled at once. False when unusable.
static bool read_output_pattern(JOB_READ& r, const char* attributes, TASK& task, TASK_READ& t) {
    char text[JOB_TEXT_BUF_SIZE];
    std::string found;
    // Taken before the value is read, so that messages point at the element and not behind it.
    t.pattern_at = r.token_offset;
    if (job_read_value(r, "fraction_done_pattern", text, sizeof(text), true, found) != JOB_VALUE_READ) {
        // True here does not mean that a pattern was set: check_task turns this entry into the
        // task's error later, so nothing is refused at this point.
        t.unreadable.push_back({"fraction_done_pattern", t.pattern_at});
        return true;
    }
    job_place(r, "fraction_done_pattern", text, t.pattern_at);
    std::string problem;
    int retval = set_output_pattern(task.output_progress, text, attributes, problem);
    if (!retval) return true;
    // Keeps the written pattern in the task even though it is unusable, because the message below
    // quotes it from there.
    task.output_progress.pattern_text = text;
    // ERR_INVALID_PARAMETER is kept apart from the other codes: for it, neither the log nor the
    // report quotes re_comp_w().
    if (retval != ERR_INVALID_PARAMETER && !r.quiet()) startup_message("re_comp_w() failed: %d\n", retval);
    job_task_problem(r, task, "fraction_done_pattern " + task.output_progress.pattern_text + ": " + problem);
    if (retval != ERR_INVALID_PARAMETER) {
        problem += std::string(" (\"re_comp_w() failed: ") + std::to_string(retval) + "\")";
    }
    refuse(r, t, JOB_FILE_BAD_PATTERN, "fraction_done_pattern", text,
           problem + ": the job runner ends at start-up with exit status 1", t.pattern_at);
    return false;
}

// Reads from just after the start tag to </task> and fills task. Bad values do not end the loop;
// they are collected in t, so the tokens stay in step and the rest of the task is checked too. Of
// a repeated element the later value replaces the earlier, except setenv, whose entries add up.
// Returns check_task's result, or ERR_XML_SYNTAX when no closing tag comes.
static int parse_task(JOB_READ& r, TASK& task) {
    std::string text;
    TASK_READ t;
    char attributes[256];
    // These fields are reset here, but the texts and setenv_entries are not. The task passed in
    // should therefore be a fresh one, or old entries would stay beside the new.
    task.weight = 1.0;
    task.current_cpu_time = 0;
    task.final_cpu_time = 0;
    task.stat_first = true;
    task.pid = 0;
    task.daemon = false;
    task.multi_process = false;
    task.append_cmdline_args = false;
    task.time_limit = 0;
    task.priority = 1;
    task.fraction_file_reported = false;
    task.checkpoint_file_reported = false;
    JOB_STOP stop;
    while ((stop = job_next_token(r, attributes, sizeof(attributes))) == JOB_STOP_NONE) {
        XML_PARSER& xp = r.xp;
        if (!xp.token_is_tag) {
            job_unexpected_text(r, "TASK::parse(): unexpected text ", "task");
            continue;
        }
        if (xp.match_tag("/task")) {
            // Complete says that the closing tag was seen, not that the task is good: it is set
            // before check_task can still refuse it. There may be no group to mark.
            if (JOB_GROUP* g = job_current_group(r)) g->complete = true;
            return check_task(r, task, t);
        }
        job_check_attributes(r, xp.token, attributes);
        const ELEMENT_KIND* kind = nullptr;
        for (const ELEMENT_KIND& e : TASK_ELEMENTS) {
            // For most elements the form <name/> is passed on to the value reader. A pattern or a
            // priority has nothing to take from it, so those two fall through to the branch for
            // valueless elements below.
            bool self_closing_read = e.type != V_PATTERN && e.type != V_INT;
            if (xp.match_tag(e.name) || (self_closing_read && job_self_closing(xp.token, e.name))) {
                kind = &e;
                break;
            }
        }
        if (!kind) {
            bool valueless = job_self_closing(xp.token, "fraction_done_pattern") ||
                             job_self_closing(xp.token, "priority");
            if (valueless) {
                // Cuts the slash off the token, so "priority/" is reported as "priority".
                std::string bare(xp.token, strlen(xp.token) - 1);
                job_about(job_note(r, JOB_SKIPPED, bare, "",
                           "<" + bare + "/> gives no value; the job runner ignores it"),
                      JOB_ABOUT_VALUE, "task");
            } else {
                job_unknown_tag(r, "task", false);
            }
            continue;
        }
        const char* name = kind->name;
        long at = r.token_offset;
        switch (kind->type) {
        case V_STRING: {
            std::string* field = !strcmp(name, "application")       ? &task.application
                                 : !strcmp(name, "stdin_filename")  ? &task.stdin_filename
                                 : !strcmp(name, "stdout_filename") ? &task.stdout_filename
                                 : !strcmp(name, "stderr_filename") ? &task.stderr_filename
                                 : !strcmp(name, "checkpoint_filename") ? &task.checkpoint_filename
                                                                        : &task.fraction_done_filename;
            // The place is kept for the three fields whose values check_task may complain about;
            // the other file names need none.
            if (field == &task.application) t.application_at = at;
            if (field == &task.checkpoint_filename) t.checkpoint_at = at;
            if (field == &task.fraction_done_filename) t.fraction_file_at = at;
            job_read_string(r, name, *field);
            break;
        }
        case V_EXPANDED:
            // The shared text is used only after a successful read; a failed one leaves the field
            // as it was and becomes an error in check_task.
            if (!job_read_expanded(r, name, text)) {
                t.unreadable.push_back({name, at});
            } else if (!strcmp(name, "exec_dir")) {
                task.exec_dir = text;
            } else if (!strcmp(name, "setenv")) {
                task.setenv_entries.push_back(text);
            } else {
                task.command_line = text;
                t.command_line_at = at;
            }
            break;
        case V_PATTERN:
            // The returned flag is not needed here, since a refused pattern has already set
            // t.error. attributes still belongs to this tag because no further token has been
            // fetched.
            read_output_pattern(r, attributes, task, t);
            break;
        case V_REAL:
            if (!strcmp(name, "weight")) {
                t.weight_at = at;
                job_read_real(r, name, task.weight);
            } else {
                t.time_limit_at = at;
                job_read_real(r, name, task.time_limit);
            }
            break;
        case V_BOOL:
            // The two last arguments are the integer and the truth-value target; one of them is
            // null, and that tells the reader which kind is wanted.
            job_read_integer(r, name, nullptr,
                             !strcmp(name, "daemon")          ? &task.daemon
                             : !strcmp(name, "multi_process") ? &task.multi_process
                                                          : &task.append_cmdline_args);
            break;
        case V_INT:
            t.priority_at = at;
            job_read_integer(r, name, &task.priority, nullptr);
            break;
        }
    }
    // Reached when the tokens stop before </task>. check_task has not run, so entries in
    // t.unreadable are not reported, and the caller does not store the task.
    job_note_stop(r, stop, "task", "the job runner drops this <task>");
    return ERR_XML_SYNTAX;
}

// Reads a single task without a report, starting just after <task>. The task is not added to tasks
// or daemons; that is the job of the root loop.
int TASK::parse(XML_PARSER& xp) {
    JOB_READ r(xp, nullptr);
    return parse_task(r, *this);
}

// An archive name as written in job.xml must stay in the slot (its soft-link file, if any, may
// then lead anywhere: that is the client's own mechanism).
static int check_archive_name(JOB_READ& r, const char* element, const std::string& name, long at) {
    char prefix[256];
    // Length is tested before location, so a name that fails both is reported as too long. In both
    // cases the note is made regardless, while the log line depends on job_message_shown.
    if (name.size() > ARCHIVE_NAME_MAX) {
        if (job_message_shown(r)) {
            startup_message("%s job.xml: %s of %d characters is longer than %d; the job file is refused\n",
                            nuvix_msg_prefix(prefix, sizeof(prefix)), element, (int)name.size(),
                            (int)ARCHIVE_NAME_MAX);
        }
        job_note(r, JOB_REFUSED, "zipfilename", name,
                 std::string(element) + " has " + std::to_string(name.size()) + " characters; a file "
                 "name holds at most " + std::to_string(ARCHIVE_NAME_MAX) +
                 ": the job runner refuses the job file",
                 ERR_BUFFER_OVERFLOW, at);
        return ERR_BUFFER_OVERFLOW;
    }
    if (stays_in_slot(name)) return 0;
    job_note(r, JOB_REFUSED, "zipfilename", name,
             name + " is not a file of the slot directory (absolute or with \"..\"): the job runner "
             "refuses the job file", ERR_BAD_FILENAME, at);
    if (!job_message_shown(r)) return ERR_BAD_FILENAME;
    startup_message("%s job.xml: %s %s is not a file of the slot directory (absolute or with \"..\")\n",
                    nuvix_msg_prefix(prefix, sizeof(prefix)), element, name.c_str());
    return ERR_BAD_FILENAME;
}

// A zipfilename inside unzip_input or zip_output; 0 with name set, else an error or -1 when
// the value was not taken.
static int read_archive_name(JOB_READ& r, const char* element, std::string& name) {
    long at = r.token_offset;
    std::string value;
    // -1 is kept apart from the error codes so that callers skip the element without failing the
    // file. name is untouched unless the return is 0.
    if (!job_read_string(r, "zipfilename", value)) return -1;
    int error = check_archive_name(r, element, value, at);
    if (!error) name = value;
    return error;
}

// Good names go straight into unzip_filenames, in file order and with duplicates kept, even when
// another name in the element is refused. The caller must go by the returned code, not by whether
// the list has entries.
static int parse_unzip_input_tokens(JOB_READ& r) {
    int error = 0;
    char attributes[256];
    JOB_STOP stop;
    while ((stop = job_next_token(r, attributes, sizeof(attributes))) == JOB_STOP_NONE) {
        XML_PARSER& xp = r.xp;
        if (xp.token_is_tag && xp.match_tag("/unzip_input")) {
            if (JOB_GROUP* g = job_current_group(r)) g->complete = true;
            return error;
        }
        if (xp.token_is_tag) job_check_attributes(r, xp.token, attributes);
        if (xp.token_is_tag && (xp.match_tag("zipfilename") || job_self_closing(xp.token, "zipfilename"))) {
            std::string name;
            int e = read_archive_name(r, "unzip_input zipfilename", name);
            if (e == -1) continue;
            if (e) {
                // Keeps the first error and reads on, so that later names are checked and reported
                // in the same run.
                if (!error) error = e;
            } else {
                unzip_filenames.push_back(name);
            }
            continue;
        }
        if (xp.token_is_tag) {
            job_unknown_tag(r, "unzip_input", true);
        } else {
            job_message(r, "unexpected tag in job.xml: ", xp.token);
            job_about(job_note(r, JOB_SKIPPED, "", xp.token,
                       "text directly inside <unzip_input> is not part of any setting; the job runner "
                       "ignores it"),
                  JOB_ABOUT_TEXT, "unzip_input");
        }
    }
    // The names read before the tokens stopped stay in unzip_filenames; nothing is rolled back.
    job_note_stop(r, stop, "unzip_input", "the rest of this <unzip_input> is not read");
    return ERR_XML_SYNTAX;
}

int parse_unzip_input(XML_PARSER& xp) {
    JOB_READ r(xp, nullptr);
    return parse_unzip_input_tokens(r);
}

// An output-file pattern, compiled at once.
static int read_output_file_pattern(JOB_READ& r) {
    long at = r.token_offset;
    std::string found;
    // The buffer belongs to r and takes up to XML_STRING_SIZE, more than a task's text buffers
    // need to hold. The pattern is therefore compiled before anything else is read.
    char* pattern = r.value_buffer();
    JOB_VALUE_END end = job_read_value(r, "filename", pattern, XML_STRING_SIZE, true, found);
    char prefix[256];
    // Two separate limits: the value may not have been read whole, or it was read but exceeds
    // OUTPUT_PATTERN_MAX. Both end as ERR_BUFFER_OVERFLOW, and only in the second case is there a
    // whole value to quote in the note.
    if (end != JOB_VALUE_READ || strlen(pattern) > OUTPUT_PATTERN_MAX) {
        std::string why = end != JOB_VALUE_READ ? job_value_problem(r, end, found, XML_STRING_SIZE)
                                            : "it has " + std::to_string(strlen(pattern)) +
                                                  " characters; a pattern holds at most " +
                                                  std::to_string(OUTPUT_PATTERN_MAX);
        if (job_message_shown(r)) {
            startup_message("%s job.xml: zip_output filename: %s; the job file is refused\n",
                            nuvix_msg_prefix(prefix, sizeof(prefix)), why.c_str());
        }
        job_note(r, JOB_REFUSED, "filename", end == JOB_VALUE_READ ? pattern : "",
                 why + ": the job runner refuses the job file", ERR_BUFFER_OVERFLOW, at);
        return ERR_BUFFER_OVERFLOW;
    }
    job_place(r, "filename", pattern, at);
    tag_regexp* compiled = nullptr;
    std::string reason;
    int retval = compile_pattern(pattern, &compiled, reason);
    if (retval) {
        // The engine's own words first, as it would have written them itself.
        if (!r.quiet()) {
            startup_message("REGEXP ERROR: %s\n", reason.c_str());
            startup_message("re_comp_w() failed: %d\n", retval);
        }
        job_note(r, JOB_REFUSED, "filename", pattern,
                 "the output pattern does not compile: " + reason + " (\"re_comp_w() failed: " +
                 std::to_string(retval) + "\"): the job runner ends at start-up with exit status 1",
                 JOB_FILE_BAD_PATTERN, at);
        return JOB_FILE_BAD_PATTERN;
    }
    // From here the list owns the compiled pattern. The failure paths above return before this, so
    // the list holds no null or half-built entry.
    zip_patterns.push_back(compiled);
    return 0;
}

// zip_filename holds one name, so a repeated zipfilename replaces the earlier one, while each
// filename adds a pattern. Errors are kept as in parse_unzip_input_tokens: first code returned,
// the rest still read.
static int parse_zip_output_tokens(JOB_READ& r) {
    int error = 0;
    char attributes[256];
    JOB_STOP stop;
    while ((stop = job_next_token(r, attributes, sizeof(attributes))) == JOB_STOP_NONE) {
        XML_PARSER& xp = r.xp;
        if (xp.token_is_tag && xp.match_tag("/zip_output")) {
            if (JOB_GROUP* g = job_current_group(r)) g->complete = true;
            return error;
        }
        if (xp.token_is_tag) job_check_attributes(r, xp.token, attributes);
        // Reset for each token, so that the line at the loop's end sees the error of this element
        // and not one left from before.
        int e = 0;
        if (xp.token_is_tag && (xp.match_tag("zipfilename") || job_self_closing(xp.token, "zipfilename"))) {
            std::string name;
            e = read_archive_name(r, "zip_output zipfilename", name);
            if (e == -1) continue;
            if (!e) zip_filename = name;
        } else if (xp.token_is_tag && (xp.match_tag("filename") || job_self_closing(xp.token, "filename"))) {
            e = read_output_file_pattern(r);
        } else if (xp.token_is_tag) {
            job_unknown_tag(r, "zip_output", true);
        } else {
            job_message(r, "unexpected tag in job.xml: ", xp.token);
            job_about(job_note(r, JOB_SKIPPED, "", xp.token,
                       "text directly inside <zip_output> is not part of any setting; the job runner "
                       "ignores it"),
                  JOB_ABOUT_TEXT, "zip_output");
        }
        if (e && !error) error = e;
    }
    job_note_stop(r, stop, "zip_output", "the rest of this <zip_output> is not read");
    return ERR_XML_SYNTAX;
}

int parse_zip_output(XML_PARSER& xp) {
    JOB_READ r(xp, nullptr);
    return parse_zip_output_tokens(r);
}

// The root element, as XML_PARSER::parse_start reads it (a declaration may come first).
static bool read_root(JOB_READ& r) {
    // Starts empty so that the end-of-file case below can tell a file in which nothing was found
    // from one that holds something else.
    char buf[XML_VALUE_SIZE] = "";
    int kind = r.xp.get_aux(buf, sizeof(buf), nullptr, 0);
    // One leading declaration is stepped over; the next token must then be the root itself, or the
    // file is refused.
    if (kind == TOKEN_TAG && strstr(buf, "?xml")) kind = r.xp.get_aux(buf, sizeof(buf), nullptr, 0);
    if (kind == TOKEN_TAG && !strcmp(buf, "job_desc")) return true;
    std::string what;
    if (kind == TOKEN_TAG) {
        what = std::string("the first element is <") + buf + ">, not <job_desc>";
    } else if (kind == TOKEN_EOF && buf[0] == 0) {
        what = "the file holds no element";
    } else {
        what = "the file does not begin with <job_desc>";
    }
    job_note(r, JOB_REFUSED, kind == TOKEN_TAG ? buf : "", "",
             what + ": the job runner refuses the job file", ERR_XML_SYNTAX, 0);
    return false;
}

// <confine>: its problems told and reported like the rest of the file's, at its start tag.
static int parse_confine_tokens(JOB_READ& r) {
    // parse_confine reports problems without places, so all of them are given the place of the
    // start tag, taken before it moves the reader on.
    long at = r.token_offset;
    CONFINE_PROBLEMS problems;
    int result = parse_confine(r.xp, job_confinement, &problems);
    for (const std::string& path : problems.refused_paths) {
        // An empty path would leave the message ending in nothing, so it is spelled out there; the
        // note's own value stays empty.
        std::string shown = path.empty() ? "(empty)" : path;
        job_note(r, JOB_REFUSED, "confine", path,
                 "a granted path must be absolute or begin with $PROJECT_DIR, without \"..\": " + shown +
                     ": the job runner refuses the job file",
                 ERR_BAD_FILENAME, at);
        job_message(r, "job.xml: confine: a granted path must be absolute or begin with $PROJECT_DIR, without \"..\": ",
                    shown.c_str());
    }
    for (const std::string& tag : problems.unknown_tags) {
        job_message(r, "unexpected tag in job.xml: ", tag.c_str());
        // The log line above is written for closing tags too, but the report gets one note per
        // unknown element: for <x>..</x> the "/x" is passed over here.
        if (tag.empty() || tag[0] == '/') continue;  // the end of one already told
        // A self-closing tag arrives with its slash, so "x/" is noted as "x".
        std::string name = tag.back() == '/' ? tag.substr(0, tag.size() - 1) : tag;
        job_about(job_note(r, JOB_SKIPPED, name, "", "the job runner skips it", 0, at), JOB_ABOUT_ELEMENT, "confine");
    }
    return result;
}

// The body of parse_job_desc. Problems of content (a bad task, a name outside the slot) are
// all reported before the first one's code is returned, so one run shows them all.
static int parse_job_desc_tokens(JOB_READ& r) {
    int error = 0;
    char attributes[256];
    if (!read_root(r)) return ERR_XML_SYNTAX;
    JOB_STOP stop;
    while ((stop = job_next_token(r, attributes, sizeof(attributes))) == JOB_STOP_NONE) {
        XML_PARSER& xp = r.xp;
        if (!xp.token_is_tag) {
            job_unexpected_text(r, "unexpected text in job.xml: ", "job_desc");
            continue;
        }
        // The one normal way out: 0, or the first content error found on the way. What was stored
        // before or after that error stays in the globals.
        if (xp.match_tag("/job_desc")) return error;
        job_check_attributes(r, xp.token, attributes);
        int result = 0;
        if (xp.match_tag("task")) {
            job_begin_group(r, "task");
            // A new object for each <task>, because parse_task does not clear the texts and lists
            // of the one it gets.
            TASK task = TASK();
            result = parse_task(r, task);
            if (result == 0) {
                std::vector<TASK>& list = task.daemon ? daemons : tasks;
                if (JOB_GROUP* g = job_current_group(r)) {
                    g->list = task.daemon ? 2 : 1;
                    // Taken before the push, so it is the position the task is about to get: the
                    // third task that is not a daemon gets list 1, index 2. Tasks and daemons are
                    // counted separately, and a refused task sets neither field.
                    g->index = list.size();
                }
                list.push_back(task);
            }
        } else if (xp.match_tag("unzip_input")) {
            job_begin_group(r, "unzip_input");
            result = parse_unzip_input_tokens(r);
        } else if (xp.match_tag("zip_output")) {
            job_begin_group(r, "zip_output");
            result = parse_zip_output_tokens(r);
        } else if (xp.match_tag("confine") || xp.match_tag("confine/")) {
            result = parse_confine_tokens(r);
        } else {
            job_unknown_tag(r, "job_desc", true);
        }
        // A structure cut short is dropped as before (the file's end then fails the parse);
        // anything else is an error of the job file.
        r.group_name = "job_desc";
        if (result && result != ERR_XML_SYNTAX && !error) error = result;
    }
    // Without </job_desc> the file is refused with ERR_XML_SYNTAX, whatever content errors were
    // met before.
    job_note_stop(r, stop, "job_desc", "the job runner refuses the job file");
    return ERR_XML_SYNTAX;
}

// Reads from f's current position and leaves f open for the caller to close. report may be null.
// The globals are appended to and keep what was read even when the result is an error, so the
// result has to be checked before they are used.
int parse_job_desc(FILE* f, JOB_FILE_REPORT* report) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    JOB_READ r(xp, report);
    r.group_name = "job_desc";
    int retval = parse_job_desc_tokens(r);
    // Comes after the last token on each path, a refused root included, because
    // parse_job_desc_tokens has a single caller and returns here.
    job_end_messages(r);
    if (report) report->result = retval;
    return retval;
}

// Returns ERR_FOPEN_FAILED when nothing could be opened, otherwise the result of parse_job_desc.
// No report is made on this way; problems reach the log.
int parse_job_file() {
    char prefix[256];
    char path[1024] = "job.xml";
    // job.xml is opened once, without blocking (a FIFO or device of that name must not hang the
    // job runner): the description itself or a soft-link file naming it. A link of the file
    // system is followed and never read as a soft-link file.
    bool not_regular = false;
    // Remembers that the name was a link of the file system, which rules out the soft-link test
    // below for the file behind it.
    bool followed = false;
    FILE* f = open_regular_for_reading(path, not_regular, false);
    // The first open does not follow links, and ELOOP is how it shows that the name is one.
    // Another failure, such as a missing file, is not tried again.
    if (!f && !not_regular && errno == ELOOP) {
        followed = true;
        f = open_regular_for_reading(path, not_regular);
    }
    if (f && !followed) {
        char line[512];
        char physical[512];
        // Only the first line is looked at. The file it names is opened and parsed as the
        // description itself; it is not searched for a further soft link.
        if (fgets(line, sizeof(line), f) && parse_str(line, "<soft_link>", physical, sizeof(physical))) {
            fclose(f);
            // path is overwritten so that the message below names the file that was really tried.
            snprintf(path, sizeof(path), "%s", physical);
            f = open_regular_for_reading(path, not_regular);
        } else {
            // The first line has been consumed by the test, and the parser must see it again.
            rewind(f);
        }
    }
    if (!f) {
        startup_message("%s can't open job file %s%s\n", nuvix_msg_prefix(prefix, sizeof(prefix)), path,
                        not_regular ? ": not a regular file" : "");
        return ERR_FOPEN_FAILED;
    }
    int retval = parse_job_desc(f);
    fclose(f);
    return retval;
}

// Brings the lists and job_confinement back to empty, for another reading. nthreads,
// gpu_device_num and job_confine_plan keep their values; an open ruleset descriptor has to be
// closed through release_confinement.
void clear_job_description() {
    tasks.clear();
    daemons.clear();
    unzip_filenames.clear();
    zip_filename.clear();
    // The list holds bare pointers, so the patterns must be freed before clear() forgets them.
    for (tag_regexp* compiled : zip_patterns) re_free(compiled);
    zip_patterns.clear();
    job_confinement = CONFINEMENT();
}
