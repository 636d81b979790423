// Input unpacking, the initial file list and output packing, each in its own slot directory.
#include "archive_steps.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <utility>
#include <string>
#include <vector>

#include "../zip/zip_builder.h"
#include "init_data.h"
#include "job_file.h"
#include "regexp.h"
#include "test_util.h"
#include "zip_facade.h"

namespace {

// Runs the unpacking, listing and packing steps in a throwaway slot directory and judges them by
// the files they leave on disk. SetUp makes slot and project as siblings and moves into slot,
// because the steps and the helpers work on relative names. A test describes its job through the
// globals unzip_filenames, zip_filename and zip_patterns, so clear_job_description() runs on both
// sides of it. A step that fails ends the process, so those cases run under EXPECT_EXIT in a child
// process, whose disk changes the test can still inspect afterwards.
class ArchiveSteps : public ::testing::Test {
 protected:
  // Must stay declared before slot and project: members are initialized in declaration order, and
  // both call dir.file().
  TempDir dir;
  std::string slot = dir.file("slot");
  std::string project = dir.file("project");
  // Where the process stood before the test. TearDown goes back there before dir is destroyed, so
  // the process does not stay inside a directory that belongs to one test.
  char old_cwd[4096];

  void SetUp() override {
    clear_job_description();
    ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
    ASSERT_EQ(0, mkdir(project.c_str(), 0755));
    ASSERT_NE(nullptr, getcwd(old_cwd, sizeof old_cwd));
    ASSERT_EQ(0, chdir(slot.c_str()));
  }
  void TearDown() override {
    clear_job_description();
    ASSERT_EQ(0, chdir(old_cwd));
  }
  // A failed ASSERT returns from this helper only, so the test itself carries on without the
  // pattern. The compiled pattern stays in zip_patterns and is not freed here.
  void add_pattern(const char* pattern) {
    tag_regexp* compiled = nullptr;
    ASSERT_EQ(0, re_comp_w(&compiled, pattern)) << pattern;
    zip_patterns.push_back(compiled);
  }
  void put(const std::string& name, const std::string& text = "x") {
    ASSERT_TRUE(write_file(name, text)) << name;
  }
  // A soft-link file in the slot naming a physical file of the project directory.
  void soft_link(const std::string& logical, const std::string& physical) {
    // The physical path is read relative to the slot, so "../project/in1.zip" climbs out of slot
    // and into its sibling.
    put(logical, "<soft_link>" + physical + "</soft_link>\n");
  }
  // Directory order is unspecified, so tests sort both the expected and the actual names. Taking
  // the vector by value leaves the caller's own order alone.
  std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // Entry names of an archive, by extracting it into a fresh directory.
  std::vector<std::string> archive_names(const std::string& archive) {
    // Gives each call its own directory, names_0 then names_1, so a test that looks at an archive
    // twice does not see files left by the first look.
    static int round = 0;
    std::string where = dir.file("names_" + std::to_string(round++));
    ZipFileList dest{where};
    EXPECT_EQ(0, nuvix_zip(ZIP_EXTRACT, archive, &dest));
    std::vector<std::string> names;
    if (DIR* d = opendir(where.c_str())) {
      // Reads the top level only: an entry such as sub/a.txt would show up as "sub". If the
      // directory cannot be opened, names stays empty and a caller expecting entries fails.
      while (struct dirent* de = readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    }
    return sorted(names);
  }
};

TEST_F(ArchiveSteps, InputArchivesAreUnpackedAndRemovedOnce) {
  using zip_builder::ENTRY_RECIPE;
  ENTRY_RECIPE a;
  a.name = "input_a.txt";
  a.data = "A";
  ENTRY_RECIPE b;
  b.name = "sub/input_b.txt";
  b.data = "B";
  // One archive reached through a soft-link file, one placed in the slot itself.
  ASSERT_TRUE(write_file(project + "/in1.zip", zip_builder::build({a})));
  soft_link("in1.zip", "../project/in1.zip");
  ASSERT_TRUE(write_file("in2.zip", zip_builder::build({b})));
  // The absent archive sits in the middle to show that it is skipped without an error and that
  // in2.zip after it is still unpacked.
  unzip_filenames = {"in1.zip", "missing.zip", "in2.zip"};
  do_unzip_inputs();
  EXPECT_EQ("A", read_file("input_a.txt"));
  EXPECT_EQ("B", read_file("sub/input_b.txt"));
  EXPECT_FALSE(file_exists("in1.zip"));
  EXPECT_FALSE(file_exists("in2.zip"));
  EXPECT_TRUE(file_exists(project + "/in1.zip"));  // only the slot's name goes

  // A restart finds the names gone and unpacks nothing again.
  put("input_a.txt", "changed by a task");
  // The changed text is the detector: unpacking in1.zip again would put "A" back into input_a.txt.
  do_unzip_inputs();
  EXPECT_EQ("changed by a task", read_file("input_a.txt"));
}

TEST_F(ArchiveSteps, AnInputArchiveThatFailsEndsTheJob) {
  zip_builder::ENTRY_RECIPE encrypted{"secret.txt", "x"};
  encrypted.encrypted = true;
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"corrupt", "not an archive", "nuvix_unzip\\(\\) error: 219\nnot a ZIP archive\n"},
      {"zero bytes", "", "nuvix_unzip\\(\\) error: 219\n"},
      {"escaping", zip_builder::build({{"../evil", "x"}}),
       "input archive in.zip: entry \\.\\./evil failed; nothing of the archive is unpacked\n"
       "nuvix_unzip\\(\\) error: 100\n"},
      {"absolute", zip_builder::build({{"/tmp/evil", "x"}}),
       "entry /tmp/evil failed.*\nnuvix_unzip\\(\\) error: 100\n"},
      // A name that would forge a line of the log is shown escaped.
      {"escaping, with a newline", zip_builder::build({{"../a\nnuvix_unzip() error: 0", "x"}}),
       "entry \\.\\./a\\\\x0anuvix_unzip\\(\\) error: 0 failed.*\nnuvix_unzip\\(\\) error: 100\n"},
      {"duplicate", zip_builder::build({{"a", "1"}, {"a", "2"}}), "nuvix_unzip\\(\\) error: 210\n"},
      {"encrypted", zip_builder::build({encrypted}),
       "entry secret.txt failed.*\nnuvix_unzip\\(\\) error: 102\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file("in.zip", c.bytes));
    unzip_filenames = {"in.zip"};
    EXPECT_EXIT(do_unzip_inputs(), ::testing::ExitedWithCode(1), c.message);
    EXPECT_FALSE(file_exists(dir.file("evil")));
  }
}

// The cases include other spellings, such as a leading "./" or ".//", and a path below a system
// name, such as stderr.txt/inside, so comparing the raw entry name with a list would not be
// enough.
TEST_F(ArchiveSteps, AnArchiveNamingASystemFileIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* entry;
  } cases[] = {{"wrapper_checkpoint.txt"}, {"./wrapper_checkpoint.txt.tmp"}, {"nuvix_mmap_file"},
               {"init_data.xml"}, {"job.xml"}, {"nuvix_lockfile"}, {"nuvix_finish_called"},
               {"nuvix_temporary_exit"}, {"stderr.txt"}, {"initial_file_list"},
               {"initial_file_list_temp"}, {"temp.zip"}, {"out.zip"}, {"stderr.txt/inside"},
               {".//nuvix_mmap_file"}};
  // Makes out.zip a reserved name for this job; the "out.zip" case depends on it.
  zip_filename = "out.zip";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // A harmless archive listed first must not be unpacked either: every archive is checked
    // before the first is written.
    ASSERT_TRUE(write_file("first.zip", zip_builder::build({{"harmless.txt", "h"}})));
    // fine.txt comes before the refused entry, so its absence shows that the entries of one
    // archive are all checked before the first is written.
    ASSERT_TRUE(write_file("in.zip", zip_builder::build({{"fine.txt", "f"}, {c.entry, "1 0 0\n"}})));
    unzip_filenames = {"first.zip", "in.zip"};
    EXPECT_EXIT(do_unzip_inputs(), ::testing::ExitedWithCode(1),
                "holds .*nothing is unpacked\n"
                "nuvix_unzip\\(\\) error: 100\nan entry would be written outside");
    EXPECT_FALSE(file_exists("harmless.txt"));
    EXPECT_FALSE(file_exists("fine.txt"));
    EXPECT_TRUE(file_exists("first.zip"));
  }
  // Names that merely resemble a system file are ordinary inputs.
  ASSERT_TRUE(write_file("in.zip", zip_builder::build({{"sub/wrapper_checkpoint.txt", "x"},
                                                        {"job.xml.bak", "y"}})));
  unzip_filenames = {"in.zip"};
  do_unzip_inputs();
  EXPECT_EQ("x", read_file("sub/wrapper_checkpoint.txt"));
  EXPECT_EQ("y", read_file("job.xml.bak"));
}

