// nuvix-slot's job check: reads a job folder's job.xml with the job runner's own reader
// (job_file.h) and says, with line and column, what the job runner will do with everything it
// skips, misreads, replaces or refuses; then adds advice of its own on top: the nearest known
// element for an unknown one, a missing application or input archive, output patterns written
// in another dialect's syntax, command lines that name a file the slot presents as a
// soft-link file, and subfolders that are not copied.
#ifndef NUVIX_SLOT_JOB_CHECK_H
#define NUVIX_SLOT_JOB_CHECK_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct CHECK_FINDING {
  bool error = false;   // false: a warning
  int line = 0;         // in job.xml, from 1; 0 for the folder as a whole
  int column = 0;
  std::string message;
  int exit_status = -1; // the job runner's exit status when this ends the job; -1 none
};

struct CHECK_OPTIONS {
  std::string job_dir;
  bool soft_links = true;   // the slot names the job's files by soft-link files
};

// Every finding, in the order of job.xml, the folder's own last. allowances (when given) gets
// what the job's <confine> lets its programs reach, a line each; empty without <confine>.
std::vector<CHECK_FINDING> check_job(const CHECK_OPTIONS& options,
                                     std::vector<std::string>* allowances = nullptr);

// "job.xml:4:7: warning: ..." or "JOB_DIR: error: ...", control characters shown escaped.
std::string format_finding(const CHECK_FINDING& finding, const std::string& job_dir);
nlohmann::json finding_json(const CHECK_FINDING& finding);

// The check's exit status: 0 clean, 1 warnings only, 2 errors.
int check_status(const std::vector<CHECK_FINDING>& findings);

// The nearest of the names to word, or "" when none is close enough to be a likely typo.
std::string nearest_name(const std::string& word, const std::vector<std::string>& names);

#endif
