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
#include "error_numbers.h"
#include "filesys.h"
#include "init_data.h"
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

std::vector<std::string> job_file_elements(const std::string& parent) {
    std::vector<std::string> names;
    if (parent == "job_desc") {
        names = {"task", "unzip_input", "zip_output"};
    } else if (parent == "task") {
        for (const ELEMENT_KIND& e : TASK_ELEMENTS) names.push_back(e.name);
    } else if (parent == "unzip_input") {
        names = {"zipfilename"};
    } else if (parent == "zip_output") {
        names = {"zipfilename", "filename"};
    }
    return names;
}

// Messages about the file's content. A hostile file can make millions of them (deep nesting
// of unknown elements), so after the first ones only their number is told, at the end.
static const int PARSE_MESSAGES_SHOWN = 100;

// The state of one reading.
struct JOB_READ {
    XML_PARSER& xp;
    JOB_FILE_REPORT* report;             // null: nothing recorded
    int messages = 0;
    long token_offset = -1;              // where the last token's reading began
    std::string last_start_tag;          // for a reading that stops inside a value
    int group = -1;                      // ordinal of the structure being read
    std::string group_name;
    std::map<std::string, int> open_unknown;  // unknown elements open in this structure
    std::map<std::string, int> open_unknown_top;  // ... directly in job_desc
    std::vector<char> value;             // the largest value buffer, made once

    JOB_READ(XML_PARSER& parser, JOB_FILE_REPORT* r) : xp(parser), report(r) {}
    bool quiet() const { return report && report->quiet; }
    FILE* file() const { return xp.source ? xp.source->file : nullptr; }
    long offset_now() const {
        FILE* f = file();
        return report && f ? ftell(f) : -1;
    }
};

// Counts one message; true while it is still to be shown.
static bool parse_message_shown(JOB_READ& r) {
    if (r.quiet()) return false;
    return ++r.messages <= PARSE_MESSAGES_SHOWN;
}

static void parse_message(JOB_READ& r, const char* what, const char* text) {
    char prefix[256];
    if (!parse_message_shown(r)) return;
    startup_message("%s %s%s\n", nuvix_msg_prefix(prefix, sizeof(prefix)), what, text);
}

static void end_parse_messages(JOB_READ& r) {
    char prefix[256];
    if (r.messages > PARSE_MESSAGES_SHOWN) {
        startup_message("%s job.xml: %d more messages like these not shown\n",
                        nuvix_msg_prefix(prefix, sizeof(prefix)), r.messages - PARSE_MESSAGES_SHOWN);
    }
    r.messages = 0;
}

// A problem of one task, told once the whole task (and so its application) has been read.
static void task_problem(JOB_READ& r, const TASK& task, const std::string& problem) {
    char prefix[256];
    if (!parse_message_shown(r)) return;
    startup_message("%s job.xml: task %s: %s\n", nuvix_msg_prefix(prefix, sizeof(prefix)),
                    task.application.empty() ? "(no application)" : task.application.c_str(),
                    problem.c_str());
}

// Records a finding (about a value unless the caller says otherwise); null when not kept.
static JOB_FINDING* note(JOB_READ& r, JOB_FINDING_EFFECT effect, const std::string& element,
                         const std::string& value, const std::string& text, int result = 0,
                         long offset = -2) {
    if (!r.report) return nullptr;
    if (r.report->findings.size() >= JOB_REPORT_FINDINGS_MAX) {
        r.report->findings_left_out++;
        return nullptr;
    }
    JOB_FINDING f;
    f.effect = effect;
    f.subject = JOB_ABOUT_VALUE;
    f.exact = false;
    f.parent = r.group_name;
    f.offset = offset == -2 ? r.token_offset : offset;
    f.element = element;
    f.value = value.size() > 200 ? value.substr(0, 200) : value;
    f.text = text;
    f.result = result;
    r.report->findings.push_back(f);
    return &r.report->findings.back();
}

static void about(JOB_FINDING* f, JOB_FINDING_SUBJECT subject, const std::string& parent) {
    if (!f) return;
    f->subject = subject;
    f->parent = parent;
}

static void place(JOB_READ& r, const std::string& name, const std::string& value, long offset) {
    if (!r.report) return;
    if (r.report->places.size() >= JOB_REPORT_PLACES_MAX) {
        r.report->places_left_out++;
        return;
    }
    r.report->places.push_back({r.group, r.group_name, name, value, offset});
}

// Where a structure (task, unzip_input, zip_output) begins; its ordinal.
static void begin_group(JOB_READ& r, const char* name) {
    r.group++;
    r.group_name = name;
    r.open_unknown.clear();
    if (!r.report || r.report->groups.size() >= JOB_REPORT_PLACES_MAX) return;
    r.report->groups.push_back({name, r.token_offset, false, 0, 0});
}

