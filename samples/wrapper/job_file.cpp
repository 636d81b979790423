// Reading job.xml into tasks, daemons and the archive settings, with macro expansion.
#include "job_file.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>
#include <utility>

#include "c_numbers.h"
#include "error_numbers.h"
#include "filesys.h"
#include "init_data.h"
#include "logical_names.h"
#include "miofile.h"
#include "nuvix_api.h"
#include "regexp.h"
#include "slot_files.h"
#include "startup_log.h"
#include "str_util.h"
#include "xml_parser.h"
#include "xml_util.h"

std::vector<TASK> tasks;
std::vector<TASK> daemons;
std::vector<std::string> unzip_filenames;
std::string zip_filename;
std::vector<tag_regexp*> zip_patterns;
int nthreads = 1;
int gpu_device_num = -1;
APP_INIT_DATA aid;

// Replaces every name by value; returns false when the result had to be cut to the buffer.
static bool replace_all_bounded(char* text, const char* name, const char* value) {
    size_t name_len = strlen(name);
    if (name_len == 0) return true;
    const size_t cap = JOB_TEXT_BUF_SIZE - 1;
    size_t value_len = strlen(value);
    char* p = strstr(text, name);
    while (p) {
        std::string rest(p + name_len);
        size_t at = (size_t)(p - text);
        size_t value_copy = value_len < cap - at ? value_len : cap - at;
        memcpy(p, value, value_copy);
        size_t pos = at + value_copy;
        size_t rest_copy = rest.size() < cap - pos ? rest.size() : cap - pos;
        memcpy(text + pos, rest.data(), rest_copy);
        text[pos + rest_copy] = 0;
        if (value_copy < value_len || rest_copy < rest.size()) return false;
        p = strstr(text + pos, name);
    }
    return true;
}

void str_replace_all(char* text, const char* name, const char* value) {
    replace_all_bounded(text, name, value);
}

bool macro_substitute(char* text) {
    char number[32];
    bool fits = replace_all_bounded(text, "$PROJECT_DIR", aid.project_dir[0] ? aid.project_dir : ".");
    c_snprintf(number, sizeof(number), "%d", nthreads);
    fits = replace_all_bounded(text, "$NTHREADS", number) && fits;
    if (aid.gpu_device_num >= 0) gpu_device_num = aid.gpu_device_num;
    if (gpu_device_num >= 0) {
        c_snprintf(number, sizeof(number), "%d", gpu_device_num);
        fits = replace_all_bounded(text, "$GPU_DEVICE_NUM", number) && fits;
    }
    return fits;
}

// Messages about the file's content. A hostile file can make millions of them (deep nesting
// of unknown elements), so after the first ones only their number is told, at the end.
static const int PARSE_MESSAGES_SHOWN = 100;
static int parse_messages = 0;

// Counts one message; true while it is still to be shown.
static bool parse_message_shown() { return ++parse_messages <= PARSE_MESSAGES_SHOWN; }

static void parse_message(const char* what, const char* text) {
    char prefix[256];
    if (!parse_message_shown()) return;
    startup_message("%s %s%s\n", nuvix_msg_prefix(prefix, sizeof(prefix)), what, text);
}

static void end_parse_messages() {
    char prefix[256];
    if (parse_messages > PARSE_MESSAGES_SHOWN) {
        startup_message("%s job.xml: %d more messages like these not shown\n",
                        nuvix_msg_prefix(prefix, sizeof(prefix)), parse_messages - PARSE_MESSAGES_SHOWN);
    }
    parse_messages = 0;
}

// A problem of one task, told once the whole task (and so its application) has been read.
static void task_problem(const TASK& task, const std::string& problem) {
    char prefix[256];
    if (!parse_message_shown()) return;
    startup_message("%s job.xml: task %s: %s\n", nuvix_msg_prefix(prefix, sizeof(prefix)),
                    task.application.empty() ? "(no application)" : task.application.c_str(),
                    problem.c_str());
}

// Results of reading one element: taken, not this element, or this element but unusable.
enum ELEMENT_READ { ELEMENT_OTHER = 0, ELEMENT_TAKEN = 1, ELEMENT_BAD = -1 };

