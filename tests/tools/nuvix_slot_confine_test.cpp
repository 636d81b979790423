// nuvix-slot and confinement: check shows what a confined job's programs may reach, and
// run --confine confines them as a volunteer's setting does, its summary, events and report
// saying so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "slot_runner.h"
#include "test_util.h"

namespace {

// The kernel's Landlock ABI version; 0 when it offers none.
int kernel_landlock_abi() {
  // With no attributes, size 0 and flag 1 the call creates no ruleset and returns the highest ABI
  // version instead. It goes through syscall by number, so the test builds without the Landlock
  // header.
  long abi = syscall(444 /* landlock_create_ruleset */, nullptr, 0, 1U);
  // A kernel without Landlock, or with it switched off, makes the call return -1, which becomes 0
  // here.
  return abi < 0 ? 0 : (int)abi;
}

// The folders hold nothing but job.xml, as the programs in these jobs are system programs named by
// absolute path.
class NuvixSlotConfine : public ::testing::Test {
 protected:
  TempDir dir;
  // The name must be new within a test, because mkdir fails on an existing folder.
  std::string make_job(const std::string& name, const std::string& job_xml) {
    std::string job = dir.file(name);
    EXPECT_EQ(0, mkdir(job.c_str(), 0755));
    EXPECT_TRUE(write_file(job + "/job.xml", job_xml));
    return job;
  }
};

TEST_F(NuvixSlotConfine, CheckShowsWhatTheProgramsMayReach) {
  // One grant of each kind: a path to read, a path to write that goes through $PROJECT_DIR, and
  // the network.
  std::string confined = make_job("confined",
                                  "<job_desc>\n<confine>\n<read>/srv/genome-db</read>\n"
                                  "<write>$PROJECT_DIR/cache</write>\n<network/>\n</confine>\n"
                                  "<task><application>/usr/bin/true</application></task>\n</job_desc>\n");
  // The same task without <confine>, to show that the extra output belongs to confined jobs alone.
  std::string plain = make_job("plain", "<job_desc>\n<task><application>/usr/bin/true</application></task>\n"
                                        "</job_desc>\n");
  SLOT_RUN r = run_nuvix_slot({"check", confined}, dir);
  EXPECT_EQ(0, r.exit_status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("job.xml looks right")) << "<confine> is known to the check\n" << r.out;
  // The slot and /usr are reachable without being asked for, and the grants from job.xml are
  // marked as such.
  for (const char* line : {"The job's programs run confined; they may reach:", "  the slot: everything",
                           "  /usr: read and execute", "  /srv/genome-db: read and execute (granted)",
                           "  $PROJECT_DIR/cache: everything (granted)", "  TCP: granted"}) {
    // The newline belongs to the search: "  /usr: read and execute" must end there, so a line that
    // goes on with " (granted)" does not pass for it.
    EXPECT_NE(std::string::npos, r.out.find(std::string(line) + "\n")) << line << "\n" << r.out;
  }
  SLOT_RUN json = run_nuvix_slot({"check", confined, "--json"}, dir);
  // The last argument turns exceptions off. Output that is not JSON gives a discarded value, which
  // is no object, so the next line fails with the text shown and the test does not end in an
  // exception.
  nlohmann::json out = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << json.out;
  ASSERT_TRUE(out["confinement"].is_array()) << json.out;
  // The JSON array holds the same sentences as the plain output, without the indentation.
  EXPECT_NE(out["confinement"].end(),
            std::find(out["confinement"].begin(), out["confinement"].end(), "TCP: granted"));

  SLOT_RUN unconfined = run_nuvix_slot({"check", plain}, dir);
  EXPECT_EQ(std::string::npos, unconfined.out.find("confined")) << unconfined.out;
  SLOT_RUN unconfined_json = run_nuvix_slot({"check", plain, "--json"}, dir);
  nlohmann::json plain_out = nlohmann::json::parse(unconfined_json.out, nullptr, false);
  ASSERT_TRUE(plain_out.is_object()) << unconfined_json.out;
  // Holds for a null value and for a missing key alike, since operator[] on a mutable object adds
  // a missing key as null.
  EXPECT_TRUE(plain_out["confinement"].is_null()) << unconfined_json.out;
}

// What the job runner refuses or skips inside <confine> is a finding like any other.
TEST_F(NuvixSlotConfine, CheckReportsBadGrantsAndUnknownElements) {
  // Two faults of different weight: a relative path, which is an error, and the unknown <writ>,
  // which comes with a suggestion. The status is 2 because of the error.
  std::string job = make_job("bad", "<job_desc>\n<confine>\n<read>relative/db</read>\n<writ>/x</writ>\n</confine>\n"
                                    "<task><application>/usr/bin/true</application></task>\n</job_desc>\n");
  SLOT_RUN r = run_nuvix_slot({"check", job}, dir);
  EXPECT_EQ(2, r.exit_status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("error: <confine>: a granted path must be absolute")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("relative/db")) << r.out;
  // The finding names the status the job runner would end with, not that of the check.
  EXPECT_NE(std::string::npos, r.out.find("exit status 31")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("did you mean <write>?")) << r.out;
}

// A system program reads a file beside the slot: it can unconfined, it cannot with --confine,
// and every form of the run's end says which it was.
TEST_F(NuvixSlotConfine, RunConfineConfinesAndSaysSo) {
  // Without kernel support the confined run could not keep cat from the file, so the test is
  // skipped and not failed.
  if (kernel_landlock_abi() < 1) GTEST_SKIP() << "this kernel offers no Landlock: nothing to confine with";
  // Lies in the temporary directory beside the runs' directories, thus outside any slot and not
  // granted by job.xml.
  ASSERT_TRUE(write_file(dir.file("secret.txt"), "the volunteer's key\n"));
  std::string job = make_job("job", "<job_desc>\n<task><application>/usr/bin/cat</application><command_line>" +
                                        dir.file("secret.txt") +
                                        "</command_line><stdout_filename>out.txt</stdout_filename></task>\n"
                                        "</job_desc>\n");
  // The control run. It shows that cat can read the file when unconfined, so the failure below
  // must come from the confinement.
  SLOT_RUN free_run = run_nuvix_slot({"run", job, "--dir", dir.file("free"), "--json"}, dir);
  EXPECT_EQ(0, free_run.exit_status) << free_run.out << free_run.err;
  ASSERT_FALSE(free_run.first("end").is_null()) << free_run.out;
  // An unconfined run reports null here, where a confined one has a sentence.
  EXPECT_TRUE(free_run.first("end")["confinement"].is_null()) << free_run.out;

  // job.xml has no <confine>: the option alone confines the run.
  SLOT_RUN confined = run_nuvix_slot(
      {"run", "--confine", job, "--dir", dir.file("confined"), "--json", "--report", dir.file("report.html")}, dir);
  EXPECT_EQ(1, confined.exit_status) << "cat read a file outside the slot\n" << confined.out << confined.err;
  nlohmann::json end = confined.first("end");
  ASSERT_TRUE(end["confinement"].is_string()) << confined.out;
  // rfind with position 0 matches only at the very start, so a result of 0 means the sentence
  // begins with these words.
  EXPECT_EQ(0u, end["confinement"].get<std::string>().rfind("confinement in force", 0)) << end["confinement"];
  // The exit status alone would not show that nothing was read. The task's output must be empty
  // too.
  EXPECT_EQ("", read_file(dir.file("confined/slot/out.txt")));
  std::string page = read_file(dir.file("report.html"));
  EXPECT_NE(std::string::npos, page.find("confinement in force")) << "the report names the confinement";

  SLOT_RUN text = run_nuvix_slot({"run", "--confine", job, "--dir", dir.file("text")}, dir);
  EXPECT_NE(std::string::npos, text.out.find("Confinement: confinement in force")) << text.out;
  // The plain summary has a confinement line in both cases and says "none" outright, unlike the
  // JSON, which gives null.
  SLOT_RUN free_text = run_nuvix_slot({"run", job, "--dir", dir.file("free_text")}, dir);
  EXPECT_NE(std::string::npos, free_text.out.find("Confinement: none")) << free_text.out;
}

}  // namespace
