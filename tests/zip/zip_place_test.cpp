// Putting extracted files in place: an unnamed file shows nothing until placed, whatever is
// at the name is replaced and never written through (a directory stays), whether the file
// was unnamed or under a temporary name, and the descriptor budget and limit behave as
// promised.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Each test works in slot, an empty directory of its own, through dirfd. outside.dat lies beside
// slot, so it does not appear in the listings of slot.
class PlaceFiles : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from dir, so it must be declared after it: members are initialised in the order of
  // declaration.
  std::string slot = dir.file("slot");
  int dirfd = -1;
  UNNAMED_FILES u;
  void SetUp() override {
    ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
    open_slot();
  }
  // Runs after a skipped or failed SetUp as well, hence the check of dirfd. The placing is ended
  // while the descriptor it began with is still open.
  void TearDown() override {
    unnamed_end(u);
    if (dirfd >= 0) close(dirfd);
  }
  // Also called after a test has removed and remade slot: the old descriptor would still refer to
  // the removed directory. On the first call dirfd is -1 and there is nothing to end.
  void open_slot() {
    if (dirfd >= 0) {
      unnamed_end(u);
      close(dirfd);
    }
    dirfd = open(slot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    unnamed_begin(u, dirfd, 8);
  }
  // Ends the placing, which takes the side directory away, and begins again.
  void finish_placing() {
    unnamed_end(u);
    unnamed_begin(u, dirfd, 8);
  }
  // Contains the current process id, so a directory planted under this name looks like one left by
  // an earlier process that had the same id.
  std::string side_directory() { return ".nuvix_unzip_" + std::to_string(getpid()) + "_x"; }
  // An unnamed file holding data.
  int unnamed_with(const std::string& data) {
    int fd = unnamed_create(u, dirfd, 0644);
    EXPECT_GE(fd, 0);
    // A failed creation has been recorded by now; the descriptor is returned all the same, and
    // only the write is left out.
    if (fd >= 0) {
      EXPECT_EQ((ssize_t)data.size(), write(fd, data.data(), data.size()));
    }
    return fd;
  }
};

TEST_F(PlaceFiles, NothingShowsUntilPlacedAndADroppedFileLeavesNothing) {
  if (u.way == UNNAMED_NONE) GTEST_SKIP() << "no unnamed files on this file system";
  int kept = unnamed_with("kept");
  // Closed below without being placed, so its data must vanish with the descriptor.
  int dropped = unnamed_with("dropped");
  EXPECT_TRUE(names_in(slot).empty());
  unnamed_close(u, dropped);
  EXPECT_EQ(0, place_unnamed(u, kept, dirfd, "f", ".tmp"));
  // Placing does not close the descriptor; that remains the caller's part, and the content must be
  // readable by name afterwards.
  unnamed_close(u, kept);
  EXPECT_EQ((std::set<std::string>{"f"}), names_in(slot));
  EXPECT_EQ("kept", read_file(slot + "/f"));
}

// Each layout is tried with an unnamed file and with one written under ".tmp". After a success "f"
// must be a new regular file; after a failure the old directory must be intact.
TEST_F(PlaceFiles, WhateverIsAtTheNameIsReplacedNeverWrittenThrough) {
  const std::string outside = dir.file("outside.dat");
  struct Case {
    const char* what;
    std::function<void()> lay_out;
    int expected;
    std::set<std::string> names;  // in the slot afterwards
  } cases[] = {
      {"free name", [] {}, 0, {"f"}},
      {"a file", [&] { write_file(slot + "/f", "old"); }, 0, {"f"}},
      {"a hard link of another name",
       [&] {
         // Two names for one file. Writing into "f" would change "other" as well, so "other" still
         // reading "old" proves that the name was replaced and not the content.
         write_file(slot + "/other", "old");
         link((slot + "/other").c_str(), (slot + "/f").c_str());
       },
       0, {"f", "other"}},
      {"a link to a file outside", [&] { symlink(outside.c_str(), (slot + "/f").c_str()); }, 0,
       {"f"}},
      {"a dangling link", [&] { symlink("nowhere", (slot + "/f").c_str()); }, 0, {"f"}},
      {"a directory",
       [&] {
         // A file cannot take the place of a directory, so placing has to fail and leave "inside"
         // as it was.
         mkdir((slot + "/f").c_str(), 0755);
         write_file(slot + "/f/inside", "kept");
       },
       NUVIX_ZIP_WRITE_FAILED, {"f"}},
  };
  for (bool unnamed : {true, false}) {
    if (unnamed && u.way == UNNAMED_NONE) continue;  // no unnamed files on this file system
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (unnamed ? ", unnamed" : ", named"));
      ASSERT_TRUE(nuvix_test::remove_tree(slot));
      ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
      open_slot();
      // Written afresh for each case, so that a write through a link in one case cannot affect the
      // next.
      ASSERT_TRUE(write_file(outside, "outside"));
      c.lay_out();
      if (unnamed) {
        int fd = unnamed_with("new");
        EXPECT_EQ(c.expected, place_unnamed(u, fd, dirfd, "f", ".tmp"));
        unnamed_close(u, fd);
        // Must come before the names are listed, or a side directory still in use would be counted
        // among them.
        finish_placing();
      } else {
        ASSERT_TRUE(write_file(slot + "/.tmp", "new"));
        EXPECT_EQ(c.expected, place_named(dirfd, ".tmp", "f"));
        unlink((slot + "/.tmp").c_str());  // the caller's part when placing fails
      }
      EXPECT_EQ(c.names, names_in(slot));
      EXPECT_EQ("outside", read_file(outside));
      struct stat sb;
      // lstat looks at the name itself. With stat, a link left at "f" and pointing to outside.dat
      // would pass as a regular file.
      ASSERT_EQ(0, lstat((slot + "/f").c_str(), &sb));
      if (c.expected == 0) {
        EXPECT_TRUE(S_ISREG(sb.st_mode));
        EXPECT_EQ("new", read_file(slot + "/f"));
      } else {
        EXPECT_TRUE(S_ISDIR(sb.st_mode));
        EXPECT_EQ("kept", read_file(slot + "/f/inside"));
      }
      if (c.names.count("other")) {
        EXPECT_EQ("old", read_file(slot + "/other"));
      }
    }
  }
}

