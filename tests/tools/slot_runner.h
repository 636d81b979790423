// Runs bin/nuvix-slot by argument vector for the tool tests and reads its JSON events.
#ifndef NUVIX_TEST_SLOT_RUNNER_H
#define NUVIX_TEST_SLOT_RUNNER_H

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_util.h"

struct SLOT_RUN {
  int exit_status = -1;                 // of nuvix-slot; -1 when it did not exit normally
  std::string out, err;                 // its standard output and error
  std::vector<nlohmann::json> events;   // --json: one per line of out
  // The first event of that kind (a null value when there is none).
  nlohmann::json first(const std::string& kind) const {
    for (const nlohmann::json& e : events) {
      if (e.value("event", "") == kind) return e;
    }
    return nullptr;
  }
  std::vector<nlohmann::json> all(const std::string& kind) const {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& e : events) {
      if (e.value("event", "") == kind) found.push_back(e);
    }
    return found;
  }
};

inline std::string nuvix_slot_path() { return std::string(NUVIX_BIN_DIR) + "/nuvix-slot"; }
inline std::string example_dir(const std::string& name) {
  return std::string(NUVIX_SOURCE_DIR) + "/examples/" + name;
}

// The JSON lines of r.out, into r.events.
inline void parse_events(SLOT_RUN& r) {
  size_t start = 0;
  while (start < r.out.size()) {
    size_t nl = r.out.find('\n', start);
    if (nl == std::string::npos) break;  // a line still being written
    std::string line = r.out.substr(start, nl - start);
    if (!line.empty() && line[0] == '{') {
      r.events.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    start = nl + 1;
  }
}

// Runs nuvix-slot with args (stdin from /dev/null) and waits for it.
inline SLOT_RUN run_nuvix_slot(const std::vector<std::string>& args, const TempDir& scratch) {
  SLOT_RUN r;
  std::string out_file = scratch.file("nuvix_slot.out");
  std::string err_file = scratch.file("nuvix_slot.err");
  pid_t pid = fork();
  if (pid == 0) {
    // Close-on-exec: nuvix-slot gets them as 0, 1 and 2 only.
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<std::string> full{nuvix_slot_path()};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : full) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    r.exit_status = WEXITSTATUS(status);
  }
  r.out = read_file(out_file);
  r.err = read_file(err_file);
  parse_events(r);
  return r;
}

// nuvix-slot running in the background, for tests that act while it runs (a signal when some
// event has been seen). Killed at the end of the test if still running.
class LIVE_SLOT_RUN {
 public:
  LIVE_SLOT_RUN(const std::vector<std::string>& args, const TempDir& scratch)
      : out_file(scratch.file("live.out")), err_file(scratch.file("live.err")) {
    // Emptied before the start, so that nothing of an earlier run in the same scratch is read.
    write_file(out_file, "");
    write_file(err_file, "");
    pid = fork();
    if (pid == 0) {
      int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
      int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (in < 0 || out < 0 || err < 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<std::string> full{nuvix_slot_path()};
      full.insert(full.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& a : full) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~LIVE_SLOT_RUN() {
    if (pid > 0 && !ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // The events so far (with --json).
  SLOT_RUN so_far() const {
    SLOT_RUN r;
    r.out = read_file(out_file);
    r.err = read_file(err_file);
    parse_events(r);
    return r;
  }
  bool wait_for(const std::function<bool(const SLOT_RUN&)>& seen, double seconds) const {
    return wait_until([&] { return seen(so_far()); }, seconds, 0.05);
  }
  void signal(int sig) const { kill(pid, sig); }
  // Waits for its end; the result's exit_status stays -1 when it did not exit in time.
  SLOT_RUN finish(double seconds) {
    int status = 0;
    ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds, 0.05);
    SLOT_RUN r = so_far();
    if (ended && WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
    return r;
  }

 private:
  std::string out_file, err_file;
  pid_t pid = -1;
  bool ended = false;
};

// Processes whose working directory is dir or below it.
inline std::vector<int> processes_in(const std::string& dir) {
  std::vector<int> pids;
  DIR* d = opendir("/proc");
  if (!d) return pids;
  while (struct dirent* de = readdir(d)) {
    int pid = atoi(de->d_name);
    if (pid <= 0) continue;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/%d/cwd", pid);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (std::string(target).rfind(dir, 0) == 0) pids.push_back(pid);
  }
  closedir(d);
  return pids;
}

#endif
