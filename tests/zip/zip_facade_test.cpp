// The facade's requests: create, replace, extract, destination, file lists, extraction to memory.
#include "zip_facade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <random>
#include <string>
#include <vector>

#include "test_util.h"
#include "zip_builder.h"

namespace {

// Runs the facade's public calls on real files in a temporary directory: packing, extracting,
// reading one entry into memory, clearing temporaries and listing files. The fixture turns short
// names into paths under its own TempDir, and most tests pack a few files and then read them back
// by extraction or through nuvix_UnzipToMemory. The two calls signal success in opposite ways:
// nuvix_zip returns 0, nuvix_UnzipToMemory non-zero. The search of the process's memory map serves
// the test that libzip is not loaded needlessly, which needs a fresh process because a library
// mapped earlier would still show.
bool zip_library_mapped() {
  return read_file("/proc/self/maps").find("/libzip.so") != std::string::npos;
}

// The helpers that use ASSERT leave only themselves on failure, so the calling test carries on
// after it. Each test gets its own directory.
class ZipFacade : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path(const std::string& name) { return dir.file(name); }
  void make_dir(const std::string& name) { ASSERT_EQ(0, mkdir(path(name).c_str(), 0755)); }
  void put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(write_file(path(name), text)) << name;
  }
  // Only builds paths and does not look at the disk, so tests can list missing files and
  // directories on purpose.
  ZipFileList list(std::initializer_list<std::string> names) {
    ZipFileList l;
    for (const std::string& n : names) l.push_back(path(n));
    return l;
  }
  // A failed read is recorded and the test goes on with whatever out holds, normally an empty
  // string.
  std::string entry(const std::string& archive, const std::string& name) {
    std::string out;
    EXPECT_NE(0, nuvix_UnzipToMemory(path(archive).c_str(), name.c_str(), out)) << name;
    return out;
  }
};

TEST_F(ZipFacade, CreateStoresBaseNamesAndExtractRestoresThem) {
  make_dir("a");
  make_dir("b");
  std::string big(300000, 'x');
  put("a/one.txt", "first\n");
  // The length is given because the data starts with a NUL, which would otherwise end the string
  // at once.
  put("b/two.bin", std::string("\0\1\2\3", 4));
  put("big.txt", big);
  put("empty", "");
  ZipFileList files = list({"a/one.txt", "b/two.bin", "big.txt", "empty"});
  ASSERT_EQ(0, nuvix_zip(ZIP_CREATE, path("out.zip"), &files));
  // Deflate at work: 300 kB of one letter shrinks to almost nothing.
  struct stat sb;
  ASSERT_EQ(0, stat(path("out.zip").c_str(), &sb));
  EXPECT_LT(sb.st_size, 5000);

  ZipFileList dest{path("x")};
  ASSERT_EQ(0, nuvix_zip(ZIP_EXTRACT, path("out.zip"), &dest));
  EXPECT_EQ("first\n", read_file(path("x/one.txt")));
  EXPECT_EQ(std::string("\0\1\2\3", 4), read_file(path("x/two.bin")));
  EXPECT_EQ(big, read_file(path("x/big.txt")));
  // An empty file has no content to compare, so its existence is checked instead.
  EXPECT_TRUE(file_exists(path("x/empty")));
  EXPECT_FALSE(file_exists(path("x/a")));
}

// Finding new.txt alone would not be enough: old.txt must be gone, which shows that the second
// call replaced the archive and did not add to it.
TEST_F(ZipFacade, CreateReplacesAnExistingArchive) {
  put("old.txt", "old");
  put("new.txt", "new");
  ZipFileList first = list({"old.txt"});
  ASSERT_EQ(0, nuvix_zip(ZIP_CREATE, path("out.zip"), &first));
  ZipFileList second = list({"new.txt"});
  ASSERT_EQ(0, nuvix_zip(ZIP_CREATE, path("out.zip"), &second));
  std::string text;
  EXPECT_EQ(0, nuvix_UnzipToMemory(path("out.zip").c_str(), "old.txt", text));
  EXPECT_EQ("new", entry("out.zip", "new.txt"));
}

