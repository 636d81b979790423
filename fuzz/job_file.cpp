// Fuzz target for the job.xml reader: any bytes must give 0, ERR_XML_SYNTAX or one of the
// content errors (a name leaving the slot, a text not readable whole), never a crash, a leak
// or an unbounded allocation, and every task kept must be one the job runner can use safely. Inputs with an output-file or fraction pattern are skipped,
// because a pattern that does not compile ends the process by design (status 1).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <cmath>
#include <string>

#include "error_numbers.h"
#include "job_file.h"
#include "miofile.h"
#include "slot_files.h"
#include "xml_parser.h"

// Scanned through a file stream like the real read, so both see the same tokens.
static bool has_pattern_element(const std::string& text) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!f) return true;
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    bool found = false;
    while (!found && !xp.get_tag()) {
        found = xp.token_is_tag && (xp.match_tag("filename") || xp.match_tag("fraction_done_pattern"));
    }
    fclose(f);
    return found;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader's messages would flood the run; sanitizer reports use the descriptor directly.
    FILE* quiet = fopen("/dev/null", "w");
    if (quiet) stderr = quiet;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    if (has_pattern_element(text)) return 0;
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!f) return 0;
    int retval = parse_job_desc(f);
    fclose(f);
    if (retval != 0 && retval != ERR_XML_SYNTAX && retval != ERR_BAD_FILENAME &&
        retval != ERR_BUFFER_OVERFLOW) {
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
    if (!stays_in_slot(zip_filename)) __builtin_trap();
    clear_job_description();
    return 0;
}
