// One emulated run of a job in a laid-out slot: starts the wrapper, sends a heartbeat every
// second, reads status, trickle and graphics messages, applies keys and scripted actions,
// shows progress, and at the end says in words how the job ended. No process is left behind.
#ifndef NUVIX_SLOT_SESSION_H
#define NUVIX_SLOT_SESSION_H

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "client_emulator.h"

// suspend, resume, quit, abort, kill (SIGKILL of the wrapper and its tasks),
// heartbeat-off, heartbeat-on.
struct SCRIPTED_ACTION {
  double at;  // seconds since the first start of the wrapper
  std::string action;
};

struct SESSION_OPTIONS {
  std::string wrapper;                    // path of the main program: the wrapper, or an application
  std::vector<std::string> wrapper_args;  // appended to its command line
  bool application = false;               // the main program is an application on the runtime
  std::vector<SCRIPTED_ACTION> actions;   // in any order
  int restarts = 0;                       // starts again in the same slot after an unfinished end
  double timeout = 0;                     // seconds per run before it counts as hung; 0 = none
  bool json = false;                      // one JSON object per event on standard output
  std::string report;                     // --report: HTML page of the events; "" = none
  bool keys = false;                      // read single keys from the terminal
  bool live = false;                      // redraw one progress line on the terminal
  int tail_lines = 10;                    // lines of stderr.txt in the summary
  std::string archive_name;               // output archive's logical name, "" = none
  std::string work_dir;                   // where the wrapper's own output files go
  nlohmann::json check_report;            // the check's findings before the run, for --report; null none
  // Check findings that end the job: the exit status each predicts, the finding as printed.
  std::vector<std::pair<int, std::string>> check_findings;
};

// The actions nuvix-slot knows; false for anything else.
bool known_action(const std::string& action);

// A run that cannot go on: "nuvix-slot: TEXT" on standard error and, with --json, an
// {"event": "error"} line on standard output, so that a script reading events sees why.
void report_run_error(bool json, const std::string& text);

// Runs the job to its end. Returns nuvix-slot's exit status: 0 the job finished, 1 it ended
// any other way, 2 it hung or could not be started.
int run_session(CLIENT_EMULATOR& emulator, const SESSION_OPTIONS& options);

#endif
