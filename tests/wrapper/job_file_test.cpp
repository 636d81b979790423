// job.xml reading: task fields and defaults, daemons, archive settings, macros, bad input.
#include "job_file.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "error_numbers.h"
#include "init_data.h"
#include "regexp.h"
#include "test_util.h"

namespace {

// Feeds job descriptions held in strings to parse_job_desc and compares what it leaves behind: its
// result code, the global lists of tasks, daemons and archive settings, and the messages on
// standard error. The fixture puts those globals into a known state before and after each test;
// tests that read several descriptions in a loop call clear_job_description themselves, since
// SetUp runs only once per test. Tests of macro expansion read a task first and expand it later,
// because the values come from other globals that may change in between. The last two tests work
// through real files in a temporary directory and go through parse_job_file.
class JobFileTest : public ::testing::Test {
protected:
    // The state is global, so it is cleared here as well as in TearDown: a test then starts the
    // same way whatever ran before it. The macro inputs are reset too, with -1 for "no device" and
    // an empty project directory, which leaves $GPU_DEVICE_NUM as written and turns $PROJECT_DIR
    // into ".".
    void SetUp() override {
        clear_job_description();
        nthreads = 1;
        gpu_device_num = -1;
        aid.project_dir[0] = 0;
        aid.gpu_device_num = -1;
    }
    void TearDown() override { clear_job_description(); }

