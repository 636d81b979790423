// Archive steps whose failure comes from a rename, which retries for five seconds first.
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

TEST_F(ArchiveRenames, AnArchiveThatCannotBeMovedToItsNameEndsTheJob) {
  ASSERT_TRUE(write_file("out.txt", "result"));
  tag_regexp* pattern = nullptr;
  ASSERT_EQ(0, re_comp_w(&pattern, "out"));
  zip_patterns.push_back(pattern);
  zip_filename = "no_such_dir/result.zip";
  EXPECT_EXIT(do_zip_outputs(), ::testing::ExitedWithCode(1),
              "failed to rename temp.zip: -109\n");
  EXPECT_EQ("result", read_file("out.txt"));
}

}  // namespace
