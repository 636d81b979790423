// The facade's own archive writer against libzip: for each set of files and any thread count
// the archive is libzip's byte for byte, passes `unzip -t` and reads back through libzip.
#include "zip_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "test_util.h"
#include "zip_facade.h"
#include "zip_test_data.h"
#include "zip_writer_reference.h"

namespace {

// Writes sample files to disk, packs the same paths through make_archive() and through nuvix_zip,
// and compares the two archives as byte strings. put() turns a table of names, contents, modes and
// times into files and returns their paths in table order, which is also the entry order the
// read-back check relies on. The other tests vary the surroundings: the time zone, links planted
// at part names, the umask, and the libraries mapped in a fresh process.
struct SAMPLE {
  std::string name;
  std::string data;
  mode_t mode;
  time_t mtime;  // 0: as written
};

struct FILE_SET {
  const char* what;
  std::vector<SAMPLE> files;
};

// The last set must stay the one with data for several threads (about 5.2 million bytes), because
// APlantedPartNameIsNotWrittenThrough takes it with back().
std::vector<FILE_SET> file_sets() {
  // DOS times count seconds in twos, so second 7 is held as 3 and reads back as 6; an odd second
  // shows whether both writers round alike.
  const time_t t2001 = 981173107;  // 2001-02-03 04:05:07 UTC: an odd second
  // The odd names probe the encoding guess: \xc3\xa9 is a complete UTF-8 sequence, \xe9 alone and
  // \xe2\x82 are cut short, \xc0\x80 is an overlong form, and \xf8 opens a five-byte form that
  // UTF-8 does not allow.
  return {
      {"an empty file", {{"empty", "", 0644, 0}}},
      {"incompressible data, stored in Deflate's stored blocks",
       {{"noise.bin", random_bytes(300000, 3), 0644, 0}, {"tiny", "x", 0644, 0}}},
      {"entries larger than the write buffer",
       {{"text.txt", text_bytes(1500000), 0644, 0}, {"noise2", random_bytes(700000, 4), 0600, 0}}},
      {"names in UTF-8 and names that are not",
       {{"caf\xc3\xa9", "a", 0644, 0},
        {"lat\xe9", "b", 0644, 0},
        {"ctl\x01", "c", 0644, 0},
        {"tab\t\xc3\xa9", "d", 0644, 0},
        {"ctl\x1f\xc3\xa9", "e", 0644, 0},
        {"del\x7f\xc3\xa9", "f", 0644, 0},
        {"overlong\xc0\x80", "g", 0644, 0},
        {"four\xf0\x9f\x98\x80", "h", 0644, 0},
        {"cut\xe2\x82", "i", 0644, 0},
        {"five\xf8\x88\x80\x80\x80", "j", 0644, 0},
        {"plain ascii ~", "k", 0644, 0}}},
      {"permissions and times out of the DOS range",
       {{"run.sh", "#!/bin/sh\n", 0751, t2001},
        {"read_only", "r", 0444, 157766400},   // 1975: counts as 1980
        {"far_future", "f", 0640, 5680281600},  // 2150: the year field overflows
        {"setuid_bits", "s", 04755, 0}}},
      {"enough data in unequal files for threads",
       {{"text.txt", text_bytes(2 * 1024 * 1024), 0644, 0},
        {"noise.bin", random_bytes(1536 * 1024, 11), 0644, 0},
        {"empty", "", 0644, 0},
        {"small.txt", "a few bytes\n", 0644, 0},
        {"letters", std::string(1200 * 1024, 'q'), 0644, 0},
        {"tail.txt", text_bytes(300000), 0644, 0}}},
  };
}

class ZipWriter : public ::testing::Test {
 protected:
  TempDir dir;
  // The directory sub must not exist yet, hence a new name for each set. Checks are EXPECT because
  // gtest's ASSERT macros cannot be used in a function that returns a value.
  std::vector<std::string> put(const std::string& sub, const std::vector<SAMPLE>& files) {
    std::string where = dir.file(sub);
    EXPECT_EQ(0, mkdir(where.c_str(), 0755));
    std::vector<std::string> paths;
    for (const SAMPLE& f : files) {
      std::string p = where + "/" + f.name;
      EXPECT_TRUE(write_file(p, f.data)) << p;
      EXPECT_EQ(0, chmod(p.c_str(), f.mode));
      // Comes after the write, which would itself set a new modification time. Both access and
      // modification time get the value; 0 leaves them alone.
      if (f.mtime) {
        struct timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
        EXPECT_EQ(0, utimensat(AT_FDCWD, p.c_str(), times, 0));
      }
      paths.push_back(p);
    }
    return paths;
  }
};

TEST_F(ZipWriter, ArchivesEqualLibzipsOnAnyNumberOfThreads) {
  int set_number = 0;
  for (const FILE_SET& set : file_sets()) {
    SCOPED_TRACE(set.what);
    std::string sub = "set" + std::to_string(set_number++);
    std::vector<std::string> paths = put(sub, set.files);
    std::string reference = dir.file(sub + "_libzip.zip");
    ASSERT_TRUE(zip_reference::make_archive(reference, paths));
    // One reference serves all thread counts, so the comparison also proves that the count does
    // not change the bytes.
    std::string expected = read_file(reference);
    // Includes more threads than files: the first set has a single empty file and is still packed
    // with 8.
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(threads);
      std::string ours = dir.file(sub + "_" + std::to_string(threads) + ".zip");
      ASSERT_EQ(0, nuvix_zip(ZIP_CREATE, ours, &paths, threads));
      EXPECT_TRUE(read_file(ours) == expected) << "differs from libzip's archive";
      EXPECT_EQ(0, zip_reference::unzip_test(ours));
      std::vector<std::string> back = zip_reference::read_back(ours);
      // Stops here on a wrong count, since the loop below indexes the set's files by position;
      // read_back() gives an empty list when the archive cannot be opened.
      ASSERT_EQ(set.files.size(), back.size());
      for (size_t i = 0; i < back.size(); i++) EXPECT_TRUE(back[i] == set.files[i].data) << i;
    }
  }
}

