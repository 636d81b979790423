// The archive steps of the real job runner under a task or an archive that aims out of the
// slot, through the client emulator: links and special files under names the output
// patterns match, archives that claim more than the slot may hold or hold an entry that is
// refused, a symbolic link under the output archive's name, the client's death while a
// stubborn task ends, and a start after a run killed while it unpacked. Each row gives what
// the slot holds, what the task's wait lets the test add, the exit status, the log line and
// what must (not) be in the slot or outside it afterwards.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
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

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

class ArchiveSlot;

struct ArchiveCase {
    const char* name;
    std::function<void(ArchiveSlot&)> before;  // the slot, job.xml included
    std::function<void(ArchiveSlot&)> during;  // once the task waits (it writes "waiting")
    bool release;                              // then lets the task go on ("go")
    int status;
    const char* message;                       // regular expression the log must hold
    std::function<void(ArchiveSlot&)> after;   // further checks
};

void PrintTo(const ArchiveCase& c, std::ostream* os) { *os << c.name; }

class ArchiveSlot : public WrapperSlot, public ::testing::WithParamInterface<ArchiveCase> {
public:
    using WrapperSlot::exists;
    using WrapperSlot::log;
    using WrapperSlot::path;
    using WrapperSlot::put;
    using WrapperSlot::slot_file;
    // A directory beside the slot with a file no job may read or touch.
    TempDir outside;
    std::string victim = outside.file("victim.txt");
    CLIENT_EMULATOR& client() { return emu; }

    void archive(const std::string& name, const std::vector<zip_builder::ENTRY_RECIPE>& entries) {
        ASSERT_TRUE(nuvix_test::write_file(path(name), zip_builder::build(entries)));
    }
    // The victim's path as a link in the slot climbs to it.
    std::string climbing_to_victim() {
        char real[PATH_MAX];
        if (!realpath(emu.slot_dir().c_str(), real)) return "";
        std::string up;
        for (const char* p = real; *p; p++) {
            if (*p == '/') up += "../";
        }
        char target[PATH_MAX];
        if (!realpath(victim.c_str(), target)) return "";
        return up + (target + 1);
    }
    // Entry names of the slot's output archive.
    std::vector<std::string> packed(const std::string& archive = "out.zip") {
        TempDir unpacked;
        ZipFileList dest{unpacked.path()};
        EXPECT_EQ(0, nuvix_zip(ZIP_EXTRACT, path(archive), &dest));
        return names_in(unpacked.path());
    }
};

std::string task(const std::string& after_wait = "") {
    return task_xml("write waiting yes wait go " + after_wait);
}
std::string output_job(const std::string& pattern, const std::string& tasks) {
    return job_xml("<zip_output><zipfilename>out.zip</zipfilename><filename>" + pattern +
                   "</filename></zip_output>\n" + tasks);
}
std::string input_job(const std::string& tasks) {
    return job_xml("<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" + tasks);
}

zip_builder::ENTRY_RECIPE claiming(const std::string& name, int64_t size) {
    zip_builder::ENTRY_RECIPE e{name, "abc"};
    e.deflate = true;
    e.declared_size = size;
    return e;
}