    // Reads the string as if it were job.xml. The length goes along with the pointer, so NUL bytes
    // inside the text reach the reader instead of ending it. The const_cast is sound because mode
    // "r" does not write to the buffer. A result of -1 means the stream could not be opened and is
    // compared with the expected code like any other.
    int parse(const std::string& xml) {
        FILE* f = fmemopen(const_cast<char*>(xml.data()), xml.size(), "r");
        if (!f) return -1;
        int retval = parse_job_desc(f);
        fclose(f);
        return retval;
    }
};

TEST_F(JobFileTest, TaskFieldsAndDefaults) {
    // The first task sets many fields and the second only its application, so one reading shows
    // both the values taken from elements and the defaults of a new TASK.
    ASSERT_EQ(0, parse("<?xml version=\"1.0\"?>\n<job_desc>\n<task>\n"
                       "  <application>app</application>\n"
                       "  <stdin_filename>in.txt</stdin_filename>\n"
                       "  <stdout_filename>out.txt</stdout_filename>\n"
                       "  <stderr_filename>err.txt</stderr_filename>\n"
                       "  <checkpoint_filename>ck</checkpoint_filename>\n"
                       "  <fraction_done_filename>fd</fraction_done_filename>\n"
                       "  <command_line>-a 'b c'</command_line>\n"
                       "  <weight>2.5</weight>\n"
                       "  <multi_process/>\n"
                       "  <append_cmdline_args>1</append_cmdline_args>\n"
                       "  <time_limit>10</time_limit>\n"
                       "  <priority>3</priority>\n"
                       "</task>\n<task><application>second</application></task>\n</job_desc>\n"));
    // An assertion rather than an expectation, as the lines below index both entries and must not
    // run on a shorter list.
    ASSERT_EQ(2u, tasks.size());
    EXPECT_TRUE(daemons.empty());
    const TASK& t = tasks[0];
    EXPECT_EQ("app", t.application);
    EXPECT_EQ("in.txt", t.stdin_filename);
    EXPECT_EQ("out.txt", t.stdout_filename);
    EXPECT_EQ("err.txt", t.stderr_filename);
    EXPECT_EQ("ck", t.checkpoint_filename);
    EXPECT_EQ("fd", t.fraction_done_filename);
    EXPECT_EQ("-a 'b c'", t.command_line);
    EXPECT_DOUBLE_EQ(2.5, t.weight);
    // A flag is set by the mere presence of an empty element, as here, or by a number, as with the
    // 1 in append_cmdline_args.
    EXPECT_TRUE(t.multi_process);
    EXPECT_TRUE(t.append_cmdline_args);
    EXPECT_DOUBLE_EQ(10, t.time_limit);
    EXPECT_EQ(3, t.priority);

    const TASK& d = tasks[1];
    EXPECT_EQ("second", d.application);
    // The default of 1.0 belongs to a missing element only; an empty <weight></weight> gives 0, as
    // a later test shows.
    EXPECT_DOUBLE_EQ(1.0, d.weight);
    EXPECT_FALSE(d.daemon);
    EXPECT_FALSE(d.multi_process);
    EXPECT_FALSE(d.append_cmdline_args);
    EXPECT_EQ(0, d.time_limit);
    EXPECT_EQ(1, d.priority);
    EXPECT_EQ(0, d.pid);
    EXPECT_TRUE(d.stat_first);
    EXPECT_EQ(0, d.current_cpu_time);
    EXPECT_EQ(0, d.final_cpu_time);
}

// The daemon flag decides which list a task joins: <daemon/> sends the first to daemons, while
// <daemon>0</daemon> leaves the second in tasks. Repeated setenv elements add up in file order,
// whereas a repeated exec_dir keeps the last value. Unknown elements and stray text do not fail
// the reading.
TEST_F(JobFileTest, DaemonsRepeatsAndUnknownElements) {
    ASSERT_EQ(0, parse("<job_desc>"
                       "<task><application>d</application><daemon/></task>"
                       "<task><application>t</application><daemon>0</daemon>"
                       "<setenv>A=1</setenv><setenv>B=2</setenv><setenv>C=3</setenv>"
                       "<exec_dir>one</exec_dir><exec_dir>two</exec_dir>"
                       "<foo>bar</foo></task>"
                       "stray text<bogus>x</bogus>"
                       "</job_desc>"));
    ASSERT_EQ(1u, daemons.size());
    ASSERT_EQ(1u, tasks.size());
    EXPECT_EQ("d", daemons[0].application);
    EXPECT_TRUE(daemons[0].daemon);
    EXPECT_EQ("t", tasks[0].application);
    EXPECT_EQ((std::vector<std::string>{"A=1", "B=2", "C=3"}), tasks[0].setenv_entries);
    EXPECT_EQ("two", tasks[0].exec_dir);
}

// Archive names from several unzip_input blocks collect in one list, in file order. For zip_output
// the block's name and its patterns behave differently: the later name replaces the earlier one,
// but patterns from both blocks are kept.
TEST_F(JobFileTest, ArchiveSettings) {
    ASSERT_EQ(0, parse("<job_desc>"
                       "<unzip_input><zipfilename>a.zip</zipfilename><zipfilename>b.zip</zipfilename>"
                       "</unzip_input>"
                       "<unzip_input><zipfilename>c.zip</zipfilename><junk/></unzip_input>"
                       "<zip_output><zipfilename>first.zip</zipfilename><filename>out</filename></zip_output>"
                       "<zip_output><zipfilename>second.zip</zipfilename><filename>^res_[0-9]+$</filename>"
                       "</zip_output>"
                       "</job_desc>"));
    EXPECT_EQ((std::vector<std::string>{"a.zip", "b.zip", "c.zip"}), unzip_filenames);
    EXPECT_EQ("second.zip", zip_filename);
    ASSERT_EQ(2u, zip_patterns.size());
    // Patterns search anywhere in the name unless they anchor themselves. So "out" is found inside
    // "stdout.txt", while ^res_[0-9]+$ takes "res_12" and rejects "res_12.txt" because of the
    // trailing text.
    EXPECT_EQ(1, re_exec_w(zip_patterns[0], "stdout.txt", 0, nullptr));
    EXPECT_EQ(1, re_exec_w(zip_patterns[1], "res_12", 0, nullptr));
    EXPECT_EQ(0, re_exec_w(zip_patterns[1], "res_12.txt", 0, nullptr));
}

TEST_F(JobFileTest, MessagesForUnexpectedContent) {
    struct Case {
        const char* xml;
        const char* log;  // standard error after the time-stamp prefixes
    };
    // The wording depends on where the reader is. Directly under job_desc an unknown element is
    // not skipped as a whole: its opening tag, its text and its closing tag each give a message.
    // Inside a task only the texts are reported, not the unknown tags. Inside unzip_input even
    // plain text is reported as a tag. The last case shows that a good description logs nothing.
    const Case cases[] = {
        {"<job_desc>stray text</job_desc>", "): unexpected text in job.xml: stray text\n"},
        {"<job_desc><bogus>x</bogus></job_desc>",
         "): unexpected tag in job.xml: bogus\n"
         "): unexpected text in job.xml: x\n"
         "): unexpected tag in job.xml: /bogus\n"},
        {"<job_desc><task>words<foo>bar</foo></task></job_desc>",
         "): TASK::parse(): unexpected text words\n"
         "): TASK::parse(): unexpected text bar\n"},
        {"<job_desc><unzip_input><junk/>text</unzip_input></job_desc>",
         "): unexpected tag in job.xml: junk/\n"
         "): unexpected tag in job.xml: text\n"},
        {"<job_desc><zip_output><junk/></zip_output></job_desc>", "): unexpected tag in job.xml: junk/\n"},
        {"<job_desc><task><application>a</application></task></job_desc>", ""},
    };
    for (const Case& c : cases) {
        clear_job_description();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(0, parse(c.xml)) << c.xml;
        std::string log = ::testing::internal::GetCapturedStderr();
        // Drop each line's prefix up to the pid's closing parenthesis.
        std::string bare;
        // Walks the log line by line. The closing parenthesis itself is kept, which is why the
        // expected texts begin with "): ". If a line has none, find gives npos or a position in a
        // later line; neither is below end, so the line is kept whole.
        for (size_t at = 0; at < log.size();) {
            size_t end = log.find('\n', at);
            // For a last line without a newline, end becomes the index of its final character.
            // With 5 characters left from index 0, end is 4, the piece copied is 5 long, and at
            // becomes 5, which ends the loop.
            if (end == std::string::npos) end = log.size() - 1;
            size_t paren = log.find(')', at);
            bare += log.substr(paren < end ? paren : at, end + 1 - (paren < end ? paren : at));
            at = end + 1;
        }
        EXPECT_EQ(c.log, bare) << c.xml;
    }
}

// The reader never ends the process: an unusable pattern is its own result, after the whole
// file has been read and the engine's reason written beside the code.
TEST_F(JobFileTest, BadPatternsAreAResultWithTheEnginesReason) {
    // Four kinds of unusable pattern share one result code: it does not compile, it has no group
    // to capture the figure, its task names no file to read, or its stream attribute is unknown.
    // The log tells them apart.
    struct Case {
        const char* body;
        const char* log;  // a regular expression the log must hold
    } cases[] = {
        {"<zip_output><filename>a(b</filename></zip_output>",
         "REGEXP ERROR: unterminated \\(\\)\nre_comp_w\\(\\) failed: -4\n"},
        {"<task><application>a</application><stdout_filename>o</stdout_filename>"
         "<fraction_done_pattern>(unclosed</fraction_done_pattern></task>",
         "re_comp_w\\(\\) failed: -4\n.*task a: fraction_done_pattern \\(unclosed: pattern does not "
         "compile: unterminated \\(\\)"},
        {"<task><application>a</application><stdout_filename>o</stdout_filename>"
         "<fraction_done_pattern>[0-9]+</fraction_done_pattern></task>",
         "task a: fraction_done_pattern \\[0-9\\]\\+: pattern has 0 parenthesised groups"},
        {"<task><application>a</application>"
         "<fraction_done_pattern>([0-9]+)%</fraction_done_pattern></task>",
         "the task names no stdout_filename to read it from"},
        {"<task><application>a</application><stdout_filename>o</stdout_filename>"
         "<fraction_done_pattern stream=\"stdrr\">([0-9]+)%</fraction_done_pattern></task>",
         "stream \"stdrr\" is neither stdout nor stderr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        clear_job_description();
        ::testing::internal::CaptureStderr();
        // A good task follows the faulty content. Finding it at the end of the list proves that
        // the reader went on after the error and did not stop at it.
        int result = parse(std::string("<job_desc>") + c.body +
                           "<task><application>later</application></task></job_desc>");
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(JOB_FILE_BAD_PATTERN, result);
        // In this regular expression syntax a dot does not match a newline, so a case that writes
        // "\n.*task a:" demands the task's message on the line right after the engine's.
        EXPECT_TRUE(std::regex_search(log, std::regex(c.log))) << log;
        // back() on an empty list is undefined, so the test stops here if nothing was read.
        ASSERT_FALSE(tasks.empty());
        EXPECT_EQ("later", tasks.back().application);
    }
}

TEST_F(JobFileTest, MacroExpansion) {
    struct Case {
        int threads;
        int device;          // "--device"
        int aid_device;      // from the initialisation data
        const char* project; // aid.project_dir
        const char* text;
        const char* expected;
    };
    // The rows settle precedence and fallbacks. With no device from either source the macro stays
    // in the text; with 2 from the option and 5 from the initialisation data, 5 wins. An empty
    // project directory becomes ".". A directory whose own text is $PROJECT_DIR is inserted once
    // and not expanded again, so the substitution ends.
    const Case cases[] = {
        {1, -1, -1, "", "-n $NTHREADS", "-n 1"},
        {4, -1, -1, "", "-n $NTHREADS -m $NTHREADS", "-n 4 -m 4"},
        {1, -1, -1, "", "--gpu $GPU_DEVICE_NUM", "--gpu $GPU_DEVICE_NUM"},
        {1, 2, -1, "", "--gpu $GPU_DEVICE_NUM", "--gpu 2"},
        {1, 2, 5, "", "--gpu $GPU_DEVICE_NUM", "--gpu 5"},
        {1, -1, -1, "", "$PROJECT_DIR/bin", "./bin"},
        {1, -1, -1, "/p/x", "$PROJECT_DIR/bin:$PROJECT_DIR", "/p/x/bin:/p/x"},
        {1, -1, -1, "$PROJECT_DIR", "$PROJECT_DIR!", "$PROJECT_DIR!"},
        {1, -1, -1, "", "no macros", "no macros"},
    };
    for (const Case& c : cases) {
        nthreads = c.threads;
        gpu_device_num = c.device;
        aid.gpu_device_num = c.aid_device;
        snprintf(aid.project_dir, sizeof(aid.project_dir), "%s", c.project);
        // macro_substitute is given only a pointer and expands in place, so the buffer has the
        // full JOB_TEXT_BUF_SIZE and not just room for the short text.
        char buf[JOB_TEXT_BUF_SIZE];
        snprintf(buf, sizeof(buf), "%s", c.text);
        macro_substitute(buf);
        EXPECT_STREQ(c.expected, buf) << c.text;
    }
}

TEST_F(JobFileTest, MacrosApplyOnlyToThreeFields) {
    nthreads = 8;
    // The same macro is put into expanded and plain fields of one task, so a change that widens or
    // narrows the set of expanded fields shows up here.
    ASSERT_EQ(0, parse("<job_desc><task><application>$NTHREADS</application>"
                       "<command_line>$NTHREADS</command_line><exec_dir>d$NTHREADS</exec_dir>"
                       "<setenv>N=$NTHREADS</setenv><stdout_filename>$NTHREADS</stdout_filename>"
                       "</task></job_desc>"));
    ASSERT_EQ(1u, tasks.size());
    EXPECT_EQ("$NTHREADS", tasks[0].command_line) << "kept as written until the task starts";
    // Expansion is a step of its own that rewrites the task's strings in place. Until it is
    // called, the fields hold the macros as they stood in the file.
    ASSERT_EQ(0, expand_task_macros(tasks[0]));
    EXPECT_EQ("$NTHREADS", tasks[0].application);
    EXPECT_EQ("8", tasks[0].command_line);
    EXPECT_EQ("d8", tasks[0].exec_dir);
    EXPECT_EQ("N=8", tasks[0].setenv_entries.at(0));
    EXPECT_EQ("$NTHREADS", tasks[0].stdout_filename);
}

// The macros take their values when the task starts, from the initialisation data read after
// the job file: $PROJECT_DIR is the project directory ("." only without one) and
// $GPU_DEVICE_NUM the device the init data gives.
TEST_F(JobFileTest, MacrosTakeTheInitialisationDataWhenTheTaskStarts) {
    ASSERT_EQ(0, parse("<job_desc><task><application>app</application>"
                       "<command_line>/bin/cat $PROJECT_DIR/input.dat --gpu $GPU_DEVICE_NUM</command_line>"
                       "<exec_dir>$PROJECT_DIR</exec_dir><setenv>P=$PROJECT_DIR</setenv></task></job_desc>"));
    ASSERT_EQ(1u, tasks.size());
    // A copy is taken before expansion, because expand_task_macros overwrites the fields and
    // leaves no macros to expand a second time. The copy is expanded below with the directory and
    // device removed.
    TASK early = tasks[0];
    snprintf(aid.project_dir, sizeof(aid.project_dir), "%s", "/proj/x");
    aid.gpu_device_num = 3;
    ASSERT_EQ(0, expand_task_macros(tasks[0]));
    EXPECT_EQ("/bin/cat /proj/x/input.dat --gpu 3", tasks[0].command_line);
    EXPECT_EQ("/proj/x", tasks[0].exec_dir);
    EXPECT_EQ("P=/proj/x", tasks[0].setenv_entries.at(0));
    aid.project_dir[0] = 0;
    aid.gpu_device_num = -1;
    gpu_device_num = -1;
    ASSERT_EQ(0, expand_task_macros(early));
    EXPECT_EQ("/bin/cat ./input.dat --gpu $GPU_DEVICE_NUM", early.command_line);

    // Fits as read, not once each macro is a 200-character directory: refused, never cut.
    std::string expanding;
    // The macro name has 12 characters, so 100 of them make 1200 and pass the reader's limit. With
    // a directory of 200 characters (a slash and 199 letters) the expansion would need 20000, far
    // beyond the 8191 that fit.
    for (int i = 0; i < 100; i++) expanding += "$PROJECT_DIR";
    clear_job_description();
    ASSERT_EQ(0, parse("<job_desc><task><application>app</application><command_line>" + expanding +
                       "</command_line></task></job_desc>"));
    snprintf(aid.project_dir, sizeof(aid.project_dir), "/%s", std::string(199, 'p').c_str());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, expand_task_macros(tasks.at(0)));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("task app: command_line does not fit in 8191 characters once its "
                                          "macros are expanded")) << log;
}

