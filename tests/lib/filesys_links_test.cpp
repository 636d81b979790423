// Deleting and renaming where links and directories stand in the way: a dangling link is
// removed, and a rename onto a directory fails instead of moving the file into it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "error_numbers.h"
#include "filesys.h"
#include "test_util.h"

namespace {

TEST(FilesysLinks, DeleteRemovesADanglingLink) {
    TempDir dir;
    std::string link = dir.file("dangling");
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), link.c_str()), 0);
    EXPECT_EQ(nuvix_delete_file(link.c_str()), 0);
    struct stat sb;
    EXPECT_NE(lstat(link.c_str(), &sb), 0) << "the link is still there";
}

TEST(FilesysLinks, DeleteOfAMissingNameSucceeds) {
    TempDir dir;
    EXPECT_EQ(nuvix_delete_file(dir.file("missing").c_str()), 0);
}

TEST(FilesysLinks, RenameOntoANonEmptyDirectoryFails) {
    TempDir dir;
    std::string from = dir.file("result.txt");
    std::string onto = dir.file("taken");
    ASSERT_TRUE(write_file(from, "data"));
    ASSERT_EQ(mkdir(onto.c_str(), 0700), 0);
    ASSERT_TRUE(write_file(onto + "/occupant", "x"));
    EXPECT_EQ(nuvix_rename(from.c_str(), onto.c_str()), ERR_RENAME_FAILED);
    EXPECT_EQ(read_file(from), "data") << "the file was moved away";
    EXPECT_FALSE(file_exists(onto + "/result.txt"));
}

}  // namespace