const ArchiveCase cases[] = {
    {"LinksAndSpecialFilesUnderMatchingNames",
     [](ArchiveSlot& s) { s.put("job.xml", output_job("^res_", task("write res_out.txt result"))); },
     [](ArchiveSlot& s) {
         ASSERT_EQ(0, symlink(s.victim.c_str(), s.path("res_link").c_str()));
         ASSERT_EQ(0, symlink(s.climbing_to_victim().c_str(), s.path("res_rel").c_str()));
         ASSERT_EQ(0, symlink("/proc/self/environ", s.path("res_env").c_str()));
         ASSERT_EQ(0, symlink("nowhere", s.path("res_dangling").c_str()));
         ASSERT_EQ(0, symlink("res_out.txt", s.path("res_inside").c_str()));
         ASSERT_EQ(0, mkfifo(s.path("res_fifo").c_str(), 0644));
         ASSERT_EQ(0, mkdir(s.path("res_dir").c_str(), 0755));
     },
     true, 0, "output res_link -> /.*victim.txt leads outside the slot; not packed\n",
     [](ArchiveSlot& s) {
         EXPECT_EQ((std::vector<std::string>{"res_inside", "res_out.txt"}), s.packed());
         std::string log = s.log();
         for (const char* line : {"output res_rel -> ../", "output res_env -> /proc/self/environ leads outside",
                                  "output res_dangling -> nowhere leads to no file", "output res_fifo is a FIFO",
                                  "output res_dir is a directory"}) {
             EXPECT_NE(std::string::npos, log.find(line)) << line;
         }
         EXPECT_EQ(1u, count_of(log, "output res_rel ")) << log;
     }},
    {"AnArchiveClaimingGigabytesFromAFewBytes",
     [](ArchiveSlot& s) {
         s.archive("in.zip", {{"data.txt", "d"}, claiming("bomb.dat", int64_t(4) << 30)});
         s.put("job.xml", input_job(task_xml("write ran.txt yes")));
     },
     nullptr, true, 1,
     "nuvix_unzip\\(\\) error: 110\nthe entries' recorded sizes add up to more than 1 GiB and 1,000 times",
     [](ArchiveSlot& s) {
         EXPECT_FALSE(s.exists("data.txt"));
         EXPECT_FALSE(s.exists("bomb.dat"));
     }},
    {"AnArchiveOverTheInitDatasDiskAllowance",
     [](ArchiveSlot& s) {
         s.client().aid.rsc_disk_bound = 4000;
         ASSERT_EQ(0, s.client().write_init_data());
         s.archive("in.zip", {{"data.txt", std::string(3000, 'd')}, {"more.txt", std::string(3000, 'm')}});
         s.put("job.xml", input_job(task_xml("write ran.txt yes")));
     },
     nullptr, true, 1, "nuvix_unzip\\(\\) error: 109\nthe entries' recorded sizes add up to more than the slot's",
     [](ArchiveSlot& s) { EXPECT_FALSE(s.exists("data.txt")); }},
    {"ARefusedEntryIsNamed",
     [](ArchiveSlot& s) {
         s.archive("in.zip", {{"data.txt", "d"}, {"../../escape.txt", "x"}});
         s.put("job.xml", input_job(task_xml("write ran.txt yes")));
     },
     nullptr, true, 1,
     "input archive in.zip: entry \\.\\./\\.\\./escape.txt failed; nothing of the archive is unpacked\n"
     "nuvix_unzip\\(\\) error: 100\n",
     [](ArchiveSlot& s) { EXPECT_FALSE(s.exists("data.txt")); }},
    {"ALinkedArchiveNameLeadingOutOfTheSlot",
     [](ArchiveSlot& s) { s.put("job.xml", output_job("^res_", task("write res_out.txt result"))); },
     [](ArchiveSlot& s) {
         ASSERT_EQ(0, symlink(s.outside.file("taken.zip").c_str(), s.path("out.zip").c_str()));
     },
     true, 1, "nuvix_zip\\(\\) failed: 111\na link leads outside the slot\n",
     [](ArchiveSlot& s) {
         EXPECT_FALSE(nuvix_test::file_exists(s.outside.file("taken.zip")));
         struct stat sb;
         ASSERT_EQ(0, lstat(s.path("out.zip").c_str(), &sb));
         EXPECT_TRUE(S_ISLNK(sb.st_mode));
     }},
    {"ALinkedArchiveNameInsideTheSlot",
     [](ArchiveSlot& s) { s.put("job.xml", output_job("^res_", task("write res_out.txt result"))); },
     [](ArchiveSlot& s) {
         ASSERT_EQ(0, mkdir(s.path("results").c_str(), 0755));
         ASSERT_EQ(0, symlink("results/final.zip", s.path("out.zip").c_str()));
     },
     true, 0, "",
     [](ArchiveSlot& s) {
         EXPECT_EQ(std::vector<std::string>{"res_out.txt"}, s.packed("results/final.zip"));
         struct stat sb;
         ASSERT_EQ(0, lstat(s.path("out.zip").c_str(), &sb));
         EXPECT_TRUE(S_ISLNK(sb.st_mode)) << "the link was replaced";
     }},
    // The task ignores SIGTERM, so the ending takes seconds; the client's death is one line.
    {"TheClientsDeathIsLoggedOnceThroughTheEnding",
     [](ArchiveSlot& s) { s.put("job.xml", job_xml(task_xml("ignore_term write waiting yes wait go"))); },
     [](ArchiveSlot& s) {
         s.client().stop_pump();
         ASSERT_EQ(0, truncate(s.path("nuvix_mmap_file").c_str(), 0));
     },
     false, 0, "timer handler: client dead, exiting\n",
     [](ArchiveSlot& s) {
         EXPECT_EQ(1u, count_of(s.slot_file("stderr.txt"), "timer handler: client dead, exiting")) << s.log();
     }},
};