// <confine> anywhere in job_desc fills the job's confinement, which the next job file's reading
// starts without.
TEST_F(JobFileTest, ConfineIsReadAndClearedWithTheJob) {
    // The block stands after the task to show that its position does not matter, and it adds
    // nothing to the task list. The write path is stored with its macro unexpanded.
    ASSERT_EQ(0, parse("<job_desc><task><application>app</application></task>\n<confine>\n"
                       "<read>/data</read><write>$PROJECT_DIR/cache</write><network/></confine></job_desc>"));
    EXPECT_TRUE(job_confinement.requested);
    EXPECT_EQ(std::vector<std::string>{"/data"}, job_confinement.read_paths);
    EXPECT_EQ(std::vector<std::string>{"$PROJECT_DIR/cache"}, job_confinement.write_paths);
    EXPECT_TRUE(job_confinement.network);
    EXPECT_EQ(1u, tasks.size());
    clear_job_description();
    ASSERT_EQ(0, parse("<job_desc><task><application>app</application></task></job_desc>"));
    EXPECT_FALSE(job_confinement.requested);
    EXPECT_TRUE(job_confinement.read_paths.empty());
    EXPECT_FALSE(job_confinement.network);
    clear_job_description();
    // An empty <confine/> still counts as a request for confinement, although it names no paths.
    // The requested flag, not the lists, therefore tells whether the job asked for it.
    ASSERT_EQ(0, parse("<job_desc><confine/><task><application>app</application></task></job_desc>"));
    EXPECT_TRUE(job_confinement.requested);
    EXPECT_EQ(1u, tasks.size());
}