TEST_F(ZipFacade, CreateWithNothingToStoreFailsAndLeavesNoArchive) {
  make_dir("sub");
  // Only the first case meets this file, since it must be gone after that. The later cases check
  // that no archive is created.
  put("out.zip", "an earlier archive");
  ZipFileList empty;
  ZipFileList only_odd = list({"sub", "missing"});
  struct Case {
    const char* what;
    const ZipFileList* files;
  } cases[] = {{"null list", nullptr}, {"empty list", &empty}, {"dir and missing", &only_odd}};
  for (const Case& c : cases) {
    EXPECT_EQ(NUVIX_ZIP_NOTHING_TO_DO, nuvix_zip(ZIP_CREATE, path("out.zip"), c.files)) << c.what;
    EXPECT_FALSE(file_exists(path("out.zip"))) << c.what;
  }
}

TEST_F(ZipFacade, CreateSkipsDirectoriesAndMissingNames) {
  make_dir("sub");
  put("kept.txt", "kept");
  ZipFileList files = list({"sub", "missing.txt", "kept.txt"});
  ASSERT_EQ(0, nuvix_zip(ZIP_CREATE, path("out.zip"), &files));
  EXPECT_EQ("kept", entry("out.zip", "kept.txt"));
  std::string text;
  // A directory entry would be stored under the name sub/, so a failed lookup shows that the
  // directory was skipped.
  EXPECT_EQ(0, nuvix_UnzipToMemory(path("out.zip").c_str(), "sub/", text));
}

// Entries are stored by base name, so a/same and b/same would both become same.
TEST_F(ZipFacade, CreateRefusesTwoFilesWithOneBaseName) {
  make_dir("a");
  make_dir("b");
  put("a/same", "1");
  put("b/same", "2");
  ZipFileList files = list({"a/same", "b/same"});
  EXPECT_NE(0, nuvix_zip(ZIP_CREATE, path("out.zip"), &files));
  EXPECT_FALSE(file_exists(path("out.zip")));
}

TEST_F(ZipFacade, CreateKeepsPermissionBitsForExtraction) {
  put("run.sh", "#!/bin/sh\n");
  // chmod sets the bits whatever the umask is. 0751 has no write bit for group or others, so it
  // also passes unchanged through the usual umask of 022 on extraction.
  ASSERT_EQ(0, chmod(path("run.sh").c_str(), 0751));
  ZipFileList files = list({"run.sh"});
  ASSERT_EQ(0, nuvix_zip(ZIP_CREATE, path("out.zip"), &files));
  ZipFileList dest{path("x")};
  ASSERT_EQ(0, nuvix_zip(ZIP_EXTRACT, path("out.zip"), &dest));
  struct stat sb;
  ASSERT_EQ(0, stat(path("x/run.sh").c_str(), &sb));
  EXPECT_EQ(0751u, sb.st_mode & 0777);
}

// Enough data (about 5 MiB) in unequal files for several packing threads to be started.
std::vector<std::pair<std::string, std::string>> mixed_files() {
  // The fixed seed makes every call return the same bytes. Noise and text draw from one generator,
  // so swapping the two loops would change both.
  std::mt19937 gen(11);
  std::string noise(1536 * 1024, '\0');
  for (char& c : noise) c = (char)(gen() & 0xFF);
  std::string text;
  for (int i = 0; text.size() < 2u * 1024 * 1024; i++) {
    text += "row " + std::to_string(i) + " value " + std::to_string(gen() % 1000) + "\n";
  }
  // Mixes data that hardly compresses, data that shrinks to almost nothing, and an empty and a
  // tiny file, so the work per file is very uneven.
  return {{"text.txt", text},         {"noise.bin", noise},
          {"empty", ""},              {"small.txt", "a few bytes\n"},
          {"letters", std::string(1200 * 1024, 'q')}, {"tail.txt", text.substr(0, 300000)}};
}

TEST_F(ZipFacade, CreateGivesTheSameBytesOnAnyNumberOfThreads) {
  make_dir("in");
  ZipFileList files;
  auto contents = mixed_files();
  for (const auto& f : contents) {
    put("in/" + f.first, f.second);
    files.push_back(path("in/" + f.first));
  }
  std::string single;
  // One thread must come first, because its archive is the reference for the others.
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    std::string name = "out_" + std::to_string(threads) + ".zip";
    ASSERT_EQ(0, nuvix_zip(ZIP_CREATE, path(name), &files, threads));
    std::string bytes = read_file(path(name));
    if (threads == 1) single = bytes;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data, as
    // EXPECT_EQ would.
    EXPECT_TRUE(bytes == single) << "archive differs from the one-thread archive";
    for (const auto& f : contents) EXPECT_TRUE(entry(name, f.first) == f.second) << f.first;
  }
  // Nothing but the archives beside them: the parts and libzip's temporaries are gone.
  ZipFileList beside;
  nuvix_filelist(dir.path(), "", &beside);
  // One archive for each of the thread counts 1, 2, 3 and 8. The inputs are in the subdirectory in
  // and are not listed.
  EXPECT_EQ(4u, beside.size());
}