// A macro-expanded element. ELEMENT_BAD when its text could not be read whole (longer than the
// buffer, a comment or a NUL inside) or did not fit once expanded: it is never used cut.
static ELEMENT_READ parse_expanded(XML_PARSER& xp, const char* name, std::string& out) {
    char buf[JOB_TEXT_BUF_SIZE];
    if (!xp.parse_str(name, buf, sizeof(buf))) return xp.match_tag(name) ? ELEMENT_BAD : ELEMENT_OTHER;
    if (!macro_substitute(buf)) return ELEMENT_BAD;
    out = buf;
    return ELEMENT_TAKEN;
}

// A real number read with the C conventions. An empty element is 0; text that is no number
// leaves x as it was and gives ELEMENT_BAD.
static ELEMENT_READ parse_real(XML_PARSER& xp, const char* name, double& x) {
    char buf[256];
    if (!xp.parse_str(name, buf, sizeof(buf))) return xp.match_tag(name) ? ELEMENT_BAD : ELEMENT_OTHER;
    strip_whitespace(buf);
    if (!buf[0]) {
        x = 0;
        return ELEMENT_TAKEN;
    }
    char* end = nullptr;
    double v = c_strtod(buf, &end);
    if (end == buf || *end) return ELEMENT_BAD;
    x = v;
    return ELEMENT_TAKEN;
}

// A fraction_done_pattern that cannot work ends the process like an output pattern that does
// not compile: the job would run to its end reporting no progress.
[[noreturn]] static void output_pattern_unusable(const TASK& task, const std::string& problem) {
    task_problem(task, "fraction_done_pattern " + task.output_progress.pattern_text + ": " + problem);
    end_parse_messages();
    exit(1);
}

static void check_output_pattern(const TASK& task) {
    const OUTPUT_PROGRESS& p = task.output_progress;
    const std::string& stream = p.from_stderr ? task.stderr_filename : task.stdout_filename;
    if (stream.empty()) {
        output_pattern_unusable(task, std::string("the task names no ") +
                                          (p.from_stderr ? "stderr_filename" : "stdout_filename") +
                                          " to read it from");
    }
    if (!task.fraction_done_filename.empty()) {
        task_problem(task, "fraction_done_filename " + task.fraction_done_filename +
                               " gives the fraction done; fraction_done_pattern is not used");
    }
}

// The element fraction_done_pattern, compiled at once.
static ELEMENT_READ parse_output_pattern(XML_PARSER& xp, const char* attributes, TASK& task) {
    char text[JOB_TEXT_BUF_SIZE];
    if (!xp.match_tag("fraction_done_pattern")) return ELEMENT_OTHER;
    if (!xp.parse_str("fraction_done_pattern", text, sizeof(text))) return ELEMENT_BAD;
    std::string problem;
    int retval = set_output_pattern(task.output_progress, text, attributes, problem);
    if (retval) {
        task.output_progress.pattern_text = text;
        if (retval != ERR_INVALID_PARAMETER) {
            end_parse_messages();
            startup_message("re_comp_w() failed: %d\n", retval);
        }
        output_pattern_unusable(task, problem);
    }
    return ELEMENT_TAKEN;
}

// Checks what a task's settings can hold only once it is read whole. Values that would make
// nonsense of the progress or the time limit are reported and replaced; a file name outside
// the slot or a text that could not be taken whole is a job-file error.
static int check_task(TASK& task, const std::vector<std::string>& unreadable) {
    char text[512];
    int error = 0;
    for (const std::string& name : unreadable) {
        task_problem(task, name + " could not be read whole (more than 8191 characters once "
                            "expanded, or a comment or NUL inside); the task is not run cut");
        error = ERR_BUFFER_OVERFLOW;
    }
    const std::pair<const char*, const std::string*> named[] = {
        {"fraction_done_filename", &task.fraction_done_filename},
        {"checkpoint_filename", &task.checkpoint_filename},
    };
    for (const auto& n : named) {
        if (stays_in_slot(*n.second)) continue;
        task_problem(task, std::string(n.first) + " " + *n.second +
                               " is not a file of the slot directory (absolute or with \"..\")");
        error = ERR_BAD_FILENAME;
    }
    if (task.output_progress.pattern) check_output_pattern(task);
    if (!std::isfinite(task.weight) || task.weight < 0) {
        c_snprintf(text, sizeof(text), "weight %g is not a finite number of 0 or more; it counts as 0",
                   task.weight);
        task_problem(task, text);
        task.weight = 0;
    }
    if (!std::isfinite(task.time_limit) || task.time_limit < 0) {
        c_snprintf(text, sizeof(text), "time_limit %g is not a finite number of 0 or more; no limit",
                   task.time_limit);
        task_problem(task, text);
        task.time_limit = 0;
    }
    return error;
}