// Opening a FIFO for reading normally waits for a writer, and there is none here, so a step that
// opened the archive before checking its type would hang the test.
TEST_F(ArchiveSteps, AnInputArchiveThatIsNoRegularFileNeverBlocks) {
  ASSERT_EQ(0, mkfifo("in.zip", 0644));
  unzip_filenames = {"in.zip"};
  EXPECT_EXIT(do_unzip_inputs(), ::testing::ExitedWithCode(1),
              "input archive in.zip is not a regular file\nnuvix_unzip\\(\\) error: 211\ncan't open");
  // Reached through a soft-link file too.
  ASSERT_EQ(0, mkfifo((project + "/far.zip").c_str(), 0644));
  // The type that counts is that of the file the link leads to, while the message still gives the
  // slot's name, link.zip.
  soft_link("link.zip", "../project/far.zip");
  unzip_filenames = {"link.zip"};
  EXPECT_EXIT(do_unzip_inputs(), ::testing::ExitedWithCode(1), "link.zip is not a regular file");
}

// Hidden files, directories and the system's own files are all recorded, while the list's own two
// names are not.
TEST_F(ArchiveSteps, InitialFileListRecordsTheSlotAtFirstStart) {
  put("job.xml");
  put(".hidden");
  put("wrapper_checkpoint.txt", "0 0 0\n");
  ASSERT_EQ(0, mkdir("subdir", 0755));
  get_initial_file_list();
  EXPECT_FALSE(file_exists("initial_file_list_temp"));
  std::vector<std::string> names;
  read_initial_file_list(names);
  EXPECT_EQ(sorted({".hidden", "job.xml", "subdir", "wrapper_checkpoint.txt"}), sorted(names));
}

