// Crash-restart soak: a job of three checkpointing tasks and an output
// archive, run by the real wrapper in a slot driven by the client emulator.
// The wrapper is killed with SIGKILL at random (seeded) moments and restarted
// in the same slot, as a client does, until NUVIX_SOAK_KILLS kills (default
// 10; the long run uses 100 or more) have been delivered over as many jobs as
// that takes. Checked throughout: a task recorded as completed never starts
// again, wrapper_checkpoint.txt is never empty or unreadable once written and
// never goes back, the archive is built once with the right entries and
// contents, and no process of the job outlives its wrapper.
// NUVIX_SOAK_SEED changes the kill moments (default 20261222).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "client_emulator.h"
#include "error_numbers.h"
#include "str_util.h"
#include "wrapper_slot.h"
#include "zip_facade.h"

namespace {

const int TASK_COUNT = 3;
const int TASK_STEPS = 8;                 // checkpoints per task
const long STEP_NANOSECONDS = 120000000;  // work between checkpoints
const int OUTPUT_LINES = 50000;  // about 1 MB a file: packing takes a while
const char TASK_ROLE[] = "--nuvix-soak-task";

std::string expected_output(int task) {
  std::string text;
  for (int i = 0; i < OUTPUT_LINES; i++) {
    text += "task " + std::to_string(task) + " line " + std::to_string(i) + "\n";
  }
  return text;
}

// ---- the task, run as this same program with TASK_ROLE ----------------------
// It resumes from its own checkpoint file, so killed runs still make progress.

bool write_whole(const std::string& path, const std::string& text) {
  std::string temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = close(fd) == 0 && ok;
  return ok && rename(temp.c_str(), path.c_str()) == 0;
}

void append_line(const char* path, const std::string& line) {
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) _exit(80);
  // One write per line: O_APPEND keeps lines whole.
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(81);
  close(fd);
}

void run_task(int task) {
  append_line("runs.log", "start " + std::to_string(task) + " " + std::to_string(getpid()) + "\n");
  std::string ck = "ck_" + std::to_string(task);
  int steps = atoi(nuvix_test::read_file(ck).c_str());
  while (steps < TASK_STEPS) {
    struct timespec ts = {0, STEP_NANOSECONDS};
    nanosleep(&ts, nullptr);
    steps++;
    if (!write_whole(ck, std::to_string(steps) + "\n")) _exit(82);
  }
  if (!write_whole("out_" + std::to_string(task) + ".txt", expected_output(task))) _exit(83);
  append_line("runs.log", "end " + std::to_string(task) + "\n");
  _exit(0);
}

