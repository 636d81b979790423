// nuvix-slot check: what it finds in a job folder, where it says it is, its exit status and its
// JSON, and the same findings as warnings before a run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "slot_runner.h"
#include "test_util.h"

namespace {

const char* TASK_SCRIPT = "#!/bin/sh\necho done > task_out.txt\n";

class NuvixSlotCheck : public ::testing::Test {
 protected:
  TempDir dir;
  int jobs = 0;
  // A job folder holding task.sh, input.dat and the given job.xml.
  std::string make_job(const std::string& job_xml) {
    std::string job = dir.file("job" + std::to_string(++jobs));
    EXPECT_EQ(0, mkdir(job.c_str(), 0755));
    EXPECT_TRUE(write_file(job + "/task.sh", TASK_SCRIPT));
    EXPECT_EQ(0, chmod((job + "/task.sh").c_str(), 0755));
    EXPECT_TRUE(write_file(job + "/input.dat", "1 2 3\n"));
    EXPECT_TRUE(write_file(job + "/job.xml", job_xml));
    return job;
  }
};

std::string task(const std::string& inner) {
  return "<job_desc>\n<task>\n" + inner + "\n</task>\n</job_desc>\n";
}
std::string outputs(const std::string& patterns) {
  return "<job_desc>\n<task><application>task.sh</application></task>\n"
         "<zip_output><zipfilename>out.zip</zipfilename>\n" + patterns + "\n</zip_output>\n"
         "</job_desc>\n";
}

TEST_F(NuvixSlotCheck, NamesEachProblemWithItsPlaceAndSeverity) {
  struct Case {
    const char* name;
    std::string job_xml;
    int status;            // 0 clean, 1 warnings, 2 errors
    const char* where;     // "job.xml:L:C" of the finding, or "" for none expected
    const char* message;   // part of its text
  } cases[] = {
      {"clean", task("<application>task.sh</application>"), 0, "", "looks right"},
      {"misspelt element", task("<application>task.sh</application>\n<comand_line>-v</comand_line>"), 1,
       "job.xml:4:1: warning",
       "<comand_line> is not a job.xml element; did you mean <command_line>?"},
      {"unclosed element", "<job_desc>\n<task>\n  <application>task.sh</task>\n</job_desc>\n", 2,
       "job.xml:3:23: error", "</task> does not close <application>, opened at line 3, column 3"},
      {"never closed", "<job_desc>\n  <task><application>task.sh</application>\n", 2,
       "job.xml:2:3: error", "<task> opened at line 2, column 3 is never closed"},
      {"wrong root", "<job>\n<task><application>task.sh</application></task>\n</job>\n", 2,
       "job.xml:1:1: error", "the top-level element is <job>, but the job runner reads only a <job_desc>"},
      {"missing application", task("<application>simulate</application>"), 2, "job.xml:3:1: error",
       "application simulate is not in the job folder"},
      {"no application", task("<command_line>x</command_line>"), 2, "job.xml:2:1: error",
       "has no <application>"},
      {"missing input archive",
       "<job_desc><task><application>task.sh</application></task>\n"
       "<unzip_input><zipfilename>inputs.zip</zipfilename></unzip_input></job_desc>\n",
       2, "job.xml:2:14: error", "input archive inputs.zip is not in the job folder"},
      {"input archive not a zip",
       "<job_desc><task><application>task.sh</application></task>\n"
       "<unzip_input><zipfilename>input.dat</zipfilename></unzip_input></job_desc>\n",
       2, "job.xml:2:14: error", "is not a ZIP archive"},
      {"pattern does not compile", outputs("<filename>*.txt</filename>"), 2, "job.xml:4:1: error",
       "output pattern \"*.txt\" does not compile"},
      {"braces taken literally", outputs("<filename>^run[0-9]{3}$</filename>"), 1, "job.xml:4:1: warning",
       "{3} matches that text itself"},
      {"word boundary of another dialect", outputs("<filename>\\bresult</filename>"), 1,
       "job.xml:4:1: warning", "\\b is a blank"},
      {"command line names a soft-link file",
       task("<application>task.sh</application>\n<command_line>--in input.dat</command_line>"), 1,
       "job.xml:4:1: warning", "write $PROJECT_DIR/input.dat, or run with --links symlink"},
      {"command line through the project dir",
       task("<application>task.sh</application>\n<command_line>--in $PROJECT_DIR/input.dat</command_line>"),
       0, "", "looks right"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string job = make_job(c.job_xml);
    SLOT_RUN r = run_nuvix_slot({"check", job}, dir);
    EXPECT_EQ(c.status, r.exit_status) << r.out << r.err;
    if (*c.where) {
      EXPECT_NE(std::string::npos, r.out.find(c.where)) << r.out;
    }
    EXPECT_NE(std::string::npos, r.out.find(c.message)) << r.out;
  }
}

// With symbolic links the program opens the real file, so a file named on the command line is
// fine; subfolders are never copied either way.
TEST_F(NuvixSlotCheck, LinksModeAndSubfolders) {
  std::string job = make_job(task("<application>task.sh</application>\n<command_line>input.dat</command_line>"));
  SLOT_RUN symlinks = run_nuvix_slot({"check", "--links", "symlink", job}, dir);
  EXPECT_EQ(0, symlinks.exit_status) << symlinks.out;
  ASSERT_EQ(0, mkdir((job + "/data").c_str(), 0755));
  SLOT_RUN sub = run_nuvix_slot({"check", "--links", "symlink", job}, dir);
  EXPECT_EQ(1, sub.exit_status) << sub.out;
  EXPECT_NE(std::string::npos, sub.out.find(job + ": warning: the subfolder data/ will not be copied"))
      << sub.out;
}

TEST_F(NuvixSlotCheck, JsonListsEveryFinding) {
  std::string job = make_job(
      "<job_desc>\n<task><aplication>task.sh</aplication></task>\n"
      "<zip_output><zipfilename>o.zip</zipfilename><filename>(x</filename></zip_output>\n</job_desc>\n");
  SLOT_RUN r = run_nuvix_slot({"check", "--json", job}, dir);
  EXPECT_EQ(2, r.exit_status);
  ASSERT_EQ(1u, r.events.size()) << r.out;
  const nlohmann::json& out = r.events[0];
  EXPECT_EQ(2, out.value("errors", -1));
  EXPECT_EQ(1, out.value("warnings", -1));
  EXPECT_EQ(2, out.value("status", -1));
  ASSERT_EQ(3u, out["findings"].size());
  // In file order: the task (line 2, column 1) before the element inside it.
  EXPECT_EQ("error", out["findings"][0].value("severity", ""));
  EXPECT_EQ("this <task> has no <application>: the job runner cannot start it",
            out["findings"][0].value("message", ""));
  const nlohmann::json& misspelt = out["findings"][1];
  EXPECT_EQ("warning", misspelt.value("severity", ""));
  EXPECT_EQ("job.xml", misspelt.value("file", ""));
  EXPECT_EQ(2, misspelt.value("line", 0));
  EXPECT_EQ(7, misspelt.value("column", 0));
  EXPECT_EQ("<aplication> is not a job.xml element; did you mean <application>?", misspelt.value("message", ""));
  EXPECT_NE(std::string::npos, out["findings"][2].value("message", "").find("\"(x\" does not compile"));
}

TEST_F(NuvixSlotCheck, MissingFolderOrJobFileIsAnError) {
  SLOT_RUN none = run_nuvix_slot({"check", dir.file("none")}, dir);
  EXPECT_EQ(2, none.exit_status);
  EXPECT_NE(std::string::npos, none.out.find("does not exist")) << none.out;
  ASSERT_EQ(0, mkdir(dir.file("empty").c_str(), 0755));
  SLOT_RUN empty = run_nuvix_slot({"check", dir.file("empty")}, dir);
  EXPECT_EQ(2, empty.exit_status);
  EXPECT_NE(std::string::npos, empty.out.find("no readable job.xml")) << empty.out;
}

// A run makes the same checks, says them as warnings and runs the job all the same.
TEST_F(NuvixSlotCheck, RunWarnsFirstAndRunsAnyway) {
  std::string job = make_job(task("<application>task.sh</application>\n<comand_line>-v</comand_line>"));
  SLOT_RUN plain = run_nuvix_slot({"run", job, "--dir", dir.file("w1")}, dir);
  EXPECT_EQ(0, plain.exit_status) << plain.out << plain.err;
  EXPECT_NE(std::string::npos,
            plain.err.find("nuvix-slot: job.xml:4:1: warning: <comand_line> is not a job.xml element"))
      << plain.err;
  EXPECT_EQ(std::string::npos, plain.err.find("warning: job.xml")) << plain.err;
  SLOT_RUN json = run_nuvix_slot({"run", job, "--dir", dir.file("w2"), "--json"}, dir);
  EXPECT_EQ(0, json.exit_status) << json.err;
  ASSERT_FALSE(json.events.empty());
  EXPECT_EQ("check", json.events[0].value("event", ""));
  EXPECT_EQ(1u, json.events[0]["findings"].size());
  EXPECT_EQ("finished", json.first("end").value("outcome", ""));
}

}  // namespace
