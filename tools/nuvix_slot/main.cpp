// nuvix-slot: plays the client's part for one job on the developer's own machine.
// "nuvix-slot run JOB_FOLDER" lays out a fresh slot, starts the wrapper in it and shows how
// the job runs and how it ends; "run-app PROGRAM" does the same for an application linked with
// the runtime; "check JOB_FOLDER" says what would go wrong. Every exception of the libraries is
// caught here.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <exception>
#include <string>
#include <vector>

#include "client_emulator.h"
#include "job_check.h"
#include "nuvix_version.h"
#include "slot_layout.h"
#include "slot_session.h"
#include "str_util.h"
#include "text_position.h"

namespace {

// The two literals are joined at compile time, so NUVIX_VERSION has to be a macro that expands to
// a string literal.
const char* VERSION = "nuvix-slot " NUVIX_VERSION;

// The wrapper beside this program, when the user names none: "wrapper" in a build tree,
// "nuvix-wrapper" where it is installed.
std::string default_wrapper() {
  char self[PATH_MAX];
  // readlink does not write a terminating zero. Reading at most one byte less than the buffer
  // holds leaves room for the one set below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // Without a readable /proc link the bare name is used, which later file calls resolve against
  // the current directory.
  if (n <= 0) return "wrapper";
  self[n] = 0;
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  // The build tree's name wins when both programs are executable. The installed name is taken when
  // it alone is.
  if (access((dir + "/wrapper").c_str(), X_OK) != 0 &&
      access((dir + "/nuvix-wrapper").c_str(), X_OK) == 0) {
    return dir + "/nuvix-wrapper";
  }
  // This path is returned even when nothing is there; run_command then names it in its error
  // message.
  return dir + "/wrapper";
}

std::string fresh_work_dir() {
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset, since otherwise the directory would be asked for directly
  // under the root.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/nuvix-slot-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable copy that ends in a zero.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) return "";
  // lay_out_slot insists on creating the directory itself.
  rmdir(buf.data());
  return buf.data();
}

// "12.5:suspend" gives at = 12.5 and the action "suspend". The fields may be filled even when the
// result is false, so the caller must not use them then.
bool parse_action(const std::string& text, SCRIPTED_ACTION& action) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  action.at = strtod(text.c_str(), &end);
  // The number has to end exactly at the first colon, so "5s:quit" is refused, as is a negative
  // time.
  if (end != text.c_str() + colon || action.at < 0) return false;
  action.action = text.substr(colon + 1);
  return known_action(action.action);
}

// The page is written at the end; a place it cannot go is refused before the job runs.
bool report_writable(const std::string& path, bool json) {
  // The trial file has its own name, so a report left by an earlier run is not emptied by a run
  // that may still be refused.
  FILE* f = fopen((path + ".tmp").c_str(), "w");
  if (!f) {
    report_run_error(json, "--report " + path + ": cannot write there");
    return false;
  }
  fclose(f);
  remove((path + ".tmp").c_str());
  return true;
}

// For "0.25:0.5" the first strtod stops at the colon and the second starts just after it and ends
// at the terminating zero. a and b are written even when the range is refused.
bool parse_range(const std::string& text, double& a, double& b) {
  char* end = nullptr;
  a = strtod(text.c_str(), &end);
  if (*end != ':') return false;
  const char* second = end + 1;
  b = strtod(second, &end);
  // end != second refuses "0.5:", where nothing follows the colon, and *end == 0 refuses trailing
  // text. Equal bounds are allowed. A NaN fails the comparisons and is refused too.
  return end != second && *end == 0 && 0 <= a && a <= b && b <= 1;
}

