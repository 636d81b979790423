// The emulated client's run loop and its end-of-job summary.
#include "slot_session.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "error_numbers.h"
#include "log_explain.h"
#include "proc_util.h"
#include "process_cleanup.h"
#include "run_report.h"
#include "str_util.h"
#include "zip_listing.h"

using nlohmann::json;

namespace {

// The wrapper acts on a request at its next one-second poll and then stops its tasks; a run
// still going this long after a quit or abort request is hung.
const double END_GRACE = 15;
// The wrapper gives up 30 s after the last heartbeat, and its way out has been seen to take
// ten seconds more; a run still going a minute after the heartbeat stopped is hung.
const double HEARTBEAT_END_GRACE = 60;

// The wrapper stops its task at its next one-second poll after the request: CPU used before
// then is no escape.
const double SUSPEND_TAKES_EFFECT = 1.5;
// A suspended job whose processes used this much CPU since the suspension took effect, at
// least this share of one core, is not stopped: some of them escaped the suspension. Checked
// every SUSPENDED_CPU_WINDOW seconds.
const double SUSPENDED_CPU_WINDOW = 2;
const double SUSPENDED_CPU_SECONDS = 0.4;
const double SUSPENDED_CPU_SHARE = 0.1;

// The signal that asked nuvix-slot to stop: SIGINT (Ctrl-C) kills the run at once; SIGTERM and
// SIGHUP end it the way a client that shuts down does, with a quit request. A later SIGINT
// still kills.
volatile sig_atomic_t interrupted = 0;

void on_interrupt(int sig) {
  if (!interrupted || sig == SIGINT) interrupted = sig;
}

// Seconds since the epoch with a fraction. The code uses differences and comparisons of these
// values, and a stored 0 stands for "long ago" or "not set".
double now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1e6;
}

// A missing file and an empty one both give empty text; exists tells them apart, which matters for
// marker files whose mere presence has a meaning.
std::string read_text(const std::string& path, bool* exists = nullptr) {
  FILE* f = fopen(path.c_str(), "r");
  if (exists) *exists = f != nullptr;
  if (!f) return "";
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

// A newline ends a line rather than separating two, so "a\nb\n" gives two lines and not a third
// empty one. A last line without a newline is kept, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string> last_lines(const std::string& text, int count) {
  std::vector<std::string> lines = lines_of(text);
  if ((int)lines.size() > count) lines.erase(lines.begin(), lines.end() - count);
  return lines;
}

// Value of <tag>...</tag> in a status message, or fallback.
double tag_value(const std::string& text, const char* tag, double fallback) {
  std::string open = std::string("<") + tag + ">";
  size_t a = text.find(open);
  if (a == std::string::npos) return fallback;
  // atof() stops at the closing tag by itself. An element without a number in it gives 0, not the
  // fallback.
  return atof(text.c_str() + a + open.size());
}

