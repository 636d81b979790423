// nuvix-slot check: what it finds in a job folder, where it says it is, its exit status and its
// JSON, and the same findings as warnings before a run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "slot_runner.h"
#include "test_util.h"

namespace {

// Leaves task_out.txt in the directory it runs in and exits with echo's status, so a run of this
// task ends well unless job.xml itself causes trouble.
const char* TASK_SCRIPT = "#!/bin/sh\necho done > task_out.txt\n";

// googletest builds a new fixture object for each test, so every test starts with its own
// temporary directory and with the job counter back at 0.
class NuvixSlotCheck : public ::testing::Test {
 protected:
  TempDir dir;
  // Numbers the job folders within one test. The table test makes one folder per row in the same
  // directory, and mkdir fails on a name that exists.
  int jobs = 0;
  // A job folder holding task.sh, input.dat and the given job.xml.
  std::string make_job(const std::string& job_xml) {
    // The increment comes first, so the folders are job1, job2 and so on.
    std::string job = dir.file("job" + std::to_string(++jobs));
    // The helper uses EXPECT because ASSERT needs a function that returns void. A failed step is
    // therefore recorded but the path is still returned, and the test goes on with an incomplete
    // folder.
    EXPECT_EQ(0, mkdir(job.c_str(), 0755));
    EXPECT_TRUE(write_file(job + "/task.sh", TASK_SCRIPT));
    EXPECT_EQ(0, chmod((job + "/task.sh").c_str(), 0755));
    // Plain text on purpose: the same file serves as an input archive that is present but is no
    // ZIP, and as the content a later test expects back from cat.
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

// Each row is one job.xml with a single thing to find, or none. The row passes when the exit
// status, the place with its severity, and part of the message all agree.
TEST_F(NuvixSlotCheck, NamesEachProblemWithItsPlaceAndSeverity) {
  struct Case {
    const char* name;
    std::string job_xml;
    int status;            // 0 clean, 1 warnings, 2 errors
    // Rows that expect a finding put the severity after the place, as in "job.xml:4:1: warning",
    // so one search checks both. A column other than 1 comes from text before the element:
    // <unzip_input> is 13 characters long, so the <zipfilename> after it is at column 14.
    const char* where;     // "job.xml:L:C" of the finding, or "" for none expected
    // Also filled in for clean rows, where it is the "looks right" sentence, so silence does not
    // pass for a clean result.
    const char* message;   // part of its text
  } cases[] = {
      {"clean", task("<application>task.sh</application>"), 0, "", "looks right"},
      {"misspelt element", task("<application>task.sh</application>\n<comand_line>-v</comand_line>"), 1,
       "job.xml:4:1: warning",
       "<comand_line> is not a job.xml element; did you mean <command_line>?"},
      {"wrong root", "<job>\n<task><application>task.sh</application></task>\n</job>\n", 2,
       "job.xml:1:1: error", "the first element is <job>, not <job_desc>: the job runner refuses the job file"},
      {"missing application", task("<application>simulate</application>"), 2, "job.xml:3:1: error",
       "application simulate is not in the job folder"},
      {"no application", task("<command_line>x</command_line>"), 2, "job.xml:2:1: error",
       "has no <application>"},
      {"control characters shown escaped",
       task("<application>task.sh</application>\n<x\x1b[2J>\x1b]0;t\x07</x\x1b[2J>"), 1,
       "job.xml:4:1: warning", "<x\\x1b[2J> is not a job.xml element"},
      {"missing input archive",
       "<job_desc><task><application>task.sh</application></task>\n"
       "<unzip_input><zipfilename>inputs.zip</zipfilename></unzip_input></job_desc>\n",
       2, "job.xml:2:14: error", "input archive inputs.zip is not in the job folder"},
      {"input archive not a zip",
       "<job_desc><task><application>task.sh</application></task>\n"
       "<unzip_input><zipfilename>input.dat</zipfilename></unzip_input></job_desc>\n",
       2, "job.xml:2:14: error", "is not a ZIP archive"},
      {"pattern does not compile", outputs("<filename>*.txt</filename>"), 2, "job.xml:4:1: error",
       "the output pattern does not compile: ?+* follows nothing"},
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
    // Adds the row's name to any failure below, since all rows share the same assertion lines.
    SCOPED_TRACE(c.name);
    std::string job = make_job(c.job_xml);
    SLOT_RUN r = run_nuvix_slot({"check", job}, dir);
    // The status is that of the gravest finding: 2 with any error, 1 with warnings alone, 0 with
    // neither.
    EXPECT_EQ(c.status, r.exit_status) << r.out << r.err;
    // Tests the first character: an empty where means the row expects no finding, and there is no
    // place to look for.
    if (*c.where) {
      EXPECT_NE(std::string::npos, r.out.find(c.where)) << r.out;
    }
    EXPECT_NE(std::string::npos, r.out.find(c.message)) << r.out;
    // Checked for every row, though only the control character row puts escape bytes into job.xml.
    // Its message also has to show them as the visible text \x1b.
    EXPECT_EQ(std::string::npos, r.out.find('\x1b')) << r.out;
  }
}

// With symbolic links the program opens the real file, so a file named on the command line is
// fine; subfolders are never copied either way.
TEST_F(NuvixSlotCheck, LinksModeAndSubfolders) {
  // The same kind of command line draws a warning in the table above, where no links mode is
  // given. Here it is clean from the start, so the later warning can come only from the subfolder.
  std::string job = make_job(task("<application>task.sh</application>\n<command_line>input.dat</command_line>"));
  SLOT_RUN symlinks = run_nuvix_slot({"check", "--links", "symlink", job}, dir);
  EXPECT_EQ(0, symlinks.exit_status) << symlinks.out;
  // Made after the first check, so that the two runs differ in nothing but this folder.
  ASSERT_EQ(0, mkdir((job + "/data").c_str(), 0755));
  SLOT_RUN sub = run_nuvix_slot({"check", "--links", "symlink", job}, dir);
  EXPECT_EQ(1, sub.exit_status) << sub.out;
  // The finding is about the folder and not about a line of job.xml, so its place is the job
  // folder's path without line or column.
  EXPECT_NE(std::string::npos, sub.out.find(job + ": warning: the subfolder data/ will not be copied"))
      << sub.out;
}

TEST_F(NuvixSlotCheck, JsonListsEveryFinding) {
  // Three mistakes in four lines: a misspelt <aplication>, the <task> that is left without an
  // application because of it, and an output pattern with an open parenthesis.
  std::string job = make_job(
      "<job_desc>\n<task><aplication>task.sh</aplication></task>\n"
      "<zip_output><zipfilename>o.zip</zipfilename><filename>(x</filename></zip_output>\n</job_desc>\n");
  SLOT_RUN r = run_nuvix_slot({"check", "--json", job}, dir);
  EXPECT_EQ(2, r.exit_status);
  // The whole answer is one JSON object, however many findings it holds.
  ASSERT_EQ(1u, r.events.size()) << r.out;
  // A const reference, so operator[] on it needs the key to exist: unlike on a mutable object, a
  // missing key is not created. The value() calls take a default instead, and -1 there tells a
  // missing number from a real 0.
  const nlohmann::json& out = r.events[0];
  // The missing application and the pattern are the errors, the misspelt element is the warning,
  // and the status follows the errors.
  EXPECT_EQ(2, out.value("errors", -1));
  EXPECT_EQ(1, out.value("warnings", -1));
  EXPECT_EQ(2, out.value("status", -1));
  // ASSERT, because the lines below index the findings 0 to 2.
  ASSERT_EQ(3u, out["findings"].size()) << out.dump();
  // In file order: the task (line 2, column 1) before the element inside it; the element's
  // text is the same mistake and not a finding of its own.
  EXPECT_EQ("error", out["findings"][0].value("severity", ""));
  EXPECT_EQ("this <task> has no <application>: the job runner cannot start it, and the job "
            "would end with exit status 1", out["findings"][0].value("message", ""));
  // A finding that foretells the end of the job carries the status the job would end with. This is
  // the wrapper's status, not the status 2 of the check.
  EXPECT_EQ(1, out["findings"][0].value("exit_status", -1));
  const nlohmann::json& misspelt = out["findings"][1];
  EXPECT_EQ("warning", misspelt.value("severity", ""));
  EXPECT_EQ("job.xml", misspelt.value("file", ""));
  EXPECT_EQ(2, misspelt.value("line", 0));
  EXPECT_EQ(7, misspelt.value("column", 0));
  EXPECT_EQ("<aplication> is not a job.xml element; did you mean <application>? (the job runner "
            "skips the tag and reads what it holds as if it stood here)",
            misspelt.value("message", ""));
  // The misspelling alone does not end the job, so the key is left out and not set to 0.
  EXPECT_FALSE(misspelt.contains("exit_status"));
  EXPECT_NE(std::string::npos, out["findings"][2].value("message", "").find("unterminated ()"));
  EXPECT_EQ(1, out["findings"][2].value("exit_status", -1));
}

// Names from the job folder cannot drive the terminal: escape sequences in a folder's or a
// subfolder's name are shown escaped, like those in job.xml.
TEST_F(NuvixSlotCheck, FolderNamesAreShownEscaped) {
  // Built by hand because make_job chooses its own plain names. ESC ] 0 ; text BEL is the sequence
  // that sets a terminal's title, so printing the name raw would change the user's window.
  std::string job = dir.file("job\x1b]0;title\x07");
  ASSERT_EQ(0, mkdir(job.c_str(), 0755));
  ASSERT_TRUE(write_file(job + "/task.sh", TASK_SCRIPT));
  ASSERT_EQ(0, chmod((job + "/task.sh").c_str(), 0755));
  ASSERT_TRUE(write_file(job + "/job.xml", task("<application>task.sh</application>")));
  SLOT_RUN clean = run_nuvix_slot({"check", job}, dir);
  EXPECT_EQ(0, clean.exit_status) << clean.out;
  // The doubled backslashes make the test look for the four visible characters \x1b, not for the
  // byte itself.
  EXPECT_NE(std::string::npos, clean.out.find("job\\x1b]0;title\\x07: job.xml looks right")) << clean.out;
  // A second kind of sequence, ESC [ 2 J, which clears the screen. It is added after the clean
  // check so that the first output is about the job folder's name alone.
  ASSERT_EQ(0, mkdir((job + "/data\x1b[2J").c_str(), 0755));
  SLOT_RUN sub = run_nuvix_slot({"check", job}, dir);
  EXPECT_NE(std::string::npos, sub.out.find("the subfolder data\\x1b[2J/ will not be copied")) << sub.out;
  // Finding the escaped form is not enough, since the raw name could be printed elsewhere in the
  // same output. No escape byte may appear at all.
  EXPECT_EQ(std::string::npos, clean.out.find('\x1b'));
  EXPECT_EQ(std::string::npos, sub.out.find('\x1b'));
}

TEST_F(NuvixSlotCheck, MissingFolderOrJobFileIsAnError) {
  // The path is never created. The problem is reported on standard output like any other finding,
  // so the test reads out and not err.
  SLOT_RUN none = run_nuvix_slot({"check", dir.file("none")}, dir);
  EXPECT_EQ(2, none.exit_status);
  EXPECT_NE(std::string::npos, none.out.find("does not exist")) << none.out;
  // The folder exists this time, which leads to the other message: it is job.xml that cannot be
  // read.
  ASSERT_EQ(0, mkdir(dir.file("empty").c_str(), 0755));
  SLOT_RUN empty = run_nuvix_slot({"check", dir.file("empty")}, dir);
  EXPECT_EQ(2, empty.exit_status);
  EXPECT_NE(std::string::npos, empty.out.find("no readable job.xml")) << empty.out;
}

// The check's advice for a file named on the command line works: $PROJECT_DIR is the project
// directory when the task starts, so the task reads the real file, not its soft-link file.
TEST_F(NuvixSlotCheck, TheAdvisedProjectDirReadsTheRealFile) {
  // cat copies what it opens to copy.txt in the slot. Had it opened a soft-link file, copy.txt
  // would hold that file's own text and not the numbers of input.dat.
  std::string job = make_job(task("<application>/bin/cat</application>\n"
                                  "<command_line>$PROJECT_DIR/input.dat</command_line>\n"
                                  "<stdout_filename>copy.txt</stdout_filename>"));
  SLOT_RUN check = run_nuvix_slot({"check", job}, dir);
  EXPECT_EQ(0, check.exit_status) << check.out;
  SLOT_RUN run = run_nuvix_slot({"run", job, "--dir", dir.file("w"), "--json"}, dir);
  nlohmann::json end = run.first("end");
  // Stops here if the run gave no end event, because the lines below read their values from it.
  ASSERT_FALSE(end.is_null()) << run.out << run.err;
  EXPECT_EQ("finished", end.value("outcome", "")) << end.dump(1);
  // The slot's path is taken from the end event, so the test does not depend on where the run puts
  // the slot.
  EXPECT_EQ("1 2 3\n", read_file(end.value("slot", "") + "/copy.txt"));
}

// A run makes the same checks, says them as warnings and runs the job all the same.
TEST_F(NuvixSlotCheck, RunWarnsFirstAndRunsAnyway) {
  std::string job = make_job(task("<application>task.sh</application>\n<comand_line>-v</comand_line>"));
  SLOT_RUN plain = run_nuvix_slot({"run", job, "--dir", dir.file("w1")}, dir);
  EXPECT_EQ(0, plain.exit_status) << plain.out << plain.err;
  // Without --json the findings go to standard error, behind the program's name.
  EXPECT_NE(std::string::npos,
            plain.err.find("nuvix-slot: job.xml:4:1: warning: <comand_line> is not a job.xml element"))
      << plain.err;
  // The finding already names its severity after the place. This guards against a second "warning:
  // " being put in front of it.
  EXPECT_EQ(std::string::npos, plain.err.find("warning: job.xml")) << plain.err;
  // A work directory of its own keeps this run apart from what the plain one left in w1.
  SLOT_RUN json = run_nuvix_slot({"run", job, "--dir", dir.file("w2"), "--json"}, dir);
  EXPECT_EQ(0, json.exit_status) << json.err;
  ASSERT_FALSE(json.events.empty());
  // The check's event has to come before anything the run itself reports.
  EXPECT_EQ("check", json.events[0].value("event", ""));
  EXPECT_EQ(1u, json.events[0]["findings"].size());
  EXPECT_EQ("finished", json.first("end").value("outcome", ""));
}

// Check and the job runner read job.xml with one reader, so they must agree: each row goes
// through nuvix-slot check and through the real wrapper in a fresh slot, and the check's
// finding must say what the run then did (its exit status, or the line it logged).
struct AGREEMENT {
  // Becomes the end of the test's name, so it must be unique among the rows and hold only letters,
  // digits and underscores.
  const char* name;
  std::string task_elements;   // inside the one <task>, after its application
  std::string after_task;      // inside <job_desc>, after the task
  // Not tied to exit_status: <weight>heavy</weight> is an error for the check (2), yet the wrapper
  // keeps the default and ends with 0.
  int check_status;            // 0 clean, 1 warnings, 2 errors
  int line;                    // of the finding (0: not looked at)
  const char* finding;         // part of its message ("" with a clean check)
  // Used twice: the end event must report it and, when it is not 0, the finding must have foretold
  // it.
  int exit_status;             // of the wrapper
  const char* log;             // part of the wrapper's log, "" for none
  // Can be 1 although the job fails: with 300 arguments the wrapper logs the line and then ends
  // with 138. It is 2 where a second task stands inside an unknown element.
  int tasks_run;               // "wrapper: running" lines in its log
};

// Without this operator googletest would print the raw bytes of a failing row. It has to be in the
// struct's own namespace to be found.
std::ostream& operator<<(std::ostream& os, const AGREEMENT& a) { return os << a.name; }

// Gives n arguments of one letter. 300 of them take only 600 characters, far fewer than the 8192
// of the row about length, so the number of arguments is what the job runner objects to.
std::string many_arguments(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += "a ";
  return s;
}
std::string nested(int depth) {
  std::string s;
  // Each level adds 3 characters for the opening tag and 4 for the closing one, so a depth of
  // 1000000 needs 7000000 bytes. The cast makes the multiplication use size_t and not int.
  s.reserve((size_t)depth * 7);
  for (int i = 0; i < depth; i++) s += "<a>";
  for (int i = 0; i < depth; i++) s += "</a>";
  return s;
}

// A fraction_done_pattern needs a stream to read, so rows about other faults of the pattern name
// one first. The closing newline counts for the line numbers. It must stay above AGREEMENTS,
// because objects of one source file are built in order and the table copies this string while it
// is being built.
const std::string PATTERN_STREAM = "<stdout_filename>out.txt</stdout_filename>\n";

// Lengths sit at or beyond a limit on purpose, so change them only together with the limit. The
// row with a NUL gives its length by hand, because a string built from the bare literal would stop
// at that byte: 14 for the opening tag, 7 for the text with the NUL, 15 for the closing tag, 36 in
// all.
const AGREEMENT AGREEMENTS[] = {
    {"fraction_done_pattern_known", PATTERN_STREAM + "<fraction_done_pattern>([0-9]+)%</fraction_done_pattern>",
     "", 0, 0, "", 0, "", 1},
    {"pattern_without_group", PATTERN_STREAM + "<fraction_done_pattern>[0-9]+%</fraction_done_pattern>", "",
     2, 5, "pattern has 0 parenthesised groups", 1, "pattern has 0 parenthesised groups", 0},
    {"pattern_with_three_groups", PATTERN_STREAM + "<fraction_done_pattern>(a)(b)(c)</fraction_done_pattern>",
     "", 2, 5, "pattern has 3 parenthesised groups", 1, "pattern has 3 parenthesised groups", 0},
    {"pattern_unclosed", PATTERN_STREAM + "<fraction_done_pattern>(unclosed</fraction_done_pattern>", "",
     2, 5, "unterminated ()", 1, "unterminated ()", 0},
    {"pattern_without_stream", "<fraction_done_pattern>([0-9]+)%</fraction_done_pattern>", "", 2, 4,
     "the task names no stdout_filename", 1, "the task names no stdout_filename", 0},
    {"pattern_stream_misspelt_value",
     PATTERN_STREAM + "<fraction_done_pattern stream=\"stdrr\">([0-9]+)%</fraction_done_pattern>", "", 2, 5,
     "stream \"stdrr\" is neither stdout nor stderr", 1, "stream \"stdrr\" is neither", 0},
    {"pattern_attribute_misspelt",
     PATTERN_STREAM + "<fraction_done_pattern strem=\"stderr\">([0-9]+)%</fraction_done_pattern>", "", 1, 5,
     "did you mean stream=?", 0, "attribute strem of <fraction_done_pattern> is not known", 1},
    {"weight_word", "<weight>heavy</weight>", "", 2, 4, "`heavy` is not a number", 0,
     "weight is not a number; the default is kept", 1},
    {"weight_decimal_comma", "<weight>1,5</weight>", "", 2, 4, "`1,5` is not a number", 0,
     "weight is not a number", 1},
    {"time_limit_with_unit", "<time_limit>10min</time_limit>", "", 2, 4,
     "`10min` is not a number as the job runner reads them (digits with a '.' for the fraction, no "
     "unit): the job runner keeps 0 (no limit)", 0, "time_limit is not a number", 1},
    {"weight_negative", "<weight>-2</weight>", "", 1, 4,
     "weight -2 is not a finite number of 0 or more; it counts as 0",
     0, "weight -2 is not a finite number", 1},
    {"priority_out_of_range", "<priority>9</priority>", "", 1, 4, "priority 9 is not 1 to 5", 0,
     "priority 9 is not 1 to 5", 1},
    {"daemon_true", "<daemon>true</daemon>", "", 2, 4, "`true` is read as false", 0,
     "daemon true is not a number", 1},
    {"multi_process_yes", "<multi_process>yes</multi_process>", "", 2, 4, "`yes` is read as false", 0,
     "multi_process yes is not a number", 1},
    {"checkpoint_file_absolute", "<checkpoint_filename>/tmp/ck</checkpoint_filename>", "", 2, 4,
     "exit status 31 (\"can't parse job file: -225\")", 31, "can't parse job file: -225", 0},
    {"task_inside_unknown_element", "", "<a><task><application>task.sh</application></task></a>\n", 1, 6,
     "<a> is not a job.xml element; the job runner skips the tag and reads what it holds", 0,
     "unexpected tag in job.xml: a", 2},
    {"stray_end_tag", "", "</tsak>\n", 1, 6, "the end tag </tsak> closes nothing", 0,
     "unexpected tag in job.xml: /tsak", 1},
    {"command_line_of_8192", "<command_line>" + std::string(8192, 'x') + "</command_line>", "", 2, 4,
     "exit status 138", 138, "command_line could not be read whole", 0},
    {"nul_in_command_line", std::string("<command_line>-a \0 -b</command_line>", 36), "", 2, 4,
     "exit status 138", 138, "command_line could not be read whole", 0},
    {"huge_value", "<command_line>" + std::string(100000, 'x') + "</command_line>", "", 2, 0,
     "(after <command_line>)", 144, "(after <command_line>) inside <task>", 0},
    {"command_line_of_300_arguments", "<command_line>" + many_arguments(300) + "</command_line>", "", 2, 4,
     "command_line has 300 arguments; at most 254 fit", 138, "has 300 arguments; at most 254 fit", 1},
    {"long_output_pattern", "",
     "<zip_output><zipfilename>out.zip</zipfilename><filename>" + std::string(300, 'r') +
         "</filename></zip_output>\n", 2, 6, "a pattern holds at most 255", 138,
     "zip_output filename: it has 300 characters", 0},
    {"long_output_archive_name", "",
     "<zip_output><zipfilename>" + std::string(256, 'z') + "</zipfilename><filename>x</filename>"
     "</zip_output>\n", 2, 6, "a file name holds at most 255", 138,
     "zip_output zipfilename of 256 characters is longer than 255", 0},
    {"million_nested_elements", "", nested(1000000) + "\n", 1, 6, "<a> is not a job.xml element", 0,
     "more messages like these not shown", 1},
};

// Takes the folder helper from NuvixSlotCheck and the row from WithParamInterface. The tests of
// the base fixture are not run again for it.
class CheckAgreesWithTheRun : public NuvixSlotCheck, public ::testing::WithParamInterface<AGREEMENT> {};

TEST_P(CheckAgreesWithTheRun, FindingMatchesWhatTheJobRunnerDid) {
  const AGREEMENT& a = GetParam();
  std::string job = make_job("<job_desc>\n<task>\n<application>task.sh</application>\n" + a.task_elements +
                             "\n</task>\n" + a.after_task + "</job_desc>\n");
  SLOT_RUN check = run_nuvix_slot({"check", "--json", job}, dir);
  ASSERT_EQ(1u, check.events.size()) << check.out << check.err;
  // A reference into check, which lives to the end of the test, so found may point into it as
  // well.
  const nlohmann::json& findings = check.events[0]["findings"];
  EXPECT_EQ(a.check_status, check.exit_status) << findings.dump(1);
  const nlohmann::json* found = nullptr;
  for (const nlohmann::json& f : findings) {
    // The test for an empty string matters, because find("") succeeds at position 0 and a clean
    // row would match any message. With several matches the last one is kept.
    if (*a.finding && f.value("message", "").find(a.finding) != std::string::npos) found = &f;
  }
  if (*a.finding) {
    // Has to stop the test, since the lines below use the pointer.
    ASSERT_NE(nullptr, found) << findings.dump(1);
    if (a.line) {
      EXPECT_EQ(a.line, found->value("line", 0)) << found->dump();
    }
    // A finding that ends the job names the very status the run ends with.
    EXPECT_EQ(a.exit_status ? a.exit_status : -1, found->value("exit_status", -1)) << found->dump();
  }

  // Asks for a long tail because both the expected message and the count of started tasks are
  // looked for in it. A tail too short would drop the early lines and make the count too low.
  SLOT_RUN run = run_nuvix_slot({"run", job, "--json", "--tail", "400", "--dir", dir.file("run")}, dir);
  nlohmann::json end = run.first("end");
  ASSERT_FALSE(end.is_null()) << run.out << run.err;
  EXPECT_EQ(a.exit_status, end.value("exit_status", -1)) << end.dump(1);
  // The slot's stderr.txt, which the project receives: what the job runner said is there.
  std::string log;
  // Joins the lines with newlines, so that no match can run across two of them.
  for (const nlohmann::json& l : end["stderr_tail"]) log += l.get<std::string>() + "\n";
  if (*a.log) {
    EXPECT_NE(std::string::npos, log.find(a.log)) << log;
  }
  int running = 0;
  // Counts by searching again from one character past the last match. The loop ends when find
  // gives npos.
  for (size_t at = log.find("wrapper: running"); at != std::string::npos;
       at = log.find("wrapper: running", at + 1)) {
    running++;
  }
  EXPECT_EQ(a.tasks_run, running) << log;
  // The run's warnings before it are the same findings.
  nlohmann::json warned = run.first("check");
  // A clean job gives no check event, so a null value counts as 0 findings. Only the numbers are
  // compared here, not the texts.
  EXPECT_EQ(findings.size(), warned.is_null() ? 0u : warned["findings"].size());
}

// Each row becomes a test of its own, so one failing row does not hide the others and a row can be
// run alone by its name.
INSTANTIATE_TEST_SUITE_P(BrokenJobFiles, CheckAgreesWithTheRun, ::testing::ValuesIn(AGREEMENTS),
                         [](const ::testing::TestParamInfo<AGREEMENT>& info) { return info.param.name; });

}  // namespace