int check_command(const CHECK_OPTIONS& options, bool json) {
  std::vector<std::string> allowances;
  std::vector<CHECK_FINDING> findings = check_job(options, &allowances);
  int status = check_status(findings);
  if (json) {
    // "confinement" is null, not an empty array, when check_job gave no allowances.
    nlohmann::json out = {{"job", options.job_dir}, {"errors", 0}, {"warnings", 0},
                          {"findings", nlohmann::json::array()},
                          {"confinement", allowances.empty() ? nlohmann::json(nullptr) : nlohmann::json(allowances)}};
    for (const CHECK_FINDING& f : findings) {
      // Each finding raises one of the two counters, so their sum equals the length of "findings".
      out[f.error ? "errors" : "warnings"] = out[f.error ? "errors" : "warnings"].get<int>() + 1;
      out["findings"].push_back(finding_json(f));
    }
    out["status"] = status;
    // The indent of -1 keeps the object on one line. The replace handler puts a substitute
    // character for bytes that are not valid UTF-8, where the default handler would throw and no
    // result would be printed.
    printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return status;
  }
  int errors = 0, warnings = 0;
  for (const CHECK_FINDING& f : findings) {
    printf("%s\n", format_finding(f, options.job_dir).c_str());
    (f.error ? errors : warnings)++;
  }
  if (findings.empty()) {
    printf("%s: job.xml looks right; nothing to report\n", printable_text(options.job_dir).c_str());
  } else {
    printf("%d error%s, %d warning%s\n", errors, errors == 1 ? "" : "s", warnings,
           warnings == 1 ? "" : "s");
  }
  // This is independent of the findings: a job with nothing to report still has its confinement
  // listed.
  if (!allowances.empty()) {
    printf("The job's programs run confined; they may reach:\n");
    for (const std::string& a : allowances) printf("  %s\n", a.c_str());
  }
  return status;
}

