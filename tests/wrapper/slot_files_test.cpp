// The slot's system files, the confinement rule for job-file names, non-blocking opens.
#include "slot_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "job_file.h"
#include "test_util.h"

namespace {

// The rule goes by whole path components. A component equal to ".." is refused wherever it stands,
// so "sub/../x" fails although it would resolve inside the slot, while "a..b", "..a/b" and
// "sub/..." merely contain dots and pass. A leading slash is refused too.
TEST(SlotFiles, NamesThatStayInTheSlot) {
    struct Case {
        const char* name;
        bool stays;
    } cases[] = {
        {"", true},          {"fd.txt", true},       {"sub/fd.txt", true}, {"./fd", true},
        {"a..b", true},      {"..a/b", true},        {"sub/...", true},    {"/tmp/x", false},
        {"/", false},        {"..", false},          {"../x", false},      {"sub/../x", false},
        {"sub/..", false},   {"a//../b", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.stays, stays_in_slot(c.name)) << c.name;
}

// The answer depends on the global zip_filename as well as on fixed names, so the job description
// is cleared before the first check.
TEST(SlotFiles, TheSystemsOwnNames) {
    clear_job_description();
    const char* system_names[] = {"wrapper_checkpoint.txt", "wrapper_checkpoint.txt.tmp", "nuvix_mmap_file",
                                  "init_data.xml", "job.xml", "nuvix_lockfile", "nuvix_finish_called",
                                  "nuvix_temporary_exit", "stderr.txt", "stderr.old", "initial_file_list",
                                  "initial_file_list_temp", "temp.zip"};
    for (const char* name : system_names) EXPECT_TRUE(is_system_file(name)) << name;
    // Names must match whole and in the same case. "out.zip" is still ordinary here and becomes a
    // system file once zip_filename names it below.
    const char* ordinary[] = {"stdout.txt", "job.xml.bak", "Job.xml", "out.zip", "", "wrapper_checkpoint"};
    for (const char* name : ordinary) EXPECT_FALSE(is_system_file(name)) << name;
    zip_filename = "out.zip";
    EXPECT_TRUE(is_system_file("out.zip"));
    // EXPECT failures do not return early, so this is reached and the global does not leak into
    // later tests.
    clear_job_description();
}

// This set differs from the system files: stderr.txt and initial_file_list are system files but
// may be packed. Temporary names match by pattern, so ".nuvix_unzip_4711_d0" is held back, while
// ".nuvix_unzip_12_d", with no number after the d, is not.
TEST(SlotFiles, NamesTheArchiveNeverHolds) {
    clear_job_description();
    zip_filename = "out.zip";
    struct Case {
        const char* name;
        bool never;
    } cases[] = {
        {"wrapper_checkpoint.txt.tmp", true}, {"initial_file_list_temp", true}, {"temp.zip", true},
        {"temp.zip.a1B2c3", true},            {"temp.zip.nuvix_part_3", true},   {"nuvix_lockfile", true},
        {"nuvix_mmap_file", true},            {"out.zip", true},                 {".nuvix_unzip_4711_d0", true},
        {".nuvix_unzip_4711_x", true},        {".nuvix_unzip_4711_r", true},     {".nuvix_unzip_4711_12", true},
        {"stderr.txt", false},                {"initial_file_list", false},      {"stdout.txt", false},
        {"wrapper_checkpoint.txt", true},     {"nuvix_slot_claim", true},        {".nuvix_unzip_x", false},         {".nuvix_unzip_12_y", false},
        {".nuvix_unzip_12_d", false},         {"temp.zip.txt", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.never, is_never_packed(c.name)) << c.name;
    clear_job_description();
}

TEST(SlotFiles, OnlyRegularFilesAreOpenedAndNothingBlocks) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("plain"), "0.5\n"));
    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang
    // the test.
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0644));
    ASSERT_EQ(0, mkdir(dir.file("dir").c_str(), 0755));
    // The target is resolved from the link's own directory, so no chdir is needed.
    ASSERT_EQ(0, symlink("plain", dir.file("link").c_str()));
    struct Case {
        const char* name;
        bool opened;
        // Tells a file of the wrong kind from a missing one; both give a null FILE.
        bool not_regular;
    } cases[] = {{"plain", true, false}, {"link", true, false}, {"fifo", false, true},
                 {"dir", false, true},   {"missing", false, false}};
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so the check fails unless the call sets
        // the flag, on success too.
        bool not_regular = !c.not_regular;
        FILE* f = open_regular_for_reading(dir.file(c.name).c_str(), not_regular);
        EXPECT_EQ(c.opened, f != nullptr) << c.name;
        EXPECT_EQ(c.not_regular, not_regular) << c.name;
        if (f) {
            char line[16] = "";
            EXPECT_TRUE(fgets(line, sizeof(line), f));
            EXPECT_STREQ("0.5\n", line);
            fclose(f);
        }
    }
    bool not_regular = false;
    // A character device opens without blocking, yet it is refused for its type.
    EXPECT_EQ(nullptr, open_regular_for_reading("/dev/null", not_regular));
    EXPECT_TRUE(not_regular);
}

}  // namespace
