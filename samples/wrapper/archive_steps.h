// Archive steps of the job runner: unpacking the input archives named in job.xml before the
// first task, recording the files present at the job's first start ("initial_file_list"), and
// packing the new files that match an output pattern into the output archive after the last
// task. The steps that can fail end the process themselves with exit status 1 (a plain exit,
// not the runtime's finish), as the client expects of an archive failure.
#ifndef NUVIX_ARCHIVE_STEPS_H
#define NUVIX_ARCHIVE_STEPS_H

#include <string>
#include <vector>

// Unpacks and removes every input archive of unzip_filenames that is present in the slot,
// none of them when their recorded sizes exceed the init data's disk allowance. First removes
// what a killed run staged: an extraction's directories and a pack's temporaries.
void do_unzip_inputs();

// Writes "initial_file_list" (through "initial_file_list_temp" and a rename).
void get_initial_file_list();

// Appends the names of "initial_file_list" to names; a missing file adds nothing.
void read_initial_file_list(std::vector<std::string>& names);

// True when names holds a string equal to name (exact, case-sensitive).
bool in_vector(const std::string& name, const std::vector<std::string>& names);

// Appends the names of the slot's files to pack: not on the initial list, matching a pattern.
void get_zip_inputs(std::vector<std::string>& files);

// Builds the output archive at the file zip_filename resolves to (a soft-link file's target,
// or a symbolic link's inside the slot) from get_zip_inputs, through "temp.zip", on as many
// threads as the client granted CPUs. Each file is read without leaving the slot; a name that
// leads to no regular file there is left out with a line in the log.
void do_zip_outputs();

#endif