static JOB_GROUP* current_group(JOB_READ& r) {
    if (!r.report || r.group < 0 || (size_t)r.group >= r.report->groups.size()) return nullptr;
    return &r.report->groups[(size_t)r.group];
}

static bool is_self_closing(const char* token, const char* name) {
    size_t n = strlen(name);
    return !strncmp(token, name, n) && token[n] == '/' && token[n + 1] == 0;
}

// Why a reading of tokens ended.
enum STOP { STOP_NONE, STOP_END, STOP_NUL, STOP_TOO_LONG };

// The next token, as XML_PARSER::get_tag reads it, with the reason when there is none.
static STOP next_token(JOB_READ& r, char* attributes = nullptr, int attr_len = 0) {
    r.token_offset = r.offset_now();
    int kind = r.xp.get_aux(r.xp.token, XML_TOKEN_SIZE, attributes, attr_len);
    if (kind == TOKEN_TAG || kind == TOKEN_TEXT || kind == TOKEN_CDATA) {
        r.xp.token_is_tag = kind == TOKEN_TAG;
        if (strlen(r.xp.token) > XML_TOKEN_KEPT) r.xp.token[XML_TOKEN_KEPT] = 0;
        if (r.xp.token_is_tag && r.xp.token[0] != '/') r.last_start_tag = r.xp.token;
        return STOP_NONE;
    }
    if (kind == TOKEN_OVERFLOW) return STOP_TOO_LONG;
    FILE* f = r.file();
    return f && !feof(f) ? STOP_NUL : STOP_END;
}

// Records why the reading of a structure (or of the whole file) ended early.
static void note_stop(JOB_READ& r, STOP stop, const char* inside, const std::string& consequence) {
    std::string why;
    if (stop == STOP_NUL) {
        why = "a NUL byte";
    } else if (stop == STOP_TOO_LONG) {
        why = "a tag or text of more than " + std::to_string(XML_TOKEN_SIZE - 1) +
              " characters (after <" + r.last_start_tag + ">)";
    } else {
        why = std::string("the end of the file, before </") + inside + ">";
    }
    bool whole_file = !strcmp(inside, "job_desc");
    if (stop != STOP_END) {
        // Nothing else tells the project why the job file stops being read here.
        char prefix[256];
        if (parse_message_shown(r)) {
            startup_message("%s job.xml: %s inside <%s>; the reading of <%s> ends there\n",
                            nuvix_msg_prefix(prefix, sizeof(prefix)), why.c_str(), inside, inside);
        }
    }
    long at = r.offset_now();
    if (at > 0 && stop == STOP_NUL) at--;
    JOB_FINDING* f = note(r, whole_file ? JOB_REFUSED : JOB_MISREAD, inside, "",
                          why + ": " + consequence, whole_file ? ERR_XML_SYNTAX : 0, at);
    about(f, JOB_ABOUT_READING, inside);
    if (f) f->exact = true;
}

// Attributes the reader uses: stream= on fraction_done_pattern. Any other is told once.
static void check_attributes(JOB_READ& r, const char* tag, const char* attributes) {
    const char* p = attributes;
    while (p && *p) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
        const char* start = p;
        while (*p && *p != '=' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') p++;
        std::string name(start, (size_t)(p - start));
        while (*p && *p != '=' && *p != '"' && *p != '\'') p++;
        if (*p == '=') p++;
        while (*p == ' ' || *p == '\t') p++;
        if (*p == '"' || *p == '\'') {
            const char* close = strchr(p + 1, *p);
            p = close ? close + 1 : p + strlen(p);
        }
        if (name.empty()) continue;
        if (!strcmp(tag, "fraction_done_pattern") && name == "stream") continue;
        std::string bare_tag(tag);
        if (!bare_tag.empty() && bare_tag.back() == '/') bare_tag.pop_back();
        char prefix[256];
        if (parse_message_shown(r)) {
            startup_message("%s job.xml: attribute %s of <%s> is not known; ignored\n",
                            nuvix_msg_prefix(prefix, sizeof(prefix)), name.c_str(), bare_tag.c_str());
        }
        about(note(r, JOB_SKIPPED, name, "",
                   "the attribute " + name + "= of <" + bare_tag + "> means nothing to the job "
                   "runner; it is ignored"),
              JOB_ABOUT_ATTRIBUTE, bare_tag);
    }
}

