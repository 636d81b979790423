// nuvix-slot's command line, its refusals of bad input, the slot it lays out, and a hung job.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "slot_runner.h"
#include "test_util.h"

namespace {

// Builds small job folders in a temporary directory, runs nuvix-slot on them as a process of its
// own, and judges it from outside by exit status, output, --json events, files in the slot and
// processes left behind. GoogleTest makes a new fixture object per test, so "quick" or "run" can
// be used again in another test. Within one test, job and run names must differ.
class NuvixSlot : public ::testing::Test {
 protected:
  TempDir dir;
  // A job folder with one task program (a script) and the given job.xml.
  std::string make_job(const std::string& name, const std::string& script,
                       const std::string& job_xml) {
    std::string job = dir.file(name);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this helper returns a
    // string. A failure is recorded and the helper goes on. A name used twice in one test fails
    // here, since mkdir refuses an existing folder.
    EXPECT_EQ(0, mkdir(job.c_str(), 0755));
    EXPECT_TRUE(write_file(job + "/task.sh", script));
    // Set with chmod because the script must be executable to run as the task's application, and
    // chmod, unlike a mode given at creation, is not cut down by the umask.
    EXPECT_EQ(0, chmod((job + "/task.sh").c_str(), 0755));
    // An empty job_xml means no file at all, which is how a folder without job.xml is made for the
    // refusal test.
    if (!job_xml.empty()) {
      EXPECT_TRUE(write_file(job + "/job.xml", job_xml));
    }
    return job;
  }
  // A task of about `seconds` that reports its fraction done every second.
  std::string steady_job(const std::string& name, int seconds) {
    // The shell has only integer arithmetic, so awk does the division: with 30 seconds, the third
    // pass pipes "3 / 30" and fields 1 and 3 give 0.1 in frac.txt. task_out.txt is written after
    // the loop, so its absence shows that the task was stopped early.
    return make_job(name,
                    "#!/bin/sh\ni=0\nwhile [ $i -lt " + std::to_string(seconds) +
                        " ]; do i=$((i+1)); echo \"$i / " + std::to_string(seconds) +
                        "\" | awk '{print $1/$3}' > frac.txt; sleep 1; done\n"
                        "echo done > task_out.txt\n",
                    "<job_desc><task><application>task.sh</application>"
                    "<fraction_done_filename>frac.txt</fraction_done_filename></task>\n"
                    "<zip_output><zipfilename>out.zip</zipfilename><filename>_out</filename>"
                    "</zip_output></job_desc>\n");
  }
  std::string quick_job() {
    // Writes "done" and a newline, 5 bytes. The layout test checks both this text and this size in
    // the archive, so a change here must be made there too.
    return make_job("quick", "#!/bin/sh\necho done > task_out.txt\n",
                    "<job_desc><task><application>task.sh</application></task>\n"
                    "<zip_output><zipfilename>out.zip</zipfilename><filename>_out</filename>"
                    "</zip_output></job_desc>\n");
  }
};

TEST_F(NuvixSlot, HelpAndVersion) {
  SLOT_RUN help = run_nuvix_slot({"run", "--help"}, dir);
  EXPECT_EQ(0, help.exit_status);
  EXPECT_NE(std::string::npos, help.out.find("--kill-at"));
  SLOT_RUN version = run_nuvix_slot({"--version"}, dir);
  EXPECT_EQ(0, version.exit_status);
  EXPECT_NE(std::string::npos, version.out.find("nuvix-slot"));
}

TEST_F(NuvixSlot, BadInputIsRefusedWithAMessage) {
  // A valid job, so that in the cases using it the option or directory under test is the one thing
  // wrong.
  std::string good = quick_job();
  std::string no_xml = make_job("no_xml", "#!/bin/sh\n", "");
  // This directory has to exist before the run, as the "already exists" case depends on it.
  ASSERT_EQ(0, mkdir(dir.file("taken").c_str(), 0755));
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"run", no_xml, "--dir", dir.file("w1")}, "has no job.xml"},
      {{"run", dir.file("none"), "--dir", dir.file("w2")}, "does not exist"},
      {{"run", good, "--dir", dir.file("taken")}, "already exists"},
      {{"run", good, "--dir", dir.file("w3"), "--wrapper", dir.file("no_wrapper")},
       "not found or not executable"},
      {{"run", good, "--dir", dir.file("w4"), "--at", "3:dance"}, "expected SECONDS:ACTION"},
      {{"run", good, "--dir", dir.file("w5"), "--fraction-range", "0.8:0.2"}, "START:END"},
      {{"run", good, "--links", "hard"}, "hard"},
      {{}, "subcommand"},
  };
  for (const Case& c : cases) {
    // Each --dir in the table is a different path, so one case cannot be refused because of what
    // another left behind.
    SLOT_RUN r = run_nuvix_slot(c.args, dir);
    // Status 2 is the refusal. A job that ran but was ended without finishing gives 1 in the tests
    // below.
    EXPECT_EQ(2, r.exit_status) << c.message;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
  }
  // The missing wrapper is noticed before the run directory is created, so a refused command can
  // be repeated with the same --dir.
  EXPECT_FALSE(file_exists(dir.file("w3")));
  EXPECT_TRUE(processes_in(dir.path()).empty());
}