TEST_F(ZipFacade, AFailedCreateLeavesNeitherArchiveNorParts) {
  make_dir("a");
  make_dir("b");
  auto contents = mixed_files();
  // Holds every base name twice, once from a and once from b, so the clash comes with enough data
  // for several threads to have work.
  ZipFileList clash;
  for (const auto& f : contents) {
    put("a/" + f.first, f.second);
    put("b/" + f.first, f.second);
    clash.push_back(path("a/" + f.first));
    clash.push_back(path("b/" + f.first));
  }
  ZipFileList one = list({"a/text.txt"});
  struct Case {
    const char* what;
    std::string archive;
    const ZipFileList* files;
  } cases[] = {{"one base name twice", path("out.zip"), &clash},
               {"missing directory", path("no_such_dir/out.zip"), &one}};
  for (const Case& c : cases) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << c.what << ", threads " << threads);
      int rc = nuvix_zip(ZIP_CREATE, c.archive, c.files, threads);
      // A code from the engine's range shows that the failure came from writing the archive and
      // not from one of the facade's own early answers.
      EXPECT_GE(rc, NUVIX_ZIP_ENGINE_ERROR_BASE);
      ZipFileList left;
      nuvix_filelist(dir.path(), "", &left);
      // The message is built only when the check fails, so left[0] is not read from an empty list.
      EXPECT_TRUE(left.empty()) << left.size() << " files left, first " << left[0];
    }
  }
}

// Names given as they are follow their links, as a packer of paths does; names below a
// directory that they must not leave are read only while they stay in it, and each name left
// out is listed with its reason, in list order.
TEST_F(ZipFacade, ConfinedCreationReadsNothingOutsideAndListsWhatItLeftOut) {
  make_dir("root");
  make_dir("root/sub");
  put("secret.txt", "outside");
  put("root/data.txt", "inside");
  ASSERT_EQ(0, symlink("../data.txt", path("root/sub/up").c_str()));
  ASSERT_EQ(0, symlink("sub/up", path("root/inside").c_str()));
  ASSERT_EQ(0, symlink(path("secret.txt").c_str(), path("root/absolute").c_str()));
  ASSERT_EQ(0, symlink("../secret.txt", path("root/climbing").c_str()));
  ASSERT_EQ(0, symlink("gone", path("root/dangling").c_str()));
  ASSERT_EQ(0, mkfifo(path("root/fifo").c_str(), 0644));
  const ZipFileList names = {"data.txt", "inside", "absolute", "climbing", "dangling",
                             "fifo", "sub", "missing"};

  ZipFileList as_given;
  for (const std::string& n : names) as_given.push_back(path("root/" + n));
  ASSERT_EQ(0, nuvix_zip(ZIP_CREATE, path("given.zip"), &as_given));
  EXPECT_EQ("outside", entry("given.zip", "absolute"));

  std::vector<ZIP_SKIPPED> skipped;
  ZIP_CREATE_OPTIONS options;
  std::string root = path("root");
  options.beneath = root.c_str();
  options.skipped = &skipped;
  ASSERT_EQ(0, nuvix_zip_create(path("confined.zip"), names, options));
  EXPECT_EQ("inside", entry("confined.zip", "data.txt"));
  EXPECT_EQ("inside", entry("confined.zip", "inside"));
  std::string out;
  EXPECT_EQ(0, nuvix_UnzipToMemory(path("confined.zip").c_str(), "absolute", out));
  struct Expected {
    const char* name;
    ZIP_SKIP_REASON reason;
    mode_t type;
  } expected[] = {{"absolute", ZIP_SKIP_LINK_OUTSIDE, S_IFLNK},
                  {"climbing", ZIP_SKIP_LINK_OUTSIDE, S_IFLNK},
                  {"dangling", ZIP_SKIP_LINK_TO_NOTHING, S_IFLNK},
                  {"fifo", ZIP_SKIP_NOT_REGULAR, S_IFIFO},
                  {"sub", ZIP_SKIP_NOT_REGULAR, S_IFDIR},
                  {"missing", ZIP_SKIP_MISSING, 0}};
  ASSERT_EQ(sizeof expected / sizeof expected[0], skipped.size());
  for (size_t i = 0; i < skipped.size(); i++) {
    EXPECT_EQ(expected[i].name, skipped[i].name);
    EXPECT_EQ(expected[i].reason, skipped[i].reason) << expected[i].name;
    EXPECT_EQ(expected[i].type, skipped[i].type) << expected[i].name;
  }
  // Nothing left to pack is the usual failure.
  skipped.clear();
  EXPECT_EQ(NUVIX_ZIP_NOTHING_TO_DO,
            nuvix_zip_create(path("none.zip"), {"absolute", "fifo"}, options));
  EXPECT_EQ(2u, skipped.size());
}

