// nuvix-slot run --report: the page's plotted points and markers are the run's --json events,
// and the page fetches nothing; in a real browser (headless chromium, where installed) no two
// labels overlap.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "browser.h"
#include "slot_runner.h"
#include "test_util.h"

namespace {

// Elements of the page with the given class, as maps of their attributes.
std::vector<std::map<std::string, std::string>> elements(const std::string& page, const std::string& cls) {
  std::vector<std::map<std::string, std::string>> found;
  std::regex element("<(circle|g|rect) class=\"" + cls + "\"([^>]*)>");
  std::regex attribute("([a-z-]+)=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), element); it != std::sregex_iterator(); ++it) {
    std::map<std::string, std::string> attrs;
    std::string rest = (*it)[2];
    for (auto a = std::sregex_iterator(rest.begin(), rest.end(), attribute); a != std::sregex_iterator(); ++a) {
      attrs[(*a)[1]] = (*a)[2];
    }
    found.push_back(attrs);
  }
  return found;
}

double attr(const std::map<std::string, std::string>& a, const std::string& name) {
  auto it = a.find(name);
  return it == a.end() ? -1e9 : atof(it->second.c_str());
}

// The run of the documents' example, made once for the tests of its page: a suspend and resume,
// a crash and a restart, trickles every 4 s of running time; events close together at the crash.
class RunReport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    std::string page_path = dir_->file("run.html");
    run_ = new SLOT_RUN(run_nuvix_slot(
        {"run", example_dir("checkpoint"), "--dir", dir_->file("run"), "--json", "--report", page_path,
         "--at", "3:suspend", "--at", "5:resume", "--kill-at", "8", "--restart", "--timeout", "120", "--",
         "--trickle", "4"},
        *dir_));
    page_ = new std::string(read_file(page_path));
  }
  static void TearDownTestSuite() {
    delete page_;
    delete run_;
    delete dir_;
  }
  static TempDir* dir_;
  static SLOT_RUN* run_;
  static std::string* page_;
};
TempDir* RunReport::dir_ = nullptr;
SLOT_RUN* RunReport::run_ = nullptr;
std::string* RunReport::page_ = nullptr;

TEST_F(RunReport, PlotsTheEventsOfTheRun) {
  const SLOT_RUN& r = *run_;
  ASSERT_EQ(0, r.exit_status) << r.err;
  const std::string& page = *page_;
  ASSERT_FALSE(page.empty());

  // One point per status event on each curve, in order, with the event's values.
  std::vector<nlohmann::json> status = r.all("status");
  auto fraction = elements(page, "point fraction");
  auto cpu = elements(page, "point cpu");
  ASSERT_EQ(status.size(), fraction.size());
  ASSERT_EQ(status.size(), cpu.size());
  ASSERT_GT(status.size(), 5u);
  for (size_t i = 0; i < status.size(); i++) {
    EXPECT_NEAR(status[i]["t"].get<double>(), attr(fraction[i], "data-t"), 1e-9) << i;
    EXPECT_NEAR(status[i]["fraction_done"].get<double>(), attr(fraction[i], "data-value"), 1e-6) << i;
    EXPECT_NEAR(status[i]["cpu_time"].get<double>(), attr(cpu[i], "data-value"), 1e-6) << i;
    EXPECT_EQ(status[i]["run"].get<int>(), (int)attr(fraction[i], "data-run")) << i;
  }

  // A checkpoint wherever the checkpoint CPU time went up.
  std::vector<double> checkpoint_times;
  double seen = 0;
  for (const nlohmann::json& e : status) {
    if (e["checkpoint_cpu_time"].get<double>() > seen) {
      seen = e["checkpoint_cpu_time"].get<double>();
      checkpoint_times.push_back(e["t"].get<double>());
    }
  }
  auto checkpoints = elements(page, "mark checkpoint");
  ASSERT_EQ(checkpoint_times.size(), checkpoints.size());
  ASSERT_FALSE(checkpoints.empty());
  for (size_t i = 0; i < checkpoints.size(); i++) {
    EXPECT_NEAR(checkpoint_times[i], attr(checkpoints[i], "data-t"), 1e-9);
  }

  // Trickles, the restart, the actions sent, the exits and the end, each at its event's time.
  struct Kind {
    const char* event;
    const char* mark;
  };
  std::vector<nlohmann::json> starts = r.all("start");
  ASSERT_EQ(2u, starts.size());
  auto restart = elements(page, "mark restart");
  ASSERT_EQ(1u, restart.size());
  EXPECT_NEAR(starts[1]["t"].get<double>(), attr(restart[0], "data-t"), 1e-9);
  EXPECT_EQ(2, (int)attr(restart[0], "data-run"));
  for (const Kind& k : {Kind{"trickle_up", "mark trickle"}, Kind{"exit", "mark exit"},
                        Kind{"end", "mark end"}, Kind{"action", "mark action"}}) {
    std::vector<nlohmann::json> want = r.all(k.event);
    auto got = elements(page, k.mark);
    ASSERT_EQ(want.size(), got.size()) << k.event;
    ASSERT_FALSE(want.empty()) << k.event;
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_NEAR(want[i]["t"].get<double>(), attr(got[i], "data-t"), 1e-9) << k.event;
    }
  }
  // The suspended stretch runs from the suspend sent to the resume sent.
  auto bands = elements(page, "suspended");
  ASSERT_EQ(1u, bands.size());
  double suspend_t = -1, resume_t = -1;
  for (const nlohmann::json& e : r.all("action")) {
    if (e["action"] == "suspend") suspend_t = e["t"].get<double>();
    if (e["action"] == "resume") resume_t = e["t"].get<double>();
  }
  EXPECT_NEAR(suspend_t, attr(bands[0], "data-from"), 1e-9);
  EXPECT_NEAR(resume_t, attr(bands[0], "data-to"), 1e-9);

  // The summary table and the end's outcome; nothing is fetched.
  EXPECT_NE(std::string::npos, page.find("<table class=\"summary\">"));
  EXPECT_NE(std::string::npos, page.find("<td>finished</td>"));
  EXPECT_NE(std::string::npos, page.find("results.zip"));
  for (const char* fetch : {"http", "src=", "href=", "<link", "<script", "<iframe", "<object", "<embed",
                            "<img", "url(", "@import"}) {
    EXPECT_EQ(std::string::npos, page.find(fetch)) << fetch;
  }
  // Archive entries name their method; the CPU samples are marked and explained; the check ran.
  EXPECT_NE(std::string::npos, page.find("result.txt (18 bytes, deflated)")) << page;
  EXPECT_NE(std::string::npos, page.find("measures its task's CPU time every 10 seconds"));
  EXPECT_FALSE(elements(page, "sample cpu").empty());
  EXPECT_NE(std::string::npos, page.find("check of job.xml (0 findings)"));
}