// Drops fractions of a second: 125.9 gives 2:05 and 3725 gives 1:02:05.
std::string format_clock(double seconds) {
  long s = (long)seconds;
  char buf[32];
  if (s >= 3600) {
    snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  } else {
    snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

// A one-line marker on the heading's line, a longer one below it.
void print_marker(const char* heading, const std::string& text) {
  std::vector<std::string> lines = lines_of(text);
  if (lines.size() == 1) {
    printf("%s: %s\n", heading, lines[0].c_str());
    return;
  }
  printf("%s:%s\n", heading, lines.empty() ? " (empty)" : "");
  for (const std::string& l : lines) printf("  %s\n", l.c_str());
}

// Keys are read one at a time without echo; Ctrl-C still interrupts.
class TERMINAL_KEYS {
 public:
  explicit TERMINAL_KEYS(bool on) : active(false) {
    // If input is not a terminal, tcgetattr() fails and the object stays inactive: key() then
    // returns -1 and the destructor changes nothing.
    if (!on || tcgetattr(0, &saved) != 0) return;
    struct termios raw = saved;
    // Only line buffering and echo are switched off. ISIG stays set, which is why Ctrl-C still
    // raises SIGINT.
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active = tcsetattr(0, TCSANOW, &raw) == 0;
  }
  ~TERMINAL_KEYS() {
    // Runs on the normal ways out of SESSION::run(), error returns included; without it the user's
    // shell would be left without echo.
    if (active) tcsetattr(0, TCSANOW, &saved);
  }
  int key() {
    if (!active) return -1;
    struct pollfd p = {0, POLLIN, 0};
    // Does not wait, so the run loop can call it on each pass. At end of input poll() reports
    // readiness but read() returns 0, which also becomes -1.
    if (poll(&p, 1, 0) <= 0) return -1;
    char c;
    return read(0, &c, 1) == 1 ? (unsigned char)c : -1;
  }

 private:
  bool active;
  struct termios saved;
};

struct RUN_STATE {
  int run = 0;            // 1 for the first start
  int pid = 0;
  double run_started = 0;
  double cpu = 0, checkpoint_cpu = 0, fraction = 0;
  bool have_status = false;
  bool suspended = false;
  bool heartbeats = true;
  bool killed_by_us = false;
  bool hung = false;
  bool quitting_on_signal = false;  // SIGTERM or SIGHUP: quit sent, the run ends by itself
  std::string end_request;  // quit, abort or heartbeat-off sent during this run; "" none
  double end_request_at = 0;
  std::string end_request_source;
  double shown_fraction = -1, shown_cpu = -1;  // of the last plain progress line
  double suspended_at = 0;             // when the job was last suspended, 0 while running
  double suspend_baseline_at = 0;      // when suspend_cpu was measured; 0 not yet
  double suspend_checked_at = 0;
  std::map<pid_t, double> suspend_cpu;  // CPU of the job's processes then
  bool suspend_hint_given = false;
  double end_deadline = 0;  // a quit, abort or lost heartbeat must end the run by then; 0 none
  double end_grace = 0;     // the seconds that deadline allowed
  double last_plain_line = 0;
  double last_draw = 0;
  std::vector<std::string> trickles;
};

class SESSION {
 public:
  // Keeps references to both arguments, so they must outlive the session.
  SESSION(CLIENT_EMULATOR& e, const SESSION_OPTIONS& o) : emu(e), opt(o), seen(0) {}
  int run();

 private:
  CLIENT_EMULATOR& emu;
  const SESSION_OPTIONS& opt;
  RUN_STATE st;
  size_t seen;  // messages of the pump already handled
  std::vector<json> events;  // every event, kept for --report
  double t0 = 0;
  bool line_drawn = false;

  void emit(json event, const std::string& text);
  void clear_line();
  void draw_progress(bool last = false);
  void check_suspended_cpu();
  void collect_end_of_run();
  std::string sent_request() const;
  int start_wrapper();
  void handle_messages();
  void handle_status(const std::string& text);
  void handle_trickle(const std::string& text);
  bool take_trickle_file(std::string& body, std::string& shown);
  void apply(const std::string& action, const char* source);
  void kill_wrapper();
  void set_end_deadline(double grace);
  bool finished_marker(std::string& text);
  std::string describe(int wait_status, std::string& outcome);
  bool temporary_marker_of_this_run();
  std::string describe_application(int status, bool finished, const std::string& marker,
                                   bool temporary, std::string& outcome);
  void summary(int wait_status, const std::string& outcome, const std::string& meaning);
};

void SESSION::clear_line() {
  // Erases the live progress line so that the next text does not start in the middle of it.
  // Anything printing a full line to the terminal has to call this first.
  if (line_drawn) {
    fputs("\r\033[K", stdout);
    line_drawn = false;
  }
}

void SESSION::emit(json event, const std::string& text) {
  // Event times are rounded to a tenth of a second, counted from the session's start and not from
  // the run's: 12.34 is stored as 12.3.
  event["t"] = std::round((now() - t0) * 10) / 10;
  // Stored whatever the output mode is, so the report sees the same events that --json prints.
  // Events with empty text, such as status, leave no trace in plain output.
  if (!opt.report.empty()) events.push_back(event);
  if (opt.json) {
    // Program output may hold bytes that are not UTF-8; the replace handler substitutes them where
    // dump() would otherwise throw and end the session with the wrapper still running.
    fputs(event.dump(-1, ' ', false, json::error_handler_t::replace).c_str(), stdout);
    fputc('\n', stdout);
  } else if (!text.empty()) {
    clear_line();
    printf("[%6.1fs] %s\n", now() - t0, text.c_str());
  }
  fflush(stdout);
}

// last: the run has ended; its final status is shown even between the periodic lines, so the
// last figures (100 % for a finished job) are always on screen.
void SESSION::draw_progress(bool last) {
  double elapsed = now() - st.run_started;
  const char* state = st.suspended ? "suspended" : "running";
  if (opt.live) {
    if (!last && now() - st.last_draw < 0.5) return;
    st.last_draw = now();
    const int width = 24;
    double f = std::min(1.0, std::max(0.0, st.fraction));
    int filled = (int)(f * width + 0.5);
    std::string bar = std::string(filled, '#') + std::string(width - filled, '.');
    printf("\r\033[K[%s] %5.1f%%  cpu %.1fs  elapsed %s  checkpoint %.1fs  %s%s", bar.c_str(),
           f * 100, st.cpu, format_clock(elapsed).c_str(), st.checkpoint_cpu, state,
           st.heartbeats ? "" : " (no heartbeat)");
    line_drawn = true;
    fflush(stdout);
  } else if (!opt.json && (now() - st.last_plain_line >= 5 ||
                           (last && (st.fraction != st.shown_fraction || st.cpu != st.shown_cpu)))) {
    st.last_plain_line = now();
    st.shown_fraction = st.fraction;
    st.shown_cpu = st.cpu;
    printf("[%6.1fs] %5.1f%% done, cpu %.1fs, elapsed %s, checkpoint %.1fs, %s\n", now() - t0,
           st.fraction * 100, st.cpu, format_clock(elapsed).c_str(), st.checkpoint_cpu, state);
    fflush(stdout);
  }
}

// The wrapper writes some messages (a job file it cannot read, an archive it cannot unpack)
// before its log goes to stderr.txt; those go to a file beside the slot instead of the
// terminal, and the summary shows them.
int SESSION::start_wrapper() {
  st.run++;
  std::vector<std::string> argv{opt.wrapper};
  argv.insert(argv.end(), opt.wrapper_args.begin(), opt.wrapper_args.end());
  std::string out_path = opt.work_dir + "/wrapper_output_" + std::to_string(st.run) + ".txt";
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return ERR_FOPEN_FAILED;
  fflush(stdout);
  fflush(stderr);
  // Close-on-exec, or the program would inherit nuvix-slot's own output as two more descriptors.
  int saved_out = fcntl(1, F_DUPFD_CLOEXEC, 3), saved_err = fcntl(2, F_DUPFD_CLOEXEC, 3);
  dup2(out, 1);
  dup2(out, 2);
  int rc = emu.start_program(argv, st.pid);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  close(out);
  if (rc) return rc;
  st.run_started = now();
  st.killed_by_us = false;
  st.suspended = false;
  st.suspended_at = 0;
  st.suspend_hint_given = false;
  st.end_deadline = 0;
  st.end_request.clear();
  // A restarted wrapper still has no heartbeat if the user turned it off.
  if (!st.heartbeats) set_end_deadline(HEARTBEAT_END_GRACE);
  emit({{"event", "start"},
        {"run", st.run},
        {"pid", st.pid},
        {"slot", emu.slot_dir()},
        {"program", opt.application ? "application" : "wrapper"}},
       std::string(opt.application ? "application" : "wrapper") + " started (run " +
           std::to_string(st.run) + ", pid " + std::to_string(st.pid) + ") in " + emu.slot_dir());
  return 0;
}

void SESSION::handle_status(const std::string& text) {
  // A tag missing from the message keeps the previous value, since the old number is the fallback.
  st.cpu = tag_value(text, "current_cpu_time", st.cpu);
  st.checkpoint_cpu = tag_value(text, "checkpoint_cpu_time", st.checkpoint_cpu);
  st.fraction = tag_value(text, "fraction_done", st.fraction);
  st.have_status = true;
  // Plain output needs no event for a status; it is shown by draw_progress() instead.
  if (opt.json || !opt.report.empty()) {
    emit({{"event", "status"},
          {"run", st.run},
          {"fraction_done", st.fraction},
          {"cpu_time", st.cpu},
          {"checkpoint_cpu_time", st.checkpoint_cpu},
          {"elapsed", std::round((now() - st.run_started) * 10) / 10},
          {"state", st.suspended ? "suspended" : "running"}},
         "");
  }
}

// Takes the trickle-up file away, as the client does, and counts it; shown is its text on one
// line. False when there is none.
bool SESSION::take_trickle_file(std::string& body, std::string& shown) {
  std::string path = emu.path("trickle_up.xml");
  bool exists = false;
  body = read_text(path, &exists);
  if (!exists) return false;
  unlink(path.c_str());
  st.trickles.push_back(body);
  shown = body;
  std::replace(shown.begin(), shown.end(), '\n', ' ');
  return true;
}

// Like the client, take the trickle-up file away once it has been announced.
void SESSION::handle_trickle(const std::string& text) {
  if (text.find("<have_new_trickle_up/>") != std::string::npos) {
    std::string body, shown;
    if (take_trickle_file(body, shown)) {
      emit({{"event", "trickle_up"}, {"text", body}}, "trickle-up message: " + shown);
    }
  }
  if (text.find("<have_new_upload_file/>") != std::string::npos) {
    emit({{"event", "upload_request"}}, "upload request announced");
  }
}

void SESSION::handle_messages() {
  // The pump hands over its whole list, so seen marks where the last call stopped. It is not reset
  // on a restart, otherwise messages of the earlier run would be handled twice.
  std::vector<EMULATED_MSG> all = emu.messages();
  for (; seen < all.size(); seen++) {
    const EMULATED_MSG& m = all[seen];
    if (m.channel == EMU_STATUS) {
      handle_status(m.text);
    } else if (m.channel == EMU_TRICKLE) {
      handle_trickle(m.text);
    } else {
      emit({{"event", "graphics"}, {"text", m.text}}, "graphics message: " + m.text);
    }
  }
}

// 0: no deadline.
void SESSION::set_end_deadline(double grace) {
  st.end_grace = grace;
  // There is one deadline for both causes; a later call replaces the one before it. end_grace is
  // kept for the timeout event.
  st.end_deadline = grace > 0 ? now() + grace : 0;
}

void SESSION::kill_wrapper() {
  // Frozen first, so that the wrapper cannot see its tasks die and exit on its own.
  emu.signal_program(st.pid, SIGSTOP);
  kill_tree_below(st.pid);
  emu.signal_program(st.pid, SIGKILL);
  kill_tree_below(st.pid);
  st.killed_by_us = true;
}

void SESSION::apply(const std::string& action, const char* source) {
  static const struct {
    const char* action;
    const char* message;
  } requests[] = {{"suspend", "<suspend/>"}, {"resume", "<resume/>"},
                  {"quit", "<quit/>"},       {"abort", "<abort/>"}};
  bool done = false;
  for (const auto& r : requests) {
    if (action == r.action) {
      done = emu.send_control_wait(r.message, 5.0);
      if (action == "suspend" && done) {
        st.suspended = true;
        st.suspended_at = now();
        st.suspend_hint_given = false;
        st.suspend_baseline_at = 0;
      }
      if (action == "resume" && done) {
        st.suspended = false;
        st.suspended_at = 0;
      }
      // Even unsent: a wrapper that leaves its control channel full is not listening either.
      if (action == "quit" || action == "abort") set_end_deadline(END_GRACE);
    }
  }
  if (action == "kill") {
    kill_wrapper();
    done = true;
  } else if (action == "heartbeat-off" || action == "heartbeat-on") {
    st.heartbeats = action == "heartbeat-on";
    emu.set_heartbeats(st.heartbeats);
    set_end_deadline(st.heartbeats ? 0 : HEARTBEAT_END_GRACE);
    done = true;
  }
  if (done && (action == "quit" || action == "abort" || action == "heartbeat-off")) {
    st.end_request = action;
    st.end_request_at = now() - t0;
    st.end_request_source = source;
  } else if (action == "heartbeat-on" && st.end_request == "heartbeat-off") {
    st.end_request.clear();
  }
  emit({{"event", "action"}, {"action", action}, {"source", source}, {"sent", done}},
       action + (done ? "" : " (the control channel stayed busy; not sent)") + " [" + source +
           "]");
}

// The request of nuvix-slot's own that ended the run, for the headline; "" when none was sent.
std::string SESSION::sent_request() const {
  if (st.end_request.empty()) return "";
  char at[32];
  snprintf(at, sizeof at, "%.1f s", st.end_request_at);
  std::string by = st.end_request_source == "signal" ? "nuvix-slot, stopped by a signal, sent"
                   : st.end_request_source == "key"  ? "you pressed a key and nuvix-slot sent"
                                                     : "nuvix-slot sent";
  if (st.end_request == "heartbeat-off") {
    return std::string(st.end_request_source == "key" ? "you pressed a key and nuvix-slot stopped"
                                                      : "nuvix-slot stopped") +
           " the heartbeat at " + at + ", as a hung client would";
  }
  return by + " " + st.end_request + " at " + at;
}

// While the job is suspended every process of it should be stopped. Processes of a task that
// go on using CPU were started by the task itself and are not stopped without multi_process.
void SESSION::check_suspended_cpu() {
  if (opt.application || !st.suspended || st.suspend_hint_given || st.suspended_at == 0) return;
  if (st.suspend_baseline_at == 0) {
    if (now() - st.suspended_at < SUSPEND_TAKES_EFFECT) return;
    st.suspend_cpu = running_cpu_of(st.pid);
    st.suspend_baseline_at = now();
    st.suspend_checked_at = now();
    return;
  }
  if (now() - st.suspend_checked_at < SUSPENDED_CPU_WINDOW) return;
  st.suspend_checked_at = now();
  double seconds = now() - st.suspend_baseline_at;
  std::map<pid_t, double> cpu = running_cpu_of(st.pid);
  double used = 0;
  int computing = 0;
  for (const auto& p : cpu) {
    auto before = st.suspend_cpu.find(p.first);
    double grew = p.second - (before == st.suspend_cpu.end() ? 0 : before->second);
    used += grew;
    computing += grew >= SUSPENDED_CPU_SECONDS / 2;
  }
  // Since the suspension took effect, at a rate no idle helper reaches: on a busy machine an
  // escaped process gets a smaller share of a core, and is still seen, later.
  if (used < SUSPENDED_CPU_SECONDS || used < SUSPENDED_CPU_SHARE * seconds) return;
  st.suspend_hint_given = true;
  char text[400];
  snprintf(text, sizeof text,
           "the job is suspended, but %d of its processes still used %.1f s of CPU in %.0f s: "
           "a task whose program starts processes of its own needs <multi_process>1"
           "</multi_process> in job.xml, or those go on computing while it is suspended",
           std::max(computing, 1), used, seconds);
  emit({{"event", "hint"}, {"hint", "multi_process"}, {"cpu_seconds", used}}, text);
}

// What a client does when the program has ended: it reads the channels once more and takes a
// trickle-up file the runtime had no time to announce.
void SESSION::collect_end_of_run() {
  emu.stop_pump();
  emu.take_pending();
  handle_messages();
  std::string body, shown;
  if (take_trickle_file(body, shown)) {
    emit({{"event", "trickle_up"}, {"text", body}, {"announced", false}},
         "trickle-up message (left in the slot at the end): " + shown);
  }
}

bool SESSION::finished_marker(std::string& text) {
  bool exists = false;
  // Presence alone is reported; whether the marker stands for success depends on its first line,
  // which the describing methods check.
  text = read_text(emu.path("nuvix_finish_called"), &exists);
  return exists;
}

// A marker left by an earlier run (the wrapper's own temporary exit before a restart) is not
// this run's.
bool SESSION::temporary_marker_of_this_run() {
  struct stat sb;
  if (stat(emu.path("nuvix_temporary_exit").c_str(), &sb) != 0) return false;
  return sb.st_mtime + 1 >= (time_t)st.run_started;
}

std::string SESSION::describe(int ws, std::string& outcome) {
  if (st.hung) {
    outcome = "hung";
    return "hung: did not end in time (--timeout, or " + std::to_string((int)END_GRACE) +
           " s after a quit or abort request, " + std::to_string((int)HEARTBEAT_END_GRACE) +
           " s after the heartbeat stopped); nuvix-slot killed it and its tasks";
  }
  if (WIFSIGNALED(ws)) {
    int sig = WTERMSIG(ws);
    if (sig == SIGKILL && st.killed_by_us) {
      outcome = "killed";
      return "killed with SIGKILL by nuvix-slot, as a crash or power cut would; the client "
             "would start it again in the same slot";
    }
    outcome = "signal";
    return std::string("killed by signal ") + std::to_string(sig) + " (" + strsignal(sig) + ")";
  }
  int status = WEXITSTATUS(ws);
  std::string marker;
  bool finished = finished_marker(marker);
  bool temporary = false;
  std::string temp = read_text(emu.path("nuvix_temporary_exit"), &temporary);
  if (opt.application) return describe_application(status, finished, marker, temporary, outcome);
  std::string request = sent_request();
  switch (status) {
    case 0:
      if (finished && temporary && temporary_marker_of_this_run()) {
        outcome = "task_temporary_exit";
        return "exit status 0, but nothing was done: a task made a temporary exit (the marker "
               "nuvix_temporary_exit is in the slot). It is an application linked with the "
               "runtime, which waited 35 s for the slot's lock, held by the wrapper, and gave "
               "up; run such a program with nuvix-slot run-app PROGRAM, not as a task of "
               "job.xml";
      }
      if (finished && lines_of(marker).size() > 0 && lines_of(marker)[0] == "0") {
        outcome = "finished";
        return "exit status 0: the job finished; every task ran to its end";
      }
      if (temporary) {
        outcome = "temporary_exit";
        return "exit status 0 with a temporary-exit marker: the client would start it again "
               "after the delay the marker names";
      }
      outcome = "stopped";
      if (st.end_request == "quit") {
        return "exit status 0 without finishing: " + request + "; the wrapper stopped its tasks "
               "as asked, and a client would start the job again later from its checkpoint";
      }
      if (st.end_request == "abort") {
        return "exit status 0 without finishing: " + request + "; the wrapper stopped its "
               "tasks, and a client would report the job as aborted";
      }
      if (st.end_request == "heartbeat-off") {
        return "exit status 0 without finishing: " + request + "; the wrapper gave up after "
               "30 s without a heartbeat, and the client decides what happens to the job";
      }
      return "exit status 0 without finishing: the client asked it to quit or abort, or its "
             "heartbeat was lost; the client decides what happens to the job";
    case 1:
      outcome = "failed";
      return "exit status 1: the job runner met a fatal condition of its own (missing "
             "application, bad output pattern, archive failure or impossible checkpoint)";
    case 193:
      outcome = "failed";
      return "exit status 193: a fatal signal in the wrapper (the crash report is in stderr.txt)";
    case 194:
      outcome = "aborted";
      return "exit status 194: aborted at the client's request at the end of a critical section" +
             (request.empty() ? std::string() : " (" + request + ")");
    case 195:
      outcome = "failed";
      return "exit status 195: a task exited with a non-zero status";
    default:
      break;
  }
  outcome = "failed";
  return job_runner_error_status_text(status);
}

// An application's own statuses: the runtime's ending codes, else whatever it chose.
std::string SESSION::describe_application(int status, bool finished, const std::string& marker,
                                          bool temporary, std::string& outcome) {
  std::vector<std::string> marker_lines = lines_of(marker);
  std::string marker_status = marker_lines.empty() ? "" : marker_lines[0];
  if (status == 0 && finished && marker_status == "0") {
    outcome = "finished";
    return "exit status 0: the application finished (it called nuvix_finish(0))";
  }
  if (status == 0 && temporary) {
    outcome = "temporary_exit";
    return "exit status 0 with a temporary-exit marker: the client would start it again after "
           "the delay the marker names";
  }
  std::string request = sent_request();
  if (status == 0) {
    outcome = "stopped";
    if (st.end_request == "quit" || st.end_request == "heartbeat-off") {
      return "exit status 0 without a finish marker: " + request + ", and the runtime ended the "
             "application " + (st.end_request == "quit" ? "at that request; a client would "
             "start it again later" : "after 30 s without a heartbeat");
    }
    return "exit status 0 without a finish marker: the application ended without "
           "nuvix_finish, or the runtime ended it after a quit request or a lost heartbeat";
  }
  if (status == 193) {
    outcome = "failed";
    return "exit status 193: a fatal signal in the application (the crash report is in "
           "stderr.txt)";
  }
  if (status == 194) {
    outcome = "aborted";
    return "exit status 194: aborted at the client's request" +
           (request.empty() ? std::string() : " (" + request + ")");
  }
  outcome = "failed";
  std::string how = finished && marker_status == std::to_string(status)
                        ? "it called nuvix_finish(" + marker_status + ")"
                        : "it exited without nuvix_finish";
  return "exit status " + std::to_string(status) + ": the application reported a failure of "
         "its own (" + how + ")";
}

// The job runner's line about confinement in its log (the last run's), without the prefix;
// empty when the job ran without it.
std::string confinement_line(const std::string& log) {
  std::string found;
  for (const std::string& l : lines_of(log)) {
    size_t at = l.find("): confinement ");
    if (at == std::string::npos || l.find("confinement: ") == at + 3) continue;
    found = l.substr(at + 3);
  }
  return found;
}

void SESSION::summary(int ws, const std::string& outcome, const std::string& meaning) {
  clear_line();
  std::string marker;
  bool finished = finished_marker(marker);
  bool temporary = false;
  std::string temp = read_text(emu.path("nuvix_temporary_exit"), &temporary);
  std::string log = read_text(emu.path("stderr.txt"));
  std::vector<std::string> tail = last_lines(log, opt.tail_lines);
  std::string confined = confinement_line(log);
  std::vector<std::string> early;
  std::vector<std::string> every_line;
  for (int r = 1; r <= st.run; r++) {
    std::string out = read_text(opt.work_dir + "/wrapper_output_" + std::to_string(r) + ".txt");
    for (const std::string& l : last_lines(out, opt.tail_lines)) early.push_back(l);
    for (const std::string& l : lines_of(out)) every_line.push_back(l);
  }
  for (const std::string& l : lines_of(log)) every_line.push_back(l);
  std::vector<LOG_EXPLANATION> explanations = explain_log_lines(every_line);
  json archive = nullptr;
  std::vector<ZIP_LISTING_ENTRY> entries;
  std::string archive_path = opt.archive_name.empty() ? "" : emu.path(opt.archive_name);
  bool have_archive = !archive_path.empty() && list_zip_entries(archive_path, entries) == 0;
  if (have_archive) {
    archive = {{"name", opt.archive_name}, {"entries", json::array()}};
    for (const ZIP_LISTING_ENTRY& e : entries) {
      archive["entries"].push_back({{"name", e.name},
                                    {"size", e.size},
                                    {"method", e.method},
                                    {"method_name", zip_method_name(e.method)}});
    }
  }
  if (opt.json || !opt.report.empty()) {
    json end = {{"event", "end"},
                {"outcome", outcome},
                {"meaning", meaning},
                {"exit_status", WIFEXITED(ws) ? WEXITSTATUS(ws) : -1},
                {"signal", WIFSIGNALED(ws) ? WTERMSIG(ws) : 0},
                {"runs", st.run},
                {"slot", emu.slot_dir()},
                {"finish_marker", finished ? json(lines_of(marker)) : json(nullptr)},
                {"temporary_exit", temporary ? json(lines_of(temp)) : json(nullptr)},
                {"confinement", confined.empty() ? json(nullptr) : json(confined)},
                {"trickles", st.trickles},
                {"stderr_tail", tail},
                {"wrapper_output", early},
                {"archive", archive},
                {"explanations", json::array()}};
    for (const LOG_EXPLANATION& e : explanations) {
      end["explanations"].push_back({{"line", e.line}, {"meaning", e.meaning}});
    }
    emit(end, "");
    if (!opt.report.empty()) {
      std::string error;
      if (write_run_report(opt.report, events, error)) {
        fprintf(stderr, "nuvix-slot: --report: %s\n", error.c_str());
      }
    }
    if (opt.json) return;
  }
  printf("\nHow the job ended: %s\n", meaning.c_str());
  printf("Slot: %s\n", emu.slot_dir().c_str());
  if (finished) print_marker("Finish marker nuvix_finish_called", marker);
  if (temporary) print_marker("Temporary-exit marker nuvix_temporary_exit", temp);
  printf("Confinement: %s\n", confined.empty() ? "none (the job's programs ran unconfined)" : confined.c_str());
  printf("Trickle-up messages sent: %zu\n", st.trickles.size());
  for (const std::string& t : st.trickles) {
    for (const std::string& l : lines_of(t)) printf("  %s\n", l.c_str());
  }
  if (!early.empty()) {
    printf("%s output outside stderr.txt:\n", opt.application ? "Program" : "Wrapper");
    for (const std::string& l : early) printf("  %s\n", l.c_str());
  }
  printf("Last lines of stderr.txt:\n");
  for (const std::string& l : tail) printf("  %s\n", l.c_str());
  if (!explanations.empty()) {
    printf("What the log says:\n");
    for (const LOG_EXPLANATION& e : explanations) {
      printf("  %s\n    = %s\n", e.line.c_str(), e.meaning.c_str());
    }
  }
  if (!opt.archive_name.empty()) {
    if (have_archive) {
      printf("Output archive %s:\n", opt.archive_name.c_str());
      for (const ZIP_LISTING_ENTRY& e : entries) {
        printf("  %10llu  %-8s  %s\n", (unsigned long long)e.size,
               zip_method_name(e.method).c_str(), e.name.c_str());
      }
    } else {
      printf("Output archive %s: not made\n", opt.archive_name.c_str());
    }
  }
  fflush(stdout);
}

int SESSION::run() {
  t0 = now();
  // The page shows the check made before the run; --json has printed it already.
  if (!opt.report.empty() && opt.check_report.is_array()) {
    events.push_back({{"event", "check"}, {"t", 0}, {"findings", opt.check_report}});
  }
  become_subreaper();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_interrupt;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  TERMINAL_KEYS keys(opt.keys);
  if (opt.keys && !opt.json) {
    printf("keys: s suspend, r resume, q quit, a abort, k heartbeat off/on\n");
  }
  if (emu.start_pump(1.0) != 0) {
    report_run_error(opt.json, "cannot start the heartbeat thread");
    return 2;
  }
  int rc = start_wrapper();
  if (rc) {
    report_run_error(opt.json, "cannot start " + opt.wrapper + ": " + nuvixerror(rc));
    return 2;
  }
  std::vector<SCRIPTED_ACTION> pending = opt.actions;
  std::stable_sort(pending.begin(), pending.end(),
                   [](const SCRIPTED_ACTION& a, const SCRIPTED_ACTION& b) { return a.at < b.at; });
  size_t next_action = 0;
  int restarts_left = opt.restarts;
  for (;;) {
    handle_messages();
    double t = now() - t0;
    while (next_action < pending.size() && pending[next_action].at <= t) {
      apply(pending[next_action++].action, "script");
    }
    for (int c; (c = keys.key()) >= 0;) {
      const char* action = c == 's' ? "suspend" : c == 'r' ? "resume" : c == 'q' ? "quit"
                         : c == 'a' ? "abort" : nullptr;
      if (c == 'k') action = st.heartbeats ? "heartbeat-off" : "heartbeat-on";
      if (action) apply(action, "key");
    }
    if (interrupted == SIGINT && !st.killed_by_us) {
      kill_wrapper();
      emit({{"event", "interrupted"}}, "interrupted: the wrapper and its tasks were killed");
    } else if (interrupted && !st.killed_by_us && !st.quitting_on_signal) {
      st.quitting_on_signal = true;
      emit({{"event", "interrupted"}, {"signal", (int)interrupted}},
           std::string("stopped by ") + (interrupted == SIGTERM ? "SIGTERM" : "SIGHUP") +
               ": asking the " + (opt.application ? "application" : "wrapper") +
               " to quit, as a client that shuts down does");
      apply("quit", "signal");
    }
    check_suspended_cpu();
    if (opt.timeout > 0 && !st.killed_by_us && now() - st.run_started > opt.timeout) {
      st.hung = true;
      kill_wrapper();
      emit({{"event", "timeout"}, {"seconds", opt.timeout}},
           "no end after " + std::to_string((int)opt.timeout) + " s: killing the wrapper");
    }
    if (st.end_deadline > 0 && !st.killed_by_us && now() > st.end_deadline) {
      st.hung = true;
      kill_wrapper();
      emit({{"event", "timeout"}, {"seconds", st.end_grace}},
           "the wrapper did not end after the request: killing it");
    }
    int ws = 0;
    if (emu.wait_program(st.pid, 0, ws) == 0) {
      kill_orphans();  // tasks of a wrapper that died without stopping them
      collect_end_of_run();
      if (st.have_status) draw_progress(true);
      std::string outcome;
      std::string meaning = describe(ws, outcome);
      if (WIFEXITED(ws)) meaning += check_findings_for_status(opt.check_findings, WEXITSTATUS(ws));
      emit({{"event", "exit"},
            {"run", st.run},
            {"outcome", outcome},
            {"exit_status", WIFEXITED(ws) ? WEXITSTATUS(ws) : -1},
            {"signal", WIFSIGNALED(ws) ? WTERMSIG(ws) : 0}},
           "run " + std::to_string(st.run) + " ended: " + meaning);
      bool again = restarts_left > 0 && !interrupted && !st.hung && outcome != "finished" &&
                   outcome != "failed" && outcome != "aborted" &&
                   outcome != "task_temporary_exit";
      if (again) {
        restarts_left--;
        // A client hands a restarted job the CPU time of its last checkpoint.
        if (st.have_status) {
          emu.aid.wu_cpu_time = st.checkpoint_cpu;
          if (emu.write_init_data() != 0) {
            fprintf(stderr, "nuvix-slot: cannot rewrite init_data.xml for the restart\n");
          }
        }
        if (emu.start_pump(1.0) != 0) {
          report_run_error(opt.json, "cannot start the heartbeat thread");
          return 2;
        }
        rc = start_wrapper();
        if (rc) {
          report_run_error(opt.json, "cannot restart " + opt.wrapper + ": " + nuvixerror(rc));
          return 2;
        }
        continue;
      }
      summary(ws, outcome, meaning);
      // 128 + the signal, as a shell reports a program the signal ended: scripts tell a
      // Ctrl-C (130) from a SIGTERM (143) and from the job's own ending (0, 1, 2).
      if (interrupted) return 128 + interrupted;
      if (st.hung) return 2;
      return outcome == "finished" ? 0 : 1;
    }
    if (st.have_status) draw_progress();
    usleep(100 * 1000);
  }
}

}  // namespace

bool known_action(const std::string& action) {
  // Must list the same names that SESSION::apply() handles; a name that apply() does not know
  // sends nothing and is merely reported as not sent.
  for (const char* a : {"suspend", "resume", "quit", "abort", "kill", "heartbeat-off",
                        "heartbeat-on"}) {
    if (action == a) return true;
  }
  return false;
}

void report_run_error(bool as_json, const std::string& text) {
  fprintf(stderr, "nuvix-slot: %s\n", text.c_str());
  if (as_json) {
    json event = {{"event", "error"}, {"t", 0}, {"message", text}};
    printf("%s\n", event.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    fflush(stdout);
  }
}

int run_session(CLIENT_EMULATOR& emulator, const SESSION_OPTIONS& options) {
  SESSION session(emulator, options);
  // The result is meant as the exit code: 0 finished, 1 ended otherwise, 2 could not be started or
  // hung, 130 interrupted.
  return session.run();
}
