// Interoperability with the Info-ZIP programs (and Python's zipfile when present): their
// archives extract correctly here, and ours pass their tests and read back byte-identical.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "test_util.h"
#include "zip_facade.h"
#include "zip_test_data.h"

namespace {

// Exchanges archives with the installed zip and unzip programs in both directions and compares the
// extracted files with samples kept in memory. The fixture writes the samples under a temporary
// directory, run() starts each external program without a shell, and expect_files() checks
// contents and permission bits after nuvix_zip or unzip has unpacked them. Programs are looked up
// on PATH first: without zip or unzip the tests are skipped, while python3 only adds one more
// check where it is found.
bool on_path(const std::string& program) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // After the last element colon equals the size, so start passes it and the loop ends: for
  // "/usr/bin:/bin" (13 characters) start goes 0, 9, 14.
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = colon + 1;
  }
  return false;
}

// Runs a program by argument vector in cwd; its output goes to output_file (or /dev/null).
// Returns its exit status, or -1 when it did not exit normally.
int run(const std::vector<std::string>& args, const std::string& cwd,
        const std::string& output_file = "/dev/null") {
  pid_t pid = fork();
  if (pid == 0) {
    // Opened before chdir, so a relative output_file is resolved against the caller's directory,
    // not cwd. Failures leave through _exit, which skips the exit handlers and stdio buffers
    // copied from the test process.
    int fd = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  // A failed fork is caught first, since waitpid with a pid of -1 would wait for any child.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Follows links. A path that cannot be looked up gives 0, which is no directory and matches none
// of the sample modes.
mode_t mode_of(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0 ? sb.st_mode : 0;
}

class InfoZip : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    if (!on_path("zip") || !on_path("unzip")) GTEST_SKIP() << "Info-ZIP zip/unzip not installed";
  }
  struct SAMPLE_FILE {
    std::string name;
    std::string data;
    mode_t mode;
  };
  // Compressible, incompressible, empty and executable files; the differing modes expose an
  // extraction that gives every file the same permissions.
  std::vector<SAMPLE_FILE> sample_files() {
    return {{"text.txt", text_bytes(200000), 0644},
            {"noise.bin", random_bytes(150000, 7), 0600},
            {"empty", "", 0644},
            {"run.sh", "#!/bin/sh\necho hi\n", 0755}};
  }
  void write_files(const std::string& where, const std::vector<SAMPLE_FILE>& files) {
    for (const SAMPLE_FILE& f : files) {
      ASSERT_TRUE(write_file(where + "/" + f.name, f.data));
      // The mode is set by chmod because, unlike a mode given at creation, it is not reduced by
      // the umask.
      ASSERT_EQ(0, chmod((where + "/" + f.name).c_str(), f.mode));
    }
  }
  void expect_files(const std::string& where, const std::vector<SAMPLE_FILE>& files) {
    for (const SAMPLE_FILE& f : files) {
      std::string p = where + "/" + f.name;
      // Compared inside EXPECT_TRUE so that a mismatch prints the path and not hundreds of
      // kilobytes of data.
      EXPECT_TRUE(read_file(p) == f.data) << p << " differs";
      EXPECT_EQ(f.mode, mode_of(p) & 0777) << p;
    }
  }
};

TEST_F(InfoZip, ArchivesMadeByZipExtractCorrectly) {
  std::string src = dir.file("src");
  ASSERT_EQ(0, mkdir(src.c_str(), 0755));
  ASSERT_EQ(0, mkdir((src + "/sub").c_str(), 0755));
  ASSERT_EQ(0, mkdir((src + "/sub/deeper").c_str(), 0755));
  ASSERT_EQ(0, mkdir((src + "/emptydir").c_str(), 0755));
  std::vector<SAMPLE_FILE> files = sample_files();
  files.push_back({"sub/deeper/nested.txt", text_bytes(5000), 0640});
  write_files(src, files);
  // Running in src with "." keeps the entry names relative to src, and in.zip lies outside src so
  // it cannot pack itself.
  ASSERT_EQ(0, run({"zip", "-r", "-9", "-q", dir.file("in.zip"), "."}, src));

  ZipFileList dest{dir.file("out")};
  ASSERT_EQ(0, nuvix_zip(ZIP_EXTRACT, dir.file("in.zip"), &dest));
  expect_files(dir.file("out"), files);
  // No file lies below emptydir, so only its own directory entry can bring it back.
  EXPECT_TRUE(S_ISDIR(mode_of(dir.file("out/emptydir"))));
}