// An element the structure does not know: skipped, what is inside read on in its place.
static void unknown_tag(JOB_READ& r, const char* where, bool logged) {
    std::string tag = r.xp.token;
    if (logged) parse_message(r, "unexpected tag in job.xml: ", tag.c_str());
    std::map<std::string, int>& opened = strcmp(where, "job_desc") ? r.open_unknown : r.open_unknown_top;
    if (!tag.empty() && tag[0] == '/') {
        auto open = opened.find(tag.substr(1));
        if (open != opened.end()) {
            if (--open->second == 0) opened.erase(open);
            return;
        }
        about(note(r, JOB_SKIPPED, tag, "",
                   "the end tag <" + tag + "> closes nothing the job runner reads here; it is ignored"),
              JOB_ABOUT_END_TAG, where);
        return;
    }
    bool empty = !tag.empty() && tag.back() == '/';
    std::string name = empty ? tag.substr(0, tag.size() - 1) : tag;
    if (!empty) opened[name]++;
    about(note(r, JOB_SKIPPED, name, "",
               std::string("the job runner skips the tag") +
                   (empty ? "" : " and reads what it holds as if it stood here")),
          JOB_ABOUT_ELEMENT, where);
}

static void unexpected_text(JOB_READ& r, const char* what, const char* where) {
    parse_message(r, what, r.xp.token);
    about(note(r, JOB_SKIPPED, "", r.xp.token,
               std::string("text directly inside <") + where + "> is not part of any setting; "
               "the job runner ignores it"),
          JOB_ABOUT_TEXT, where);
}

// How the value of an element ended.
enum VALUE_END { VALUE_READ, VALUE_TOO_LONG, VALUE_CUT, VALUE_WRONG_END };

// After the start tag `name`: reads its value and end tag exactly as XML_PARSER::parse_str
// does (a self-closing tag is an empty value), but says why a value is not taken. Entities
// are decoded when unescape is set, as parse_str does; the typed number reads take text raw.
static VALUE_END read_value(JOB_READ& r, const char* name, char* buf, int len, bool unescape,
                            std::string& found) {
    found.clear();
    if (is_self_closing(r.xp.token, name)) {
        buf[0] = 0;
        return VALUE_READ;
    }
    char end_tag[XML_VALUE_SIZE];
    snprintf(end_tag, sizeof(end_tag), "/%s", name);
    int kind = r.xp.get_aux(buf, len, nullptr, 0);
    if (kind == TOKEN_EOF) return VALUE_CUT;
    if (kind == TOKEN_OVERFLOW) return VALUE_TOO_LONG;
    if (kind == TOKEN_TAG) {
        r.xp.token_is_tag = true;
        if (strcmp(buf, end_tag)) {
            found = std::string("<") + buf + ">";
            buf[0] = 0;
            return VALUE_WRONG_END;
        }
        buf[0] = 0;
        return VALUE_READ;
    }
    char tail[XML_VALUE_SIZE];
    int kind2 = r.xp.get_aux(tail, sizeof(tail), nullptr, 0);
    if (kind2 == TOKEN_TAG) {
        r.xp.token_is_tag = true;
        if (strcmp(tail, end_tag)) {
            found = std::string("<") + tail + ">";
            return VALUE_WRONG_END;
        }
        if (unescape && kind != TOKEN_CDATA) xml_unescape(buf);
        return VALUE_READ;
    }
    if (kind2 == TOKEN_TEXT || kind2 == TOKEN_CDATA) r.xp.token_is_tag = false;
    if (kind2 == TOKEN_EOF) return VALUE_CUT;
    found = "more text";
    return VALUE_WRONG_END;
}

// Why a value was not taken, in words.
static std::string value_problem(JOB_READ& r, VALUE_END end, const std::string& found, int len) {
    switch (end) {
    case VALUE_TOO_LONG:
        return "its value is longer than " + std::to_string(len - 1) + " characters";
    case VALUE_CUT: {
        FILE* f = r.file();
        return f && !feof(f) ? "a NUL byte stands in its value" : "the file ends in its value";
    }
    case VALUE_WRONG_END:
        return found == "more text" ? "its value holds a comment or CDATA section"
                                    : found + " follows its value instead of its end tag";
    default:
        return "";
    }
}

// Checks what a task's settings can hold only once it is read whole. Values that would make
// nonsense of the progress or the time limit are reported and replaced; a file name outside
// the slot or a text that could not be taken whole is a job-file error.
struct TASK_READ {
    std::vector<std::pair<std::string, long>> unreadable;  // element, offset
    long weight_at = -1, time_limit_at = -1, priority_at = -1, command_line_at = -1;
    long checkpoint_at = -1, fraction_file_at = -1, pattern_at = -1, application_at = -1;
    int error = 0;
};

static void refuse(JOB_READ& r, TASK_READ& t, int code, const std::string& element,
                   const std::string& value, const std::string& text, long offset) {
    note(r, JOB_REFUSED, element, value, text, code, offset);
    if (!t.error) t.error = code;
}

