// The token- and value-level reading of job.xml, its log lines and its report.
#include "job_file_read.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "c_numbers.h"
#include "nuvix_api.h"
#include "startup_log.h"
#include "str_util.h"

// Messages about the file's content. A hostile file can make millions of them (deep nesting
// of unknown elements), so after the first ones only their number is told, at the end.
static const int PARSE_MESSAGES_SHOWN = 100;


// Counts one message; true while it is still to be shown.
bool job_message_shown(JOB_READ& r) {
    if (r.quiet()) return false;
    return ++r.messages <= PARSE_MESSAGES_SHOWN;
}

void job_message(JOB_READ& r, const char* what, const char* text) {
    char prefix[256];
    if (!job_message_shown(r)) return;
    startup_message("%s %s%s\n", nuvix_msg_prefix(prefix, sizeof(prefix)), what, text);
}

void job_end_messages(JOB_READ& r) {
    char prefix[256];
    if (r.messages > PARSE_MESSAGES_SHOWN) {
        startup_message("%s job.xml: %d more messages like these not shown\n",
                        nuvix_msg_prefix(prefix, sizeof(prefix)), r.messages - PARSE_MESSAGES_SHOWN);
    }
    r.messages = 0;
}

// A problem of one task, told once the whole task (and so its application) has been read.
void job_task_problem(JOB_READ& r, const TASK& task, const std::string& problem) {
    char prefix[256];
    if (!job_message_shown(r)) return;
    startup_message("%s job.xml: task %s: %s\n", nuvix_msg_prefix(prefix, sizeof(prefix)),
                    task.application.empty() ? "(no application)" : task.application.c_str(),
                    problem.c_str());
}