// A script that reads the events learns why a run could not start from the events themselves.
TEST_F(NuvixSlot, RunJsonSaysWhyItCannotRun) {
  std::string good = quick_job();
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"run", "--json", dir.file("none"), "--dir", dir.file("j1")}, "does not exist"},
      {{"run", "--json", good, "--dir", dir.file("j2"), "--at", "1:dance"}, "expected SECONDS:ACTION"},
      {{"run-app", "--json", "--dir", dir.file("j3"), dir.file("none")}, "not an executable"},
  };
  for (const Case& c : cases) {
    SLOT_RUN r = run_nuvix_slot(c.args, dir);
    EXPECT_EQ(2, r.exit_status) << c.message;
    // Exactly one event: nothing such as a start may come before the error. ASSERT, because the
    // next lines index events[0].
    ASSERT_EQ(1u, r.events.size()) << r.out;
    EXPECT_EQ("error", r.events[0].value("event", ""));
    EXPECT_NE(std::string::npos, r.events[0].value("message", "").find(c.message)) << r.out;
  }
}

// The headline after nuvix-slot's own quit or abort names that request and its time.
TEST_F(NuvixSlot, TheSummaryNamesTheRequestThatEndedTheRun) {
  std::string job = steady_job("steady", 30);
  struct Case {
    const char* action;
    const char* says;
  } cases[] = {{"quit", "nuvix-slot sent quit at "}, {"abort", "nuvix-slot sent abort at "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // Both cases share the job folder but get their own run directory, r_quit and r_abort. The
    // request goes out at 1 second, long before the 30-second task could finish by itself.
    SLOT_RUN r = run_nuvix_slot({"run", job, "--dir", dir.file(std::string("r_") + c.action),
                                 "--at", std::string("1:") + c.action},
                                dir);
    // The wrapper itself exits with 0 after a quit or abort, yet nuvix-slot returns 1 because the
    // job did not finish.
    EXPECT_EQ(1, r.exit_status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(std::string("How the job ended: exit status 0 without "
                                                        "finishing: ") + c.says))
        << r.out;
  }
}

// SIGTERM, as a service manager or a script's timeout sends it: the run is ended the way a client
// that shuts down ends it (a quit request), the summary and the events are complete, nothing is
// left running, and the status is 128 + SIGTERM.
TEST_F(NuvixSlot, SigtermEndsTheRunWithAQuit) {
  std::string job = steady_job("steady", 60);
  std::string work = dir.file("run");
  LIVE_SLOT_RUN live({"run", job, "--dir", work, "--json"}, dir);
  // Waits for the first status event so that the signal reaches a job already under way, not one
  // still being set up.
  ASSERT_TRUE(live.wait_for([](const SLOT_RUN& r) { return !r.first("status").is_null(); }, 30));
  live.signal(SIGTERM);
  SLOT_RUN r = live.finish(60);
  // SIGTERM is 15 on Linux, so the expected status is 143.
  EXPECT_EQ(128 + SIGTERM, r.exit_status) << r.out << r.err;
  nlohmann::json end = r.first("end");
  ASSERT_FALSE(end.is_null()) << r.out;
  EXPECT_EQ("stopped", end.value("outcome", ""));
  EXPECT_NE(std::string::npos, end.value("meaning", "").find("stopped by a signal, sent quit"));
  nlohmann::json action = r.first("action");
  EXPECT_EQ("quit", action.value("action", ""));
  // The source tells a quit caused by a signal from one asked for by a key or by --at.
  EXPECT_EQ("signal", action.value("source", ""));
  // The task writes this file as its last act, so finding it would mean the task ran on to its
  // end.
  EXPECT_FALSE(file_exists(work + "/slot/task_out.txt"));
  EXPECT_TRUE(wait_until([&] { return processes_in(work).empty(); }, 10));
}

// A task whose own child computes on while the job is suspended: without multi_process the
// child is never stopped, and nuvix-slot says so; with it, every process stops and nothing is said.
TEST_F(NuvixSlot, ASuspendedJobThatStillComputesPointsAtMultiProcess) {
  // The subshell in the background spins without end while its parent sits in wait. The job cannot
  // finish by itself, so the test has to end it with SIGTERM.
  const char* script = "#!/bin/sh\n( while :; do :; done ) &\nwait\n";
  struct Case {
    const char* name;
    const char* multi_process;
    bool hint;
  } cases[] = {{"single", "", true}, {"multi", "<multi_process>1</multi_process>", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string job = make_job(std::string("spin_") + c.name, script,
                               std::string("<job_desc><task><application>task.sh</application>") +
                                   c.multi_process + "</task></job_desc>\n");
    std::string work = dir.file(std::string("run_") + c.name);
    LIVE_SLOT_RUN live({"run", job, "--dir", work, "--json", "--at", "1:suspend"}, dir);
    // Ten status reports while suspended give the check several of its windows.
    auto suspended_reports = [](const SLOT_RUN& r) {
      size_t n = 0;
      // The comparison yields a bool, which adds 1 for a suspended report and 0 for another.
      for (const nlohmann::json& e : r.all("status")) n += e.value("state", "") == "suspended";
      return n;
    };
    // The single case can stop as soon as the hint arrives. The multi case expects no hint, so it
    // has to watch all ten suspended reports before silence counts as proof.
    bool seen = live.wait_for([&](const SLOT_RUN& r) {
      return !r.first("hint").is_null() || suspended_reports(r) >= 10;
    }, 60);
    EXPECT_TRUE(seen);
    live.signal(SIGTERM);
    SLOT_RUN r = live.finish(60);
    nlohmann::json hint = r.first("hint");
    EXPECT_EQ(c.hint, !hint.is_null()) << r.out;
    // Calling value() on a null JSON throws, so the hint's content is read only if a hint came.
    // The line above has already recorded a missing one.
    if (c.hint && !hint.is_null()) {
      EXPECT_EQ("multi_process", hint.value("hint", ""));
    }
    EXPECT_TRUE(wait_until([&] { return processes_in(work).empty(); }, 10));
  }
}

TEST_F(NuvixSlot, LaysOutTheSlotLikeTheClient) {
  std::string job = quick_job();
  struct Case {
    const char* links;
    bool soft;
    bool client_pid;
  } cases[] = {{"soft", true, true}, {"symlink", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.links);
    std::string work = dir.file(std::string("run_") + c.links);
    // The conditional must yield an argument either way, so the case without --client-pid passes
    // --tail=5 in its place.
    SLOT_RUN r = run_nuvix_slot(
        {"run", job, "--dir", work, "--json", "--links", c.links, "--checkpoint-period", "123",
         "--device", "2", "--cpu-time", "45", "--fraction-range", "0.25:0.75",
         c.client_pid ? "--client-pid" : "--tail=5"},
        dir);
    EXPECT_EQ(0, r.exit_status) << r.err;
    EXPECT_EQ("finished", r.first("end").value("outcome", ""));
    std::string slot = work + "/slot";
    std::string real = work + "/project/job.xml";
    EXPECT_TRUE(file_exists(real));
    struct stat sb;
    // lstat looks at the entry itself. stat would follow a symbolic link to the real job.xml and
    // report a regular file in both cases.
    ASSERT_EQ(0, lstat((slot + "/job.xml").c_str(), &sb));
    if (c.soft) {
      EXPECT_TRUE(S_ISREG(sb.st_mode));
      // With "soft" the slot holds a small text file naming the real path, compared in full,
      // including the final newline.
      EXPECT_EQ("<soft_link>" + real + "</soft_link>\n", read_file(slot + "/job.xml"));
    } else {
      EXPECT_TRUE(S_ISLNK(sb.st_mode));
    }
    struct stat channel;
    ASSERT_EQ(0, stat((slot + "/nuvix_mmap_file").c_str(), &channel));
    EXPECT_EQ(8192, channel.st_size);
    std::string init = read_file(slot + "/init_data.xml");
    // Texts without a closing "<" leave room for decimals after the number, as in 123.000000. The
    // device number is closed, so that 20 would not pass for 2.
    for (const char* text : {"<checkpoint_period>123", "<gpu_device_num>2<", "<wu_cpu_time>45",
                             "<fraction_done_start>0.25", "<fraction_done_end>0.75",
                             "<project_dir>"}) {
      EXPECT_NE(std::string::npos, init.find(text)) << text;
    }
    // Without --client-pid the element holds 0; with it, some other value.
    EXPECT_EQ(!c.client_pid, init.find("<client_pid>0<") != std::string::npos);
    // Needed beside the check above: if the element were missing altogether, "not 0" would hold
    // for the --client-pid case and prove nothing.
    EXPECT_NE(std::string::npos, init.find("<client_pid>"));
    EXPECT_EQ("done\n", read_file(slot + "/task_out.txt"));
    nlohmann::json archive = r.first("end")["archive"];
    ASSERT_FALSE(archive.is_null());
    EXPECT_EQ("out.zip", archive.value("name", ""));
    ASSERT_EQ(1u, archive["entries"].size());
    EXPECT_EQ("task_out.txt", archive["entries"][0].value("name", ""));
    EXPECT_EQ(5, archive["entries"][0].value("size", 0));
    // Method 8 is deflate in the ZIP format, so even this 5-byte file is stored compressed.
    EXPECT_EQ(8, archive["entries"][0].value("method", 0));
  }
}

// The program in the slot sees only what the client would give it: nuvix-slot's own standard
// output and error (kept aside while the wrapper starts) do not leak into it.
TEST_F(NuvixSlot, TheJobInheritsNoneOfNuvixSlotsOwnDescriptors) {
  // $$ is the shell's own process id, so the loop lists the descriptors the task's shell holds,
  // not those of each readlink it starts.
  std::string job = make_job("fds",
                             "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > fds.txt\nexit 0\n",
                             "<job_desc><task><application>task.sh</application></task></job_desc>\n");
  std::string work = dir.file("run_fds");
  SLOT_RUN r = run_nuvix_slot({"run", job, "--dir", work, "--json"}, dir);
  ASSERT_EQ(0, r.exit_status) << r.err;
  std::string fds = read_file(work + "/slot/fds.txt");
  // An empty list would let both checks below pass without having looked at a single descriptor.
  ASSERT_FALSE(fds.empty());
  EXPECT_EQ(std::string::npos, fds.find("nuvix_slot.out")) << fds;
  EXPECT_EQ(std::string::npos, fds.find("nuvix_slot.err")) << fds;
}

TEST_F(NuvixSlot, AHungJobIsKilledWithEveryProcess) {
  std::string job = make_job("hang", "#!/bin/sh\nsleep 600\n",
                             "<job_desc><task><application>task.sh</application></task>"
                             "</job_desc>\n");
  // A wrapper that ignores the polite signals and has a child of its own.
  std::string stuck = dir.file("stuck_wrapper.sh");
  // A signal ignored through trap '' stays ignored in programs the shell starts, so the sleep also
  // survives TERM, INT and HUP. Ending this pair takes SIGKILL, and it has to reach the child as
  // well as the wrapper.
  ASSERT_TRUE(write_file(stuck, "#!/bin/sh\ntrap '' TERM INT HUP\nsleep 600 &\nwait\n"));
  ASSERT_EQ(0, chmod(stuck.c_str(), 0755));
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  } cases[] = {{"task hangs", {}}, {"wrapper hangs", {"--wrapper", stuck}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string work = dir.file(std::string("run_") + (c.extra.empty() ? "task" : "wrapper"));
    std::vector<std::string> args{"run", job, "--dir", work, "--json", "--timeout", "2"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SLOT_RUN r = run_nuvix_slot(args, dir);
    // A refused command line also exits with 2, so the "hung" outcome below is what shows that the
    // job ran and was timed out.
    EXPECT_EQ(2, r.exit_status);
    EXPECT_EQ("hung", r.first("end").value("outcome", "")) << r.out;
    EXPECT_NE(std::string::npos, r.first("end").value("meaning", "").find("killed it"));
    EXPECT_FALSE(r.first("timeout").is_null());
    EXPECT_TRUE(wait_until([&] { return processes_in(work).empty(); }, 10));
  }
}

// Without --json and without a terminal: plain periodic lines, and the summary in words.
TEST_F(NuvixSlot, PlainOutputShowsProgressLinesAndTheSummary) {
  std::string job = steady_job("steady", 3);
  std::string work = dir.file("run");
  SLOT_RUN r = run_nuvix_slot({"run", job, "--dir", work, "--", "--trickle", "1"}, dir);
  EXPECT_EQ(0, r.exit_status) << r.err;
  for (const char* text :
       {"% done, cpu ", ", running\n", "How the job ended: exit status 0: the job finished",
        "Finish marker nuvix_finish_called: 0\n", "<variety>cpu_time</variety>",
        "Last lines of stderr.txt:\n", "called nuvix_finish(0)", "Output archive out.zip:\n",
        "task_out.txt\n"}) {
    EXPECT_NE(std::string::npos, r.out.find(text)) << text << "\n" << r.out;
  }
  // The run asked for trickles, so the summary must not report a count of zero.
  EXPECT_EQ(std::string::npos, r.out.find("Trickle-up messages sent: 0")) << r.out;
  // The job's last status is shown even when it came between two periodic lines.
  EXPECT_NE(std::string::npos, r.out.find("100.0% done")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find('\r'));  // no live line when not on a terminal
  // The list of keys belongs to the terminal display; the key test below waits for it before
  // pressing anything.
  EXPECT_EQ(std::string::npos, r.out.find("keys:"));
}

// nuvix-slot on a pseudo-terminal: what it draws, and the keys it is sent.
class TERMINAL_RUN {
 public:
  explicit TERMINAL_RUN(std::vector<std::string> args) {
    // forkpty gives the child the new terminal as standard input, output and error, so nuvix-slot
    // finds itself on a terminal. It returns 0 in the child, the child's id here, and -1 on
    // failure, which started() reports.
    pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      std::vector<std::string> full{nuvix_slot_path()};
      full.insert(full.end(), args.begin(), args.end());
      std::vector<char*> argv;
      // These pointers lead into the strings of full, which must therefore stay unchanged until
      // execv.
      for (std::string& a : full) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv failed. _exit skips the exit handlers and buffered output copied
      // from the test process, which would otherwise run or print twice.
      _exit(127);
    }
  }
  ~TERMINAL_RUN() {
    // Once finish() has reaped the child its id may belong to another process, so it must not be
    // signalled again. Otherwise the child is killed and reaped here, leaving no zombie when a
    // test stops early.
    if (pid > 0 && !ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    if (master >= 0) close(master);
  }
  bool started() const { return pid > 0; }
  bool wait_for(const std::string& text) {
    return wait_until([&] {
      read_some();
      // Searches everything drawn since the start, so text that appeared earlier matches at once.
      // A step has to name something its own key newly brings up.
      return out.find(text) != std::string::npos;
    }, 20);
  }
  void press(char key) { EXPECT_EQ(1, write(master, &key, 1)); }
  // nuvix-slot's exit status, or -1 when it did not exit by itself in time.
  int finish() {
    // Keeps reading while it waits: with nobody emptying the terminal's buffer, nuvix-slot could
    // block on a write and never exit. waitpid with WNOHANG returns 0 until the child has ended.
    ended = wait_until([&] {
      read_some();
      return waitpid(pid, &status, WNOHANG) == pid;
    }, 30);
    // Death by a signal also gives -1, so a crash is not taken for an exit status.
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string out;

 private:
  void read_some() {
    struct pollfd p = {master, POLLIN, 0};
    char buf[4096];
    // Takes in output until the terminal has been quiet for 50 ms.
    while (poll(&p, 1, 50) > 0) {
      ssize_t n = read(master, buf, sizeof buf);
      // After the child's side closes, poll keeps reporting the descriptor as ready while read
      // fails. Without this return the loop would spin forever.
      if (n <= 0) return;
      out.append(buf, (size_t)n);
    }
  }
  int master = -1;
  pid_t pid = -1;
  int status = 0;
  bool ended = false;
};

// Keys s, r, k (twice), q, and Ctrl-C, each followed by what it must show.
TEST_F(NuvixSlot, KeysOnATerminalControlTheJob) {
  std::string job = steady_job("steady", 30);
  // A key of 0 presses nothing and just waits for the text. Key 3 is the Ctrl-C character.
  struct Step {
    char key;
    const char* shows;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int exit_status;
  } cases[] = {
      {"keys",
       {{0, "%  cpu "},
        {'s', "suspend [key]"},
        {0, " suspended"},
        {'r', "resume [key]"},
        {'k', "(no heartbeat)"},
        {'k', "heartbeat-on [key]"},
        {'q', "quit [key]"},
        {0, "How the job ended: exit status 0 without finishing"}},
       1},
      {"ctrl-c", {{0, "%  cpu "}, {3, "interrupted: the wrapper and its tasks were killed"}}, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string work = dir.file(std::string("run_") + c.name);
    TERMINAL_RUN t({"run", job, "--dir", work, "--timeout", "60"});
    ASSERT_TRUE(t.started());
    bool shown = t.wait_for("keys: s suspend");
    EXPECT_TRUE(shown) << t.out;
    for (const Step& s : c.steps) {
      // Later keys assume the state the earlier ones produced, so the first missing text ends the
      // steps.
      if (!shown) break;
      if (s.key) t.press(s.key);
      shown = t.wait_for(s.shows);
      EXPECT_TRUE(shown) << s.shows << "\n" << t.out;
    }
    // With a step missed, the job may still be running, so the exit checks are skipped and the
    // destructor of t kills nuvix-slot.
    if (!shown) continue;
    // For Ctrl-C the expected 130 is 128 + SIGINT, which is 2.
    EXPECT_EQ(c.exit_status, t.finish()) << t.out;
    // Carriage return, then the escape sequence that clears to the end of the line, then the bar's
    // opening bracket: the bar is redrawn in place instead of scrolling.
    EXPECT_NE(std::string::npos, t.out.find("\r\033[K[")) << t.out;  // the redrawn bar
    EXPECT_FALSE(file_exists(work + "/slot/task_out.txt"));
    EXPECT_TRUE(wait_until([&] { return processes_in(work).empty(); }, 10));
  }
}

}  // namespace