TEST_P(ArchiveSlot, EndsAsItShouldAndReadsNothingOutside) {
    const ArchiveCase& c = GetParam();
    ASSERT_TRUE(nuvix_test::write_file(victim, "the host's secret\n"));
    std::vector<std::string> outside_before = names_in(outside.path());
    c.before(*this);
    start();
    if (c.during) {
        ASSERT_TRUE(wait_file("waiting", 30)) << log();
        c.during(*this);
        if (c.release) put("go", "");
    }
    int status = wait_end(60);
    ASSERT_NE(-1, status) << "no end within the deadline\n" << log();
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << log();
    EXPECT_EQ(c.status, WEXITSTATUS(status)) << log();
    std::string all = log();
    EXPECT_TRUE(std::regex_search(all, std::regex(c.message))) << all;
    if (c.after) c.after(*this);
    if (c.status == 1 && !c.during) {
        EXPECT_FALSE(exists("ran.txt")) << "the task ran after the archive failed";
    }
    EXPECT_EQ("the host's secret\n", nuvix_test::read_file(victim));
    EXPECT_EQ(outside_before, names_in(outside.path()));
    // The host's secret is nowhere in the slot, archives included (stored or not).
    for (const std::string& name : names_in(emu.slot_dir())) {
        struct stat sb;
        if (lstat(path(name).c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;  // a FIFO would block
        EXPECT_EQ(std::string::npos, slot_file(name).find("host's secret")) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ArchiveSlot, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<ArchiveCase>& info) {
                             return std::string(info.param.name);
                         });

bool staged_names_in(const std::string& dir) {
    for (const std::string& name : names_in(dir)) {
        if (name.compare(0, 13, ".nuvix_unzip_") == 0) return true;
    }
    return false;
}

// A run killed while it unpacks leaves its staged directory with part of the archive; the
// next start removes it, unpacks the archive whole and runs the job. The archive is large
// enough for the kill to land inside the extraction; should a machine be fast enough to
// finish first, the round is tried again with twice the files.
TEST_F(WrapperSlot, AStartRemovesWhatARunKilledWhileUnpackingStaged) {
    bool caught = false;
    size_t files = 20000;
    for (int round = 0; round < 4 && !caught; round++, files *= 2) {
        SCOPED_TRACE(files);
        emu.~CLIENT_EMULATOR();
        new (&emu) CLIENT_EMULATOR();
        make_slot(true);
        std::vector<zip_builder::ENTRY_RECIPE> entries;
        for (size_t i = 0; i < files; i++) {
            entries.push_back({"data/f" + std::to_string(i), std::string(64, (char)('a' + i % 26))});
        }
        ASSERT_TRUE(nuvix_test::write_file(path("in.zip"), zip_builder::build(entries)));
        put("job.xml", job_xml("<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" +
                               task_xml("write ran.txt yes")));
        start();
        caught = nuvix_test::wait_until([&] { return staged_names_in(emu.slot_dir()) || exists("ran.txt"); },
                                        60, 0.0005) &&
                 !exists("ran.txt") && !exists("data");
        kill(wrapper_pid, SIGKILL);
        ASSERT_NE(-1, wait_end(30));
        if (!caught) continue;
        ASSERT_TRUE(staged_names_in(emu.slot_dir())) << "nothing staged was left to remove";
        EXPECT_EQ(0, run_to_end({}, 120)) << log();
        EXPECT_FALSE(staged_names_in(emu.slot_dir())) << "left after the restart";
        EXPECT_EQ(files, names_in(path("data")).size());
        EXPECT_FALSE(exists("in.zip"));
        EXPECT_EQ("yes\n", slot_file("ran.txt"));
    }
    EXPECT_TRUE(caught) << "every extraction ended before the kill";
}

}  // namespace