TEST_F(ZipFacade, RemovingTemporariesTakesOnlyWhatCreatingLeaves) {
  make_dir("sub");
  // The three forms are the archive's name followed by six letters or digits, by a numbered part,
  // and by a numbered part with six more characters.
  const char* leftovers[] = {"sub/t.zip.x1Y2z3", "sub/t.zip.nuvix_part_3",
                             "sub/t.zip.nuvix_part_10.abc123"};
  // Near misses: the archive itself, suffixes of three and seven characters, a part without a
  // number, another archive's temporary, and the same name in another directory.
  const char* kept[] = {"sub/t.zip", "sub/t.zip.old", "sub/t.zip.nuvix_part_x", "sub/t.zip.1234567",
                        "sub/u.zip.x1Y2z3", "t.zip.x1Y2z3"};
  for (const char* name : leftovers) put(name, "x");
  for (const char* name : kept) put(name, "x");
  nuvix_zip_remove_temporaries(path("sub/t.zip"));
  for (const char* name : leftovers) EXPECT_FALSE(file_exists(path(name))) << name;
  for (const char* name : kept) EXPECT_TRUE(file_exists(path(name))) << name;
}

TEST_F(ZipFacade, ExtractOfAMissingArchiveIsTwoAndTouchesNothing) {
  ZipFileList dest{path("x")};
  EXPECT_EQ(NUVIX_ZIP_MISSING_ARCHIVE, nuvix_zip(ZIP_EXTRACT, path("none.zip"), &dest));
  EXPECT_FALSE(file_exists(path("x")));
  EXPECT_EQ(NUVIX_ZIP_MISSING_ARCHIVE, nuvix_zip(ZIP_EXTRACT, path("none.zip"), nullptr));
}