static void check_output_pattern(JOB_READ& r, TASK& task, TASK_READ& t) {
    const OUTPUT_PROGRESS& p = task.output_progress;
    const std::string& stream = p.from_stderr ? task.stderr_filename : task.stdout_filename;
    if (stream.empty()) {
        std::string problem = std::string("the task names no ") +
                              (p.from_stderr ? "stderr_filename" : "stdout_filename") + " to read it from";
        task_problem(r, task, "fraction_done_pattern " + p.pattern_text + ": " + problem);
        refuse(r, t, JOB_FILE_BAD_PATTERN, "fraction_done_pattern", p.pattern_text,
               problem + ": the job runner ends at start-up with exit status 1", t.pattern_at);
    }
    if (!task.fraction_done_filename.empty()) {
        task_problem(r, task, "fraction_done_filename " + task.fraction_done_filename +
                                  " gives the fraction done; fraction_done_pattern is not used");
        note(r, JOB_SKIPPED, "fraction_done_pattern", p.pattern_text,
             "the task also names a fraction_done_filename, which gives the fraction done; "
             "the pattern is not used", 0, t.pattern_at);
    }
}

static int check_task(JOB_READ& r, TASK& task, TASK_READ& t) {
    char text[512];
    for (const auto& u : t.unreadable) {
        task_problem(r, task, u.first + " could not be read whole (more than 8191 characters, or a "
                              "comment or NUL inside); the task is not run cut");
        refuse(r, t, ERR_BUFFER_OVERFLOW, u.first, "",
               "it could not be read whole (more than 8191 characters, or a comment or NUL "
               "inside): the job runner refuses the job file", u.second);
    }
    const std::pair<const char*, std::pair<const std::string*, long>> named[] = {
        {"fraction_done_filename", {&task.fraction_done_filename, t.fraction_file_at}},
        {"checkpoint_filename", {&task.checkpoint_filename, t.checkpoint_at}},
    };
    for (const auto& n : named) {
        const std::string& name = *n.second.first;
        if (stays_in_slot(name)) continue;
        task_problem(r, task, std::string(n.first) + " " + name +
                                  " is not a file of the slot directory (absolute or with \"..\")");
        refuse(r, t, ERR_BAD_FILENAME, n.first, name,
               name + " is not a file of the slot directory (absolute or with \"..\"): the job "
               "runner refuses the job file", n.second.second);
    }
    if (task.output_progress.pattern) check_output_pattern(r, task, t);
    if (!std::isfinite(task.weight) || task.weight < 0) {
        c_snprintf(text, sizeof(text), "weight %g is not a finite number of 0 or more; it counts as 0",
                   task.weight);
        task_problem(r, task, text);
        note(r, JOB_REPLACED, "weight", "", text, 0, t.weight_at);
        task.weight = 0;
    }
    if (!std::isfinite(task.time_limit) || task.time_limit < 0) {
        c_snprintf(text, sizeof(text), "time_limit %g is not a finite number of 0 or more; no limit",
                   task.time_limit);
        task_problem(r, task, text);
        note(r, JOB_REPLACED, "time_limit", "", text, 0, t.time_limit_at);
        task.time_limit = 0;
    }
    if (task.priority < 1 || task.priority > 5) {
        c_snprintf(text, sizeof(text), "priority %d is not 1 to 5; the task runs at normal priority, "
                   "as with 3", task.priority);
        task_problem(r, task, text);
        note(r, JOB_REPLACED, "priority", std::to_string(task.priority), text, 0, t.priority_at);
    }
    if (task.application.size() > 255) {
        note(r, JOB_REPLACED, "application", task.application,
             "only its first 255 characters are used", 0, t.application_at);
    }
    if (!task.command_line.empty()) {
        std::vector<char> words_text(task.command_line.begin(), task.command_line.end());
        words_text.push_back(0);
        std::vector<char*> words(words_text.size() / 2 + 2, nullptr);
        int count = parse_command_line(words_text.data(), words.data());
        // The argument vector holds the program, TASK_ARGS_MAX arguments and its end. The
        // start refuses a longer one (the job runner's own arguments may still be appended),
        // so the reading only records it.
        if (count > TASK_ARGS_MAX) {
            c_snprintf(text, sizeof(text), "command_line has %d arguments; at most %d fit: the "
                       "job runner cannot start the %s", count, TASK_ARGS_MAX,
                       task.daemon ? "daemon" : "task");
            note(r, JOB_START_FAILS, "command_line", "", text, ERR_BUFFER_OVERFLOW, t.command_line_at);
        }
    }
    return t.error;
}

