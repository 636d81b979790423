// Hand-made and hostile slots through the client emulator: archives that would replace the
// system's own files, FIFOs and names leading out of the slot, values that make no sense.
// Each row gives what the slot holds, the exit status, the message, and what must not happen:
// no task run (where the row says so), no file outside the slot touched, no hang past the
// deadline.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "../zip/zip_builder.h"
#include "wrapper_slot.h"
#include "zip_facade.h"

using namespace wrapper_e2e;

namespace {

// A directory beside the slot with a file no job may touch.
struct Outside {
    TempDir dir;
    std::string victim = dir.file("victim.txt");
    Outside() { nuvix_test::write_file(victim, "precious\n"); }
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.path().c_str())) {
            while (struct dirent* e = readdir(d)) names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

class HostileSlot;

struct HostileCase {
    const char* name;
    // Lays out the slot; job.xml included. The task that would run writes "ran.txt".
    std::function<void(HostileSlot&, const Outside&)> prepare;
    std::vector<std::string> args;
    int status;             // exit status as the client reads it
    const char* message;    // regular expression the job's log must hold
    bool in_slot_log;       // the message must be in the slot's stderr.txt itself
    bool task_runs;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileSlot : public WrapperSlot, public ::testing::WithParamInterface<HostileCase> {
public:
    using WrapperSlot::path;
    using WrapperSlot::put;
    void archive(const std::string& name, const std::vector<zip_builder::ENTRY_RECIPE>& entries) {
        ASSERT_TRUE(nuvix_test::write_file(path(name), zip_builder::build(entries)));
    }
};

std::string ran_task(const std::string& extra = "", const std::string& before = "") {
    return task_xml(before + "write ran.txt yes", extra);
}

// Input archives that would overwrite what the platform or the job runner keeps in the slot.
std::string unzip_job(const std::string& tasks) {
    return job_xml("<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" + tasks);
}

const HostileCase cases[] = {
    {"ArchiveWithACheckpoint",
     [](HostileSlot& s, const Outside&) {
         s.archive("in.zip", {{"data.txt", "d"}, {"wrapper_checkpoint.txt", "1 0 0\n"}});
         s.put("job.xml", unzip_job(ran_task()));
     },
     {}, 1, "holds wrapper_checkpoint.txt.*\nnuvix_unzip\\(\\) error: 100\nan entry would be written", true,
     false},
    {"ArchiveWithTheChannelFile",
     [](HostileSlot& s, const Outside&) {
         s.archive("in.zip", {{"nuvix_mmap_file", std::string(100, 'x')}});
         s.put("job.xml", unzip_job(ran_task()));
     },
     {}, 1, "holds nuvix_mmap_file", true, false},
    {"ArchiveWithTheJobFileUnderADotPath",
     [](HostileSlot& s, const Outside&) {
         s.archive("in.zip", {{"./job.xml", "<job_desc></job_desc>"}});
         s.put("job.xml", unzip_job(ran_task()));
     },
     {}, 1, "holds ./job.xml", true, false},
    {"ArchiveThatIsNotAnArchive",
     [](HostileSlot& s, const Outside&) {
         s.put("in.zip", "just text");
         s.put("job.xml", unzip_job(ran_task()));
     },
     {}, 1, "nuvix_unzip\\(\\) error: 219\nnot a ZIP archive\n", true, false},
    {"InputArchiveIsAFifo",
     [](HostileSlot& s, const Outside&) {
         ASSERT_EQ(0, mkfifo(s.path("in.zip").c_str(), 0644));
         s.put("job.xml", unzip_job(ran_task()));
     },
     {}, 1, "input archive in.zip is not a regular file", true, false},
    {"JobFileIsAFifo",
     [](HostileSlot& s, const Outside&) { ASSERT_EQ(0, mkfifo(s.path("job.xml").c_str(), 0644)); },
     {}, 148, "can't open job file job.xml: not a regular file.*\n.*can't parse job file: -108", true, false},
    {"AbsoluteFractionFile",
     [](HostileSlot& s, const Outside& o) {
         s.put("job.xml", job_xml(ran_task("<fraction_done_filename>" + o.victim + "</fraction_done_filename>")));
     },
     {}, 31, "fraction_done_filename /.*victim.txt is not a file of the slot directory.*\n.*can't parse job file: -225",
     true, false},
    {"ClimbingCheckpointFile",
     [](HostileSlot& s, const Outside&) {
         s.put("job.xml", job_xml(ran_task("<checkpoint_filename>../ck</checkpoint_filename>")));
     },
     {}, 31, "checkpoint_filename \\.\\./ck is not a file of the slot", true, false},
    {"ClimbingInputArchive",
     [](HostileSlot& s, const Outside&) {
         s.put("job.xml", job_xml("<unzip_input><zipfilename>../in.zip</zipfilename></unzip_input>" + ran_task()));
     },
     {}, 31, "unzip_input zipfilename \\.\\./in.zip is not", true, false},
    {"AbsoluteOutputArchive",
     [](HostileSlot& s, const Outside& o) {
         s.put("job.xml", job_xml("<zip_output><zipfilename>" + o.dir.file("out.zip") +
                                  "</zipfilename><filename>txt</filename></zip_output>" + ran_task()));
     },
     {}, 31, "zip_output zipfilename /.*out.zip is not", true, false},
    {"CommandLineTooLong",
     [](HostileSlot& s, const Outside&) {
         s.put("job.xml", job_xml(task_xml(std::string(8192, 'a'))));
     },
     {}, 138, "command_line could not be read whole", true, false},
    {"CommentInTheCommandLine",
     [](HostileSlot& s, const Outside&) {
         s.put("job.xml", job_xml(task_xml("write ran.txt <!-- why --> yes")));
     },
     {}, 138, "command_line could not be read whole", true, false},
    {"CommandLineTooLongOnceArgumentsAreAppended",
     [](HostileSlot& s, const Outside&) {
         s.put("job.xml", job_xml(task_xml(std::string(8185, 'a'), "<append_cmdline_args/>")));
     },
     {"--nthreads", "1"}, 138, "command line of .* has 8198 characters; at most 8191 fit", true, false},
    {"PatternThatDoesNotCompile",
     [](HostileSlot& s, const Outside&) {
         s.put("job.xml", job_xml("<zip_output><zipfilename>o.zip</zipfilename><filename>a(b</filename>"
                                  "</zip_output>" + ran_task()));
     },
     {}, 1, "re_comp_w\\(\\) failed: -", true, false},
    // The rest run their task, which must then do its work undisturbed.
    {"FifoAsFractionFile",
     [](HostileSlot& s, const Outside&) {
         s.put("job.xml", job_xml(ran_task("<fraction_done_filename>fd</fraction_done_filename>", "fifo fd sleep 2 ")));
     },
     {}, 0, "fraction_done_filename fd is not a regular file; it is not read", false, true},
    {"FifoAsCheckpointFile",
     [](HostileSlot& s, const Outside&) {
         s.put("job.xml", job_xml(ran_task("<checkpoint_filename>ck</checkpoint_filename>", "fifo ck sleep 2 ")));
     },
     {}, 0, "checkpoint_filename ck is not a regular file", false, true},
    {"CheckpointCountBeyondTheIntRange",
     [](HostileSlot& s, const Outside&) {
         s.put("wrapper_checkpoint.txt", "4294967297 0 0\n");
         s.put("job.xml", job_xml(ran_task()));
     },
     {}, 0, "starting", false, true},
    {"NegativeTimeLimit",
     [](HostileSlot& s, const Outside&) {
         s.put("job.xml", job_xml(ran_task("<time_limit>-1</time_limit>", "sleep 2 ")));
     },
     {}, 0, "time_limit -1 is not a finite number of 0 or more; no limit", true, true},
    {"TrickleOfZero",
     [](HostileSlot& s, const Outside&) { s.put("job.xml", job_xml(ran_task("", "sleep 2 "))); },
     {"--trickle", "0"}, 0, "--trickle 0 ignored: the period must be a positive number", true, true},
    {"TrickleNotANumber",
     [](HostileSlot& s, const Outside&) { s.put("job.xml", job_xml(ran_task("", "sleep 2 "))); },
     {"--trickle", "nan"}, 0, "--trickle nan ignored", true, true},
    {"FinishMarkerCannotBeWritten",
     [](HostileSlot& s, const Outside&) {
         ASSERT_EQ(0, mkdir(s.path("nuvix_finish_called").c_str(), 0755));
         s.put("job.xml", job_xml(ran_task()));
     },
     {}, 0, "can't write nuvix_finish_called: Is a directory", true, true},
    {"DeeplyNestedJobFile",
     [](HostileSlot& s, const Outside&) {
         std::string nested;
         for (int i = 0; i < 100000; i++) nested += "<a>";
         for (int i = 0; i < 100000; i++) nested += "</a>";
         s.put("job.xml", job_xml(nested + ran_task()));
     },
     {}, 0, "job.xml: 199900 more messages like these not shown\n", true, true},
};

TEST_P(HostileSlot, EndsAsItShouldAndTouchesNothingElse) {
    const HostileCase& c = GetParam();
    Outside outside;
    std::vector<std::string> outside_before = outside.listing();
    c.prepare(*this, outside);
    int status = run_to_end(c.args, 30);
    ASSERT_NE(-1, status) << "no end within the deadline";
    EXPECT_EQ(c.status, status);
    std::string all = log();
    EXPECT_TRUE(std::regex_search(all, std::regex(c.message))) << all.substr(all.size() > 2000 ? all.size() - 2000 : 0);
    if (c.in_slot_log) {
        std::string slot_log = slot_file("stderr.txt");
        EXPECT_TRUE(std::regex_search(slot_log, std::regex(c.message))) << slot_log.substr(slot_log.size() > 2000 ? slot_log.size() - 2000 : 0);
    }
    EXPECT_EQ(c.task_runs, exists("ran.txt"));
    if (c.task_runs) {
        EXPECT_EQ("yes\n", slot_file("ran.txt"));
    }
    EXPECT_EQ("precious\n", nuvix_test::read_file(outside.victim));
    EXPECT_EQ(outside_before, outside.listing());
    // Nothing an archive held was written when the archive was refused.
    if (c.status == 1) {
        EXPECT_FALSE(exists("data.txt"));
    }
    // The log stays small however many messages the job file provoked.
    EXPECT_LT(all.size(), 64u * 1024u);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileSlot, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             return std::string(info.param.name);
                         });

// A command line longer than the old 4095-character cut reaches the task whole.
TEST_F(WrapperSlot, ALongCommandLineReachesTheTaskWhole) {
    std::string words;
    for (int i = 0; i < 250; i++) words += " word" + std::string(25, 'a' + i % 26) + std::to_string(i);
    ASSERT_GT(words.size(), 7000u);
    put("job.xml", job_xml(task_xml("args a.txt" + words)));
    EXPECT_EQ(0, run_to_end({}, 30));
    std::string got = slot_file("a.txt");
    EXPECT_NE(std::string::npos, got.find("word" + std::string(25, 'a' + 249 % 26) + "249\n--\n")) << got.size();
}

// Of the files the system makes in the slot after the initial list was taken, only its log
// and the list itself are outputs a pattern may pack; the lock file, the channel file and the
// temporaries stay out whatever the patterns say.
TEST_F(WrapperSlot, OnlyTheLogAndTheListOfTheSystemsFilesReachTheOutputArchive) {
    put("job.xml", job_xml("<zip_output><zipfilename>out.zip</zipfilename><filename>.</filename></zip_output>" +
                           task_xml("write result.txt r")));
    EXPECT_EQ(0, run_to_end({}, 30));
    TempDir unpacked;
    ZipFileList dest{unpacked.path()};
    ASSERT_EQ(0, nuvix_zip(ZIP_EXTRACT, path("out.zip"), &dest));
    std::vector<std::string> names;
    if (DIR* d = opendir(unpacked.path().c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"initial_file_list", "result.txt", "stderr.txt"}), names);
}

}  // namespace