TEST_F(ArchiveSteps, AnInitialListThatCannotBeWrittenEndsTheJob) {
  // A directory under the temporary's name makes opening it for writing fail even for root, which
  // file permissions would not.
  ASSERT_EQ(0, mkdir("initial_file_list_temp", 0755));
  EXPECT_EXIT(get_initial_file_list(), ::testing::ExitedWithCode(1),
              "can't write initial_file_list_temp");
  EXPECT_FALSE(file_exists("initial_file_list"));
}

TEST_F(ArchiveSteps, TheInitialListKeepsEveryNameExactlyAndToleratesItsAbsence) {
  std::vector<std::string> names{"kept"};
  read_initial_file_list(names);
  EXPECT_EQ(std::vector<std::string>{"kept"}, names);
  // Names with blanks, a tab, a newline or a backslash come back as the directory held them,
  // so none of them is later taken for a new output file.
  const std::vector<std::string> odd = {" lead.txt", "trail.txt ", "tab\tin.txt", "new\nline.txt",
                                        "back\\slash.txt", "both\\n\nmixed", std::string(255, 'x')};
  for (const std::string& name : odd) put(name);
  get_initial_file_list();
  std::vector<std::string> read;
  read_initial_file_list(read);
  for (const std::string& name : odd) EXPECT_TRUE(in_vector(name, read)) << name;
  EXPECT_EQ(odd.size(), read.size());
  for (const std::string& name : odd) put(name, "rewritten by a task");
  add_pattern("t");
  add_pattern("x");
  std::vector<std::string> files;
  get_zip_inputs(files);
  // Only the list itself is new.
  EXPECT_EQ(std::vector<std::string>{"initial_file_list"}, files);
}