// A string element; false when its value is not taken.
static bool read_string(JOB_READ& r, const char* name, std::string& out) {
    std::string found;
    if (r.value.empty()) r.value.resize(XML_STRING_SIZE);
    long at = r.token_offset;
    VALUE_END end = read_value(r, name, r.value.data(), (int)r.value.size(), true, found);
    if (end == VALUE_READ) {
        out = r.value.data();
        place(r, name, out, at);
        return true;
    }
    note(r, JOB_MISREAD, name, "",
         value_problem(r, end, found, (int)r.value.size()) + ": the job runner does not take it", 0, at);
    return false;
}

// A number read with the C conventions. An empty element is 0; text that is no number
// leaves x as it was.
static void read_real(JOB_READ& r, const char* name, double& x) {
    char prefix[256];
    char buf[256];
    std::string found;
    long at = r.token_offset;
    VALUE_END end = read_value(r, name, buf, sizeof(buf), true, found);
    if (end == VALUE_READ) {
        strip_whitespace(buf);
        if (!buf[0]) {
            x = 0;
            place(r, name, "", at);
            return;
        }
        char* stop = nullptr;
        double v = c_strtod(buf, &stop);
        if (stop != buf && !*stop) {
            x = v;
            place(r, name, buf, at);
            return;
        }
    }
    if (parse_message_shown(r)) {
        startup_message("%s job.xml: %s is not a number; the default is kept\n",
                        nuvix_msg_prefix(prefix, sizeof(prefix)), name);
    }
    std::string why = end == VALUE_READ
                          ? "`" + std::string(buf) + "` is not a number as the job runner reads "
                            "them (digits with a '.' for the fraction, no unit)"
                          : value_problem(r, end, found, sizeof(buf));
    char kept[64];
    c_snprintf(kept, sizeof(kept), "%g", x);
    note(r, JOB_MISREAD, name, end == VALUE_READ ? buf : "",
         why + ": the job runner keeps " + kept + (x == 0 && !strcmp(name, "time_limit") ? " (no limit)" : ""),
         0, at);
}

// An integer or a boolean as XML_PARSER::parse_int and parse_bool read them: C's strtol with
// base 0, the whole text; a boolean is true when the number is not 0.
static void read_integer(JOB_READ& r, const char* name, int* number, bool* flag) {
    char buf[XML_VALUE_SIZE];
    std::string found;
    long at = r.token_offset;
    VALUE_END end = read_value(r, name, buf, sizeof(buf), false, found);
    bool self_closing = is_self_closing(r.xp.token, name);
    if (end == VALUE_READ && flag && self_closing) {
        *flag = true;
        place(r, name, "1", at);
        return;
    }
    if (end == VALUE_READ && !buf[0]) {
        if (number) {
            *number = 0;
            place(r, name, "", at);
            return;
        }
        note(r, JOB_MISREAD, name, "",
             std::string("an empty <") + name + "></" + name + "> sets nothing; it stays " +
                 (*flag ? "true" : "false") + ": write <" + name + "/> or 1 for true, 0 for false", 0, at);
        return;
    }
    if (end == VALUE_READ) {
        char* stop = nullptr;
        errno = 0;
        long v = c_strtol(buf, &stop, 0);
        bool whole = !*stop && (flag || (!errno && v >= INT32_MIN && v <= INT32_MAX));
        if (whole) {
            if (number) *number = (int)v;
            if (flag) *flag = v != 0;
            place(r, name, buf, at);
            return;
        }
    }
    std::string why = end == VALUE_READ ? "`" + std::string(buf) + "`" : value_problem(r, end, found, sizeof(buf));
    std::string text;
    if (flag) {
        text = why + " is read as " + (*flag ? "true (the value before it stays)" : "false") +
               ": only numbers count (0 false, any other true); write 1 for true, 0 for false";
    } else {
        text = why + " is not a whole number: the job runner keeps " + std::to_string(*number);
    }
    char prefix[256];
    if (parse_message_shown(r)) {
        startup_message("%s job.xml: %s %s is not a number; ignored\n", nuvix_msg_prefix(prefix, sizeof(prefix)),
                        name, end == VALUE_READ ? buf : "");
    }
    note(r, JOB_MISREAD, name, end == VALUE_READ ? buf : "", text, 0, at);
}

// An element whose macros are expanded when the task starts (expand_task_macros), kept as
// read. Unusable when its text could not be read whole (longer than the buffer, a comment or
// a NUL inside): it is never used cut.
static bool read_expanded(JOB_READ& r, const char* name, std::string& out) {
    char buf[JOB_TEXT_BUF_SIZE];
    std::string found;
    long at = r.token_offset;
    VALUE_END end = read_value(r, name, buf, sizeof(buf), true, found);
    if (end != VALUE_READ) return false;
    place(r, name, buf, at);
    out = buf;
    return true;
}

