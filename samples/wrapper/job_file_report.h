// What one reading of job.xml found besides the settings: every point where the job runner
// skips, misreads, replaces or refuses what the file says, and where each element it took
// stood. The job-file reader (job_file.h) fills it when asked; nuvix-slot's check turns it into
// advice with line and column. Offsets are bytes from the start of the file, of the place
// just before the token concerned (white space and comments may come first).
#ifndef NUVIX_JOB_FILE_REPORT_H
#define NUVIX_JOB_FILE_REPORT_H

#include <stddef.h>

#include <string>
#include <vector>

// What the job runner does with the thing found.
enum JOB_FINDING_EFFECT {
    JOB_SKIPPED = 1,    // an element, end tag, attribute or text it does not use; reads on
    JOB_REPLACED = 2,   // a value it takes as another (a weight of -2 as 0, a cut name)
    JOB_MISREAD = 3,    // a value it does not take as written (`true` as false, `1,5` not a number)
    JOB_REFUSED = 4,    // the job file is refused: result says how the job runner ends
    JOB_START_FAILS = 5 // the job file is taken, but the task cannot start: result (a
                        // negative code) ends the job when the task is due
};

// What a finding is about.
enum JOB_FINDING_SUBJECT {
    JOB_ABOUT_VALUE = 0,    // the value of a known element (element names it)
    JOB_ABOUT_ELEMENT = 1,  // an unknown element (parent: where it stands)
    JOB_ABOUT_END_TAG = 2,  // an end tag that closes nothing read there ("/name")
    JOB_ABOUT_ATTRIBUTE = 3,  // an unknown attribute (parent: its element)
    JOB_ABOUT_TEXT = 4,     // text outside any value (parent: where it stands)
    JOB_ABOUT_READING = 5   // where the reading of a structure or the file ended early
};

struct JOB_FINDING {
    JOB_FINDING_EFFECT effect;
    JOB_FINDING_SUBJECT subject;
    long offset;            // -1: the file as a whole
    bool exact;             // offset is the byte itself, not the place before a token
    std::string element;    // element (or attribute) as written; "" for text
    std::string parent;     // where it stands (see the subject)
    std::string value;      // the text concerned, as read (may be cut)
    std::string text;       // what the job runner does, in words
    int result;             // JOB_REFUSED: what parse_job_file returns for it;
                            // JOB_START_FAILS: what the task's start returns; else 0
};

// One element the reader took, for advice about its value (an application not in the job
// folder, a file named on a command line).
struct JOB_PLACE {
    int group;              // ordinal of the enclosing task, unzip_input or zip_output, from 0
    std::string parent;     // "task", "unzip_input" or "zip_output"
    std::string name;
    std::string value;      // as read, before any macro is expanded
    long offset;
};

// One task, unzip_input or zip_output, in file order.
struct JOB_GROUP {
    std::string name;
    long offset;
    bool complete;          // its end tag was read (a task cut short is dropped)
    int list;               // task: 1 in tasks, 2 in daemons, 0 dropped
    size_t index;           // task: its index in that list
};

// Findings beyond this many are counted, not kept: a hostile file can hold millions.
const size_t JOB_REPORT_FINDINGS_MAX = 200;
const size_t JOB_REPORT_PLACES_MAX = 5000;

struct JOB_FILE_REPORT {
    bool quiet = false;     // true: the reader writes no log lines (the check)
    std::vector<JOB_FINDING> findings;
    size_t findings_left_out = 0;
    std::vector<JOB_PLACE> places;
    std::vector<JOB_GROUP> groups;
    size_t places_left_out = 0;
    int result = 0;         // what the reading returned
};

// The exit status the job runner ends with when parse_job_file returns result.
int job_file_exit_status(int result);

#endif