// Records a finding (about a value unless the caller says otherwise); null when not kept.
JOB_FINDING* job_note(JOB_READ& r, JOB_FINDING_EFFECT effect, const std::string& element,
                         const std::string& value, const std::string& text, int result,
                         long offset) {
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

void job_about(JOB_FINDING* f, JOB_FINDING_SUBJECT subject, const std::string& parent) {
    if (!f) return;
    f->subject = subject;
    f->parent = parent;
}

void job_place(JOB_READ& r, const std::string& name, const std::string& value, long offset) {
    if (!r.report) return;
    if (r.report->places.size() >= JOB_REPORT_PLACES_MAX) {
        r.report->places_left_out++;
        return;
    }
    r.report->places.push_back({r.group, r.group_name, name, value, offset});
}

// Where a structure (task, unzip_input, zip_output) begins; its ordinal.
void job_begin_group(JOB_READ& r, const char* name) {
    r.group++;
    r.group_name = name;
    r.open_unknown.clear();
    if (!r.report || r.report->groups.size() >= JOB_REPORT_PLACES_MAX) return;
    r.report->groups.push_back({name, r.token_offset, false, 0, 0});
}

JOB_GROUP* job_current_group(JOB_READ& r) {
    if (!r.report || r.group < 0 || (size_t)r.group >= r.report->groups.size()) return nullptr;
    return &r.report->groups[(size_t)r.group];
}

bool job_self_closing(const char* token, const char* name) {
    size_t n = strlen(name);
    return !strncmp(token, name, n) && token[n] == '/' && token[n + 1] == 0;
}


// The next token, as XML_PARSER::get_tag reads it, with the reason when there is none.
JOB_STOP job_next_token(JOB_READ& r, char* attributes, int attr_len) {
    r.token_offset = r.offset_now();
    int kind = r.xp.get_aux(r.xp.token, XML_TOKEN_SIZE, attributes, attr_len);
    if (kind == TOKEN_TAG || kind == TOKEN_TEXT || kind == TOKEN_CDATA) {
        r.xp.token_is_tag = kind == TOKEN_TAG;
        if (strlen(r.xp.token) > XML_TOKEN_KEPT) r.xp.token[XML_TOKEN_KEPT] = 0;
        if (r.xp.token_is_tag && r.xp.token[0] != '/') r.last_start_tag = r.xp.token;
        return JOB_STOP_NONE;
    }
    if (kind == TOKEN_OVERFLOW) return JOB_STOP_TOO_LONG;
    FILE* f = r.file();
    return f && !feof(f) ? JOB_STOP_NUL : JOB_STOP_END;
}

// Records why the reading of a structure (or of the whole file) ended early.
void job_note_stop(JOB_READ& r, JOB_STOP stop, const char* inside, const std::string& consequence) {
    std::string why;
    if (stop == JOB_STOP_NUL) {
        why = "a NUL byte";
    } else if (stop == JOB_STOP_TOO_LONG) {
        why = "a tag or text of more than " + std::to_string(XML_TOKEN_SIZE - 1) +
              " characters (after <" + r.last_start_tag + ">)";
    } else {
        why = std::string("the end of the file, before </") + inside + ">";
    }
    bool whole_file = !strcmp(inside, "job_desc");
    if (stop != JOB_STOP_END) {
        // Nothing else tells the project why the job file stops being read here.
        char prefix[256];
        if (job_message_shown(r)) {
            startup_message("%s job.xml: %s inside <%s>; the reading of <%s> ends there\n",
                            nuvix_msg_prefix(prefix, sizeof(prefix)), why.c_str(), inside, inside);
        }
    }
    long at = r.offset_now();
    if (at > 0 && stop == JOB_STOP_NUL) at--;
    JOB_FINDING* f = job_note(r, whole_file ? JOB_REFUSED : JOB_MISREAD, inside, "",
                              why + ": " + consequence, whole_file ? ERR_XML_SYNTAX : 0, at);
    job_about(f, JOB_ABOUT_READING, inside);
    if (f) f->exact = true;
}

// Attributes the reader uses: stream= on fraction_done_pattern. Any other is told once.
void job_check_attributes(JOB_READ& r, const char* tag, const char* attributes) {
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
        if (job_message_shown(r)) {
            startup_message("%s job.xml: attribute %s of <%s> is not known; ignored\n",
                            nuvix_msg_prefix(prefix, sizeof(prefix)), name.c_str(), bare_tag.c_str());
        }
        job_about(job_note(r, JOB_SKIPPED, name, "",
                   "the attribute " + name + "= of <" + bare_tag + "> means nothing to the job "
                   "runner; it is ignored"),
              JOB_ABOUT_ATTRIBUTE, bare_tag);
    }
}

// An element the structure does not know: skipped, what is inside read on in its place.
void job_unknown_tag(JOB_READ& r, const char* where, bool logged) {
    std::string tag = r.xp.token;
    if (logged) job_message(r, "unexpected tag in job.xml: ", tag.c_str());
    std::map<std::string, int>& opened = strcmp(where, "job_desc") ? r.open_unknown : r.open_unknown_top;
    if (!tag.empty() && tag[0] == '/') {
        auto open = opened.find(tag.substr(1));
        if (open != opened.end()) {
            if (--open->second == 0) opened.erase(open);
            return;
        }
        job_about(job_note(r, JOB_SKIPPED, tag, "",
                   "the end tag <" + tag + "> closes nothing the job runner reads here; it is ignored"),
              JOB_ABOUT_END_TAG, where);
        return;
    }
    bool empty = !tag.empty() && tag.back() == '/';
    std::string name = empty ? tag.substr(0, tag.size() - 1) : tag;
    if (!empty) opened[name]++;
    job_about(job_note(r, JOB_SKIPPED, name, "",
               std::string("the job runner skips the tag") +
                       (empty ? "" : " and reads what it holds as if it stood here")),
          JOB_ABOUT_ELEMENT, where);
}

void job_unexpected_text(JOB_READ& r, const char* what, const char* where) {
    job_message(r, what, r.xp.token);
    job_about(job_note(r, JOB_SKIPPED, "", r.xp.token,
               std::string("text directly inside <") + where + "> is not part of any setting; "
               "the job runner ignores it"),
          JOB_ABOUT_TEXT, where);
}