// With a report, the reading records what it skipped, misread, replaced or refused, each at
// the place of its token, and stays quiet when asked; the job runner's lists are the same.
TEST_F(JobFileTest, TheReportSaysWhatTheReadingDidAndWhere) {
    // One row describes a single finding, looked up by element and effect together. An empty
    // element means the opposite: the reading must produce no findings at all, and the row's
    // remaining expectations are not used.
    struct Case {
        std::string xml;
        JOB_FINDING_EFFECT effect;
        JOB_FINDING_SUBJECT subject;
        const char* element;
        std::string at;      // the text the finding's offset leads to, after blanks
        int result;          // of the reading
        const char* text;    // part of the finding's text
    };
    // Findings about a part point at the tag that holds it: a wrong attribute at its element, an
    // unknown tag inside confine at <confine>. The row with a NUL gives its length, 35, since a
    // string built from the bare literal would end at that byte; its expected place is likewise a
    // one-byte string. The last row shows that a command line of 302 characters is nothing to
    // report.
    const Case cases[] = {
        {"<job_desc>\n<task><application>a</application>\n  <daemon>true</daemon></task></job_desc>",
         JOB_MISREAD, JOB_ABOUT_VALUE, "daemon", "<daemon>", 0, "`true` is read as false"},
        {"<job_desc><task><weight>-2</weight><application>a</application></task></job_desc>",
         JOB_REPLACED, JOB_ABOUT_VALUE, "weight", "<weight>", 0, "it counts as 0"},
        {"<job_desc><task><application>a</application></task>\n<!-- x --> <a>\n</a></job_desc>",
         JOB_SKIPPED, JOB_ABOUT_ELEMENT, "a", "<a>", 0, "reads what it holds"},
        {"<job_desc><task><application>a</application><x/></task></tsak></job_desc>",
         JOB_SKIPPED, JOB_ABOUT_END_TAG, "/tsak", "</tsak>", 0, "closes nothing"},
        {"<job_desc><task><fraction_done_pattern strem=\"stderr\">(x)</fraction_done_pattern>"
         "<stdout_filename>o</stdout_filename></task></job_desc>",
         JOB_SKIPPED, JOB_ABOUT_ATTRIBUTE, "strem", "<fraction_done_pattern", 0, "means nothing"},
        {"<job_desc><task><checkpoint_filename>/x</checkpoint_filename></task></job_desc>",
         JOB_REFUSED, JOB_ABOUT_VALUE, "checkpoint_filename", "<checkpoint_filename>", ERR_BAD_FILENAME,
         "is not a file of the slot"},
        {"<job_desc><zip_output><filename>a(b</filename></zip_output></job_desc>",
         JOB_REFUSED, JOB_ABOUT_VALUE, "filename", "<filename>", JOB_FILE_BAD_PATTERN, "unterminated ()"},
        {"<job>", JOB_REFUSED, JOB_ABOUT_VALUE, "job", "<job>", ERR_XML_SYNTAX, "not <job_desc>"},
        {"<job_desc>\n  <confine><read>/ok</read><write>rel/dir</write></confine></job_desc>", JOB_REFUSED,
         JOB_ABOUT_VALUE, "confine", "<confine>", ERR_BAD_FILENAME, "must be absolute or begin with $PROJECT_DIR"},
        {"<job_desc><confine><writ>/x</writ></confine></job_desc>", JOB_SKIPPED, JOB_ABOUT_ELEMENT, "writ",
         "<confine>", 0, "skips it"},
        {std::string("<job_desc><task>\0</task></job_desc>", 35), JOB_MISREAD, JOB_ABOUT_READING, "task",
         std::string("\0", 1), 0, "a NUL byte: the job runner drops this <task>"},
        {"<job_desc><task><command_line>" + std::string(300, 'a') + " b</command_line></task></job_desc>",
         JOB_REPLACED, JOB_ABOUT_VALUE, "", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml.substr(0, 80));
        clear_job_description();
        JOB_FILE_REPORT report;
        // Quiet silences only standard error; the findings are still collected in the report. The
        // capture below checks that nothing was printed.
        report.quiet = true;
        // The stream is opened here rather than through parse, which passes no report.
        FILE* f = fmemopen(const_cast<char*>(c.xml.data()), c.xml.size(), "r");
        ASSERT_TRUE(f);
        ::testing::internal::CaptureStderr();
        int result = parse_job_desc(f, &report);
        EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
        fclose(f);
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(result, report.result);
        if (!*c.element) {
            // The message after the macro is evaluated only if the expectation fails, that is when
            // there is at least one finding, so at(0) has something to return.
            EXPECT_TRUE(report.findings.empty()) << report.findings.at(0).text;
            continue;
        }
        // Other findings in the same report are allowed. The loop does not stop at a match, so the
        // last one with this element and effect is examined. The pointer leads into
        // report.findings, which must not change while it is in use.
        const JOB_FINDING* found = nullptr;
        for (const JOB_FINDING& finding : report.findings) {
            if (finding.element == c.element && finding.effect == c.effect) found = &finding;
        }
        ASSERT_TRUE(found) << (report.findings.empty() ? "none" : report.findings[0].element);
        EXPECT_EQ(c.subject, found->subject);
        EXPECT_NE(std::string::npos, found->text.find(c.text)) << found->text;
        // Only a refusal is tied to a result code; skipped, misread and replaced content leaves
        // the reading successful in these rows.
        if (c.effect == JOB_REFUSED) {
            EXPECT_EQ(c.result, found->result);
        }
        // A negative offset would turn into a huge index in the cast below, so the test stops
        // before it.
        ASSERT_GE(found->offset, 0);
        size_t at = (size_t)found->offset;
        // Where the token begins: past blanks and comments.
        while (!found->exact && at < c.xml.size() &&
               (isspace((unsigned char)c.xml[at]) || !c.xml.compare(at, 4, "<!--"))) {
            // Moves one blank at a time, or past a whole comment. From the offset before "\n<!-- x
            // --> <a>" it passes the newline, jumps behind "-->", passes the space and stops at
            // "<a>". The jump relies on the comment being closed. An exact finding is not moved,
            // since its offset already names the byte meant.
            at = c.xml.compare(at, 4, "<!--") ? at + 1 : c.xml.find("-->", at) + 3;
        }
        EXPECT_EQ(0, c.xml.compare(at, c.at.size(), c.at)) << c.xml.substr(at, 30);
    }
}

