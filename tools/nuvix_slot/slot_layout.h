// Lays out a fresh slot for nuvix-slot the way the client does: the job folder's files go into
// a project directory, the slot gets a symbolic link or a soft-link file for each, and
// init_data.xml and the channel file are written through the client emulator.
#ifndef NUVIX_SLOT_LAYOUT_H
#define NUVIX_SLOT_LAYOUT_H

#include <string>
#include <vector>

#include "client_emulator.h"

struct SLOT_OPTIONS {
  std::string job_dir;          // folder holding job.xml and the job's files; "" with program
  std::string program;          // an application as the slot's main program, instead of a job
  std::vector<std::string> files;  // with program: more files to place in the slot
  std::string work_dir;         // created (must not exist); holds slot/ and project/
  std::string project_dir;      // empty: work_dir/project
  bool soft_links = true;       // false: symbolic links
  double checkpoint_period = 300;
  int device = -1;              // gpu_device_num; -1 none
  bool client_pid = false;      // put nuvix-slot's own process id into init_data.xml
  double cpu_time = 0;          // CPU seconds of earlier runs (wu_cpu_time)
  double fraction_start = 0;
  double fraction_end = 1;
};

// 0 with slot_dir set, or -1 with a message for the user in error. With a program, the slot
// holds it as a symbolic link (the client starts it by its path) beside the other files.
int lay_out_slot(const SLOT_OPTIONS& options, CLIENT_EMULATOR& emulator, std::string& slot_dir,
                 std::string& error);

// The output archive's logical name from job.xml (the last zipfilename of a zip_output), or "".
std::string output_archive_name(const std::string& job_xml_path);

// The job folder's files that go into the slot: regular files (or links to them), not hidden,
// not a README, sorted. Subfolders are not part of the job.
std::vector<std::string> job_file_names(const std::string& job_dir);

#endif