// After the start tag `name`: reads its value and end tag exactly as XML_PARSER::parse_str
// does (a self-closing tag is an empty value), but says why a value is not taken. Entities
// are decoded when unescape is set, as parse_str does; the typed number reads take text raw.
JOB_VALUE_END job_read_value(JOB_READ& r, const char* name, char* buf, int len, bool unescape,
                            std::string& found) {
    found.clear();
    if (job_self_closing(r.xp.token, name)) {
        buf[0] = 0;
        return JOB_VALUE_READ;
    }
    char end_tag[XML_VALUE_SIZE];
    snprintf(end_tag, sizeof(end_tag), "/%s", name);
    int kind = r.xp.get_aux(buf, len, nullptr, 0);
    if (kind == TOKEN_EOF) return JOB_VALUE_CUT;
    if (kind == TOKEN_OVERFLOW) return JOB_VALUE_TOO_LONG;
    if (kind == TOKEN_TAG) {
        r.xp.token_is_tag = true;
        if (strcmp(buf, end_tag)) {
            found = std::string("<") + buf + ">";
            buf[0] = 0;
            return JOB_VALUE_WRONG_END;
        }
        buf[0] = 0;
        return JOB_VALUE_READ;
    }
    char tail[XML_VALUE_SIZE];
    int kind2 = r.xp.get_aux(tail, sizeof(tail), nullptr, 0);
    if (kind2 == TOKEN_TAG) {
        r.xp.token_is_tag = true;
        if (strcmp(tail, end_tag)) {
            found = std::string("<") + tail + ">";
            return JOB_VALUE_WRONG_END;
        }
        if (unescape && kind != TOKEN_CDATA) xml_unescape(buf);
        return JOB_VALUE_READ;
    }
    if (kind2 == TOKEN_TEXT || kind2 == TOKEN_CDATA) r.xp.token_is_tag = false;
    if (kind2 == TOKEN_EOF) return JOB_VALUE_CUT;
    found = "more text";
    return JOB_VALUE_WRONG_END;
}

// Why a value was not taken, in words.
std::string job_value_problem(JOB_READ& r, JOB_VALUE_END end, const std::string& found, int len) {
    switch (end) {
    case JOB_VALUE_TOO_LONG:
        return "its value is longer than " + std::to_string(len - 1) + " characters";
    case JOB_VALUE_CUT: {
        FILE* f = r.file();
        return f && !feof(f) ? "a NUL byte stands in its value" : "the file ends in its value";
    }
    case JOB_VALUE_WRONG_END:
        return found == "more text" ? "its value holds a comment or CDATA section"
                                    : found + " follows its value instead of its end tag";
    default:
        return "";
    }
}

// A string element; false when its value is not taken.
bool job_read_string(JOB_READ& r, const char* name, std::string& out) {
    std::string found;
    char* value = r.value_buffer();
    long at = r.token_offset;
    JOB_VALUE_END end = job_read_value(r, name, value, XML_STRING_SIZE, true, found);
    if (end == JOB_VALUE_READ) {
        out = value;
        job_place(r, name, out, at);
        return true;
    }
    job_note(r, JOB_MISREAD, name, "",
             job_value_problem(r, end, found, XML_STRING_SIZE) + ": the job runner does not take it",
             0, at);
    return false;
}

