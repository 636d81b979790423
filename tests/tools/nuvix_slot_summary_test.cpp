// nuvix-slot's summary says in words what the numbers in the log mean.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "slot_runner.h"
#include "test_util.h"

namespace {

// Each test gets its own temporary directory, which holds the job folders and the work directories
// of the runs.
class NuvixSlotSummary : public ::testing::Test {
 protected:
  TempDir dir;
  // Unlike job.xml's text, the script is always stored as task.sh, so that is the name a job has
  // to use for it. The folder's name must be new within the test.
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
    if (end.is_null()) return all;
    // The newline after each meaning keeps a search from matching across two explanations.
    for (const nlohmann::json& e : end["explanations"]) all += e.value("meaning", "") + "\n";
    return all;
  }
};

// The real job runner: a task that exits 3, an input archive that is no archive.
TEST_F(NuvixSlotSummary, ExplainsTheJobRunnersNumbers) {
  // Runs with the real wrapper, so these rows also show that the lines it writes are still the
  // ones the summary knows.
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string job = job_with(c.name, c.script, c.job_xml);
    // The text file lies under the name the job unpacks, so the archive is found and only its
    // content is wrong.
    if (c.extra_file) {
      ASSERT_TRUE(write_file(job + "/" + c.extra_file, "this is plain text\n"));
    }
    // The two runs of a row use different work directories, w_ and p_, so neither meets the
    // other's slot.
    SLOT_RUN json = run_nuvix_slot({"run", job, "--dir", dir.file(std::string("w_") + c.name), "--json"}, dir);
    // This is the status of nuvix-slot itself. It is 1 for the task that exited with 3 as well;
    // the 3 appears only in the explanation.
    EXPECT_EQ(1, json.exit_status) << json.err;
    EXPECT_NE(std::string::npos, meanings(json).find(c.meaning)) << json.out;
    SLOT_RUN plain = run_nuvix_slot({"run", job, "--dir", dir.file(std::string("p_") + c.name)}, dir);
    EXPECT_NE(std::string::npos, plain.out.find("What the log says:")) << plain.out;
    // The plain output and the JSON must give the same explanation.
    EXPECT_NE(std::string::npos, plain.out.find(c.meaning)) << plain.out;
  }
}

// Lines a stand-in wrapper writes before it exits, as the real one does on these failures.
TEST_F(NuvixSlotSummary, ExplainsEachKnownLine) {
  // One job serves all rows. Its script is never started, because the wrapper that would start it
  // is replaced.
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
  // Must be a reference: the row's number is worked out below from its address in the array, and a
  // copy would lie elsewhere.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string fake = dir.file("fake_wrapper");
    // The quotes around the first END stop the shell from expanding anything in the line, so it
    // reaches standard error exactly as the table has it. The exit status 1 then marks the run as
    // failed.
    ASSERT_TRUE(write_file(fake, std::string("#!/bin/sh\ncat >&2 <<'END'\n") + c.line + "\nEND\nexit 1\n"));
    ASSERT_EQ(0, chmod(fake.c_str(), 0755));
    // The distance from the start of the array is the row's index, so the directories are w0, w1
    // and so on. The lines themselves hold slashes and blanks and would make poor names.
    std::string work = dir.file("w" + std::to_string(&c - cases));
    SLOT_RUN r = run_nuvix_slot({"run", job, "--dir", work, "--json", "--wrapper", fake}, dir);
    EXPECT_EQ(1, r.exit_status) << r.err;
    ASSERT_FALSE(r.first("end").is_null()) << r.out;
    // Exactly one: a line must not be explained twice, nor may anything else in the log draw an
    // explanation.
    ASSERT_EQ(1u, r.first("end")["explanations"].size()) << r.out;
    EXPECT_EQ(c.line, r.first("end")["explanations"][0].value("line", ""));
    EXPECT_NE(std::string::npos, meanings(r).find(c.meaning)) << meanings(r);
  }
}

