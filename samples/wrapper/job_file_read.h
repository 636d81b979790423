// The reading of job.xml below its elements, shared by the job-file reader's modules: the
// state of one pass over the file, its log lines (capped), what it records in a
// JOB_FILE_REPORT, and the token and value reads, which consume exactly what XML_PARSER's own
// reads would and say why a value was not taken. Only job_file.cpp uses it.
#ifndef NUVIX_JOB_FILE_READ_H
#define NUVIX_JOB_FILE_READ_H

#include <stdio.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "job_file.h"
#include "job_file_report.h"
#include "miofile.h"
#include "xml_parser.h"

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
    // The largest value buffer (XML_STRING_SIZE), made once and left unfilled: zeroing it
    // would cost every start 64 fresh pages for values that are mostly a few bytes long.
    std::unique_ptr<char[]> value;

    JOB_READ(XML_PARSER& parser, JOB_FILE_REPORT* r) : xp(parser), report(r) {}
    char* value_buffer() {
        if (!value) value.reset(new char[XML_STRING_SIZE]);
        return value.get();
    }
    bool quiet() const { return report && report->quiet; }
    FILE* file() const { return xp.source ? xp.source->file : nullptr; }
    long offset_now() const {
        FILE* f = file();
        return report && f ? ftell(f) : -1;
    }
};

// Log lines about the content: counted, and after the first 100 only counted.
bool job_message_shown(JOB_READ& r);
void job_message(JOB_READ& r, const char* what, const char* text);
void job_end_messages(JOB_READ& r);
// A problem of one task, told once the whole task (and so its application) has been read.
void job_task_problem(JOB_READ& r, const TASK& task, const std::string& problem);

// Records a finding about a value at the last token (or at offset); null when not kept.
JOB_FINDING* job_note(JOB_READ& r, JOB_FINDING_EFFECT effect, const std::string& element,
                      const std::string& value, const std::string& text, int result = 0,
                      long offset = -2);
// Says what the finding is about when that is not a value.
void job_about(JOB_FINDING* f, JOB_FINDING_SUBJECT subject, const std::string& parent);
// Records an element taken, with its value as read.
void job_place(JOB_READ& r, const std::string& name, const std::string& value, long offset);
// A structure (task, unzip_input, zip_output) begins at the last token; the one being read.
void job_begin_group(JOB_READ& r, const char* name);
JOB_GROUP* job_current_group(JOB_READ& r);

// token is name followed by one '/': a self-closing <name/>.
bool job_self_closing(const char* token, const char* name);

// Why a reading of tokens ended.
enum JOB_STOP { JOB_STOP_NONE, JOB_STOP_END, JOB_STOP_NUL, JOB_STOP_TOO_LONG };
// The next token into xp.token, as XML_PARSER::get_tag reads it; JOB_STOP_NONE, or why none.
JOB_STOP job_next_token(JOB_READ& r, char* attributes = nullptr, int attr_len = 0);
// Logs and records why the reading of inside ("task", ..., "job_desc") ended early.
void job_note_stop(JOB_READ& r, JOB_STOP stop, const char* inside, const std::string& consequence);
// Tells every attribute of tag but stream= on fraction_done_pattern.
void job_check_attributes(JOB_READ& r, const char* tag, const char* attributes);
// The tag in xp.token is not one of where's; logged (as "unexpected tag") when logged is set.
void job_unknown_tag(JOB_READ& r, const char* where, bool logged);
// The text in xp.token stands directly in where; logged with what before it.
void job_unexpected_text(JOB_READ& r, const char* what, const char* where);

// How the value of an element ended.
enum JOB_VALUE_END { JOB_VALUE_READ, JOB_VALUE_TOO_LONG, JOB_VALUE_CUT, JOB_VALUE_WRONG_END };
// After the start tag name: reads its value and end tag exactly as XML_PARSER::parse_str does
// (a self-closing tag is an empty value); found names what came instead of the end tag.
// Entities are decoded when unescape is set, as parse_str does.
JOB_VALUE_END job_read_value(JOB_READ& r, const char* name, char* buf, int len, bool unescape,
                             std::string& found);
// Why a value was not taken, in words.
std::string job_value_problem(JOB_READ& r, JOB_VALUE_END end, const std::string& found, int len);

// Typed values, each as the XML_PARSER read of its kind takes it, with a finding when not.
bool job_read_string(JOB_READ& r, const char* name, std::string& out);
void job_read_real(JOB_READ& r, const char* name, double& x);
// An integer (number set) or a boolean (flag set): strtol with base 0 on the whole text.
void job_read_integer(JOB_READ& r, const char* name, int* number, bool* flag);
// A text whose macros are expanded when the task starts; false when not readable whole.
bool job_read_expanded(JOB_READ& r, const char* name, std::string& out);

#endif