// A number read with the C conventions. An empty element is 0; text that is no number
// leaves x as it was.
void job_read_real(JOB_READ& r, const char* name, double& x) {
    char prefix[256];
    char buf[256];
    std::string found;
    long at = r.token_offset;
    JOB_VALUE_END end = job_read_value(r, name, buf, sizeof(buf), true, found);
    if (end == JOB_VALUE_READ) {
        strip_whitespace(buf);
        if (!buf[0]) {
            x = 0;
            job_place(r, name, "", at);
            return;
        }
        char* stop = nullptr;
        double v = c_strtod(buf, &stop);
        if (stop != buf && !*stop) {
            x = v;
            job_place(r, name, buf, at);
            return;
        }
    }
    if (job_message_shown(r)) {
        startup_message("%s job.xml: %s is not a number; the default is kept\n",
                        nuvix_msg_prefix(prefix, sizeof(prefix)), name);
    }
    std::string why = end == JOB_VALUE_READ
                          ? "`" + std::string(buf) + "` is not a number as the job runner reads "
                            "them (digits with a '.' for the fraction, no unit)"
                          : job_value_problem(r, end, found, sizeof(buf));
    char kept[64];
    c_snprintf(kept, sizeof(kept), "%g", x);
    job_note(r, JOB_MISREAD, name, end == JOB_VALUE_READ ? buf : "",
             why + ": the job runner keeps " + kept +
                 (x == 0 && !strcmp(name, "time_limit") ? " (no limit)" : ""),
             0, at);
}

// An integer or a boolean as XML_PARSER::parse_int and parse_bool read them: C's strtol with
// base 0, the whole text; a boolean is true when the number is not 0.
void job_read_integer(JOB_READ& r, const char* name, int* number, bool* flag) {
    char buf[XML_VALUE_SIZE];
    std::string found;
    long at = r.token_offset;
    JOB_VALUE_END end = job_read_value(r, name, buf, sizeof(buf), false, found);
    bool self_closing = job_self_closing(r.xp.token, name);
    if (end == JOB_VALUE_READ && flag && self_closing) {
        *flag = true;
        job_place(r, name, "1", at);
        return;
    }
    if (end == JOB_VALUE_READ && !buf[0]) {
        if (number) {
            *number = 0;
            job_place(r, name, "", at);
            return;
        }
        job_note(r, JOB_MISREAD, name, "",
                 std::string("an empty <") + name + "></" + name + "> sets nothing; it stays " +
                 (*flag ? "true" : "false") + ": write <" + name + "/> or 1 for true, 0 for false", 0, at);
        return;
    }
    if (end == JOB_VALUE_READ) {
        char* stop = nullptr;
        errno = 0;
        long v = c_strtol(buf, &stop, 0);
        bool whole = !*stop && (flag || (!errno && v >= INT32_MIN && v <= INT32_MAX));
        if (whole) {
            if (number) *number = (int)v;
            if (flag) *flag = v != 0;
            job_place(r, name, buf, at);
            return;
        }
    }
    std::string why = end == JOB_VALUE_READ ? "`" + std::string(buf) + "`"
                                            : job_value_problem(r, end, found, sizeof(buf));
    std::string text;
    if (flag) {
        text = why + " is read as " + (*flag ? "true (the value before it stays)" : "false") +
               ": only numbers count (0 false, any other true); write 1 for true, 0 for false";
    } else {
        text = why + " is not a whole number: the job runner keeps " + std::to_string(*number);
    }
    char prefix[256];
    if (job_message_shown(r)) {
        startup_message("%s job.xml: %s %s is not a number; ignored\n",
                        nuvix_msg_prefix(prefix, sizeof(prefix)),
                        name, end == JOB_VALUE_READ ? buf : "");
    }
    job_note(r, JOB_MISREAD, name, end == JOB_VALUE_READ ? buf : "", text, 0, at);
}

// An element whose macros are expanded when the task starts (expand_task_macros), kept as
// read. Unusable when its text could not be read whole (longer than the buffer, a comment or
// a NUL inside): it is never used cut.
bool job_read_expanded(JOB_READ& r, const char* name, std::string& out) {
    char buf[JOB_TEXT_BUF_SIZE];
    std::string found;
    long at = r.token_offset;
    JOB_VALUE_END end = job_read_value(r, name, buf, sizeof(buf), true, found);
    if (end != JOB_VALUE_READ) return false;
    job_place(r, name, buf, at);
    out = buf;
    return true;
}