// A fresh process: in this one an earlier test may already have mapped the library.
TEST_F(ZipFacade, AMissingArchiveIsAnsweredWithoutLoadingTheLibrary) {
  // The threadsafe style runs the test binary again for the child, while the fast style only forks
  // and would inherit libraries already mapped. The flag is global, so its old value is kept.
  std::string saved_style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int rc = nuvix_zip(ZIP_EXTRACT, path("none.zip"), nullptr);
        _exit(rc == NUVIX_ZIP_MISSING_ARCHIVE && !zip_library_mapped() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Reached even when the check above fails, because EXPECT_EXIT does not return from the test.
  GTEST_FLAG_SET(death_test_style, saved_style);
}

TEST_F(ZipFacade, ExtractOverwritesAndCreatesRecordedDirectories) {
  using zip_builder::ENTRY_RECIPE;
  ENTRY_RECIPE dir_entry;
  dir_entry.name = "data/";
  dir_entry.unix_mode = 040755;
  ENTRY_RECIPE empty_dir = dir_entry;
  empty_dir.name = "data/empty/";
  ENTRY_RECIPE file;
  file.name = "data/in.txt";
  file.data = "from archive";
  file.deflate = true;
  ENTRY_RECIPE top;
  // The leading ./ must drop out, leaving top.txt directly in the destination.
  top.name = "./top.txt";
  top.data = "top";
  ASSERT_TRUE(write_file(path("in.zip"), zip_builder::build({dir_entry, empty_dir, file, top})));
  make_dir("x");
  make_dir("x/data");
  // Longer than the 12 characters of the new text, so writing over it without truncating would
  // leave a visible tail.
  put("x/data/in.txt", "present before, and longer than the new text");
  ZipFileList dest{path("x")};
  ASSERT_EQ(0, nuvix_zip(ZIP_EXTRACT, path("in.zip"), &dest));
  EXPECT_EQ("from archive", read_file(path("x/data/in.txt")));
  EXPECT_EQ("top", read_file(path("x/top.txt")));
  struct stat sb;
  ASSERT_EQ(0, stat(path("x/data/empty").c_str(), &sb));
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
}

TEST_F(ZipFacade, ExtractWithoutDestinationUsesTheWorkingDirectory) {
  put("f.txt", "here");
  ZipFileList files = list({"f.txt"});
  ASSERT_EQ(0, nuvix_zip(ZIP_CREATE, path("out.zip"), &files));
  make_dir("work");
  char old_cwd[4096];
  ASSERT_NE(nullptr, getcwd(old_cwd, sizeof old_cwd));
  ASSERT_EQ(0, chdir(path("work").c_str()));
  int rc = nuvix_zip(ZIP_EXTRACT, path("out.zip"), nullptr);
  // The working directory belongs to the whole process, so it is restored before rc is checked and
  // before a failure could end the test.
  ASSERT_EQ(0, chdir(old_cwd));
  EXPECT_EQ(0, rc);
  EXPECT_EQ("here", read_file(path("work/f.txt")));
}

TEST_F(ZipFacade, SingleNameFormsMatchTheListForm) {
  put("f.txt", "single");
  ASSERT_EQ(0, nuvix_zip(ZIP_CREATE, path("a.zip"), path("f.txt")));
  EXPECT_EQ("single", entry("a.zip", "f.txt"));
  ASSERT_EQ(0, nuvix_zip(ZIP_CREATE, path("b.zip").c_str(), path("f.txt").c_str()));
  // Neither d1 nor d2 exists yet, so extraction has to make the parent as well.
  EXPECT_EQ("single", entry("b.zip", "f.txt"));
  // Extracting with one name treats it as the destination directory.
  ASSERT_EQ(0, nuvix_zip(ZIP_EXTRACT, path("b.zip").c_str(), path("d1/d2").c_str()));
  EXPECT_EQ("single", read_file(path("d1/d2/f.txt")));
  // The cast gives the null archive name the type the C-string form takes.
  EXPECT_NE(0, nuvix_zip(ZIP_EXTRACT, static_cast<const char*>(nullptr), "x"));
}

TEST_F(ZipFacade, PathsLongerThanTheOldArgumentBuffersWork) {
  std::string deep = "d";
  // Five components of 60 characters make deep 306 characters long (1 + 5 * 61), while each name
  // stays below the usual limit of 255.
  for (int i = 0; i < 5; i++) {
    deep += "/" + std::string(60, 'a' + i);
  }
  ASSERT_GT(path(deep).size(), 300u);
  ZipFileList dest{path(deep)};
  put("f.txt", "long");
  ZipFileList files = list({"f.txt"});
  ASSERT_EQ(0, nuvix_zip(ZIP_CREATE, path("a.zip"), &files));
  ASSERT_EQ(0, nuvix_zip(ZIP_EXTRACT, path("a.zip"), &dest));
  // Now the archive and its input both have long paths, so packing is covered as well as
  // extraction.
  std::string archive = path(deep + "/again.zip");
  ZipFileList again{path(deep + "/f.txt")};
  ASSERT_EQ(0, nuvix_zip(ZIP_CREATE, archive, &again));
  std::string text;
  EXPECT_NE(0, nuvix_UnzipToMemory(archive.c_str(), "f.txt", text));
  EXPECT_EQ("long", text);
}

TEST_F(ZipFacade, UnzipToMemoryFailsForMissingEntryOrArchive) {
  put("f.txt", "x");
  ASSERT_EQ(0, nuvix_zip(ZIP_CREATE, path("a.zip"), path("f.txt")));
  // Filled in advance so that the last check can show that failed calls leave the caller's string
  // alone. The F.TXT lookup shows that names are matched with regard to case.
  std::string text = "unchanged";
  EXPECT_EQ(0, nuvix_UnzipToMemory(path("a.zip").c_str(), "F.TXT", text));
  EXPECT_EQ(0, nuvix_UnzipToMemory(path("none.zip").c_str(), "f.txt", text));
  EXPECT_EQ(0, nuvix_UnzipToMemory(nullptr, "f.txt", text));
  EXPECT_EQ("unchanged", text);
}

TEST_F(ZipFacade, FileListFiltersByOrderedPatternParts) {
  // long_name is 32 characters. The pattern ending in s differs from it only in the 32nd, which is
  // not compared, so it still matches.
  const std::string q31(31, 'q');
  const std::string long_name = q31 + "r";
  for (const std::string& n : {std::string("result_1.txt"), std::string("result_2.dat"),
                               std::string("input.txt"), std::string("tx_result"), long_name}) {
    put(n, n);
  }
  // This file and the directory below would both match .txt, but neither appears in any expected
  // list: hidden names and directories are left out.
  put(".hidden.txt", "");
  make_dir("result_dir.txt");
  // Parts separated by | must occur in the name in that order. "result|tx" finds result_1.txt,
  // where tx is part of the extension, but not tx_result, where it comes first.
  struct Case {
    std::string pattern;
    std::vector<std::string> expected;  // sorted by name
  } cases[] = {
      {"", {"input.txt", long_name, "result_1.txt", "result_2.dat", "tx_result"}},
      {"*", {"input.txt", long_name, "result_1.txt", "result_2.dat", "tx_result"}},
      {"*.*", {"input.txt", long_name, "result_1.txt", "result_2.dat", "tx_result"}},
      {".txt", {"input.txt", "result_1.txt"}},
      {"result|.txt", {"result_1.txt"}},
      {"tx|result", {"tx_result"}},
      {"result|tx", {"result_1.txt"}},
      {"nothing", {}},
      {"r|e|s|u|zzz", {"result_1.txt", "result_2.dat", "tx_result"}},  // a fifth part is ignored
      {q31 + "s", {long_name}},  // a part keeps its first 31 characters
  };
  for (const Case& c : cases) {
    ZipFileList files;
    ASSERT_TRUE(nuvix_filelist(dir.path(), c.pattern, &files));
    ZipFileList expected;
    for (const std::string& n : c.expected) expected.push_back(dir.path() + "/" + n);
    EXPECT_EQ(expected, files) << "pattern " << c.pattern;
  }
  EXPECT_FALSE(nuvix_filelist(dir.path(), "", nullptr));
  ZipFileList files;
  ASSERT_TRUE(nuvix_filelist(dir.path() + "\\", "tx|result", &files));  // a DOS separator
  EXPECT_EQ(ZipFileList{dir.path() + "/tx_result"}, files);
}

TEST_F(ZipFacade, FileListSortsAndAppends) {
  put("b", "");
  put("a", "");
  put("c", "");
  // Modification times: c oldest, then a, then b.
  const char* order[] = {"c", "a", "b"};
  for (int i = 0; i < 3; i++) {
    // Files created in quick succession could share a time stamp, so fixed times 100 seconds apart
    // are set: c 1000000, a 1000100, b 1000200.
    struct utimbuf t = {1000000 + i * 100, 1000000 + i * 100};
    ASSERT_EQ(0, utime(path(order[i]).c_str(), &t));
  }
  // With both keys given and a direction for the name, the name decides: a, b, c, where ascending
  // time would give c, a, b.
  struct Case {
    unsigned char flags;
    std::vector<std::string> expected;
  } cases[] = {
      {SORT_NAME | SORT_ASCENDING, {"a", "b", "c"}},
      {SORT_NAME | SORT_DESCENDING, {"c", "b", "a"}},
      {SORT_TIME | SORT_ASCENDING, {"c", "a", "b"}},
      {SORT_TIME | SORT_DESCENDING, {"b", "a", "c"}},
      {SORT_NAME | SORT_TIME, {"b", "a", "c"}},  // no direction for the name: by time, newest first
      {SORT_NAME | SORT_TIME | SORT_ASCENDING, {"a", "b", "c"}},
  };
  std::string slash_dir = dir.path() + "/";  // a trailing separator is dropped
  for (const Case& c : cases) {
    ZipFileList files;
    ASSERT_TRUE(nuvix_filelist(slash_dir, "", &files, c.flags));
    ZipFileList expected;
    for (const std::string& n : c.expected) expected.push_back(dir.path() + "/" + n);
    EXPECT_EQ(expected, files) << "flags " << (int)c.flags;
    EXPECT_EQ(c.flags, g_ucSort);
  }
  // The final false keeps what the list already holds. The kept entry still ends up second, so the
  // result follows the sort order and not the order of adding.
  ZipFileList files{"kept"};
  ASSERT_TRUE(nuvix_filelist(dir.path(), "a", &files, SORT_NAME | SORT_ASCENDING, false));
  EXPECT_EQ((ZipFileList{dir.path() + "/a", "kept"}), files);
  // The flags of the last call steer the ordering, even a call without a list.
  EXPECT_FALSE(nuvix_filelist(dir.path(), "", nullptr, SORT_TIME));
  EXPECT_EQ(SORT_TIME, (int)g_ucSort);
}

}  // namespace
