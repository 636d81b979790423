// Input unpacking, the initial file list and output packing, each in its own slot directory.
#include "archive_steps.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../zip/zip_builder.h"
#include "init_data.h"
#include "job_file.h"
#include "regexp.h"
#include "test_util.h"
#include "zip_facade.h"

namespace {

class ArchiveSteps : public ::testing::Test {
 protected:
  TempDir dir;
  std::string slot = dir.file("slot");
  std::string project = dir.file("project");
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
    put(logical, "<soft_link>" + physical + "</soft_link>\n");
  }
  std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // Entry names of an archive, by extracting it into a fresh directory.
  std::vector<std::string> archive_names(const std::string& archive) {
    static int round = 0;
    std::string where = dir.file("names_" + std::to_string(round++));
    ZipFileList dest{where};
    EXPECT_EQ(0, nuvix_zip(ZIP_EXTRACT, archive, &dest));
    std::vector<std::string> names;
    if (DIR* d = opendir(where.c_str())) {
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
  unzip_filenames = {"in1.zip", "missing.zip", "in2.zip"};
  do_unzip_inputs();
  EXPECT_EQ("A", read_file("input_a.txt"));
  EXPECT_EQ("B", read_file("sub/input_b.txt"));
  EXPECT_FALSE(file_exists("in1.zip"));
  EXPECT_FALSE(file_exists("in2.zip"));
  EXPECT_TRUE(file_exists(project + "/in1.zip"));  // only the slot's name goes

  // A restart finds the names gone and unpacks nothing again.
  put("input_a.txt", "changed by a task");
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
      {"escaping", zip_builder::build({{"../evil", "x"}}), "nuvix_unzip\\(\\) error: 100\n"},
      {"duplicate", zip_builder::build({{"a", "1"}, {"a", "2"}}), "nuvix_unzip\\(\\) error: 210\n"},
      {"encrypted", zip_builder::build({encrypted}), "nuvix_unzip\\(\\) error: 102\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file("in.zip", c.bytes));
    unzip_filenames = {"in.zip"};
    EXPECT_EXIT(do_unzip_inputs(), ::testing::ExitedWithCode(1), c.message);
    EXPECT_FALSE(file_exists(dir.file("evil")));
  }
}

TEST_F(ArchiveSteps, AnArchiveNamingASystemFileIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* entry;
  } cases[] = {{"wrapper_checkpoint.txt"}, {"./wrapper_checkpoint.txt.tmp"}, {"nuvix_mmap_file"},
               {"init_data.xml"}, {"job.xml"}, {"nuvix_lockfile"}, {"nuvix_finish_called"},
               {"nuvix_temporary_exit"}, {"stderr.txt"}, {"initial_file_list"},
               {"initial_file_list_temp"}, {"temp.zip"}, {"out.zip"}, {"stderr.txt/inside"},
               {".//nuvix_mmap_file"}};
  zip_filename = "out.zip";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // A harmless archive listed first must not be unpacked either: every archive is checked
    // before the first is written.
    ASSERT_TRUE(write_file("first.zip", zip_builder::build({{"harmless.txt", "h"}})));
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

TEST_F(ArchiveSteps, AnInputArchiveThatIsNoRegularFileNeverBlocks) {
  ASSERT_EQ(0, mkfifo("in.zip", 0644));
  unzip_filenames = {"in.zip"};
  EXPECT_EXIT(do_unzip_inputs(), ::testing::ExitedWithCode(1),
              "input archive in.zip is not a regular file\nnuvix_unzip\\(\\) error: 211\ncan't open");
  // Reached through a soft-link file too.
  ASSERT_EQ(0, mkfifo((project + "/far.zip").c_str(), 0644));
  soft_link("link.zip", "../project/far.zip");
  unzip_filenames = {"link.zip"};
  EXPECT_EXIT(do_unzip_inputs(), ::testing::ExitedWithCode(1), "link.zip is not a regular file");
}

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
  EXPECT_EQ(sorted({"output.txt", "result.dat", "stdout.log"}), sorted(files));
}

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
  do_zip_outputs();
  EXPECT_EQ(sorted({"out_1.txt", "out_2.txt"}), archive_names(dir.file("slot/result.zip")));
}

TEST_F(ArchiveSteps, ASoftLinkedArchiveNameIsBuiltAtItsTarget) {
  put("out.txt", "the output");
  add_pattern("out");
  zip_filename = "result.zip";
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
  const char* leftovers[] = {"temp.zip.a1B2c3", "temp.zip.nuvix_part_0",
                             "temp.zip.nuvix_part_12.zz9x0q"};
  const char* kept[] = {"temp.zip", "temp.zip.txt", "temp.zip.nuvix_part_", "temp.zip.a1B2c3d",
                        "other.zip.a1B2c3"};
  for (const char* name : leftovers) put(name);
  for (const char* name : kept) put(name);
  zip_filename = "result.zip";
  do_unzip_inputs();
  for (const char* name : leftovers) EXPECT_FALSE(file_exists(name)) << name;
  for (const char* name : kept) EXPECT_TRUE(file_exists(name)) << name;
}

TEST_F(ArchiveSteps, PackingUsesTheGrantedCpusAndGivesTheSameArchive) {
  // Enough data for several threads to be worth starting.
  for (int i = 0; i < 12; i++) {
    put("out_" + std::to_string(i) + ".dat", std::string(1u << 20, (char)('a' + i)));
  }
  add_pattern("^out_");
  zip_filename = "result.zip";
  std::string first;
  for (double ncpus : {0.0, 1.0, 2.5, 64.0}) {
    SCOPED_TRACE(ncpus);
    aid.ncpus = ncpus;
    unlink("result.zip");
    do_zip_outputs();
    std::string bytes = read_file("result.zip");
    ASSERT_FALSE(bytes.empty());
    if (first.empty()) first = bytes;
    EXPECT_TRUE(bytes == first);
  }
  aid.ncpus = 0;
}

TEST_F(ArchiveSteps, NoOutputArchiveMeansNothingIsPacked) {
  put("out.txt");
  add_pattern("out");
  do_zip_outputs();
  EXPECT_FALSE(file_exists("temp.zip"));
}

TEST_F(ArchiveSteps, PatternsMatchingNoNewFileEndTheJob) {
  put("input.txt");
  get_initial_file_list();
  add_pattern("^never");
  zip_filename = "result.zip";
  EXPECT_EXIT(do_zip_outputs(), ::testing::ExitedWithCode(1), "nuvix_zip\\(\\) failed: 106\n");
  EXPECT_FALSE(file_exists("result.zip"));
}

}  // namespace
