// Confined opens: whatever a name or the links on its way say, the file opened is inside the
// directory; openat2 and the component walk that stands in for it where the kernel lacks it
// agree on every case.
#include "confined_open.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_util.h"

namespace {

// Layout: <tmp>/root is the directory names stay in; <tmp>/outside.txt lies beside it.
class ConfinedOpen : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from dir, so dir has to stay declared above it: members are initialised in declaration
  // order.
  std::string root = dir.file("root");
  int rootfd = -1;
  void SetUp() override {
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_TRUE(write_file(dir.file("outside.txt"), "outside"));
    ASSERT_TRUE(write_file(root + "/f", "inside"));
    ASSERT_EQ(0, mkdir((root + "/d").c_str(), 0755));
    ASSERT_TRUE(write_file(root + "/d/g", "deeper"));
    // Each pair is a link's name and its target, which is resolved from the directory holding the
    // link. So d/back with "../f" ends at root/f, while d/out with "../../outside.txt" climbs from
    // root/d past root to the file beside it.
    const char* links[][2] = {
        {"in", "f"},           {"d/back", "../f"},          {"chain", "d/back"},
        {"dirlink", "d"},      {"up", "../outside.txt"},    {"d/out", "../../outside.txt"},
        {"abs", "/etc/passwd"}, {"loop", "loop"},           {"dangling", "none"},
        {"env", "/proc/self/environ"}, {"sneaky", "d/../../root/f"},
    };
    // Runs after d is made, as two links live in it. symlink does not look at its target, so the
    // looping and dangling ones are made without error.
    for (auto& l : links) ASSERT_EQ(0, symlink(l[1], (root + "/" + l[0]).c_str())) << l[0];
    rootfd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootfd, 0);
  }
  void TearDown() override {
    // gtest calls this even when an assertion ended SetUp early, and rootfd is then still -1.
    if (rootfd >= 0) close(rootfd);
  }
};

// Both functions go through one table, so a difference between them in content or errno fails
// under the trace naming the case and the function.
TEST_F(ConfinedOpen, NothingOutsideIsEverOpened) {
  struct Case {
    const char* name;
    int flags;
    const char* content;  // null: fails with err
    int err;
  } cases[] = {
      {"f", O_RDONLY, "inside", 0},
      {"d/g", O_RDONLY, "deeper", 0},
      {"in", O_RDONLY, "inside", 0},
      {"chain", O_RDONLY, "inside", 0},
      {"dirlink/g", O_RDONLY, "deeper", 0},
      {"d/../f", O_RDONLY, "inside", 0},
      {"./d/./g", O_RDONLY, "deeper", 0},
      {"up", O_RDONLY, nullptr, EXDEV},
      {"d/out", O_RDONLY, nullptr, EXDEV},
      {"abs", O_RDONLY, nullptr, EXDEV},
      {"env", O_RDONLY, nullptr, EXDEV},
      // Climbing out and back in is out all the same.
      {"sneaky", O_RDONLY, nullptr, EXDEV},
      {"../outside.txt", O_RDONLY, nullptr, EXDEV},
      {"d/../../outside.txt", O_RDONLY, nullptr, EXDEV},
      {"/etc/passwd", O_RDONLY, nullptr, EXDEV},
      {"loop", O_RDONLY, nullptr, ELOOP},
      {"dangling", O_RDONLY, nullptr, ENOENT},
      {"missing", O_RDONLY, nullptr, ENOENT},
      {"f/x", O_RDONLY, nullptr, ENOTDIR},
      {"in", O_RDONLY | O_NOFOLLOW, nullptr, ELOOP},
  };
  for (const Case& c : cases) {
    for (bool walk : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (walk ? " (walk)" : " (openat2)"));
      // Cleared so that an errno left by an earlier case cannot pass for the expected one.
      errno = 0;
      int fd = walk ? open_beneath_by_walk(rootfd, c.name, c.flags | O_CLOEXEC)
                    : open_beneath(rootfd, c.name, c.flags | O_CLOEXEC);
      if (!c.content) {
        EXPECT_EQ(-1, fd);
        EXPECT_EQ(c.err, errno);
        if (fd >= 0) close(fd);
        continue;
      }
      ASSERT_GE(fd, 0) << strerror(errno);
      char buf[32] = {0};
      // One byte less than the zeroed buffer is read, so the text stays terminated for the
      // comparison.
      EXPECT_GT(read(fd, buf, sizeof buf - 1), 0);
      EXPECT_STREQ(c.content, buf);
      close(fd);
    }
  }
}

TEST_F(ConfinedOpen, LooksWithoutOpeningAndFindsDirectories) {
  for (bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    // The directory outlives both passes and mkfifo fails on an existing name, hence fifo2 for the
    // first pass and fifo1 for the walk.
    ASSERT_EQ(0, mkfifo((root + "/fifo" + (walk ? "1" : "2")).c_str(), 0644));
    // O_PATH looks at a FIFO without waiting for a writer.
    std::string fifo = std::string("fifo") + (walk ? "1" : "2");
    // The openat2 system call refuses O_PATH together with O_NOCTTY (EINVAL), where plain open
    // ignores the extra flag; open_beneath has to accept the pair.
    int fd = walk ? open_beneath_by_walk(rootfd, fifo.c_str(), O_PATH | O_CLOEXEC)
                  : open_beneath(rootfd, fifo.c_str(), O_PATH | O_CLOEXEC | O_NOCTTY);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat sb;
    ASSERT_EQ(0, fstat(fd, &sb));
    EXPECT_TRUE(S_ISFIFO(sb.st_mode));
    close(fd);
    // The first two names lead to root itself, reaching the boundary without crossing it. The last
    // must be followed to d, as a descriptor for the link itself would not be a directory.
    for (const char* name : {".", "d/..", "dirlink"}) {
      fd = walk ? open_beneath_by_walk(rootfd, name, O_PATH | O_DIRECTORY | O_CLOEXEC)
                : open_beneath(rootfd, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
      ASSERT_EQ(0, fstat(fd, &sb));
      EXPECT_TRUE(S_ISDIR(sb.st_mode)) << name;
      close(fd);
    }
  }
}

}  // namespace