int TASK::parse(XML_PARSER& xp) {
    char prefix[256];
    std::string text;
    std::vector<std::string> unreadable;
    char attributes[256];
    weight = 1.0;
    current_cpu_time = 0;
    final_cpu_time = 0;
    stat_first = true;
    pid = 0;
    daemon = false;
    multi_process = false;
    append_cmdline_args = false;
    time_limit = 0;
    priority = 1;
    fraction_file_reported = false;
    checkpoint_file_reported = false;
    while (!xp.get_tag(attributes, sizeof(attributes))) {
        if (!xp.token_is_tag) {
            parse_message("TASK::parse(): unexpected text ", xp.token);
            continue;
        }
        if (xp.match_tag("/task")) return check_task(*this, unreadable);
        if (xp.parse_string("application", application)) continue;
        const char* expanded_names[] = {"exec_dir", "setenv", "command_line"};
        bool expanded = false;
        for (const char* name : expanded_names) {
            ELEMENT_READ r = parse_expanded(xp, name, text);
            if (r == ELEMENT_OTHER) continue;
            expanded = true;
            if (r == ELEMENT_BAD) {
                unreadable.push_back(name);
            } else if (!strcmp(name, "exec_dir")) {
                exec_dir = text;
            } else if (!strcmp(name, "setenv")) {
                setenv_entries.push_back(text);
            } else {
                command_line = text;
            }
            break;
        }
        if (expanded) continue;
        if (xp.parse_string("stdin_filename", stdin_filename)) continue;
        if (xp.parse_string("stdout_filename", stdout_filename)) continue;
        if (xp.parse_string("stderr_filename", stderr_filename)) continue;
        if (xp.parse_string("checkpoint_filename", checkpoint_filename)) continue;
        if (xp.parse_string("fraction_done_filename", fraction_done_filename)) continue;
        ELEMENT_READ pattern_read = parse_output_pattern(xp, attributes, *this);
        if (pattern_read == ELEMENT_BAD) unreadable.push_back("fraction_done_pattern");
        if (pattern_read != ELEMENT_OTHER) continue;
        const std::pair<const char*, double*> reals[] = {{"weight", &weight}, {"time_limit", &time_limit}};
        bool real = false;
        for (const auto& r : reals) {
            ELEMENT_READ got = parse_real(xp, r.first, *r.second);
            if (got == ELEMENT_OTHER) continue;
            real = true;
            if (got == ELEMENT_BAD && parse_message_shown()) {
                startup_message("%s job.xml: %s is not a number; the default is kept\n",
                                nuvix_msg_prefix(prefix, sizeof(prefix)), r.first);
            }
            break;
        }
        if (real) continue;
        if (xp.parse_bool("daemon", daemon)) continue;
        if (xp.parse_bool("multi_process", multi_process)) continue;
        if (xp.parse_bool("append_cmdline_args", append_cmdline_args)) continue;
        if (xp.parse_int("priority", priority)) continue;
    }
    return ERR_XML_SYNTAX;
}

// An archive name as written in job.xml must stay in the slot (its soft-link file, if any, may
// then lead anywhere: that is the client's own mechanism).
static int check_archive_name(const char* element, const std::string& name) {
    char prefix[256];
    if (stays_in_slot(name)) return 0;
    if (!parse_message_shown()) return ERR_BAD_FILENAME;
    startup_message("%s job.xml: %s %s is not a file of the slot directory (absolute or with \"..\")\n",
                    nuvix_msg_prefix(prefix, sizeof(prefix)), element, name.c_str());
    return ERR_BAD_FILENAME;
}