// Built on one thread and on four: with this much data the second is assembled from parts.
class InfoZipThreads : public InfoZip, public ::testing::WithParamInterface<int> {};

TEST_P(InfoZipThreads, OurArchivesPassUnzipAndReadBackIdentical) {
  std::string src = dir.file("src");
  ASSERT_EQ(0, mkdir(src.c_str(), 0755));
  std::vector<SAMPLE_FILE> files = sample_files();
  files.push_back({"more_text.txt", text_bytes(1500000), 0644});
  files.push_back({"more_noise.bin", random_bytes(1200000, 8), 0640});
  files.push_back({"half.txt", text_bytes(700000), 0600});
  write_files(src, files);
  ZipFileList list;
  // The list holds full paths, yet the files are expected directly under "back": entries must
  // carry base names only.
  for (const SAMPLE_FILE& f : files) list.push_back(src + "/" + f.name);
  std::string archive = dir.file("ours.zip");
  ASSERT_EQ(0, nuvix_zip(ZIP_CREATE, archive, &list, GetParam()));

  EXPECT_EQ(0, run({"unzip", "-tq", archive}, dir.path()));
  ASSERT_EQ(0, run({"unzip", "-oq", archive, "-d", dir.file("back")}, dir.path()));
  expect_files(dir.file("back"), files);

  // Every entry is Deflate-compressed.
  std::string listing = dir.file("listing.txt");
  ASSERT_EQ(0, run({"unzip", "-Z", "-v", archive}, dir.path(), listing));
  std::string text = read_file(listing);
  size_t deflated = 0;
  // The at++ moves off the current match, or find would return the same position for ever.
  for (size_t at = 0; (at = text.find("compression method:", at)) != std::string::npos; at++) {
    size_t eol = text.find('\n', at);
    EXPECT_NE(std::string::npos, text.substr(at, eol - at).find("deflated"));
    deflated++;
  }
  // Seven files need seven method lines. Without this count, a listing with no such line would
  // pass the loop unchecked.
  EXPECT_EQ(files.size(), deflated);

  if (on_path("python3")) {
    // A failed assert makes python3 exit non-zero. After -c, sys.argv[1] is the archive and the
    // rest are the expected names, sorted on both sides so that order does not matter.
    const char* script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())\n"
        "assert sorted(z.namelist()) == sorted(sys.argv[2:])\n";
    std::vector<std::string> args{"python3", "-c", script, archive};
    for (const SAMPLE_FILE& f : files) args.push_back(f.name);
    EXPECT_EQ(0, run(args, dir.path()));
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, InfoZipThreads, ::testing::Values(1, 4));

TEST_F(InfoZip, EncryptedAndEscapingArchivesAreRefused) {
  std::string src = dir.file("src");
  ASSERT_EQ(0, mkdir(src.c_str(), 0755));
  ASSERT_TRUE(write_file(src + "/secret.txt", "secret"));
  ASSERT_EQ(0, symlink("/etc/passwd", (src + "/escape").c_str()));
  ASSERT_EQ(0, run({"zip", "-q", "-P", "password", dir.file("enc.zip"), "secret.txt"}, src));
  // With -y zip stores the link itself; otherwise it would pack the contents of the link's target.
  ASSERT_EQ(0, run({"zip", "-q", "-y", dir.file("link.zip"), "escape"}, src));
  struct Case {
    const char* archive;
    int expected;
  } cases[] = {{"enc.zip", NUVIX_ZIP_ENCRYPTED_ENTRY}, {"link.zip", NUVIX_ZIP_UNSAFE_ENTRY}};
  for (const Case& c : cases) {
    ZipFileList dest{dir.file("out")};
    EXPECT_EQ(c.expected, nuvix_zip(ZIP_EXTRACT, dir.file(c.archive), &dest)) << c.archive;
    EXPECT_FALSE(file_exists(dir.file("out/secret.txt")));
    EXPECT_FALSE(file_exists(dir.file("out/escape")));
  }
}

}  // namespace