// Expands one text in place; false when it no longer fits.
static bool expand_text(std::string& text) {
    if (text.find('$') == std::string::npos) return true;
    char buf[JOB_TEXT_BUF_SIZE];
    snprintf(buf, sizeof(buf), "%s", text.c_str());
    if (!macro_substitute(buf)) return false;
    text = buf;
    return true;
}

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
    t.pattern_at = r.token_offset;
    if (read_value(r, "fraction_done_pattern", text, sizeof(text), true, found) != VALUE_READ) {
        t.unreadable.push_back({"fraction_done_pattern", t.pattern_at});
        return true;
    }
    place(r, "fraction_done_pattern", text, t.pattern_at);
    std::string problem;
    int retval = set_output_pattern(task.output_progress, text, attributes, problem);
    if (!retval) return true;
    task.output_progress.pattern_text = text;
    if (retval != ERR_INVALID_PARAMETER && !r.quiet()) startup_message("re_comp_w() failed: %d\n", retval);
    task_problem(r, task, "fraction_done_pattern " + task.output_progress.pattern_text + ": " + problem);
    if (retval != ERR_INVALID_PARAMETER) {
        problem += std::string(" (\"re_comp_w() failed: ") + std::to_string(retval) + "\")";
    }
    refuse(r, t, JOB_FILE_BAD_PATTERN, "fraction_done_pattern", text,
           problem + ": the job runner ends at start-up with exit status 1", t.pattern_at);
    return false;
}

