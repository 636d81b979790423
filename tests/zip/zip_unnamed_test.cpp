// Unnamed files linked into place: nothing shows before the link, whatever is at the name is
// replaced and never written through (a directory stays), and the descriptor budget and
// limit behave as promised.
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

#include "test_util.h"
#include "zip_facade.h"
#include "zip_unnamed.h"

namespace {

// Returns a set, so the order of readdir does not matter. A directory that cannot be opened gives
// an empty set, as an empty one does.
std::set<std::string> names_in(const std::string& path) {
  std::set<std::string> names;
  DIR* d = opendir(path.c_str());
  if (!d) return names;
  while (struct dirent* de = readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

// The shared state is slot, its descriptor and u, which is begun once per test with 8 descriptors
// wanted.
class UnnamedFiles : public ::testing::Test {
 protected:
  TempDir dir;
  // Depends on dir, which therefore has to be declared before it.
  std::string slot = dir.file("slot");
  int dirfd = -1;
  UNNAMED_FILES u;
  void SetUp() override {
    ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
    dirfd = open(slot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    unnamed_begin(u, dirfd, 8);
    // Skipping here keeps every test body of the fixture from running, so the bodies can create
    // unnamed files without asking whether there are any.
    if (u.way == UNNAMED_NONE) GTEST_SKIP() << "no unnamed files on this file system";
  }
  // Called even when SetUp skipped or failed, so dirfd may still be -1.
  void TearDown() override {
    unnamed_end(u);
    if (dirfd >= 0) close(dirfd);
  }
  // An unnamed file holding data.
  int unnamed_with(const std::string& data) {
    int fd = unnamed_create(u, dirfd, 0644);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
      // returns void.
      EXPECT_EQ((ssize_t)data.size(), write(fd, data.data(), data.size()));
    }
    return fd;
  }
};

// Two files are open at once, and neither may show in slot. One is closed unlinked and the other
// linked, so a listing of just "f" shows that the dropped one left nothing.
TEST_F(UnnamedFiles, NothingShowsUntilLinkedAndADroppedFileLeavesNothing) {
  int kept = unnamed_with("kept");
  int dropped = unnamed_with("dropped");
  EXPECT_TRUE(names_in(slot).empty());
  unnamed_close(u, dropped);
  // ".tmp" is the temporary name the link may go through; it must not remain in the listing below.
  EXPECT_EQ(0, unnamed_link(u, kept, dirfd, "f", ".tmp"));
  // The descriptor is still open after linking and has to be given back through unnamed_close.
  unnamed_close(u, kept);
  EXPECT_EQ((std::set<std::string>{"f"}), names_in(slot));
  EXPECT_EQ("kept", read_file(slot + "/f"));
}

// Each case lays out something at "f", links a file holding "new" over it, and then checks the
// names in slot, the file outside, and what "f" has become.
TEST_F(UnnamedFiles, WhateverIsAtTheNameIsReplacedNeverWrittenThrough) {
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
         // "f" and "other" are one file here. Only replacing the name leaves "other" with its old
         // content.
         write_file(slot + "/other", "old");
         link((slot + "/other").c_str(), (slot + "/f").c_str());
       },
       0, {"f", "other"}},
      {"a link to a file outside", [&] { symlink(outside.c_str(), (slot + "/f").c_str()); }, 0,
       {"f"}},
      {"a dangling link", [&] { symlink("nowhere", (slot + "/f").c_str()); }, 0, {"f"}},
      {"a temporary left by a killed run",
       [&] {
         // An existing "f" makes a plain link fail, and ".tmp" is taken as well. The leftover must
         // be gone afterwards, as the expected names hold only "f".
         write_file(slot + "/f", "old");
         write_file(slot + "/.tmp", "left over");
       },
       0, {"f"}},
      {"a directory",
       [&] {
         // The one case that must fail: the directory and the file in it stay, and no ".tmp" may
         // be left beside them.
         mkdir((slot + "/f").c_str(), 0755);
         write_file(slot + "/f/inside", "kept");
       },
       NUVIX_ZIP_WRITE_FAILED, {"f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(nuvix_test::remove_tree(slot));
    ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
    // The old descriptor refers to the directory just removed, so slot is opened again. u goes on
    // from SetUp; each case closes its file, so no more than one is held at a time.
    close(dirfd);
    dirfd = open(slot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Renewed in each case, so damage done in one is not reported again in the next.
    ASSERT_TRUE(write_file(outside, "outside"));
    c.lay_out();
    int fd = unnamed_with("new");
    EXPECT_EQ(c.expected, unnamed_link(u, fd, dirfd, "f", ".tmp"));
    unnamed_close(u, fd);
    EXPECT_EQ(c.names, names_in(slot));
    EXPECT_EQ("outside", read_file(outside));
    // lstat does not follow links, so a link still at "f" fails the check for a regular file even
    // if its target is one.
    struct stat sb;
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

// Runs check in a child process, where descriptor limits may be lowered for good; the
// child's exit status is the number of the first failed step (0: all passed).
int in_child(const std::function<int()>& check) {
  pid_t pid = fork();
  // _exit ends the child here, before it can return into the test runner and go on with the
  // remaining tests. An exit status keeps just the low eight bits, enough for the small step
  // numbers.
  if (pid == 0) _exit(check());
  int status = 0;
  // The failed fork is tested first, since waitpid(-1) would wait for any child. -1 differs from
  // each step number and from 0, so the caller's comparison fails.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The soft limit grows to the wanted count plus half its old value, as far as the hard limit
// allows: 200 + 64 / 2 = 232. With a hard limit of 64 the budget is what the free half leaves, 32.
// With 256 and 100 wanted, no change is needed.
TEST_F(UnnamedFiles, TheBudgetKeepsHalfTheLimitFreeAndTheLimitComesBack) {
  struct rlimit start;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &start));
  // A soft limit of 256, as in the first case, cannot be set above the hard limit.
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
    EXPECT_EQ(0, in_child([&] {
      // Sets the starting point of the case in the child alone; the parent's limits stay as they
      // are for the cases that follow.
      struct rlimit lim = {c.soft, c.hard ? c.hard : start.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 1;
      // Separate from the fixture's u, so that begin and end both happen under the lowered limit.
      UNNAMED_FILES held;
      unnamed_begin(held, dirfd, c.wanted);
      if (held.budget != c.budget) return 2;
      struct rlimit during;
      getrlimit(RLIMIT_NOFILE, &during);
      if (during.rlim_cur != c.soft_during) return 3;
      std::vector<int> fds;
      // Uses the budget up completely, so the refusal after the loop comes at exactly one file
      // more.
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
      // Compared with lim, the values set in this child, and not with those the test started with.
      if (after.rlim_cur != lim.rlim_cur || after.rlim_max != lim.rlim_max) return 6;
      return 0;
    }));
  }
  // Files that were created and closed without a link must leave slot empty, whichever limit they
  // were held under.
  EXPECT_TRUE(names_in(slot).empty());
}

}  // namespace