// DOS times are local times: another zone gives other bytes, the same as libzip's.
TEST_F(ZipWriter, TimesFollowTheLocalZoneAsLibzipsDo) {
  const char* saved = getenv("TZ");
  // Copied, because the setenv below may invalidate the text getenv points to.
  std::string saved_tz = saved ? saved : "";
  // In a POSIX zone string a minus means east of UTC, so local time is 9:30 ahead: 23:59:59 on 2
  // February becomes 09:29:59 on 3 February, changing the date as well.
  setenv("TZ", "XYZ-9:30", 1);
  tzset();
  std::vector<std::string> paths = put("in", {{"late", "x", 0644, 981158399},  // 23:59:59 UTC
                                              {"early", "y", 0644, 946684800}});
  ASSERT_TRUE(zip_reference::make_archive(dir.file("libzip.zip"), paths));
  EXPECT_EQ(0, nuvix_zip(ZIP_CREATE, dir.file("ours.zip"), &paths));
  // The pointer is tested, not the copy, to tell an unset TZ from one set to an empty string.
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_TRUE(read_file(dir.file("ours.zip")) == read_file(dir.file("libzip.zip")));
}

// A part file's name taken by a link (planted by a task in the slot) is replaced, never
// written through, and the archive comes out whole.
TEST_F(ZipWriter, APlantedPartNameIsNotWrittenThrough) {
  std::vector<std::string> paths = put("in", file_sets().back().files);
  ASSERT_TRUE(write_file(dir.file("victim"), "keep me"));
  std::string archive = dir.file("out.zip");
  // Covers the names ending in _0 to _3 for a run on four threads.
  for (int k = 0; k < 4; k++) {
    ASSERT_EQ(0, symlink(dir.file("victim").c_str(), (archive + ".nuvix_part_" + std::to_string(k)).c_str()));
  }
  ASSERT_EQ(0, nuvix_zip(ZIP_CREATE, archive, &paths, 4));
  EXPECT_EQ("keep me", read_file(dir.file("victim")));
  EXPECT_EQ(0, zip_reference::unzip_test(archive));
  ZipFileList beside;
  nuvix_filelist(dir.path(), "out.zip", &beside);
  // The one name expected is the archive itself, so the four planted links must be gone too.
  EXPECT_EQ(1u, beside.size()) << "parts or links left beside the archive";
}

TEST_F(ZipWriter, TheArchiveGetsTheModeOfANewFileUnderTheUmask) {
  std::vector<std::string> paths = put("in", {{"a", "a", 0644, 0}});
  mode_t saved = umask(027);
  // Both results are kept and asserted only after the umask is restored; a failing ASSERT returns
  // at once and would leave 027 in force for later tests.
  int rc = nuvix_zip(ZIP_CREATE, dir.file("ours.zip"), &paths);
  bool made = zip_reference::make_archive(dir.file("libzip.zip"), paths);
  umask(saved);
  ASSERT_EQ(0, rc);
  ASSERT_TRUE(made);
  struct stat ours, theirs;
  ASSERT_EQ(0, stat(dir.file("ours.zip").c_str(), &ours));
  ASSERT_EQ(0, stat(dir.file("libzip.zip").c_str(), &theirs));
  EXPECT_EQ(theirs.st_mode & 07777, ours.st_mode & 07777);
  // A new file's usual 0666 without the bits of 027 is 0640.
  EXPECT_EQ(0640u, ours.st_mode & 07777);
}

}  // namespace

namespace {

// Packing needs the compression library only: the ZIP library and the crypto library it
// pulls in stay unmapped (a fresh process, since an earlier test here has mapped them).
TEST_F(ZipWriter, PackingLeavesTheZipLibraryUnmapped) {
  std::vector<std::string> paths = put("in", {{"a.txt", "some text\n", 0644, 0}});
  std::string archive = dir.file("out.zip");
  std::string saved_style = GTEST_FLAG_GET(death_test_style);
  // In this style the child starts the test program anew and runs this test from its top, so it
  // has its own temporary directory to remove.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 0 only if packing succeeded, unzip accepts the archive and libzip.so is absent
  // from its maps, which are read after packing. The check uses the unzip program because
  // read_back() works through libzip.
  EXPECT_EXIT(
      {
        int rc = nuvix_zip(ZIP_CREATE, archive, &paths);
        bool mapped = read_file("/proc/self/maps").find("/libzip.so") != std::string::npos;
        bool sound = rc == 0 && zip_reference::unzip_test(archive) == 0;
        nuvix_test::remove_tree(dir.path());  // _exit runs no destructor
        _exit(sound && !mapped ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The flag holds for the whole process, so later tests would otherwise inherit it.
  GTEST_FLAG_SET(death_test_style, saved_style);
}

}  // namespace
