// Archive steps whose output cannot reach its name (a rename there would retry for five seconds).
// (The initial list's rename cannot be made to fail here: as root nothing in the slot refuses
// it, and a directory in its way is entered by the move utility.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "archive_steps.h"
#include "job_file.h"
#include "regexp.h"
#include "test_util.h"

namespace {

class ArchiveRenames : public ::testing::Test {
 protected:
  TempDir dir;
  char old_cwd[4096];
  void SetUp() override {
    clear_job_description();
    ASSERT_NE(nullptr, getcwd(old_cwd, sizeof old_cwd));
    ASSERT_EQ(0, chdir(dir.path().c_str()));
  }
  void TearDown() override {
    clear_job_description();
    ASSERT_EQ(0, chdir(old_cwd));
  }
};

// A name in a missing directory is refused before anything is packed, without the rename's wait.
TEST_F(ArchiveRenames, AnArchiveThatCannotBeMovedToItsNameEndsTheJob) {
  ASSERT_TRUE(write_file("out.txt", "result"));
  tag_regexp* pattern = nullptr;
  ASSERT_EQ(0, re_comp_w(&pattern, "out"));
  zip_patterns.push_back(pattern);
  zip_filename = "no_such_dir/result.zip";
  EXPECT_EXIT(do_zip_outputs(), ::testing::ExitedWithCode(1),
              "nuvix_zip\\(\\) failed: 104\n");
  EXPECT_EQ("result", read_file("out.txt"));
  EXPECT_FALSE(file_exists("temp.zip"));
}

}  // namespace