// What a crash can leave half-written, the lock and the channel file are never packed; the
// job runner's log and the initial list are outputs like any other when new and matching.
TEST_F(ArchiveSteps, OnlyTemporariesTheLockAndTheChannelStayOutOfTheArchive) {
  put("input.txt");
  zip_filename = "result.zip";
  get_initial_file_list();
  const char* never[] = {"wrapper_checkpoint.txt.tmp", "nuvix_mmap_file", "nuvix_lockfile",
                         "initial_file_list_temp", "temp.zip", "temp.zip.a1B2c3",
                         "temp.zip.nuvix_part_0", ".nuvix_unzip_12_d0", ".nuvix_unzip_12_x",
                         ".nuvix_unzip_12_7", "result.zip"};
  for (const char* name : never) put(name);
  put("output.txt");
  put("stdout.txt");  // the tasks' standard output is theirs to pack
  put("stderr.txt");
  add_pattern(".");
  std::vector<std::string> files;
  get_zip_inputs(files);
  EXPECT_EQ(sorted({"initial_file_list", "output.txt", "stderr.txt", "stdout.txt"}), sorted(files));
}

TEST_F(ArchiveSteps, InVectorIsExactAndCaseSensitive) {
  // The empty string is a real element here, so looking up "" succeeds, though nothing is found in
  // an empty vector.
  std::vector<std::string> names{"out.txt", "Data", ""};
  struct Case {
    const char* name;
    bool expected;
  } cases[] = {{"out.txt", true}, {"OUT.TXT", false}, {"out", false}, {"out.txt ", false},
               {"Data", true},    {"data", false},    {"", true}};
  for (const Case& c : cases) EXPECT_EQ(c.expected, in_vector(c.name, names)) << c.name;
  EXPECT_FALSE(in_vector("x", {}));
}

TEST_F(ArchiveSteps, ZipInputsAreTheNewFilesMatchingAPattern) {
  put("input.txt");
  put("stdout.txt");
  // 251 letters plus ".txt" make 255 characters. Were the name cut short in the list, this file
  // would look new, match "\\.txt$" and turn up in the result.
  put(std::string(251, 'o') + ".txt");  // the longest name a directory holds survives the list
  get_initial_file_list();
  put("input.txt", "rewritten by a task");  // on the list: never packed
  put("output.txt");
  put("result.dat");
  put("notes.log");
  put("stdout.log");  // new, and "out" matches anywhere in a name
  add_pattern("out");
  add_pattern("\\.txt$");  // output.txt matches both and is packed once
  add_pattern("^res");
  std::vector<std::string> files;
  get_zip_inputs(files);
  // input.txt and stdout.txt match a pattern but are on the list; notes.log is new but matches
  // none of the three.
  EXPECT_EQ(sorted({"output.txt", "result.dat", "stdout.log"}), sorted(files));
}

// get_initial_file_list() is deliberately not called. initial_file_list_other only begins like a
// system file, so it is packed like any other.
TEST_F(ArchiveSteps, WithoutAnInitialListEveryMatchingFileIsNew) {
  put("input.txt");
  put("output.txt");
  put("initial_file_list_other");
  add_pattern("t");
  std::vector<std::string> files;
  get_zip_inputs(files);
  EXPECT_EQ(sorted({"initial_file_list_other", "input.txt", "output.txt"}), sorted(files));
}

TEST_F(ArchiveSteps, OutputArchiveIsBuiltOnceFromTheNewFiles) {
  put("input.txt");
  get_initial_file_list();
  put("out_1.txt", "one");
  put("out_2.txt", "two");
  add_pattern("^out_");
  zip_filename = "result.zip";
  do_zip_outputs();
  ASSERT_TRUE(file_exists("result.zip"));
  EXPECT_FALSE(file_exists("temp.zip"));
  EXPECT_EQ(sorted({"out_1.txt", "out_2.txt"}), archive_names(dir.file("slot/result.zip")));

  // A restart after the archive exists does not rebuild it.
  put("out_3.txt", "three");
  // out_3.txt is new and matches "^out_", so a rebuild would add it to the names checked next.
  do_zip_outputs();
  EXPECT_EQ(sorted({"out_1.txt", "out_2.txt"}), archive_names(dir.file("slot/result.zip")));
}

