// The example jobs, driven through nuvix-slot's scripted mode, end as their READMEs say.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "browser.h"
#include "slot_runner.h"
#include "test_util.h"

namespace {

std::set<std::string> archive_entries(const SLOT_RUN& r) {
  std::set<std::string> names;
  nlohmann::json archive = r.first("end")["archive"];
  if (archive.is_null()) return names;
  for (const nlohmann::json& e : archive["entries"]) names.insert(e.value("name", ""));
  return names;
}

size_t count_lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

class Examples : public ::testing::Test {
 protected:
  TempDir dir;
  std::string work = dir.file("run");
  std::string slot = work + "/slot";
  SLOT_RUN run(const std::string& example, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"run", example_dir(example), "--dir", work, "--json",
                                  "--timeout", "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    SLOT_RUN r = run_nuvix_slot(args, dir);
    EXPECT_TRUE(wait_until([&] { return processes_in(work).empty(); }, 10));
    return r;
  }
};

TEST_F(Examples, HelloRunsTwoWeightedTasksToTheEnd) {
  SLOT_RUN r = run("hello");
  EXPECT_EQ(0, r.exit_status) << r.err;
  nlohmann::json end = r.first("end");
  EXPECT_EQ("finished", end.value("outcome", ""));
  EXPECT_EQ(nlohmann::json::array({"0"}), end["finish_marker"]);
  // The first task covers a quarter of the job: 0.25 is reported when it ends.
  std::vector<double> fractions;
  for (const nlohmann::json& s : r.all("status")) fractions.push_back(s.value("fraction_done", -1.0));
  ASSERT_FALSE(fractions.empty());
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_NE(fractions.end(), std::find_if(fractions.begin(), fractions.end(), [](double f) {
              return f > 0.24 && f < 0.26;
            })) << ::testing::PrintToString(fractions) << "\n" << r.out;
  EXPECT_DOUBLE_EQ(1.0, fractions.back());
  EXPECT_EQ(2u, count_lines(read_file(slot + "/greet_out.txt")));
  EXPECT_EQ(6u, count_lines(read_file(slot + "/count_out.txt")));
}

// The scripted suspend and resume reach the wrapper; a quit or an abort then ends the run with
// the wrapper's own exit 0, no finish marker and no archive.
TEST_F(Examples, HelloScriptedSuspendResumeAndStop) {
  for (const char* stop : {"quit", "abort"}) {
    SCOPED_TRACE(stop);
    work = dir.file(std::string("run_") + stop);
    slot = work + "/slot";
    SLOT_RUN r = run("hello", {"--at", "1:suspend", "--at", "3:resume", "--at",
                               std::string("5:") + stop});
    EXPECT_EQ(1, r.exit_status) << r.err;
    std::vector<std::string> sent;
    for (const nlohmann::json& a : r.all("action")) {
      EXPECT_TRUE(a.value("sent", false)) << a.dump();
      sent.push_back(a.value("action", ""));
    }
    EXPECT_EQ((std::vector<std::string>{"suspend", "resume", stop}), sent);
    std::string states;  // one letter per status: r running, s suspended
    for (const nlohmann::json& st : r.all("status")) {
      char c = st.value("state", "")[0];
      if (states.empty() || states.back() != c) states += c;
    }
    EXPECT_EQ(0u, states.find("rsr")) << states;
    nlohmann::json end = r.first("end");
    // An abort that arrives while the end of the first task is being recorded is carried out
    // by the runtime when that checkpoint completes, with its own status.
    bool runtime_abort = !strcmp(stop, "abort") && end.value("exit_status", -1) == 194;
    EXPECT_EQ(runtime_abort ? "aborted" : "stopped", end.value("outcome", ""));
    if (!runtime_abort) {
      EXPECT_EQ(0, end.value("exit_status", -1));
    }
    EXPECT_TRUE(end["finish_marker"].is_null());
    EXPECT_LT(count_lines(read_file(slot + "/count_out.txt")), 6u);
  }
}

// A wrapper that ignores the quit request is killed with its children after the grace period.
TEST_F(Examples, AWrapperThatIgnoresQuitIsKilled) {
  std::string stuck = dir.file("stuck_wrapper.sh");
  ASSERT_TRUE(write_file(stuck, "#!/bin/sh\ntrap '' TERM INT HUP\nsleep 600 &\nwait\n"));
  ASSERT_EQ(0, chmod(stuck.c_str(), 0755));
  SLOT_RUN r = run("hello", {"--wrapper", stuck, "--at", "1:quit"});
  EXPECT_EQ(2, r.exit_status);
  nlohmann::json end = r.first("end");
  EXPECT_EQ("hung", end.value("outcome", ""));
  EXPECT_EQ(SIGKILL, end.value("signal", 0));
  nlohmann::json timeout = r.first("timeout");
  ASSERT_FALSE(timeout.is_null());
  EXPECT_GE(timeout.value("t", 0.0), 15.0);
}

TEST_F(Examples, ArchivesPacksOnlyTheNewMatchingFiles) {
  SLOT_RUN r = run("archives");
  EXPECT_EQ(0, r.exit_status) << r.err;
  EXPECT_EQ("finished", r.first("end").value("outcome", ""));
  EXPECT_EQ((std::set<std::string>{"out_summary.txt", "table.csv"}), archive_entries(r));
  EXPECT_EQ("rows 3 factor 7 total 42\n", read_file(slot + "/out_summary.txt"));
  EXPECT_FALSE(file_exists(slot + "/input.zip"));  // unpacked, then its name removed
  EXPECT_EQ("7\n", read_file(slot + "/params.txt"));
  // The picture of the slot in the documentation is drawn from this run: it names every file.
  std::string picture = read_file(std::string(NUVIX_SOURCE_DIR) + "/docs/slot_layout.svg");
  ASSERT_FALSE(picture.empty());
  for (const char* dir_name : {"slot", "project"}) {
    DIR* d = opendir((work + "/" + dir_name).c_str());
    ASSERT_NE(nullptr, d);
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      EXPECT_NE(std::string::npos, picture.find(">" + n)) << dir_name << "/" << n << " is not in docs/slot_layout.svg";
    }
    closedir(d);
  }
}