// However deep the nesting, the reading is flat and the report bounded.
TEST_F(JobFileTest, AMillionNestedElementsAreReadFlat) {
    // The task sits inside the innermost element, so it is found only if unknown elements are
    // passed through and not skipped with their content. A reader that called itself for each
    // level would need a million stack frames here.
    std::string xml = "<job_desc>";
    for (int i = 0; i < 1000000; i++) xml += "<a>";
    xml += "<task><application>x</application></task>";
    for (int i = 0; i < 1000000; i++) xml += "</a>";
    xml += "</job_desc>";
    FILE* f = fmemopen(const_cast<char*>(xml.data()), xml.size(), "r");
    ASSERT_TRUE(f);
    JOB_FILE_REPORT report;
    report.quiet = true;
    EXPECT_EQ(0, parse_job_desc(f, &report));
    fclose(f);
    ASSERT_EQ(1u, tasks.size());
    EXPECT_EQ("x", tasks[0].application);
    EXPECT_EQ(JOB_REPORT_FINDINGS_MAX, report.findings.size());
    // There are two million unknown tags but one million findings: an opening tag and its matching
    // end count once. What exceeds the limit is counted instead of stored, so the two numbers add
    // up to 1000000.
    EXPECT_EQ(1000000u - JOB_REPORT_FINDINGS_MAX, report.findings_left_out);
}