TEST_F(ArchiveSteps, ASoftLinkedArchiveNameIsBuiltAtItsTarget) {
  put("out.txt", "the output");
  add_pattern("out");
  zip_filename = "result.zip";
  // The link file already occupies the name result.zip, so whether the archive has been made must
  // be decided by the target, not by that name.
  soft_link("result.zip", "../project/result_42.zip");
  do_zip_outputs();
  EXPECT_FALSE(file_exists("temp.zip"));
  EXPECT_EQ(std::vector<std::string>{"out.txt"}, archive_names(project + "/result_42.zip"));
  EXPECT_EQ("<soft_link>../project/result_42.zip</soft_link>\n", read_file("result.zip"));

  // Once the target exists the archive counts as made.
  put("out_more.txt");
  do_zip_outputs();
  EXPECT_EQ(std::vector<std::string>{"out.txt"}, archive_names(project + "/result_42.zip"));
}

TEST_F(ArchiveSteps, AnArchiveThatCannotBeWrittenWhereItsNameResolvesEndsTheJob) {
  put("out.txt");
  add_pattern("out");
  zip_filename = "result.zip";
  // The two targets fail differently: one has no parent directory, the other is a directory that a
  // file cannot replace. Both end with the same code, 104, and leave no temp.zip.
  ASSERT_EQ(0, mkdir((project + "/a_directory.zip").c_str(), 0755));
  const char* targets[] = {"../project/missing_dir/result.zip", "../project/a_directory.zip"};
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    soft_link("result.zip", target);
    EXPECT_EXIT(do_zip_outputs(), ::testing::ExitedWithCode(1), "nuvix_zip\\(\\) failed: 104\n");
    EXPECT_FALSE(file_exists("temp.zip"));
  }
}

TEST_F(ArchiveSteps, TemporariesOfAKilledPackAreRemovedAtTheNextStart) {
  // A suffix of six letters or digits marks a leftover, as does nuvix_part_ with a number, alone
  // or followed by such a suffix. In kept, "txt" is too short, "a1B2c3d" has seven characters and
  // "nuvix_part_" lacks its number.
  const char* leftovers[] = {"temp.zip.a1B2c3", "temp.zip.nuvix_part_0",
                             "temp.zip.nuvix_part_12.zz9x0q"};
  const char* kept[] = {"temp.zip", "temp.zip.txt", "temp.zip.nuvix_part_", "temp.zip.a1B2c3d",
                        "other.zip.a1B2c3"};
  for (const char* name : leftovers) put(name);
  for (const char* name : kept) put(name);
  zip_filename = "result.zip";
  // The cleanup belongs to the unpacking step and happens although this test lists no input
  // archive.
  do_unzip_inputs();
  for (const char* name : leftovers) EXPECT_FALSE(file_exists(name)) << name;
  for (const char* name : kept) EXPECT_TRUE(file_exists(name)) << name;
}

