// Progress read from what a task prints: job.xml's fraction_done_pattern, compiled when the
// job file is read, is matched against the complete lines the task added to its stdout (or
// stderr) file since the last poll; the last matching line gives the task's fraction done.
// A poll reads at most the file's last OUTPUT_TAIL_MAX bytes, whatever the file's size.
// Used by TASK::fraction_done (progress.cpp) when the task names no fraction-done file.
#ifndef NUVIX_OUTPUT_PROGRESS_H
#define NUVIX_OUTPUT_PROGRESS_H

#include <memory>
#include <string>
#include <vector>

struct tag_regexp;

// The most a poll reads of a task's output.
const long long OUTPUT_TAIL_MAX = 65536;

// The pattern of one task and how far its output file has been read. Copies share the
// compiled pattern; the read state starts afresh in every job-runner process, so the first
// poll after a restart reads the file's tail and finds the last value again.
struct OUTPUT_PROGRESS {
    std::shared_ptr<tag_regexp> pattern;  // null: the task has no fraction_done_pattern
    std::string pattern_text;
    bool from_stderr = false;             // read stderr_filename instead of stdout_filename
    bool resolved = false;                // path holds the resolved logical name
    std::string path;
    long long offset = 0;                 // where the next poll goes on reading
    unsigned long long inode = 0;         // the file read last (a replaced one is read anew)
    unsigned long long device = 0;
    bool at_line_start = true;            // offset begins a line (else a fragment is skipped)
    double value = 0;                     // the last fraction found; 0 before any
    std::vector<char> buffer;             // reused by every poll
};

// Compiles text into progress and takes the element's attributes (stream="stdout" or
// "stderr"). 0, or an error with its reason in problem: the code of re_comp_w for a pattern
// that does not compile, ERR_INVALID_PARAMETER for a pattern without exactly one or two
// parenthesised groups or an unknown stream.
int set_output_pattern(OUTPUT_PROGRESS& progress, const char* text, const char* attributes,
                       std::string& problem);

// The fraction one line gives: with one group its number (or, when a "%" follows the group,
// its number / 100); with two groups done / total. False when the line does not match or its
// groups hold no usable number (total 0, text that is no decimal number). Clamped to [0, 1].
bool fraction_from_line(tag_regexp* pattern, const char* line, double& fraction);

// Reads what the file (logical name, resolved on first use) gained since the last call and
// returns the fraction of its last complete line that matches; the previous value when no
// new line does (or the file cannot be read, or is no regular file). A line ends with a
// newline or a carriage return; a line still being written is read at a later poll.
double output_fraction_done(OUTPUT_PROGRESS& progress, const std::string& logical_name);

#endif