static int parse_task(JOB_READ& r, TASK& task) {
    std::string text;
    TASK_READ t;
    char attributes[256];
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
    STOP stop;
    while ((stop = next_token(r, attributes, sizeof(attributes))) == STOP_NONE) {
        XML_PARSER& xp = r.xp;
        if (!xp.token_is_tag) {
            unexpected_text(r, "TASK::parse(): unexpected text ", "task");
            continue;
        }
        if (xp.match_tag("/task")) {
            if (JOB_GROUP* g = current_group(r)) g->complete = true;
            return check_task(r, task, t);
        }
        check_attributes(r, xp.token, attributes);
        const ELEMENT_KIND* kind = nullptr;
        for (const ELEMENT_KIND& e : TASK_ELEMENTS) {
            bool self_closing_read = e.type != V_PATTERN && e.type != V_INT;
            if (xp.match_tag(e.name) || (self_closing_read && is_self_closing(xp.token, e.name))) {
                kind = &e;
                break;
            }
        }
        if (!kind) {
            bool valueless = is_self_closing(xp.token, "fraction_done_pattern") ||
                             is_self_closing(xp.token, "priority");
            if (valueless) {
                std::string bare(xp.token, strlen(xp.token) - 1);
                about(note(r, JOB_SKIPPED, bare, "",
                           "<" + bare + "/> gives no value; the job runner ignores it"),
                      JOB_ABOUT_VALUE, "task");
            } else {
                unknown_tag(r, "task", false);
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
            if (field == &task.application) t.application_at = at;
            if (field == &task.checkpoint_filename) t.checkpoint_at = at;
            if (field == &task.fraction_done_filename) t.fraction_file_at = at;
            read_string(r, name, *field);
            break;
        }
        case V_EXPANDED:
            if (!read_expanded(r, name, text)) {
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
            read_output_pattern(r, attributes, task, t);
            break;
        case V_REAL:
            if (!strcmp(name, "weight")) {
                t.weight_at = at;
                read_real(r, name, task.weight);
            } else {
                t.time_limit_at = at;
                read_real(r, name, task.time_limit);
            }
            break;
        case V_BOOL:
            read_integer(r, name, nullptr,
                         !strcmp(name, "daemon")          ? &task.daemon
                         : !strcmp(name, "multi_process") ? &task.multi_process
                                                          : &task.append_cmdline_args);
            break;
        case V_INT:
            t.priority_at = at;
            read_integer(r, name, &task.priority, nullptr);
            break;
        }
    }
    note_stop(r, stop, "task", "the job runner drops this <task>");
    return ERR_XML_SYNTAX;
}

int TASK::parse(XML_PARSER& xp) {
    JOB_READ r(xp, nullptr);
    return parse_task(r, *this);
}

// An archive name as written in job.xml must stay in the slot (its soft-link file, if any, may
// then lead anywhere: that is the client's own mechanism).
static int check_archive_name(JOB_READ& r, const char* element, const std::string& name, long at) {
    char prefix[256];
    if (name.size() > ARCHIVE_NAME_MAX) {
        if (parse_message_shown(r)) {
            startup_message("%s job.xml: %s of %d characters is longer than %d; the job file is refused\n",
                            nuvix_msg_prefix(prefix, sizeof(prefix)), element, (int)name.size(),
                            (int)ARCHIVE_NAME_MAX);
        }
        note(r, JOB_REFUSED, "zipfilename", name,
             std::string(element) + " has " + std::to_string(name.size()) + " characters; a file "
             "name holds at most " + std::to_string(ARCHIVE_NAME_MAX) + ": the job runner refuses the job file",
             ERR_BUFFER_OVERFLOW, at);
        return ERR_BUFFER_OVERFLOW;
    }
    if (stays_in_slot(name)) return 0;
    note(r, JOB_REFUSED, "zipfilename", name,
         name + " is not a file of the slot directory (absolute or with \"..\"): the job runner "
         "refuses the job file", ERR_BAD_FILENAME, at);
    if (!parse_message_shown(r)) return ERR_BAD_FILENAME;
    startup_message("%s job.xml: %s %s is not a file of the slot directory (absolute or with \"..\")\n",
                    nuvix_msg_prefix(prefix, sizeof(prefix)), element, name.c_str());
    return ERR_BAD_FILENAME;
}

// A zipfilename inside unzip_input or zip_output; 0 with name set, else an error or -1 when
// the value was not taken.
static int read_archive_name(JOB_READ& r, const char* element, std::string& name) {
    long at = r.token_offset;
    std::string value;
    if (!read_string(r, "zipfilename", value)) return -1;
    int error = check_archive_name(r, element, value, at);
    if (!error) name = value;
    return error;
}

static int parse_unzip_input_tokens(JOB_READ& r) {
    int error = 0;
    char attributes[256];
    STOP stop;
    while ((stop = next_token(r, attributes, sizeof(attributes))) == STOP_NONE) {
        XML_PARSER& xp = r.xp;
        if (xp.token_is_tag && xp.match_tag("/unzip_input")) {
            if (JOB_GROUP* g = current_group(r)) g->complete = true;
            return error;
        }
        if (xp.token_is_tag) check_attributes(r, xp.token, attributes);
        if (xp.token_is_tag && (xp.match_tag("zipfilename") || is_self_closing(xp.token, "zipfilename"))) {
            std::string name;
            int e = read_archive_name(r, "unzip_input zipfilename", name);
            if (e == -1) continue;
            if (e) {
                if (!error) error = e;
            } else {
                unzip_filenames.push_back(name);
            }
            continue;
        }
        if (xp.token_is_tag) {
            unknown_tag(r, "unzip_input", true);
        } else {
            parse_message(r, "unexpected tag in job.xml: ", xp.token);
            about(note(r, JOB_SKIPPED, "", xp.token,
                       "text directly inside <unzip_input> is not part of any setting; the job runner "
                       "ignores it"),
                  JOB_ABOUT_TEXT, "unzip_input");
        }
    }
    note_stop(r, stop, "unzip_input", "the rest of this <unzip_input> is not read");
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
    if (r.value.empty()) r.value.resize(XML_STRING_SIZE);
    char* pattern = r.value.data();
    VALUE_END end = read_value(r, "filename", pattern, (int)r.value.size(), true, found);
    char prefix[256];
    if (end != VALUE_READ || strlen(pattern) > OUTPUT_PATTERN_MAX) {
        std::string why = end != VALUE_READ ? value_problem(r, end, found, (int)r.value.size())
                                            : "it has " + std::to_string(strlen(pattern)) +
                                                  " characters; a pattern holds at most " +
                                                  std::to_string(OUTPUT_PATTERN_MAX);
        if (parse_message_shown(r)) {
            startup_message("%s job.xml: zip_output filename: %s; the job file is refused\n",
                            nuvix_msg_prefix(prefix, sizeof(prefix)), why.c_str());
        }
        note(r, JOB_REFUSED, "filename", end == VALUE_READ ? pattern : "",
             why + ": the job runner refuses the job file", ERR_BUFFER_OVERFLOW, at);
        return ERR_BUFFER_OVERFLOW;
    }
    place(r, "filename", pattern, at);
    tag_regexp* compiled = nullptr;
    std::string reason;
    int retval = compile_pattern(pattern, &compiled, reason);
    if (retval) {
        // The engine's own words first, as it would have written them itself.
        if (!r.quiet()) {
            startup_message("REGEXP ERROR: %s\n", reason.c_str());
            startup_message("re_comp_w() failed: %d\n", retval);
        }
        note(r, JOB_REFUSED, "filename", pattern,
             "the output pattern does not compile: " + reason + " (\"re_comp_w() failed: " +
                 std::to_string(retval) + "\"): the job runner ends at start-up with exit status 1",
             JOB_FILE_BAD_PATTERN, at);
        return JOB_FILE_BAD_PATTERN;
    }
    zip_patterns.push_back(compiled);
    return 0;
}

static int parse_zip_output_tokens(JOB_READ& r) {
    int error = 0;
    char attributes[256];
    STOP stop;
    while ((stop = next_token(r, attributes, sizeof(attributes))) == STOP_NONE) {
        XML_PARSER& xp = r.xp;
        if (xp.token_is_tag && xp.match_tag("/zip_output")) {
            if (JOB_GROUP* g = current_group(r)) g->complete = true;
            return error;
        }
        if (xp.token_is_tag) check_attributes(r, xp.token, attributes);
        int e = 0;
        if (xp.token_is_tag && (xp.match_tag("zipfilename") || is_self_closing(xp.token, "zipfilename"))) {
            std::string name;
            e = read_archive_name(r, "zip_output zipfilename", name);
            if (e == -1) continue;
            if (!e) zip_filename = name;
        } else if (xp.token_is_tag && (xp.match_tag("filename") || is_self_closing(xp.token, "filename"))) {
            e = read_output_file_pattern(r);
        } else if (xp.token_is_tag) {
            unknown_tag(r, "zip_output", true);
        } else {
            parse_message(r, "unexpected tag in job.xml: ", xp.token);
            about(note(r, JOB_SKIPPED, "", xp.token,
                       "text directly inside <zip_output> is not part of any setting; the job runner "
                       "ignores it"),
                  JOB_ABOUT_TEXT, "zip_output");
        }
        if (e && !error) error = e;
    }
    note_stop(r, stop, "zip_output", "the rest of this <zip_output> is not read");
    return ERR_XML_SYNTAX;
}

int parse_zip_output(XML_PARSER& xp) {
    JOB_READ r(xp, nullptr);
    return parse_zip_output_tokens(r);
}

// The root element, as XML_PARSER::parse_start reads it (a declaration may come first).
static bool read_root(JOB_READ& r) {
    char buf[XML_VALUE_SIZE] = "";
    int kind = r.xp.get_aux(buf, sizeof(buf), nullptr, 0);
    if (kind == TOKEN_TAG && strstr(buf, "?xml")) kind = r.xp.get_aux(buf, sizeof(buf), nullptr, 0);
    if (kind == TOKEN_TAG && !strcmp(buf, "job_desc")) return true;
    std::string what = kind == TOKEN_TAG ? std::string("the first element is <") + buf + ">, not <job_desc>"
                       : kind == TOKEN_EOF && buf[0] == 0 ? std::string("the file holds no element")
                                                          : std::string("the file does not begin with <job_desc>");
    note(r, JOB_REFUSED, kind == TOKEN_TAG ? buf : "", "",
         what + ": the job runner refuses the job file", ERR_XML_SYNTAX, 0);
    return false;
}

// The body of parse_job_desc. Problems of content (a bad task, a name outside the slot) are
// all reported before the first one's code is returned, so one run shows them all.
static int parse_job_desc_tokens(JOB_READ& r) {
    int error = 0;
    char attributes[256];
    if (!read_root(r)) return ERR_XML_SYNTAX;
    STOP stop;
    while ((stop = next_token(r, attributes, sizeof(attributes))) == STOP_NONE) {
        XML_PARSER& xp = r.xp;
        if (!xp.token_is_tag) {
            unexpected_text(r, "unexpected text in job.xml: ", "job_desc");
            continue;
        }
        if (xp.match_tag("/job_desc")) return error;
        check_attributes(r, xp.token, attributes);
        int result = 0;
        if (xp.match_tag("task")) {
            begin_group(r, "task");
            TASK task = TASK();
            result = parse_task(r, task);
            if (result == 0) {
                std::vector<TASK>& list = task.daemon ? daemons : tasks;
                if (JOB_GROUP* g = current_group(r)) {
                    g->list = task.daemon ? 2 : 1;
                    g->index = list.size();
                }
                list.push_back(task);
            }
        } else if (xp.match_tag("unzip_input")) {
            begin_group(r, "unzip_input");
            result = parse_unzip_input_tokens(r);
        } else if (xp.match_tag("zip_output")) {
            begin_group(r, "zip_output");
            result = parse_zip_output_tokens(r);
        } else {
            unknown_tag(r, "job_desc", true);
        }
        // A structure cut short is dropped as before (the file's end then fails the parse);
        // anything else is an error of the job file.
        r.group_name = "job_desc";
        if (result && result != ERR_XML_SYNTAX && !error) error = result;
    }
    note_stop(r, stop, "job_desc", "the job runner refuses the job file");
    return ERR_XML_SYNTAX;
}

int parse_job_desc(FILE* f, JOB_FILE_REPORT* report) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    JOB_READ r(xp, report);
    r.group_name = "job_desc";
    int retval = parse_job_desc_tokens(r);
    end_parse_messages(r);
    if (report) report->result = retval;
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