int parse_unzip_input(XML_PARSER& xp) {
    std::string name;
    int error = 0;
    while (!xp.get_tag()) {
        if (xp.token_is_tag && xp.match_tag("/unzip_input")) return error;
        if (xp.token_is_tag && xp.parse_string("zipfilename", name)) {
            int r = check_archive_name("unzip_input zipfilename", name);
            if (r) {
                error = r;
            } else {
                unzip_filenames.push_back(name);
            }
            continue;
        }
        parse_message("unexpected tag in job.xml: ", xp.token);
    }
    return ERR_XML_SYNTAX;
}

int parse_zip_output(XML_PARSER& xp) {
    char pattern[256];
    std::string name;
    int error = 0;
    while (!xp.get_tag()) {
        if (xp.token_is_tag && xp.match_tag("/zip_output")) return error;
        if (xp.token_is_tag && xp.parse_string("zipfilename", name)) {
            int r = check_archive_name("zip_output zipfilename", name);
            if (r) {
                error = r;
            } else {
                zip_filename = name;
            }
            continue;
        }
        if (xp.token_is_tag && xp.parse_str("filename", pattern, sizeof(pattern))) {
            tag_regexp* compiled = nullptr;
            int retval = re_comp_w(&compiled, pattern);
            if (retval) {
                end_parse_messages();
                startup_message("re_comp_w() failed: %d\n", retval);
                exit(1);
            }
            zip_patterns.push_back(compiled);
            continue;
        }
        parse_message("unexpected tag in job.xml: ", xp.token);
    }
    return ERR_XML_SYNTAX;
}

// The body of parse_job_desc. Problems of content (a bad task, a name outside the slot) are
// all reported before the first one's code is returned, so one run shows them all.
static int parse_job_desc_tokens(XML_PARSER& xp) {
    int error = 0;
    if (!xp.parse_start("job_desc")) return ERR_XML_SYNTAX;
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) {
            parse_message("unexpected text in job.xml: ", xp.token);
            continue;
        }
        if (xp.match_tag("/job_desc")) return error;
        int r = 0;
        if (xp.match_tag("task")) {
            TASK task = TASK();
            r = task.parse(xp);
            if (r == 0) {
                if (task.daemon) {
                    daemons.push_back(task);
                } else {
                    tasks.push_back(task);
                }
            }
        } else if (xp.match_tag("unzip_input")) {
            r = parse_unzip_input(xp);
        } else if (xp.match_tag("zip_output")) {
            r = parse_zip_output(xp);
        } else {
            parse_message("unexpected tag in job.xml: ", xp.token);
        }
        // A structure cut short is dropped as before (the file's end then fails the parse);
        // anything else is an error of the job file.
        if (r && r != ERR_XML_SYNTAX && !error) error = r;
    }
    return ERR_XML_SYNTAX;
}

int parse_job_desc(FILE* f) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    parse_messages = 0;
    int retval = parse_job_desc_tokens(xp);
    end_parse_messages();
    return retval;
}

int parse_job_file() {
    char prefix[256];
    char path[1024] = "job.xml";
    // job.xml is opened once, without blocking (a FIFO or device of that name must not hang the
    // job runner): the description itself or a soft-link file naming it. A link of the file
    // system is followed and never read as a soft-link file.
    bool not_regular = false;
    bool followed = false;
    FILE* f = open_regular_for_reading(path, not_regular, false);
    if (!f && !not_regular && errno == ELOOP) {
        followed = true;
        f = open_regular_for_reading(path, not_regular);
    }
    if (f && !followed) {
        char line[512];
        char physical[512];
        if (fgets(line, sizeof(line), f) && parse_str(line, "<soft_link>", physical, sizeof(physical))) {
            fclose(f);
            snprintf(path, sizeof(path), "%s", physical);
            f = open_regular_for_reading(path, not_regular);
        } else {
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

void clear_job_description() {
    tasks.clear();
    daemons.clear();
    unzip_filenames.clear();
    zip_filename.clear();
    for (tag_regexp* compiled : zip_patterns) re_free(compiled);
    zip_patterns.clear();
}