// A curve is broken where no status came for a while and where a new run begins: an application
// sends no status while suspended, and its line must not rise across the suspension.
TEST(RunReportCurves, NoLineWhereNoStatusCame) {
  TempDir dir;
  std::string page_path = dir.file("app.html");
  SLOT_RUN r = run_nuvix_slot({"run-app", "--dir", dir.file("run"), "--json", "--report", page_path, "--at",
                               "3:suspend", "--at", "7:resume", "--timeout", "120",
                               std::string(NUVIX_BIN_DIR) + "/helper_slot_app", "40", "0"},
                              dir);
  ASSERT_EQ(0, r.exit_status) << r.out << r.err;
  std::string page = read_file(page_path);
  // Statuses before the suspension and after it: each stretch its own line.
  size_t lines = 0;
  for (size_t at = page.find("class=\"curve fraction\""); at != std::string::npos;
       at = page.find("class=\"curve fraction\"", at + 1)) {
    lines++;
  }
  size_t silences = 0;
  double last = -1;
  for (const nlohmann::json& e : r.all("status")) {
    if (last >= 0 && e["t"].get<double>() - last > 2.5) silences++;
    last = e["t"].get<double>();
  }
  // Normally one silence, the suspension (none when the machine was so slow that the first
  // status came after the suspend; the count must still agree).
  EXPECT_EQ(1 + silences, lines) << page;
  if (silences == 0) std::cerr << "no status came before the suspension: nothing to break\n";
  EXPECT_NE(std::string::npos, page.find("application output outside stderr.txt"));
  EXPECT_EQ(std::string::npos, page.find("wrapper output"));
}

// Where chromium is installed: the page as a browser lays it out. Several labels sit at the
// crash and the restart; none may cover another, nor an axis label. A screenshot shows the
// browser drew it.
TEST_F(RunReport, InABrowserNoTwoLabelsOverlap) {
  std::string chromium = chromium_path();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  ASSERT_EQ(0, run_->exit_status) << run_->err;
  TempDir dir;
  std::string page = dir.file("run.html");
  ASSERT_TRUE(write_file(page, *page_));
  std::string out;
  ASSERT_TRUE(run_chromium(chromium, {"--screenshot=" + dir.file("shot.png"), "--window-size=1010,1300"}, page,
                           dir, out));
  EXPECT_EQ(0u, read_file(dir.file("shot.png")).rfind("\x89PNG", 0));
  std::vector<TEXT_BOX> boxes;
  ASSERT_TRUE(text_boxes(chromium, *page_, dir, boxes));
  size_t texts = 0;
  for (size_t at = page_->find("<text "); at != std::string::npos; at = page_->find("<text ", at + 1)) texts++;
  ASSERT_EQ(texts, boxes.size());
  expect_no_overlap(boxes);
}

TEST(RunReportOptions, WithoutJsonAndRefusedWhereItCannotGo) {
  TempDir dir;
  std::string page_path = dir.file("hello.html");
  SLOT_RUN r = run_nuvix_slot({"run", example_dir("hello"), "--dir", dir.file("run"), "--report",
                               page_path, "--timeout", "60"},
                              dir);
  ASSERT_EQ(0, r.exit_status) << r.err;
  EXPECT_TRUE(r.events.empty());  // the terminal summary as usual, no JSON
  std::string page = read_file(page_path);
  EXPECT_NE(std::string::npos, page.find("class=\"mark end\""));
  EXPECT_NE(std::string::npos, page.find("<td>finished</td>"));

  SLOT_RUN refused = run_nuvix_slot({"run", example_dir("hello"), "--dir", dir.file("run2"),
                                     "--report", dir.file("no/such/dir/x.html")},
                                    dir);
  EXPECT_EQ(2, refused.exit_status);
  EXPECT_NE(std::string::npos, refused.err.find("--report")) << refused.err;
  EXPECT_FALSE(file_exists(dir.file("run2")));
}

}  // namespace