TEST(StrReplaceAll, Cases) {
    struct Case {
        const char* text;
        const char* name;
        const char* value;
        const char* expected;
    };
    // Besides growing and shrinking replacements, the rows cover names that could keep a loop from
    // ending: a value that contains the name, and an empty name, which matches everywhere and
    // leaves the text as it is.
    const Case cases[] = {
        {"aXbXc", "X", "yy", "ayybyyc"},
        {"XX", "X", "", ""},
        {"abc", "X", "y", "abc"},
        {"$A$A", "$A", "$A$A", "$A$A$A$A"},  // resumes after the inserted value
        {"", "X", "y", ""},
        {"abc", "", "y", "abc"},
    };
    for (const Case& c : cases) {
        char buf[JOB_TEXT_BUF_SIZE];
        snprintf(buf, sizeof(buf), "%s", c.text);
        str_replace_all(buf, c.name, c.value);
        EXPECT_STREQ(c.expected, buf) << c.text << " " << c.name;
    }
}

TEST(StrReplaceAll, GrowthIsCutToTheBuffer) {
    char buf[JOB_TEXT_BUF_SIZE];
    std::string text(4000, 'X');
    snprintf(buf, sizeof(buf), "%s", text.c_str());
    // 4000 letters, each replaced by three, would give 12000 characters. The function takes no
    // size, so callers must pass a buffer of JOB_TEXT_BUF_SIZE; the result is cut to one less,
    // leaving room for the terminator. Macro expansion of a task differs: there, text that does
    // not fit is an error.
    str_replace_all(buf, "X", "abc");
    EXPECT_EQ((size_t)JOB_TEXT_BUF_SIZE - 1, strlen(buf));
    EXPECT_EQ(0, strncmp(buf, "abcabcabc", 9));
}

TEST_F(JobFileTest, BadInput) {
    struct Case {
        const char* xml;
        int result;
        size_t ntasks;
    };
    // Input that ends early is a syntax error, yet tasks completed before that point stay in the
    // list, hence the count of 1 for the second cut-off task. An empty <task/> adds no entry, but
    // a task holding only text does. In the last row the string ends at its NUL byte, so the word
    // behind it is not read.
    const Case cases[] = {
        {"", ERR_XML_SYNTAX, 0},
        {"<job_desc>", ERR_XML_SYNTAX, 0},
        {"<other></other>", ERR_XML_SYNTAX, 0},
        {"<job_desc></job_desc>", 0, 0},
        {"<job_desc><task><application>a</application>", ERR_XML_SYNTAX, 0},
        {"<job_desc><task><application>a</application></task><task><applic", ERR_XML_SYNTAX, 1},
        {"just some text", ERR_XML_SYNTAX, 0},
        {"<job_desc><task>text only</task></job_desc>", 0, 1},
        {"<job_desc><task/><task><weight>x</weight></task></job_desc>", 0, 1},
        {"\x01\x02\xff\xfe<\x80\x81>\x00garbage", ERR_XML_SYNTAX, 0},
    };
    for (const Case& c : cases) {
        clear_job_description();
        EXPECT_EQ(c.result, parse(c.xml)) << c.xml;
        EXPECT_EQ(c.ntasks, tasks.size()) << c.xml;
    }
}

// Content the job runner cannot use safely: the whole file fails with a code and a message
// naming the task or element, after everything has been read.
TEST_F(JobFileTest, ContentErrorsNameTheTaskAndFailTheJobFile) {
    const std::string long_text(JOB_TEXT_BUF_SIZE, 'a');         // 8192: one too many
    // The body is placed before a good task named "later". Regular expression syntax applies to
    // the message, so literal parentheses in it are escaped.
    struct Case {
        const char* what;
        std::string body;  // inside <job_desc>
        int result;
        const char* message;  // a regular expression the log must hold
    };
    // File names are judged by where they lead: sub/../../x goes down once and up twice, so it
    // leaves the slot. In that row the application comes after the bad name and the message still
    // says "app", which shows the check waits until the task is complete. Text interrupted by a
    // comment or a NUL is refused with the same code as text that is too long.
    const Case cases[] = {
        {"absolute fraction file", "<task><application>app</application>"
         "<fraction_done_filename>/tmp/victim</fraction_done_filename></task>",
         ERR_BAD_FILENAME, "task app: fraction_done_filename /tmp/victim is not a file of the slot"},
        {"climbing checkpoint file", "<task><checkpoint_filename>sub/../../x</checkpoint_filename>"
         "<application>app</application></task>",
         ERR_BAD_FILENAME, "task app: checkpoint_filename sub/../../x is not"},
        {"climbing input archive", "<unzip_input><zipfilename>../in.zip</zipfilename></unzip_input>",
         ERR_BAD_FILENAME, "unzip_input zipfilename ../in.zip is not a file of the slot"},
        {"absolute output archive", "<zip_output><zipfilename>/tmp/out.zip</zipfilename></zip_output>",
         ERR_BAD_FILENAME, "zip_output zipfilename /tmp/out.zip is not"},
        {"command line too long", "<task><application>app</application><command_line>" + long_text +
         "</command_line></task>", ERR_BUFFER_OVERFLOW, "task app: command_line could not be read whole"},
        {"comment in the command line", "<task><application>app</application>"
         "<command_line>-a <!-- note --> -b</command_line></task>",
         ERR_BUFFER_OVERFLOW, "task app: command_line could not be read whole"},
        {"NUL in the command line", std::string("<task><application>app</application><command_line>-a ") +
         '\0' + " -b</command_line></task>", ERR_BUFFER_OVERFLOW, "command_line could not be read whole"},
        {"setenv too long", "<task><application>app</application><setenv>X=" + long_text +
         "</setenv></task>", ERR_BUFFER_OVERFLOW, "task app: setenv could not be read whole"},
        {"exec_dir too long", "<task><exec_dir>" + long_text + "</exec_dir></task>",
         ERR_BUFFER_OVERFLOW, "task \\(no application\\): exec_dir could not be read whole"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_job_description();
        ::testing::internal::CaptureStderr();
        int result = parse("<job_desc>" + c.body + "<task><application>later</application></task></job_desc>");
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.result, result);
        EXPECT_TRUE(std::regex_search(log, std::regex(c.message))) << log.substr(0, 400);
        // The file is read to its end: later tasks are still seen (and so would be reported).
        ASSERT_FALSE(tasks.empty());
        EXPECT_EQ("later", tasks.back().application);
        // A task with unusable content is dropped from the list, not kept with the bad field
        // emptied. The two checks below hold the same for archive names.
        for (const TASK& t : tasks) EXPECT_NE("app", t.application);
        EXPECT_TRUE(unzip_filenames.empty());
        EXPECT_TRUE(zip_filename.empty());
    }
}