// A task can leave links and special files under names the patterns match. Only what leads
// to a regular file inside the slot is packed; each of the rest gets a line naming it, and
// nothing outside the slot is ever read.
TEST_F(ArchiveSteps, OnlyRegularFilesInsideTheSlotArePackedAndTheRestNamed) {
  put(project + "/secret.txt", "the project's secret");
  put("real.txt", "inside");
  ASSERT_EQ(0, symlink("real.txt", "res_inside"));
  ASSERT_EQ(0, mkdir("sub", 0755));
  ASSERT_EQ(0, symlink("../real.txt", "sub/up"));
  ASSERT_EQ(0, symlink("sub/up", "res_through"));  // a chain that stays inside
  struct Case {
    const char* name;
    const char* target;  // null: made below
    const char* line;
  } cases[] = {
      {"res_link", nullptr, "output res_link -> /.*/project/secret.txt leads outside the slot; not packed"},
      {"res_rel", "../project/secret.txt", "output res_rel -> ../project/secret.txt leads outside the slot"},
      {"res_env", "/proc/self/environ", "output res_env -> /proc/self/environ leads outside the slot"},
      {"res_sub", "sub/../../project/secret.txt", "output res_sub -> sub/../../project/secret.txt leads outside"},
      {"res_dangling", "nowhere", "output res_dangling -> nowhere leads to no file; not packed"},
      {"res_loop", "res_loop", "output res_loop -> res_loop leads to no file"},
      {"res_fifo", nullptr, "output res_fifo is a FIFO; not packed"},
      {"res_dir", nullptr, "output res_dir is a directory; not packed"},
      {"res_sock", nullptr, "output res_sock is a socket; not packed"},
      {"res_to_dir", "sub", "output res_to_dir -> sub is a directory"},
  };
  for (const Case& c : cases) {
    if (c.target) {
      ASSERT_EQ(0, symlink(c.target, c.name)) << c.name;
    }
  }
  ASSERT_EQ(0, symlink((project + "/secret.txt").c_str(), "res_link"));
  ASSERT_EQ(0, mkfifo("res_fifo", 0644));
  ASSERT_EQ(0, mkdir("res_dir", 0755));
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "res_sock");
  ASSERT_EQ(0, bind(sock, (struct sockaddr*)&addr, sizeof addr));
  add_pattern("^res_");
  zip_filename = "result.zip";
  testing::internal::CaptureStderr();
  do_zip_outputs();
  std::string log = testing::internal::GetCapturedStderr();
  close(sock);
  EXPECT_EQ(sorted({"res_inside", "res_through"}), archive_names(dir.file("slot/result.zip")));
  std::string packed;
  ASSERT_NE(0, nuvix_UnzipToMemory("result.zip", "res_through", packed));
  EXPECT_EQ("inside", packed);
  for (const Case& c : cases) {
    EXPECT_TRUE(std::regex_search(log, std::regex(c.line))) << c.name << "\n" << log;
  }
  EXPECT_EQ(std::string::npos, log.find("res_inside")) << log;
  EXPECT_EQ(std::string::npos, log.find("secret\n")) << log;
}

// A symbolic link under the archive's name is a soft-link file's like: the archive is made
// where it leads while that stays in the slot; out of it, the job fails and nothing is made.
TEST_F(ArchiveSteps, ALinkedArchiveNameIsBuiltAtItsTargetInsideTheSlotOnly) {
  ASSERT_EQ(0, mkdir("results", 0755));
  put(project + "/taken.zip", "someone else's");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // name -> target, result.zip first
    const char* built;   // where the archive is made, below the slot; null: none
    int status;          // -1: the step returns (made, or already there)
    const char* message;
  } cases[] = {
      {"dangling, inside", {{"result.zip", "results/r.zip"}}, "results/r.zip", -1, ""},
      {"a chain, inside", {{"result.zip", "hop"}, {"hop", "results/r.zip"}}, "results/r.zip", -1, ""},
      {"climbing out", {{"result.zip", "../project/r.zip"}}, nullptr, 1, "nuvix_zip\\(\\) failed: 111\na link leads outside"},
      {"absolute", {{"result.zip", "/tmp/r.zip"}}, nullptr, 1, "nuvix_zip\\(\\) failed: 111\n"},
      {"a chain out", {{"result.zip", "hop"}, {"hop", "../project/r.zip"}}, nullptr, 1, "nuvix_zip\\(\\) failed: 111\n"},
      {"to an existing file outside", {{"result.zip", "../project/taken.zip"}}, nullptr, 1,
       "nuvix_zip\\(\\) failed: 111\n"},
      {"to a missing directory", {{"result.zip", "nodir/r.zip"}}, nullptr, 1, "nuvix_zip\\(\\) failed: 104\n"},
      {"to a directory", {{"result.zip", "results"}}, nullptr, 1, "nuvix_zip\\(\\) failed: 104\n"},
  };
  put("out.txt", "the output");
  add_pattern("out");
  zip_filename = "result.zip";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& link : c.links) ASSERT_EQ(0, symlink(link.second.c_str(), link.first.c_str()));
    if (c.status < 0) {
      do_zip_outputs();
    } else {
      EXPECT_EXIT(do_zip_outputs(), ::testing::ExitedWithCode(c.status), c.message);
    }
    struct stat sb;
    EXPECT_EQ(0, lstat("result.zip", &sb));
    EXPECT_TRUE(S_ISLNK(sb.st_mode)) << "the link was replaced";
    if (c.built) {
      EXPECT_EQ(std::vector<std::string>{"out.txt"}, archive_names(dir.file("slot/") + c.built));
      // Once there, the archive counts as made.
      put("out_more.txt");
      do_zip_outputs();
      EXPECT_EQ(std::vector<std::string>{"out.txt"}, archive_names(dir.file("slot/") + c.built));
      unlink("out_more.txt");
      unlink(c.built);
    }
    EXPECT_FALSE(file_exists("temp.zip"));
    EXPECT_FALSE(file_exists(project + "/r.zip"));
    EXPECT_EQ("someone else's", read_file(project + "/taken.zip"));
    for (const auto& link : c.links) unlink(link.first.c_str());
  }
}

