// Putting extracted files in place: whatever is at the name is replaced and never written
// through, the old one waiting at the temporary name, whether that is in the side directory
// or beside the name; and the side directory is fresh and goes again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dir_checks.h"
#include "test_util.h"
#include "zip_facade.h"
#include "zip_place.h"

namespace {

class PlaceFiles : public ::testing::Test {
 protected:
  TempDir dir;
  std::string slot = dir.file("slot");
  int dirfd = -1;
  SIDE_DIR side;
  void SetUp() override {
    ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
    open_slot();
  }
  void TearDown() override {
    side_end(side);
    if (dirfd >= 0) close(dirfd);
  }
  void open_slot() {
    if (dirfd >= 0) {
      side_end(side);
      close(dirfd);
    }
    dirfd = open(slot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    side_begin(side, dirfd);
  }
  std::string side_directory() { return ".nuvix_unzip_" + std::to_string(getpid()) + "_x"; }
};

TEST_F(PlaceFiles, WhateverIsAtTheNameIsReplacedNeverWrittenThrough) {
  const std::string outside = dir.file("outside.dat");
  struct Case {
    const char* what;
    std::function<void()> lay_out;
    const char* old_link;         // what the old name was a link to, if it was one
    std::set<std::string> names;  // in the slot afterwards
  } cases[] = {
      {"free name", [] {}, nullptr, {"f"}},
      {"a file", [&] { write_file(slot + "/f", "old"); }, nullptr, {"f"}},
      {"a hard link of another name",
       [&] {
         write_file(slot + "/other", "old");
         link((slot + "/other").c_str(), (slot + "/f").c_str());
       },
       nullptr, {"f", "other"}},
      {"a link to a file outside", [&] { symlink(outside.c_str(), (slot + "/f").c_str()); },
       outside.c_str(), {"f"}},
      {"a dangling link", [&] { symlink("nowhere", (slot + "/f").c_str()); }, "nowhere", {"f"}},
  };
  for (bool through_side : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (through_side ? ", through the side" : ", beside it"));
      ASSERT_TRUE(nuvix_test::remove_tree(slot));
      ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
      open_slot();
      ASSERT_TRUE(write_file(outside, "outside"));
      c.lay_out();
      struct stat old_sb;
      const bool had_old = lstat((slot + "/f").c_str(), &old_sb) == 0;
      int tmpdir = through_side ? side_fd(side) : dirfd;
      ASSERT_GE(tmpdir, 0);
      const std::string waiting =
          through_side ? slot + "/" + side_directory() + "/7" : slot + "/.tmp";
      ASSERT_TRUE(write_file(waiting, "new"));
      bool old_kept = false;
      EXPECT_EQ(0, swap_into_place(tmpdir, through_side ? "7" : ".tmp", dirfd, "f", old_kept));
      EXPECT_EQ(had_old, old_kept);
      // The old one waits under the temporary name, itself, not what it linked to.
      if (had_old) {
        struct stat sb;
        ASSERT_EQ(0, lstat(waiting.c_str(), &sb));
        EXPECT_EQ(old_sb.st_ino, sb.st_ino);
        ASSERT_EQ(0, unlink(waiting.c_str()));
      }
      side_end(side);
      EXPECT_EQ(c.names, names_in(slot));
      EXPECT_EQ("outside", read_file(outside));
      struct stat sb;
      ASSERT_EQ(0, lstat((slot + "/f").c_str(), &sb));
      EXPECT_TRUE(S_ISREG(sb.st_mode));
      EXPECT_EQ(1u, sb.st_nlink);
      EXPECT_EQ("new", read_file(slot + "/f"));
      if (c.names.count("other")) {
        EXPECT_EQ("old", read_file(slot + "/other"));
      }
    }
  }
}

// A side directory left by a killed run with the same process id is not used, nor touched.
TEST_F(PlaceFiles, ASideDirectoryLeftByAKilledRunIsNotUsed) {
  ASSERT_EQ(0, mkdir((slot + "/" + side_directory()).c_str(), 0700));
  ASSERT_TRUE(write_file(slot + "/" + side_directory() + "/3", "left over"));
  EXPECT_EQ(-1, side_fd(side));
  side_end(side);
  EXPECT_EQ("left over", read_file(slot + "/" + side_directory() + "/3"));
  ASSERT_TRUE(nuvix_test::remove_tree(slot + "/" + side_directory()));
  open_slot();
  EXPECT_GE(side_fd(side), 0);
  side_end(side);
  EXPECT_TRUE(names_in(slot).empty());
}

// The old files go from the side directory, shared among threads when there are many; one
// that cannot be removed (a directory at its name) stays, and no other file is touched.
TEST_F(PlaceFiles, TheOldFilesNamedAreRemovedFromTheSide) {
  for (unsigned long long count : {3ull, 1000ull}) {
    SCOPED_TRACE(count);
    open_slot();
    int fd = side_fd(side);
    ASSERT_GE(fd, 0);
    const std::string in_side = slot + "/" + side_directory();
    std::vector<unsigned long long> doomed;
    for (unsigned long long i = 0; i < count; i++) {
      ASSERT_TRUE(write_file(in_side + "/" + std::to_string(i), "old"));
      if (i != 1) doomed.push_back(i);
    }
    ASSERT_EQ(0, mkdir((in_side + "/" + std::to_string(count)).c_str(), 0755));
    doomed.push_back(count);
    side_remove_files(side, doomed.data(), doomed.size());
    EXPECT_EQ((std::set<std::string>{"1", std::to_string(count)}), names_in(in_side));
    ASSERT_TRUE(nuvix_test::remove_tree(in_side));
  }
}

}  // namespace