TEST_F(JobFileTest, NamesInsideTheSlotAndTextsUpToTheLimitAreTaken) {
    const std::string longest(JOB_TEXT_BUF_SIZE - 1, 'a');
    // Two dots count only as a whole path component, so "fd..txt" and "in..zip" are ordinary
    // names; subdirectories and a leading "./" are fine too. The command line has 8191 characters,
    // the most that fit beside the terminator.
    ASSERT_EQ(0, parse("<job_desc><task><application>app</application>"
                       "<fraction_done_filename>sub/fd..txt</fraction_done_filename>"
                       "<checkpoint_filename>./ck</checkpoint_filename>"
                       "<command_line>" + longest + "</command_line></task>"
                       "<unzip_input><zipfilename>in..zip</zipfilename></unzip_input>"
                       "<zip_output><zipfilename>out/x.zip</zipfilename></zip_output></job_desc>"));
    ASSERT_EQ(1u, tasks.size());
    EXPECT_EQ(longest, tasks[0].command_line);
    EXPECT_EQ("sub/fd..txt", tasks[0].fraction_done_filename);
    EXPECT_EQ(std::vector<std::string>{"in..zip"}, unzip_filenames);
    EXPECT_EQ("out/x.zip", zip_filename);
}

// Values the progress arithmetic and the time limit cannot use are reported, naming the task,
// and counted as 0; the job file itself stays good.
TEST_F(JobFileTest, WeightsAndTimeLimitsThatMakeNoSenseCountAsZero) {
    struct Case {
        const char* weight;
        const char* time_limit;
        double expected_weight;
        double expected_limit;
        const char* message;  // regular expression; empty: no message at all
    };
    // The value is judged after conversion, so 1e999 overflows and is reported as inf, and NaN
    // appears as nan. Empty elements give 0 without a message. Text that is no number is treated
    // differently from a senseless number: "abc" keeps the default weight of 1 instead of counting
    // as 0.
    const Case cases[] = {
        {"2.5", "30", 2.5, 30, ""},
        {"0", "0", 0, 0, ""},
        {"", "", 0, 0, ""},
        {"-1", "10", 0, 10, "task app: weight -1 is not a finite number of 0 or more; it counts as 0"},
        {"nan", "10", 0, 10, "task app: weight nan is not"},
        {"-inf", "10", 0, 10, "task app: weight -inf is not"},
        {"1e999", "10", 0, 10, "task app: weight inf is not"},
        {"1", "-5", 1, 0, "task app: time_limit -5 is not a finite number of 0 or more; no limit"},
        {"1", "inf", 1, 0, "task app: time_limit inf is not"},
        {"1", "NaN", 1, 0, "task app: time_limit nan is not"},
        {"abc", "1", 1, 1, "weight is not a number; the default is kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.weight) + " / " + c.time_limit);
        clear_job_description();
        ::testing::internal::CaptureStderr();
        // The application comes last on purpose: the messages about senseless numbers still name
        // the task, so they must be written once the whole task has been read.
        int result = parse(std::string("<job_desc><task><weight>") + c.weight + "</weight><time_limit>" +
                           c.time_limit + "</time_limit><application>app</application></task></job_desc>");
        std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(0, result);
        ASSERT_EQ(1u, tasks.size());
        EXPECT_EQ(c.expected_weight, tasks[0].weight);
        EXPECT_EQ(c.expected_limit, tasks[0].time_limit);
        if (c.message[0]) {
            EXPECT_TRUE(std::regex_search(log, std::regex(c.message))) << log;
        } else {
            EXPECT_EQ("", log);
        }
    }
}

TEST_F(JobFileTest, RealsFollowTheCConventionsWhateverTheLocale) {
    const char* saved = setlocale(LC_ALL, nullptr);
    // The pointer from setlocale may refer to storage that the next call overwrites, so the name
    // is copied before the locale is changed.
    std::string old = saved ? saved : "C";
    // A failed call returns null and leaves the locale as it was, so the test can be skipped here
    // with nothing to restore.
    if (!setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no decimal-comma locale here";
    int result = parse("<job_desc><task><weight>0.25</weight><time_limit>1.5</time_limit></task></job_desc>");
    // The locale belongs to the whole process. It is put back before the assertions, since a
    // failing one leaves the test at once and later tests would run with decimal commas.
    setlocale(LC_ALL, old.c_str());
    ASSERT_EQ(0, result);
    ASSERT_EQ(1u, tasks.size());
    EXPECT_EQ(0.25, tasks[0].weight);
    EXPECT_EQ(1.5, tasks[0].time_limit);
}

TEST_F(JobFileTest, RepeatedMessagesAreCapped) {
    // Opening and closing tags each give a message here, 10000 in all. The first 100 are written
    // and a summary line stands for the other 9900, which makes 101 lines.
    std::string nested;
    for (int i = 0; i < 5000; i++) nested += "<a>";
    for (int i = 0; i < 5000; i++) nested += "</a>";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0, parse("<job_desc>" + nested + "<task><application>x</application></task></job_desc>"));
    std::string log = ::testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (char ch : log) lines += ch == '\n';
    EXPECT_EQ(101u, lines);
    EXPECT_NE(std::string::npos, log.find("job.xml: 9900 more messages like these not shown\n")) << log.substr(log.size() - 200);
    EXPECT_EQ(1u, tasks.size());
    // Reports about tasks count alike.
    clear_job_description();
    std::string many;
    // Each task gives one message about its weight: 100 are shown and 200 summed up. The cap
    // limits only the log, so all 300 tasks are still read.
    for (int i = 0; i < 300; i++) many += "<task><weight>-1</weight></task>";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0, parse("<job_desc>" + many + "</job_desc>"));
    log = ::testing::internal::GetCapturedStderr();
    lines = 0;
    for (char ch : log) lines += ch == '\n';
    EXPECT_EQ(101u, lines);
    EXPECT_NE(std::string::npos, log.find("job.xml: 200 more messages like these not shown\n"));
    EXPECT_EQ(300u, tasks.size());
    // The count starts afresh with every read.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0, parse("<job_desc><b/></job_desc>"));
    EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find("unexpected tag in job.xml: b/\n"));
}