// The same picture as a browser draws it (where chromium is installed): no text over another,
// and all of it inside the picture.
TEST(ExamplesPicture, TheSlotPictureIsReadableInABrowser) {
  std::string chromium = chromium_path();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  TempDir dir;
  std::string picture = read_file(std::string(NUVIX_SOURCE_DIR) + "/docs/slot_layout.svg");
  ASSERT_FALSE(picture.empty());
  std::vector<TEXT_BOX> boxes;
  ASSERT_TRUE(text_boxes(chromium, picture, dir, boxes));
  ASSERT_GT(boxes.size(), 20u);
  expect_no_overlap(boxes);
  size_t w = picture.find("width=\"");
  ASSERT_NE(std::string::npos, w);
  double width = atof(picture.c_str() + w + 7);
  for (const TEXT_BOX& b : boxes) EXPECT_LE(b.right, width) << b.text;
}

TEST_F(Examples, CheckpointResumesAfterAKillAndPacksOnce) {
  SLOT_RUN r = run("checkpoint", {"--kill-at", "5", "--restart"});
  EXPECT_EQ(0, r.exit_status) << r.err;
  std::vector<nlohmann::json> exits = r.all("exit");
  ASSERT_EQ(2u, exits.size());
  EXPECT_EQ("killed", exits[0].value("outcome", ""));
  EXPECT_EQ("finished", exits[1].value("outcome", ""));
  EXPECT_EQ(2u, r.all("start").size());
  EXPECT_EQ((std::set<std::string>{"prepare_log.txt", "result.txt", "work_log.txt"}),
            archive_entries(r));
  EXPECT_EQ("prepared\n", read_file(slot + "/prepare_log.txt"));  // the first task ran once
  std::string log = read_file(slot + "/work_log.txt");
  EXPECT_NE(std::string::npos, log.find("resuming after step"));
  EXPECT_EQ("completed 8 steps\n", read_file(slot + "/result.txt"));
}

}  // namespace
