// Fuzz target for the job.xml reader: any bytes must give 0, ERR_XML_SYNTAX, an unusable
// pattern or one of the content errors (a name leaving the slot, a text not readable whole),
// never a crash, a leak or an unbounded allocation; every task kept must be one the job runner
// can use safely, and the report the check reads must stay bounded and point into the file.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <cmath>
#include <string>

#include "error_numbers.h"
#include "job_file.h"
#include "slot_files.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader's messages would flood the run; sanitizer reports use the descriptor directly.
    FILE* quiet = fopen("/dev/null", "w");
    if (quiet) stderr = quiet;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!f) return 0;
    // Every other input is read as the check reads it, with a report.
    JOB_FILE_REPORT report;
    report.quiet = true;
    bool reported = data[0] & 1;
    int retval = parse_job_desc(f, reported ? &report : nullptr);
    fclose(f);
    if (retval != 0 && retval != ERR_XML_SYNTAX && retval != ERR_BAD_FILENAME &&
        retval != ERR_BUFFER_OVERFLOW && retval != JOB_FILE_BAD_PATTERN) {
        __builtin_trap();
    }
    for (const TASK& task : tasks) {
        if (task.daemon || task.command_line.size() >= JOB_TEXT_BUF_SIZE) __builtin_trap();
        if (!std::isfinite(task.weight) || task.weight < 0) __builtin_trap();
        if (!std::isfinite(task.time_limit) || task.time_limit < 0) __builtin_trap();
        if (!stays_in_slot(task.fraction_done_filename) || !stays_in_slot(task.checkpoint_filename)) {
            __builtin_trap();
        }
    }
    for (const std::string& name : unzip_filenames) {
        if (!stays_in_slot(name)) __builtin_trap();
    }
    if (!stays_in_slot(zip_filename) || zip_filename.size() > ARCHIVE_NAME_MAX) __builtin_trap();
    if (reported) {
        if (report.result != retval || report.findings.size() > JOB_REPORT_FINDINGS_MAX) __builtin_trap();
        bool refused = false;
        for (const JOB_FINDING& finding : report.findings) {
            if (finding.offset > (long)size) __builtin_trap();
            refused = refused || (finding.effect == JOB_REFUSED && finding.result == retval);
        }
        // A refused job file says why, unless the findings were too many to keep.
        if (retval != 0 && !refused && report.findings_left_out == 0) __builtin_trap();
    }
    clear_job_description();
    return 0;
}