// Runs before main: when started as a task, be the task and never reach the
// test framework.
struct TaskRole {
  TaskRole() {
    std::string cmdline = nuvix_test::read_file("/proc/self/cmdline");
    std::vector<std::string> args;
    for (size_t at = 0; at < cmdline.size();) {
      size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      args.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
    if (args.size() >= 3 && args[1] == TASK_ROLE) run_task(atoi(args[2].c_str()));
  }
} task_role;

// ---- the soak ------------------------------------------------------------------

struct Figures {
  int kills = 0, restarts = 0, jobs = 0;
  // Kills by what the slot showed afterwards: during task 1..3 (index 0..2),
  // all tasks recorded but no archive yet (3), archive built (4).
  int kills_in_phase[TASK_COUNT + 2] = {};
  int rerun = 0, checkpoint = 0, archive = 0, outlived = 0, output = 0, ending = 0;
  int anomalies() const { return rerun + checkpoint + archive + outlived + output + ending; }
};

int env_int(const char* name, int fallback) {
  const char* v = getenv(name);
  return v && *v ? atoi(v) : fallback;
}

std::string self_exe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  return buf;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Processes whose working directory is the slot: the job's programs.
std::vector<int> processes_in(const std::string& slot) {
  std::vector<int> pids;
  char real_slot[PATH_MAX];
  if (!realpath(slot.c_str(), real_slot)) return pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (struct dirent* de = readdir(proc)) {
    int pid = atoi(de->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    char link[64], cwd[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/%d/cwd", pid);
    ssize_t n = readlink(link, cwd, sizeof(cwd) - 1);
    if (n <= 0) continue;
    cwd[n] = 0;
    if (strcmp(cwd, real_slot) == 0 && wrapper_e2e::process_alive(pid)) pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

class Soak {
 public:
  Soak(Figures& f, std::mt19937& r) : fig(f), rng(r) {}

  // One job from a fresh slot to its end, with up to max_kills kills.
  void run_job(int max_kills) {
    ASSERT_EQ(0, emu.create());
    ASSERT_EQ(0, emu.write_init_data());
    ASSERT_EQ(0, emu.start_pump(0.5));
    write_job();
    // Half of the kills come early in a run (start-up, skipping completed
    // tasks, packing on a restart after the last task), half anywhere.
    std::uniform_real_distribution<double> early(0.02, 0.6), anywhere(0.05, 2.5);
    std::bernoulli_distribution pick_early(0.5);
    // Some runs aim at the short stretch between the last task's record and
    // the finished archive: the kill follows soon after that record appears.
    std::bernoulli_distribution pick_packing(0.3);
    std::uniform_real_distribution<double> packing_delay(0.0, 0.08);
    int kills_here = 0;
    for (bool first = true;; first = false) {
      if (!first) fig.restarts++;
      int completed_before = checkpoint_value();
      size_t lines_before = lines_of(nuvix_test::read_file(emu.path("runs.log"))).size();
      int pid = 0;
      ASSERT_EQ(0, emu.start_program({wrapper_e2e::wrapper_path()}, pid));
      bool kill_it = kills_here < max_kills;
      double delay = pick_early(rng) ? early(rng) : anywhere(rng);
      double until = dtime() + (kill_it ? delay : 180.0);
      bool aim_at_packing = kill_it && pick_packing(rng);
      int status = 0;
      bool ended = false;
      while (dtime() < until) {
        watch_checkpoint();
        if (aim_at_packing && checkpoint_high >= TASK_COUNT &&
            !nuvix_test::file_exists(emu.path("out.zip"))) {
          until = std::min(until, dtime() + packing_delay(rng));
          aim_at_packing = false;
        }
        int r = emu.wait_program(pid, 0.02, status);
        if (r == 0) {
          ended = true;
          break;
        }
      }
      if (!ended) {
        ASSERT_TRUE(kill_it) << "job did not end within 180 s";
        emu.signal_program(pid, SIGKILL);
        ASSERT_EQ(0, emu.wait_program(pid, 10, status));
        fig.kills++;
        kills_here++;
        int done = checkpoint_value();
        int phase = done < TASK_COUNT ? done
                    : nuvix_test::file_exists(emu.path("out.zip")) ? TASK_COUNT + 1
                                                                  : TASK_COUNT;
        fig.kills_in_phase[phase]++;
      }
      watch_checkpoint();
      check_no_survivors();
      check_reruns(completed_before, lines_before);
      watch_archive();
      bool finished = nuvix_test::file_exists(emu.path("nuvix_finish_called"));
      if (ended) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !finished) {
          fig.ending++;
          ADD_FAILURE() << "wrapper ended with status 0x" << std::hex << status
                        << (finished ? "" : " without nuvix_finish_called");
        }
        break;
      }
      if (finished) break;  // killed after finishing: a client takes it as done
    }
    check_outputs();
    fig.jobs++;
  }

 private:
  Figures& fig;
  std::mt19937& rng;
  CLIENT_EMULATOR emu;
  bool checkpoint_seen = false;
  int checkpoint_high = 0;
  bool archive_seen = false;
  struct stat archive_stat;

  void write_job() {
    std::string tasks;
    for (int t = 1; t <= TASK_COUNT; t++) {
      tasks += wrapper_e2e::task_xml(
          std::string(TASK_ROLE) + " " + std::to_string(t),
          "  <checkpoint_filename>ck_" + std::to_string(t) + "</checkpoint_filename>\n", self_exe());
    }
    tasks +=
        "<zip_output><zipfilename>out.zip</zipfilename>"
        "<filename>^out_[0-9]+\\.txt$</filename></zip_output>\n";
    ASSERT_TRUE(nuvix_test::write_file(emu.path("job.xml"), wrapper_e2e::job_xml(tasks)));
  }

  // Completed-task count of wrapper_checkpoint.txt; 0 when absent.
  int checkpoint_value() {
    std::string text = nuvix_test::read_file(emu.path("wrapper_checkpoint.txt"));
    int n = 0;
    double cpu, runtime;
    return sscanf(text.c_str(), "%d %lf %lf", &n, &cpu, &runtime) == 3 ? n : 0;
  }

  void watch_checkpoint() {
    std::string path = emu.path("wrapper_checkpoint.txt");
    if (!nuvix_test::file_exists(path)) {
      if (checkpoint_seen) {
        fig.checkpoint++;
        ADD_FAILURE() << "wrapper_checkpoint.txt vanished";
      }
      return;
    }
    std::string text = nuvix_test::read_file(path);
    int n = 0;
    double cpu, runtime;
    if (sscanf(text.c_str(), "%d %lf %lf", &n, &cpu, &runtime) != 3) {
      fig.checkpoint++;
      ADD_FAILURE() << "wrapper_checkpoint.txt unreadable: '" << text << "'";
      return;
    }
    if (n < checkpoint_high) {
      fig.checkpoint++;
      ADD_FAILURE() << "checkpoint went back from " << checkpoint_high << " to " << n;
    }
    checkpoint_seen = true;
    checkpoint_high = std::max(checkpoint_high, n);
  }

  // No program of the job may stay once its wrapper is gone.
  void check_no_survivors() {
    std::string slot = emu.slot_dir();
    bool gone = nuvix_test::wait_until([&] { return processes_in(slot).empty(); }, 5.0);
    if (gone) return;
    fig.outlived++;
    ADD_FAILURE() << "processes outlived the wrapper";
    for (int pid : processes_in(slot)) kill(pid, SIGKILL);
    nuvix_test::wait_until([&] { return processes_in(slot).empty(); }, 5.0);
  }

  // Tasks 1..completed_before were recorded as done before this run.
  void check_reruns(int completed_before, size_t lines_before) {
    std::vector<std::string> lines = lines_of(nuvix_test::read_file(emu.path("runs.log")));
    for (size_t i = lines_before; i < lines.size(); i++) {
      int task = 0;
      if (sscanf(lines[i].c_str(), "start %d", &task) == 1 && task <= completed_before) {
        fig.rerun++;
        ADD_FAILURE() << "task " << task << " ran again after " << completed_before
                      << " were recorded as completed";
      }
    }
  }

  // Once it exists the archive never changes: it is built exactly once.
  void watch_archive() {
    struct stat sb;
    if (stat(emu.path("out.zip").c_str(), &sb) != 0) {
      if (archive_seen) {
        fig.archive++;
        ADD_FAILURE() << "out.zip vanished";
      }
      return;
    }
    if (archive_seen && (sb.st_ino != archive_stat.st_ino || sb.st_size != archive_stat.st_size ||
                         sb.st_mtim.tv_sec != archive_stat.st_mtim.tv_sec ||
                         sb.st_mtim.tv_nsec != archive_stat.st_mtim.tv_nsec)) {
      fig.archive++;
      ADD_FAILURE() << "out.zip was built again";
    }
    archive_seen = true;
    archive_stat = sb;
  }

  void check_outputs() {
    std::string listing = emu.path("listing.txt");
    int pid = 0, status = 0;
    std::vector<std::string> entries;
    if (emu.start_program({"/usr/bin/unzip", "-Z1", emu.path("out.zip")}, pid, "listing.txt") == 0 &&
        emu.wait_program(pid, 30, status) == 0) {
      entries = lines_of(nuvix_test::read_file(listing));
    }
    std::set<std::string> want;
    for (int t = 1; t <= TASK_COUNT; t++) want.insert("out_" + std::to_string(t) + ".txt");
    if (std::set<std::string>(entries.begin(), entries.end()) != want ||
        entries.size() != want.size()) {
      fig.archive++;
      ADD_FAILURE() << "archive entries: " << nuvix_test::read_file(listing);
    }
    for (int t = 1; t <= TASK_COUNT; t++) {
      std::string name = "out_" + std::to_string(t) + ".txt";
      std::string packed;
      // Non-zero is success for this call.
      if (nuvix_UnzipToMemory(emu.path("out.zip").c_str(), name.c_str(), packed) == 0 ||
          packed != expected_output(t)) {
        fig.archive++;
        ADD_FAILURE() << name << " wrong in the archive";
      }
      if (nuvix_test::read_file(emu.path(name)) != expected_output(t)) {
        fig.output++;
        ADD_FAILURE() << name << " wrong in the slot";
      }
    }
  }
};

TEST(CrashRestartSoak, KilledWrapperResumesWithoutLossOrRepeat) {
  ASSERT_FALSE(self_exe().empty());
  ASSERT_TRUE(nuvix_test::file_exists(wrapper_e2e::wrapper_path()));
  if (!nuvix_test::file_exists("/usr/bin/unzip")) GTEST_SKIP() << "needs /usr/bin/unzip";
  const int total_kills = env_int("NUVIX_SOAK_KILLS", 10);
  const unsigned seed = static_cast<unsigned>(env_int("NUVIX_SOAK_SEED", 20261222));
  const int kills_per_job = 15;  // then the job may run to its end
  std::mt19937 rng(seed);
  Figures fig;
  double start = dtime();
  while (fig.kills < total_kills || fig.jobs == 0) {
    Soak soak(fig, rng);
    soak.run_job(std::min(kills_per_job, total_kills - fig.kills));
    if (HasFatalFailure()) break;
  }
  printf("crash-restart soak: seed %u, %d kills, %d restarts, %d jobs, %d anomalies "
         "(rerun %d, checkpoint %d, archive %d, outlived %d, output %d, ending %d), %.1f s\n",
         seed, fig.kills, fig.restarts, fig.jobs, fig.anomalies(), fig.rerun, fig.checkpoint,
         fig.archive, fig.outlived, fig.output, fig.ending, dtime() - start);
  printf("kills during task 1: %d, task 2: %d, task 3: %d, before the archive: %d, after it: %d\n",
         fig.kills_in_phase[0], fig.kills_in_phase[1], fig.kills_in_phase[2],
         fig.kills_in_phase[3], fig.kills_in_phase[4]);
  EXPECT_EQ(fig.anomalies(), 0);
  EXPECT_GE(fig.kills, total_kills);
}

}  // namespace