// Opening a FIFO for reading normally waits until a writer appears, and none does here, so a
// reader that simply opened the file would hang the test. Three ways of reaching one are tried:
// directly, through a soft-link file and through a symbolic link.
TEST_F(JobFileTest, AJobFileThatIsNoRegularFileNeverBlocks) {
    TempDir dir;
    char saved[4096];
    // parse_job_file looks for job.xml in the working directory, which is shared by the whole
    // process, so the old directory is noted here and entered again at the end.
    ASSERT_TRUE(getcwd(saved, sizeof(saved)));
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    ASSERT_EQ(0, mkfifo("job.xml", 0644));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_FOPEN_FAILED, parse_job_file());
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("can't open job file job.xml: not a regular file")) << log;
    // A soft-link file leading to a FIFO.
    ASSERT_EQ(0, unlink("job.xml"));
    ASSERT_EQ(0, mkfifo("real.xml", 0644));
    ASSERT_TRUE(write_file(dir.file("job.xml"), "<soft_link>real.xml</soft_link>\n"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_FOPEN_FAILED, parse_job_file());
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("real.xml: not a regular file")) << log;
    // A link of the file system to a FIFO.
    ASSERT_EQ(0, unlink("job.xml"));
    ASSERT_EQ(0, symlink("real.xml", "job.xml"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_FOPEN_FAILED, parse_job_file());
    log = ::testing::internal::GetCapturedStderr();
    // The message names the path that was to be opened: job.xml for a symbolic link, which the
    // system resolves, but real.xml for a soft-link file, whose text the reader resolves itself.
    EXPECT_NE(std::string::npos, log.find("can't open job file job.xml: not a regular file")) << log;
    ASSERT_EQ(0, chdir(saved));
}

TEST_F(JobFileTest, JobFileFromTheSlot) {
    TempDir dir;
    char saved[4096];
    ASSERT_TRUE(getcwd(saved, sizeof(saved)));
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    // The directory is still empty, so this is the plain case of a missing job.xml.
    EXPECT_EQ(ERR_FOPEN_FAILED, parse_job_file());

    // job.xml as a soft link file pointing at the real description.
    ASSERT_TRUE(write_file(dir.file("real.xml"), "<job_desc><task><application>x</application></task></job_desc>"));
    ASSERT_TRUE(write_file(dir.file("job.xml"), "<soft_link>real.xml</soft_link>\n"));
    EXPECT_EQ(0, parse_job_file());
    EXPECT_EQ(1u, tasks.size());

    // A link of the file system is followed, and what it leads to is never read as a soft-link
    // file.
    ASSERT_EQ(0, unlink("job.xml"));
    ASSERT_EQ(0, symlink("real.xml", "job.xml"));
    // Without this the task from the previous reading would still be in the list, and the count
    // below would not speak for the new reading alone.
    clear_job_description();
    EXPECT_EQ(0, parse_job_file());
    EXPECT_EQ(1u, tasks.size());
    ASSERT_TRUE(write_file(dir.file("soft.xml"), "<soft_link>real.xml</soft_link>\n"));
    ASSERT_EQ(0, unlink("job.xml"));
    // Two steps of different kinds: the system follows job.xml to soft.xml, whose content is then
    // taken as the description itself. As it begins with <soft_link> and not <job_desc>, the
    // reading fails and real.xml is not reached.
    ASSERT_EQ(0, symlink("soft.xml", "job.xml"));
    clear_job_description();
    ::testing::internal::CaptureStderr();
    EXPECT_NE(0, parse_job_file()) << "the soft-link text is no description";
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, tasks.size());
    ASSERT_EQ(0, chdir(saved));
}

}  // namespace
