// Says in words what the job runner's and the runtime's log lines mean: the numbers of
// "nuvix_unzip() error: 19" or "app exit status: 0x300", a pattern that did not compile, a ZIP
// library that could not be loaded, a lock held by another program, and the like.
#ifndef NUVIX_SLOT_LOG_EXPLAIN_H
#define NUVIX_SLOT_LOG_EXPLAIN_H

#include <string>
#include <utility>
#include <vector>

struct LOG_EXPLANATION {
  std::string line;      // the log line, as written
  std::string meaning;
};

// One explanation per line that has one, in order, each distinct meaning once.
std::vector<LOG_EXPLANATION> explain_log_lines(const std::vector<std::string>& lines);

// Text of a result of the ZIP step (the library's own codes and the facade's from 100 up).
std::string zip_result_text(int code);

// "exited with status 3", "was killed by signal 9 (Killed)": a raw wait status in words.
std::string wait_status_text(int wait_status);

// "exit status 31 = error -225 (...): a file name of job.xml leaves the slot directory": one of
// the job runner's statuses that is an error code (any but 0, 1 and 193 to 195) in words.
std::string job_runner_error_status_text(int status);

// "; nuvix-slot check said: job.xml:8:3: ...": the check findings (exit status each predicts,
// finding as printed) that explain a run's exit status, or "".
std::string check_findings_for_status(const std::vector<std::pair<int, std::string>>& findings,
                                      int status);

#endif
