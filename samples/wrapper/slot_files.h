// The slot directory as the job runner guards it: the names of the files the system itself
// keeps there (no input archive may write them), those no output archive holds, the rule that
// the file names job.xml gives the job runner stay inside the slot, and opening a file that a
// task or the slot names without ever blocking on it (only regular files are read).
#ifndef NUVIX_SLOT_FILES_H
#define NUVIX_SLOT_FILES_H

#include <stdio.h>

#include <string>

// True when name (a directory entry of the slot) is a file the platform or the job runner
// keeps there: checkpoint and its temporary, channel file, init_data.xml, job.xml, lock and
// marker files, the job runner's log (stderr.txt and its .old; stdout.txt is the tasks'
// business), the initial file list and its temporary, temp.zip and the output
// archive named in job.xml.
bool is_system_file(const std::string& name);

// True when name is a file the output archive never holds, whatever the patterns: the job
// runner's checkpoint (its restart state, written only after the initial list, so never on it),
// what a killed job runner can leave half-written (the checkpoint's and the initial list's
// temporaries, temp.zip and the ZIP engine's parts, an extraction's staging names), the lock
// file, the slot's claim, the channel file and the output archive itself. The job runner's log and the initial
// list are ordinary outputs when new and matching.
bool is_never_packed(const std::string& name);

// True when a name as written in job.xml stays in the slot: not absolute, no ".." component.
bool stays_in_slot(const std::string& name);

// Opens path for reading without blocking (a FIFO with no writer, a device) and only when it
// is a regular file. Null otherwise; not_regular tells a file that exists but is no regular
// file (a FIFO, a directory...) from one that cannot be opened at all. With follow_links
// false a link of the file system is not opened (errno ELOOP).
FILE* open_regular_for_reading(const char* path, bool& not_regular, bool follow_links = true);

#endif