// With a side directory left as well, the file replaces the old one by way of the temporary
// name, and the side directory is left alone: what it holds is not this run's.
TEST_F(PlaceFiles, NamesLeftByAKilledRunAreNoObstacle) {
  if (u.way == UNNAMED_NONE) GTEST_SKIP() << "no unnamed files on this file system";
  for (bool side_left : {false, true}) {
    SCOPED_TRACE(side_left ? "temporary and side directory left" : "temporary left");
    ASSERT_TRUE(nuvix_test::remove_tree(slot));
    ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
    open_slot();
    ASSERT_TRUE(write_file(slot + "/f", "old"));
    ASSERT_TRUE(write_file(slot + "/.tmp", "left over"));
    if (side_left) {
      // The planted directory takes the name of the side directory, so placing cannot make its own
      // there and has to go through ".tmp".
      ASSERT_EQ(0, mkdir((slot + "/" + side_directory()).c_str(), 0700));
      ASSERT_TRUE(write_file(slot + "/" + side_directory() + "/r", "left over"));
    }
    int fd = unnamed_with("new");
    EXPECT_EQ(0, place_unnamed(u, fd, dirfd, "f", ".tmp"));
    unnamed_close(u, fd);
    finish_placing();
    std::set<std::string> expected = {"f"};
    // With the side directory left, ".tmp" is used and renamed away, so "f" and the side directory
    // remain. Without it, "f" is replaced by way of the side directory and the old ".tmp" stays.
    if (side_left) {
      expected.insert(side_directory());
      EXPECT_EQ("left over", read_file(slot + "/" + side_directory() + "/r"));
    } else {
      expected.insert(".tmp");  // not in the way, so not touched
    }
    EXPECT_EQ(expected, names_in(slot));
    EXPECT_EQ("new", read_file(slot + "/f"));
  }
}

// Half of the soft limit stays free for the rest of the process. From 64 with 200 wanted, the
// limit rises to 200 + 32 = 232. If the hard limit is 64 too, the budget shrinks to 64 - 32 = 32.
// At 256, 100 files fit within the half and nothing changes.
TEST_F(PlaceFiles, TheBudgetKeepsHalfTheLimitFreeAndTheLimitComesBack) {
  if (u.way == UNNAMED_NONE) GTEST_SKIP() << "no unnamed files on this file system";
  struct rlimit start;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &start));
  // The first case sets a soft limit of 256, which setrlimit refuses when the hard limit is lower.
  if (start.rlim_max != RLIM_INFINITY && start.rlim_max < 300) GTEST_SKIP() << "hard limit too low";
  struct Case {
    const char* what;
    rlim_t soft, hard;   // hard 0: the process's own
    size_t wanted;
    size_t budget;       // expected
    rlim_t soft_during;  // expected while the files are held
  } cases[] = {
      {"enough already", 256, 0, 100, 100, 256},
      {"raised within the hard limit", 64, 0, 200, 200, 232},
      {"capped by the hard limit", 64, 64, 200, 32, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Done in a child because an unprivileged process cannot raise a hard limit again once it has
    // lowered it. The returned number tells which step failed.
    EXPECT_EQ(0, in_child([&] {
      struct rlimit lim = {c.soft, c.hard ? c.hard : start.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 1;
      UNNAMED_FILES held;
      unnamed_begin(held, dirfd, c.wanted);
      if (held.budget != c.budget) return 2;
      struct rlimit during;
      getrlimit(RLIMIT_NOFILE, &during);
      if (during.rlim_cur != c.soft_during) return 3;
      std::vector<int> fds;
      // Holds the whole budget open at once, to show that the promised descriptors can really be
      // had; in the capped case 32 succeed and the next must be refused.
      for (size_t k = 0; k < c.budget; k++) {
        int fd = unnamed_create(held, dirfd, 0600);
        if (fd < 0) return 4;
        fds.push_back(fd);
      }
      if (unnamed_create(held, dirfd, 0600) >= 0) return 5;  // past the budget
      for (int fd : fds) unnamed_close(held, fd);
      unnamed_end(held);
      struct rlimit after;
      getrlimit(RLIMIT_NOFILE, &after);
      // Both values must be back, since unnamed_begin may have raised the soft limit.
      if (after.rlim_cur != lim.rlim_cur || after.rlim_max != lim.rlim_max) return 6;
      return 0;
    }));
  }
  // Checked in the parent after all the children: none of the files they created and dropped may
  // have left a name.
  EXPECT_TRUE(names_in(slot).empty());
}

}  // namespace