// Every status the job runner ends with is said in words, and a check finding that foretold it
// is named beside it.
TEST_F(NuvixSlotSummary, EndingStatusesNameTheCheckFindingBehindThem) {
  // 300 arguments, more than the job runner accepts, in a text of only 600 characters.
  std::string many;
  for (int i = 0; i < 300; i++) many += "a ";
  struct Case {
    const char* name;
    std::string task_elements;
    std::string after_task;
    // The wrapper's status from the end event, not the exit status of nuvix-slot.
    int status;
    const char* meaning;   // part of the end event's meaning
    // May hold the place as well. The whole job.xml is on one line, and
    // <job_desc><task><application>task.sh</application> takes 10 + 6 + 13 + 7 + 14 = 50
    // characters, so the row's element starts at 1:51.
    const char* finding;   // part of the check finding it names
  } cases[] = {
      {"bad_file_name", "<checkpoint_filename>/tmp/ck</checkpoint_filename>", "", 31,
       "exit status 31 = error -225", "job.xml:1:51: error: <checkpoint_filename>: /tmp/ck is not a file"},
      {"too_many_arguments", "<command_line>" + many + "</command_line>", "", 138,
       "exit status 138 = error -118", "command_line has 300 arguments"},
      {"bad_pattern", "", "<zip_output><zipfilename>o.zip</zipfilename><filename>(x</filename></zip_output>", 1,
       "exit status 1: the job runner met a fatal condition", "unterminated ()"},
      {"missing_application", "", "<task><application>simulate</application></task>", 1,
       "exit status 1", "application simulate is not in the job folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder's job.xml must stay without line breaks and keep this order, since the first row
    // counts columns in it.
    std::string job = job_with(c.name, "#!/bin/sh\n",
                               "<job_desc><task><application>task.sh</application>" + c.task_elements +
                                   "</task>" + c.after_task + "</job_desc>\n");
    SLOT_RUN r = run_nuvix_slot({"run", job, "--dir", dir.file(std::string("w_") + c.name), "--json"}, dir);
    nlohmann::json end = r.first("end");
    ASSERT_FALSE(end.is_null()) << r.out << r.err;
    EXPECT_EQ(c.status, end.value("exit_status", -1));
    std::string meaning = end.value("meaning", "");
    EXPECT_NE(std::string::npos, meaning.find(c.meaning)) << meaning;
    // Marks where the quoted finding begins, after the job runner's own part of the sentence.
    size_t said = meaning.find("; nuvix-slot check said: ");
    ASSERT_NE(std::string::npos, said) << meaning;
    // Searching from that point makes sure that the text comes from the quoted finding and not
    // from the explanation before it.
    EXPECT_NE(std::string::npos, meaning.find(c.finding, said)) << meaning << "\n" << r.err;
  }
}

// Names with XML's markup characters reach the job runner intact through the slot's soft-link
// files, and the output archive is found under its decoded name.
TEST_F(NuvixSlotSummary, NamesWithMarkupCharactersReachTheJobRunnerIntact) {
  // XML decoding must happen exactly once: &amp;amp; becomes &amp;, so the file wanted is named "a
  // &amp; b" literally. Decoding twice would look for "a & b", which does not exist. The task
  // copies its standard input to result.txt, which shows which file was opened.
  std::string job = job_with("markup", "#!/bin/sh\ncat > result.txt\n",
                             "<job_desc><task><application>task.sh</application>"
                             "<stdin_filename>a &amp;amp; b</stdin_filename></task>"
                             "<zip_output><zipfilename>R&amp;D.zip</zipfilename><filename>^result</filename>"
                             "</zip_output></job_desc>\n");
  ASSERT_TRUE(write_file(job + "/a &amp; b", "literal name\n"));
  // The run's directory has a '<' and a '&' of its own, so every soft-link file holds them.
  SLOT_RUN r = run_nuvix_slot({"run", job, "--dir", dir.file("runs x<y&z"), "--json", "--links", "soft"}, dir);
  nlohmann::json end = r.first("end");
  ASSERT_FALSE(end.is_null()) << r.out << r.err;
  EXPECT_EQ(0, end.value("exit_status", -1)) << end.dump(1);
  EXPECT_EQ("finished", end.value("outcome", "")) << end.dump(1);
  ASSERT_FALSE(end["archive"].is_null()) << end.dump(1);
  // The decoded name: R&amp;D.zip in job.xml is R&D.zip on disk.
  EXPECT_EQ("R&D.zip", end["archive"].value("name", ""));
  // Of the files in the slot only result.txt matches ^result.
  ASSERT_EQ(1u, end["archive"]["entries"].size()) << end.dump(1);
  EXPECT_EQ("result.txt", end["archive"]["entries"][0].value("name", ""));
  std::string slot = end.value("slot", "");
  // The content proves that the input got through the soft-link file; an empty or wrong input
  // would show here.
  EXPECT_EQ("literal name\n", read_file(slot + "/result.txt"));
}

}  // namespace