// The init data's disk allowance bounds what input archives may claim; without one, an
// archive may claim no more than 1,000 times its size past 1 GiB. Either is refused before
// anything is written.
TEST_F(ArchiveSteps, InputArchivesAreHeldToTheDiskAllowance) {
  zip_builder::ENTRY_RECIPE bomb{"bomb.dat", "abc"};
  bomb.deflate = true;
  bomb.declared_size = int64_t(4) << 30;
  struct Case {
    const char* what;
    double allowance;  // 0: no init data
    std::string bytes;
    const char* message;
  } cases[] = {
      {"no allowance, 4 GiB from a few bytes", 0, zip_builder::build({{"a.txt", "a"}, bomb}),
       "nuvix_unzip\\(\\) error: 110\nthe entries' recorded sizes add up to more than 1 GiB"},
      {"over the allowance", 4000,
       zip_builder::build({{"a.txt", std::string(3000, 'a')}, {"b.txt", std::string(3000, 'b')}}),
       "nuvix_unzip\\(\\) error: 109\nthe entries' recorded sizes add up to more than the slot's disk allowance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(INIT_DATA_FILE);
    if (c.allowance > 0) {
      APP_INIT_DATA init;
      init.rsc_disk_bound = c.allowance;
      FILE* f = fopen(INIT_DATA_FILE, "w");
      ASSERT_NE(nullptr, f);
      ASSERT_EQ(0, write_init_data_file(f, init));
      fclose(f);
    }
    ASSERT_TRUE(write_file("in.zip", c.bytes));
    unzip_filenames = {"in.zip"};
    EXPECT_EXIT(do_unzip_inputs(), ::testing::ExitedWithCode(1), c.message);
    EXPECT_FALSE(file_exists("a.txt"));
    EXPECT_TRUE(file_exists("in.zip"));
  }
  // Archives that each fit the allowance may not add up to more: none is unpacked.
  ASSERT_TRUE(write_file("in.zip", zip_builder::build({{"a.txt", std::string(3000, 'a')}})));
  ASSERT_TRUE(write_file("in2.zip", zip_builder::build({{"b.txt", std::string(3000, 'b')}})));
  unzip_filenames = {"in.zip", "in2.zip"};
  EXPECT_EXIT(do_unzip_inputs(), ::testing::ExitedWithCode(1),
              "input archives claim 6000 bytes, the slot's disk allowance is 4000; nothing is "
              "unpacked\nnuvix_unzip\\(\\) error: 109\n");
  EXPECT_FALSE(file_exists("a.txt"));
  // Within the allowance it is unpacked.
  unlink("in2.zip");
  unzip_filenames = {"in.zip"};
  do_unzip_inputs();
  EXPECT_EQ(std::string(3000, 'a'), read_file("a.txt"));
}

// A job runner killed while unpacking leaves the staged names of its extraction, with what
// it had written. The next start removes them, and only them, links included but never
// followed.
TEST_F(ArchiveSteps, WhatAKilledExtractionStagedIsRemovedAtTheNextStart) {
  ASSERT_EQ(0, mkdir(".nuvix_unzip_4242_d0", 0755));
  ASSERT_EQ(0, mkdir(".nuvix_unzip_4242_d0/deep", 0755));
  put(".nuvix_unzip_4242_d0/deep/part.dat", "half");
  ASSERT_EQ(0, symlink(project.c_str(), ".nuvix_unzip_4242_d0/deep/to_project"));
  ASSERT_EQ(0, mkdir(".nuvix_unzip_4242_x", 0700));
  put(".nuvix_unzip_4242_x/r", "old");
  ASSERT_EQ(0, mkdir(".nuvix_unzip_4242_r", 0755));
  put(".nuvix_unzip_4242_17", "a file under its temporary name");
  ASSERT_EQ(0, symlink(project.c_str(), ".nuvix_unzip_4242_d1"));
  put(project + "/keep.txt", "the project's");
  const char* kept[] = {".nuvix_unzip_notes", ".nuvix_unzip_4242_y", "nuvix_unzip_4242_x", "data.txt"};
  for (const char* name : kept) put(name);
  unzip_filenames = {"in.zip"};  // already unpacked at the first start: absent now
  do_unzip_inputs();
  std::vector<std::string> left;
  if (DIR* d = opendir(".")) {
    while (struct dirent* de = readdir(d)) {
      std::string n = de->d_name;
      if (n != "." && n != "..") left.push_back(n);
    }
    closedir(d);
  }
  EXPECT_EQ(sorted({".nuvix_unzip_notes", ".nuvix_unzip_4242_y", "nuvix_unzip_4242_x", "data.txt"}),
            sorted(left));
  EXPECT_EQ("the project's", read_file(project + "/keep.txt"));
}

TEST_F(ArchiveSteps, PackingUsesTheGrantedCpusAndGivesTheSameArchive) {
  // Enough data for several threads to be worth starting.
  for (int i = 0; i < 12; i++) {
    // Twelve files of 1 MiB, each one repeated letter from a to l. They are written once, outside
    // the loop, so every round packs the same inputs.
    put("out_" + std::to_string(i) + ".dat", std::string(1u << 20, (char)('a' + i)));
  }
  add_pattern("^out_");
  zip_filename = "result.zip";
  std::string first;
  // Covers no CPU count, a single CPU, a fraction and more CPUs than there are files.
  for (double ncpus : {0.0, 1.0, 2.5, 64.0}) {
    SCOPED_TRACE(ncpus);
    aid.ncpus = ncpus;
    // Needed in each round: an existing result.zip counts as made, so the later rounds would only
    // compare the first archive with itself.
    unlink("result.zip");
    do_zip_outputs();
    std::string bytes = read_file("result.zip");
    ASSERT_FALSE(bytes.empty());
    if (first.empty()) first = bytes;
    // Compared as a bool so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(bytes == first);
  }
  // aid is a global that outlives the test, so the value is put back for the tests that follow.
  aid.ncpus = 0;
}

// zip_filename is left unset, and that alone turns packing off, even though out.txt is new and
// matches the pattern.
TEST_F(ArchiveSteps, NoOutputArchiveMeansNothingIsPacked) {
  put("out.txt");
  add_pattern("out");
  do_zip_outputs();
  EXPECT_FALSE(file_exists("temp.zip"));
}

// Having nothing to pack is an error with its own code, 106, and no empty archive is left behind.
TEST_F(ArchiveSteps, PatternsMatchingNoNewFileEndTheJob) {
  put("input.txt");
  get_initial_file_list();
  add_pattern("^never");
  zip_filename = "result.zip";
  EXPECT_EXIT(do_zip_outputs(), ::testing::ExitedWithCode(1), "nuvix_zip\\(\\) failed: 106\n");
  EXPECT_FALSE(file_exists("result.zip"));
}

}  // namespace
