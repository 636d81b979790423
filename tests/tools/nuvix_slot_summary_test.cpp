// nuvix-slot's summary says in words what the numbers in the log mean.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "slot_runner.h"
#include "test_util.h"

namespace {

class NuvixSlotSummary : public ::testing::Test {
 protected:
  TempDir dir;
  // The caller picks the folder name, which must be new within the test because mkdir is expected
  // to succeed.
  std::string job_with(const std::string& name, const std::string& task_script,
                       const std::string& job_xml) {
    std::string job = dir.file(name);
    EXPECT_EQ(0, mkdir(job.c_str(), 0755));
    EXPECT_TRUE(write_file(job + "/task.sh", task_script));
    EXPECT_EQ(0, chmod((job + "/task.sh").c_str(), 0755));
    EXPECT_TRUE(write_file(job + "/job.xml", job_xml));
    return job;
  }
  // The meanings of the end event's explanations, joined.
  static std::string meanings(const SLOT_RUN& r) {
    std::string all;
    nlohmann::json end = r.first("end");
    // Without an end event the result is empty, so the caller's search fails and prints its log
    // instead of this helper throwing.
    if (end.is_null()) return all;
    // A missing explanations key reads as null, and looping over null does nothing. The line break
    // after each meaning keeps a search from matching across two of them.
    for (const nlohmann::json& e : end["explanations"]) all += e.value("meaning", "") + "\n";
    return all;
  }
};

// The real job runner: a task that exits 3, an input archive that is no archive.
TEST_F(NuvixSlotSummary, ExplainsTheJobRunnersNumbers) {
  struct Case {
    const char* name;
    std::string script;
    std::string job_xml;
    const char* extra_file;   // put beside job.xml when not null
    const char* meaning;
  } cases[] = {
      {"task_exit", "#!/bin/sh\nexit 3\n",
       "<job_desc><task><application>task.sh</application></task></job_desc>\n", nullptr,
       "the task exited with status 3"},
      {"not_zip", "#!/bin/sh\n",
       "<job_desc><task><application>task.sh</application></task>"
       "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input></job_desc>\n",
       "in.zip", "an input archive could not be unpacked: not a ZIP archive (219)"},
  };
  // Each row is run twice, once for the JSON event and once for the printed summary, and both must
  // carry the same meaning. The prefixes w_ and p_ keep the two work directories apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string job = job_with(c.name, c.script, c.job_xml);
    // Plain text under the name in.zip: the archive is present, so the run gets as far as
    // unpacking and fails on its content.
    if (c.extra_file) {
      ASSERT_TRUE(write_file(job + "/" + c.extra_file, "this is plain text\n"));
    }
    SLOT_RUN json = run_nuvix_slot({"run", job, "--dir", dir.file(std::string("w_") + c.name), "--json"}, dir);
    EXPECT_EQ(1, json.exit_status) << json.err;
    EXPECT_NE(std::string::npos, meanings(json).find(c.meaning)) << json.out;
    SLOT_RUN plain = run_nuvix_slot({"run", job, "--dir", dir.file(std::string("p_") + c.name)}, dir);
    EXPECT_NE(std::string::npos, plain.out.find("What the log says:")) << plain.out;
    EXPECT_NE(std::string::npos, plain.out.find(c.meaning)) << plain.out;
  }
}

// Lines a stand-in wrapper writes before it exits, as the real one does on these failures.
TEST_F(NuvixSlotSummary, ExplainsEachKnownLine) {
  // One job serves all rows, because only the wrapper's output differs between them.
  std::string job = job_with("plain", "#!/bin/sh\n",
                             "<job_desc><task><application>task.sh</application></task></job_desc>\n");
  struct Case {
    const char* line;
    const char* meaning;
  } cases[] = {
      {"nuvix_unzip() error: 108", "the ZIP library could not be loaded; the job runner looks for libzip.so.5, "
                                   "libzip.so.4, libzip.so, and "},
      {"nuvix_zip() failed: 106", "no new file matched an output pattern"},
      {"nuvix_unzip() error: 100", "leads outside the slot"},
      {"12:00:00 (7): app exit status: 0x9", "was killed by signal 9"},
      {"re_comp_w() failed: -6", "does not compile (brackets [] not balanced)"},
      {"12:00:00 (7): can't parse job file: -112", "nuvix-slot check shows where"},
      {"application /x/simulate missing", "the task's program is not in the slot"},
      {"12:00:00 (7): Can't acquire lockfile (-1) - waiting 35s", "nuvix-slot run-app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string fake = dir.file("fake_wrapper");
    // The quotes around END stop the shell from expanding anything in the line, so the apostrophe
    // in "can't" and the brackets reach standard error unchanged. The file is truncated and
    // rewritten for each row.
    ASSERT_TRUE(write_file(fake, std::string("#!/bin/sh\ncat >&2 <<'END'\n") + c.line + "\nEND\nexit 1\n"));
    ASSERT_EQ(0, chmod(fake.c_str(), 0755));
    // c refers to an element of the array, so the subtraction gives its index: w0, w1 and so on.
    // The lines themselves contain slashes and blanks and would make poor directory names.
    std::string work = dir.file("w" + std::to_string(&c - cases));
    SLOT_RUN r = run_nuvix_slot({"run", job, "--dir", work, "--json", "--wrapper", fake}, dir);
    EXPECT_EQ(1, r.exit_status) << r.err;
    ASSERT_FALSE(r.first("end").is_null()) << r.out;
    // Exactly one, so a line that two explanations claim fails here as well as a line that none
    // does.
    ASSERT_EQ(1u, r.first("end")["explanations"].size()) << r.out;
    // The log line is quoted whole, with its time stamp where it has one.
    EXPECT_EQ(c.line, r.first("end")["explanations"][0].value("line", ""));
    EXPECT_NE(std::string::npos, meanings(r).find(c.meaning)) << meanings(r);
  }
}

}  // namespace