// Before a run the same checks are only warnings: a broken job may be run on purpose, to see
// how it ends. All findings go to the report; those that end the job are kept for the summary.
void warn_before_run(const CHECK_OPTIONS& options, bool json, SESSION_OPTIONS& session) {
  std::vector<CHECK_FINDING> findings = check_job(options);
  nlohmann::json all = nlohmann::json::array();
  for (const CHECK_FINDING& f : findings) {
    all.push_back(finding_json(f));
    // A finding with -1 does not end the job, so it goes to the report but not into the list that
    // is matched against the run's exit status. Status 0 would be kept.
    if (f.exit_status >= 0) {
      session.check_findings.push_back({f.exit_status, format_finding(f, options.job_dir)});
    }
  }
  // This is set before the early return, so a job without findings leaves an empty array in the
  // session.
  session.check_report = all;
  if (findings.empty()) return;
  if (json) {
    nlohmann::json event = {{"event", "check"}, {"t", 0}, {"findings", nlohmann::json::array()}};
    event["findings"] = all;
    printf("%s\n", event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    // Standard output is buffered when it goes to a pipe or file. Flushing lets a reader see the
    // findings before the run starts.
    fflush(stdout);
    return;
  }
  for (const CHECK_FINDING& f : findings) {
    // The finding names its own severity.
    fprintf(stderr, "nuvix-slot: %s\n", format_finding(f, options.job_dir).c_str());
  }
  fprintf(stderr, "nuvix-slot: (nuvix-slot check %s says the same; running the job anyway)\n",
          printable_text(options.job_dir).c_str());
}

// Options, report path and wrapper are checked before a slot is laid out, and each refusal returns
// 2. Once the slot stands, the result is run_session's own.
int run_command(SLOT_OPTIONS& slot, SESSION_OPTIONS& session, const std::vector<std::string>& at,
                const std::vector<double>& kill_at, const std::string& fraction_range) {
  for (const std::string& text : at) {
    SCRIPTED_ACTION a;
    if (!parse_action(text, a)) {
      report_run_error(session.json, "--at " + text + ": expected SECONDS:ACTION with ACTION one "
                       "of suspend, resume, quit, abort, kill, heartbeat-off, heartbeat-on");
      return 2;
    }
    session.actions.push_back(a);
  }
  // These actions are appended after those of --at, so the list is in option order, not sorted by
  // time.
  for (double t : kill_at) session.actions.push_back({t, "kill"});
  // Without --fraction-range the slot keeps the range it was set up with.
  if (!fraction_range.empty() &&
      !parse_range(fraction_range, slot.fraction_start, slot.fraction_end)) {
    report_run_error(session.json, "--fraction-range " + fraction_range +
                                       ": expected START:END with 0 <= START <= END <= 1");
    return 2;
  }
  if (!session.report.empty() && !report_writable(session.report, session.json)) return 2;
  // For run-app this test is skipped, because session.wrapper is replaced further down by the
  // program's path in the slot.
  if (!session.application && access(session.wrapper.c_str(), X_OK) != 0) {
    report_run_error(session.json, "wrapper program " + session.wrapper + " not found or not "
                     "executable (build it, or name it with --wrapper)");
    return 2;
  }
  char resolved[PATH_MAX];
  // An absolute path goes on naming the same file if the working directory changes. When realpath
  // fails, the path stays as given.
  if (!session.application && realpath(session.wrapper.c_str(), resolved)) {
    session.wrapper = resolved;
  }
  struct stat sb;
  // Without a job.xml the advance check is skipped and control goes straight on to laying out the
  // slot.
  if (!session.application && stat((slot.job_dir + "/job.xml").c_str(), &sb) == 0) {
    warn_before_run({slot.job_dir, slot.soft_links}, session.json, session);
  }
  if (slot.work_dir.empty()) slot.work_dir = fresh_work_dir();
  if (slot.work_dir.empty()) {
    report_run_error(session.json, "cannot make a directory under $TMPDIR");
    return 2;
  }
  CLIENT_EMULATOR emulator;
  std::string slot_dir, error;
  // A nonzero result means failure, with the reason in error.
  if (lay_out_slot(slot, emulator, slot_dir, error)) {
    report_run_error(session.json, error);
    return 2;
  }
  char work[PATH_MAX];
  // realpath needs an existing directory, so this has to come after lay_out_slot. If it fails, the
  // path is used as given.
  session.work_dir = realpath(slot.work_dir.c_str(), work) ? work : slot.work_dir;
  // For a program given as "build/app" the name in the slot is "app". Without a slash rfind gives
  // npos, and adding 1 wraps to 0, so the whole text is the name.
  if (session.application) {
    // Started through its link in the slot, by its path there, as the client starts it.
    session.wrapper = slot_dir + "/" + slot.program.substr(slot.program.rfind('/') + 1);
  } else {
    session.archive_name = output_archive_name(slot.job_dir + "/job.xml");
  }
  // Key input needs a terminal on standard input and live display needs one on standard output.
  // --json switches off both, whatever the terminal.
  session.keys = !session.json && isatty(0);
  session.live = !session.json && isatty(1);
  return run_session(emulator, session);
}

// The options are bound to the local variables below by reference and get their values in
// app.parse. Anything derived from them, such as soft_links from links, must therefore be computed
// after parsing.
int real_main(int argc, char** argv) {
  CLI::App app{"Plays the client's part for one job: checks its job.xml, lays out a slot, runs "
               "the wrapper (or an application on the runtime) in it, shows its progress and "
               "how it ends."};
  app.set_version_flag("--version", VERSION);
  app.require_subcommand(1);
  CLI::App* run = app.add_subcommand("run", "run a job folder (holding job.xml) in a fresh slot");
  SLOT_OPTIONS slot;
  SESSION_OPTIONS session;
  // This must precede the --wrapper option, whose capture_default_str takes the value held at that
  // moment for the help text.
  session.wrapper = default_wrapper();
  std::vector<std::string> at;
  std::vector<double> kill_at;
  std::string links = "soft";
  std::string fraction_range;
  bool restart = false;
  run->add_option("job", slot.job_dir, "job folder: job.xml and the job's files")->required();
  run->add_option("wrapper_args", session.wrapper_args,
                  "arguments for the wrapper, after --, e.g. -- --nthreads 2");
  // The options of a run, the same for a job and for an application.
  auto add_run_options = [&](CLI::App* sub) {
    // run and run-app write to the same variables. That works because require_subcommand(1)
    // accepts exactly one subcommand per call.
    sub->add_option("--dir", slot.work_dir,
                    "directory to create for this run, holding slot/ and project/ "
                    "(default: a fresh one under $TMPDIR, kept afterwards)");
    sub->add_option("--links", links, "how the slot names the job's files: soft (soft-link "
                    "files) or symlink")->check(CLI::IsMember({"soft", "symlink"}))
        ->capture_default_str();
    sub->add_option("--project-dir", slot.project_dir,
                    "project directory holding the real files (default: DIR/project)");
    sub->add_option("--checkpoint-period", slot.checkpoint_period,
                    "minimum seconds between checkpoints, for init_data.xml")
        ->capture_default_str();
    sub->add_option("--device", slot.device, "GPU device number for init_data.xml (-1 none)")
        ->capture_default_str();
    sub->add_flag("--client-pid", slot.client_pid,
                  "write nuvix-slot's process id into init_data.xml as the client's");
    sub->add_option("--cpu-time", slot.cpu_time, "CPU seconds of earlier runs of the job")
        ->capture_default_str();
    sub->add_option("--fraction-range", fraction_range,
                    "START:END, the share of the whole job that this run covers");
    // An option bound to a vector would otherwise take all the values that follow it. One value
    // per --at keeps the job folder in "--at 5:quit JOB" from being read as a second action.
    sub->add_option("--at", at, "SECONDS:ACTION, a scripted action (suspend, resume, quit, "
                    "abort, kill, heartbeat-off, heartbeat-on); repeatable")
        ->allow_extra_args(false);
    sub->add_option("--kill-at", kill_at, "SIGKILL the main program and its processes at SECONDS")
        ->allow_extra_args(false);
    sub->add_flag("--restart", restart,
                  "start the main program again in the same slot when a run ends unfinished");
    sub->add_option("--timeout", session.timeout,
                    "seconds a run may take before it counts as hung and is killed (0: no limit)")
        ->capture_default_str();
    sub->add_flag("--json", session.json, "one JSON object per event on standard output");
    sub->add_option("--report", session.report,
                    "write FILE.html, one self-contained page with the run's timeline and summary");
    sub->add_option("--tail", session.tail_lines, "lines of stderr.txt to show at the end")
        ->capture_default_str();
  };
  add_run_options(run);
  run->add_option("--wrapper", session.wrapper, "the wrapper program")
      ->capture_default_str();
  bool confine = false;
  run->add_flag("--confine", confine,
                "confine the job's programs as a volunteer's NUVIX_CONFINE=1 does, whatever job.xml says");
  CLI::App* run_app = app.add_subcommand(
      "run-app", "run PROGRAM, an application linked with the runtime, as the slot's main "
                 "program: run-app [OPTIONS] PROGRAM [ARGS...]");
  add_run_options(run_app);
  std::vector<std::string> app_files;
  run_app->add_option("--file", app_files, "a file to place in the slot beside the program "
                      "(as a soft-link file, or a link with --links symlink); repeatable")
      ->allow_extra_args(false);
  // Everything from PROGRAM on is the program's own command line.
  run_app->prefix_command();
  CLI::App* check = app.add_subcommand(
      "check", "check a job folder's job.xml before running it; exit 0 clean, 1 warnings, "
               "2 errors");
  CHECK_OPTIONS check_options;
  std::string check_links = "soft";
  bool check_json = false;
  check->add_option("job", check_options.job_dir, "job folder: job.xml and the job's files")
      ->required();
  check->add_option("--links", check_links, "how the slot will name the job's files: soft or "
                    "symlink")->check(CLI::IsMember({"soft", "symlink"}))->capture_default_str();
  check->add_flag("--json", check_json, "one JSON object with every finding on standard output");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end here too, with 0; every real parse error is a usage error.
    return app.exit(e) == 0 ? 0 : 2;
  }
  // check ends here, before any setting of a run is applied.
  if (check->parsed()) {
    check_options.soft_links = check_links == "soft";
    return check_command(check_options, check_json);
  }
  slot.soft_links = links == "soft";
  // The wrapper inherits the environment; nothing else of nuvix-slot reads the variable.
  if (confine && setenv("NUVIX_CONFINE", "1", 1) != 0) {
    report_run_error(session.json, "--confine: cannot set NUVIX_CONFINE");
    return 2;
  }
  // The flag allows one restart, not an unlimited number.
  session.restarts = restart ? 1 : 0;
  if (run_app->parsed()) {
    // The parser leaves PROGRAM and everything behind it unparsed, and remaining() hands them over
    // in their order.
    std::vector<std::string> rest = run_app->remaining();
    // An option unknown to run-app also ends up first in this list, so a leading dash is reported
    // as a mistake and not taken for a program. The tests for empty come first because rest[0][0]
    // needs them.
    if (rest.empty() || rest[0].empty() || rest[0][0] == '-') {
      report_run_error(session.json, "run-app needs the PROGRAM to run, after the options" +
                       (rest.empty() ? std::string() : " (unknown option " + rest[0] + ")"));
      return 2;
    }
    // The program is recorded twice: slot.program says what to place in the slot, while
    // session.wrapper says what to start and is changed by run_command to the path in the slot.
    slot.program = rest[0];
    slot.files = app_files;
    session.wrapper = rest[0];
    session.wrapper_args.assign(rest.begin() + 1, rest.end());
    session.application = true;
  }
  return run_command(slot, session, at, kill_at, fraction_range);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // An exception that gets this far ends with 2, the same status as a usage error, not with an
    // abort.
    return real_main(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "nuvix-slot: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "nuvix-slot: unexpected error\n");
  }
  return 2;
}
