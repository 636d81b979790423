// Extraction of hostile and broken archives: nothing is written outside the destination, and
// every failure is a non-zero result.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dir_checks.h"
#include "test_util.h"
#include "zip_builder.h"
#include "zip_facade.h"

namespace {

using zip_builder::ENTRY_RECIPE;

ENTRY_RECIPE file_entry(const std::string& name, const std::string& data) {
  ENTRY_RECIPE e;
  e.name = name;
  e.data = data;
  return e;
}

// The mode 0120777 marks a symbolic link, and build() shifts it into the upper half of the
// external attributes. The target is the entry's data, unresolved, so it may dangle or climb.
ENTRY_RECIPE link_entry(const std::string& name, const std::string& target) {
  ENTRY_RECIPE e;
  e.name = name;
  e.data = target;
  e.unix_mode = 0120777;
  return e;
}

// Callers pass the name with its trailing slash; nothing is added here. The entry has no data, so
// both recorded sizes are 0.
ENTRY_RECIPE dir_entry(const std::string& name) {
  ENTRY_RECIPE e;
  e.name = name;
  e.unix_mode = 040755;
  return e;
}

// Listing the directory opens a descriptor that is itself counted. Compare two results with each
// other, not with an absolute number.
size_t open_descriptors() { return names_in("/proc/self/fd").size(); }

// Layout: <tmp>/outside (must stay empty), <tmp>/slot (the destination), <tmp>/a.zip.
class HostileArchive : public ::testing::Test {
 protected:
  // Must stay declared before slot and outside: members are initialised in declaration order, and
  // both initialisers call dir.file().
  TempDir dir;
  std::string slot = dir.file("slot");
  std::string outside = dir.file("outside");
  void SetUp() override {
    ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  }
  // The write is checked with EXPECT because ASSERT returns void and cannot be used in a function
  // returning int. Extraction therefore still runs after a failed write.
  int extract(const std::vector<ENTRY_RECIPE>& entries) {
    EXPECT_TRUE(write_file(dir.file("a.zip"), zip_builder::build(entries)));
    return extract_file(dir.file("a.zip"));
  }
  int extract_file(const std::string& archive) {
    ZipFileList dest{slot};
    return nuvix_zip(ZIP_EXTRACT, archive, &dest);
  }
  // The second check is an exact listing, so a temporary left beside the slot fails it too. It
  // needs a.zip to exist, and helper files must be removed before it is called.
  void expect_outside_untouched() {
    EXPECT_TRUE(names_in(outside).empty());
    EXPECT_EQ((std::set<std::string>{"a.zip", "outside", "slot"}), names_in(dir.path()));
  }
};

TEST_F(HostileArchive, EntriesLeavingTheDestinationFailTheWholeArchive) {
  struct Case {
    const char* what;
    std::vector<ENTRY_RECIPE> entries;
    int expected;
    std::string failed;  // the entry named as the cause
  } cases[] = {
      {"parent", {file_entry("ok.txt", "1"), file_entry("../outside/evil", "x")},
       NUVIX_ZIP_UNSAFE_ENTRY, "../outside/evil"},
      {"absolute", {file_entry(dir.file("outside") + "/evil", "x")},
       NUVIX_ZIP_UNSAFE_ENTRY, dir.file("outside") + "/evil"},
      {"inner parent", {file_entry("a/../../outside/evil", "x")}, NUVIX_ZIP_UNSAFE_ENTRY,
       "a/../../outside/evil"},
      {"bare parent dir", {dir_entry("../")}, NUVIX_ZIP_UNSAFE_ENTRY, "../"},
      {"absolute link", {link_entry("l", outside)}, NUVIX_ZIP_UNSAFE_ENTRY, "l"},
      {"climbing link", {link_entry("l", "../outside")}, NUVIX_ZIP_UNSAFE_ENTRY, "l"},
      {"deep climbing link", {link_entry("sub/l", "../../outside/x")}, NUVIX_ZIP_UNSAFE_ENTRY,
       "sub/l"},
      {"climb after descent", {link_entry("sub/l", "x/../../..")}, NUVIX_ZIP_UNSAFE_ENTRY,
       "sub/l"},
      {"through own link", {dir_entry("d/"), link_entry("l", "d"), file_entry("l/f", "x")},
       NUVIX_ZIP_UNSAFE_ENTRY, "l/f"},
      {"duplicate", {file_entry("same", "1"), file_entry("./same", "2")},
       NUVIX_ZIP_DUPLICATE_ENTRY, "./same"},
      {"link then path through it", {link_entry("l", "d"), dir_entry("d/"), dir_entry("l/x/")},
       NUVIX_ZIP_UNSAFE_ENTRY, "l/x/"},
      {"file then path through it", {file_entry("f", "x"), file_entry("f/g", "y")},
       NUVIX_ZIP_WRITE_FAILED, "f/g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file(dir.file("a.zip"), zip_builder::build(c.entries)));
    std::string failed = "not set";
    ZIP_EXTRACT_OPTIONS options;
    options.failed_entry = &failed;
    EXPECT_EQ(c.expected, nuvix_zip_extract(dir.file("a.zip"), slot, options));
    EXPECT_EQ(c.failed, failed);
    expect_outside_untouched();
    // Names, and paths through the archive's own links, are checked before anything is written.
    EXPECT_TRUE(names_in(slot).empty());
    ASSERT_TRUE(nuvix_test::remove_tree(slot));
    ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
  }
  // An entry that fails while it is written is named too; an archive that fails as a whole
  // names none.
  ENTRY_RECIPE bad_crc = file_entry("damaged.txt", "abc");
  bad_crc.bad_crc = true;
  bad_crc.deflate = true;
  ASSERT_TRUE(write_file(dir.file("a.zip"), zip_builder::build({file_entry("ok", "1"), bad_crc})));
  std::string failed;
  ZIP_EXTRACT_OPTIONS options;
  options.failed_entry = &failed;
  EXPECT_NE(0, nuvix_zip_extract(dir.file("a.zip"), slot, options));
  EXPECT_EQ("damaged.txt", failed);
  failed = "untouched";
  ASSERT_TRUE(write_file(dir.file("a.zip"), "no archive"));
  EXPECT_EQ(NUVIX_ZIP_ENGINE_ERROR(19), nuvix_zip_extract(dir.file("a.zip"), slot, options));
  EXPECT_EQ("untouched", failed);
}

// A few bytes of archive may claim any size: the claim is checked before anything is written,
// against the slot's allowance when one is given, else against the expansion limit.
TEST_F(HostileArchive, RecordedSizesAreHeldAgainstTheAllowanceBeforeWriting) {
  auto claiming = [](int64_t size) {
    ENTRY_RECIPE e = file_entry("big.dat", "abc");
    e.deflate = true;
    e.declared_size = size;
    return zip_builder::build({e});
  };
  const int64_t GiB = int64_t(1) << 30;
  std::string stored(5000, 's');
  struct Case {
    const char* what;
    std::string bytes;
    unsigned long long allowance;
    int expected;
  } cases[] = {
      {"2 GiB from a few bytes", claiming(2 * GiB), 0, NUVIX_ZIP_EXPANSION},
      {"just over 1 GiB", claiming(GiB + 1), 0, NUVIX_ZIP_EXPANSION},
      // Below 1 GiB any ratio passes, and the data then fails to match the claim.
      {"10 MiB from a few bytes", claiming(10 << 20), 0, NUVIX_ZIP_SIZE_MISMATCH},
      {"over the allowance", zip_builder::build({file_entry("a", stored), file_entry("b", "x")}),
       5000, NUVIX_ZIP_OVER_ALLOWANCE},
      {"within the allowance", zip_builder::build({file_entry("a", stored)}), 5000, 0},
      // An allowance replaces the expansion limit; the free space is still checked.
      {"allowed but larger than the disk", claiming(int64_t(1) << 55), 1ULL << 62,
       NUVIX_ZIP_NO_SPACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file(dir.file("a.zip"), c.bytes));
    ZIP_EXTRACT_OPTIONS options;
    options.allowance = c.allowance;
    std::string failed;
    options.failed_entry = &failed;
    EXPECT_EQ(c.expected, nuvix_zip_extract(dir.file("a.zip"), slot, options));
    if (c.expected == NUVIX_ZIP_EXPANSION || c.expected == NUVIX_ZIP_OVER_ALLOWANCE) {
      EXPECT_TRUE(names_in(slot).empty());
      EXPECT_EQ("", failed);  // the archive as a whole, no entry of it
    }
    expect_outside_untouched();
    ASSERT_TRUE(nuvix_test::remove_tree(slot));
    ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
  }
}

// Targets resolve from the link's own directory: sub/deeper/up with ../data gives sub/data, and
// top goes through sub/l to the same file. No entry records sub or sub/deeper, so extraction has
// to make them.
TEST_F(HostileArchive, LinksThatStayInsideAreMade) {
  ASSERT_EQ(0, extract({file_entry("sub/data", "payload"), link_entry("sub/l", "data"),
                        link_entry("sub/deeper/up", "../data"), link_entry("top", "sub/l")}));
  EXPECT_EQ("payload", read_file(slot + "/sub/l"));
  EXPECT_EQ("payload", read_file(slot + "/sub/deeper/up"));
  EXPECT_EQ("payload", read_file(slot + "/top"));
  // readlink adds no terminating NUL. The zeroed buffer and the size reduced by one guarantee it
  // for the string comparison.
  char target[64] = {0};
  ASSERT_GT(readlink((slot + "/top").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ("sub/l", target);
}

// The two kinds of symbolic link are treated differently. A link in the middle of an entry's path
// is refused, while a link that is the entry's final name is replaced by a regular file.
TEST_F(HostileArchive, ExistingLinksInTheSlotAreNeverWrittenThrough) {
  // The client may have left links to files and directories outside the slot.
  ASSERT_TRUE(write_file(outside + "/input.dat", "the project's copy"));
  ASSERT_EQ(0, symlink((outside + "/input.dat").c_str(), (slot + "/input.dat").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (slot + "/linked_dir").c_str()));

  EXPECT_EQ(NUVIX_ZIP_UNSAFE_ENTRY, extract({file_entry("linked_dir/evil", "x")}));
  EXPECT_EQ((std::set<std::string>{"input.dat"}), names_in(outside));

  // A hard link shares the file itself: the name is replaced, the file is not written to.
  ASSERT_TRUE(write_file(outside + "/shared.dat", "shared"));
  // Both names now lead to one inode with a link count of 2, so truncating and rewriting the
  // slot's name would change the outside file as well.
  ASSERT_EQ(0, link((outside + "/shared.dat").c_str(), (slot + "/shared.dat").c_str()));

  ASSERT_EQ(0, extract({file_entry("input.dat", "from the archive"),
                        file_entry("shared.dat", "new")}));
  EXPECT_EQ("the project's copy", read_file(outside + "/input.dat"));
  EXPECT_EQ("shared", read_file(outside + "/shared.dat"));
  EXPECT_EQ("from the archive", read_file(slot + "/input.dat"));
  EXPECT_EQ("new", read_file(slot + "/shared.dat"));
  // lstat is needed here, since stat would follow a surviving symbolic link and report its target
  // as a regular file. A link count of 1 shows that the name has a new inode, no longer shared
  // with outside.
  for (const char* name : {"/input.dat", "/shared.dat"}) {
    struct stat sb;
    ASSERT_EQ(0, lstat((slot + name).c_str(), &sb));
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(1u, sb.st_nlink);
  }
}

TEST_F(HostileArchive, BrokenArchivesFailWithoutLeavingFiles) {
  std::string good = zip_builder::build({file_entry("f.txt", std::string(2000, 'g'))});
  ENTRY_RECIPE longer = file_entry("f.txt", "abcdef");
  longer.declared_size = 3;
  ENTRY_RECIPE shorter = file_entry("f.txt", "abc");
  shorter.deflate = true;
  shorter.declared_size = 10;
  ENTRY_RECIPE bad_crc = file_entry("f.txt", "abc");
  bad_crc.bad_crc = true;
  bad_crc.deflate = true;
  ENTRY_RECIPE encrypted = file_entry("f.txt", "abc");
  encrypted.encrypted = true;
  ENTRY_RECIPE huge = file_entry("f.txt", "abc");
  huge.deflate = true;
  huge.declared_size = int64_t(1) << 55;  // far beyond any disk and any reasonable expansion
  struct Case {
    const char* what;
    std::string bytes;
    int expected;  // 0: any non-zero result
  } cases[] = {
      {"zero bytes", "", 0},
      {"not an archive", "this is plain text, not a zip archive at all", 0},
      {"truncated", good.substr(0, good.size() / 2), 0},
      {"central directory cut", good.substr(0, good.size() - 10), 0},
      {"data longer than recorded", zip_builder::build({longer}), 0},
      {"data shorter than recorded", zip_builder::build({shorter}), 0},
      {"checksum", zip_builder::build({bad_crc}), 0},
      {"encrypted", zip_builder::build({encrypted}), NUVIX_ZIP_ENCRYPTED_ENTRY},
      {"larger than the disk", zip_builder::build({huge}), NUVIX_ZIP_EXPANSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file(dir.file("a.zip"), c.bytes));
    int rc = extract_file(dir.file("a.zip"));
    if (c.expected) {
      EXPECT_EQ(c.expected, rc);
    } else {
      EXPECT_NE(0, rc);
    }
    EXPECT_TRUE(names_in(slot).empty());  // no half-written file, no temporary left
    expect_outside_untouched();
  }
}

TEST_F(HostileArchive, AnEntryFailingItsChecksMidwayLeavesNoEntryOfTheArchive) {
  ENTRY_RECIPE bad_crc = file_entry("z_last.txt", "abc");
  bad_crc.bad_crc = true;
  bad_crc.deflate = true;
  ENTRY_RECIPE too_short = file_entry("z_last.txt", "abc");
  too_short.deflate = true;
  too_short.declared_size = 10;
  ENTRY_RECIPE too_long = file_entry("z_last.txt", "abcdef");
  too_long.declared_size = 3;
  struct Case {
    const char* what;
    ENTRY_RECIPE last;
  } cases[] = {{"checksum", bad_crc}, {"shorter", too_short}, {"longer", too_long}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file(slot + "/kept.txt", "the slot's own"));
    ASSERT_TRUE(write_file(slot + "/replaced.txt", "before"));
    ASSERT_EQ(0, mkdir((slot + "/kept_dir").c_str(), 0755));
    // New names in directories that exist are written at once, and must go again.
    EXPECT_NE(0, extract({file_entry("replaced.txt", "from the archive"),
                          file_entry("new_top.txt", "x"), file_entry("kept_dir/sub/new.txt", "x"),
                          file_entry("new/deep/file.txt", "x"), dir_entry("empty_dir/"),
                          link_entry("new_link", "kept.txt"), c.last}));
    EXPECT_EQ((std::set<std::string>{"kept.txt", "kept_dir", "replaced.txt"}), names_in(slot));
    EXPECT_TRUE(names_in(slot + "/kept_dir").empty());
    ASSERT_EQ(0, rmdir((slot + "/kept_dir").c_str()));
    EXPECT_EQ("before", read_file(slot + "/replaced.txt"));
    expect_outside_untouched();
  }
}

// Every entry has passed, but one cannot be put in place (a link's name is a directory):
// every other entry is taken back as well, the files it replaced included.
TEST_F(HostileArchive, AnEntryThatCannotBePlacedTakesBackTheWholeArchive) {
  ASSERT_TRUE(write_file(slot + "/replaced.txt", "before"));
  ASSERT_TRUE(write_file(slot + "/also_replaced.txt", "before too"));
  ASSERT_EQ(0, mkdir((slot + "/in_the_way").c_str(), 0755));
  ASSERT_TRUE(write_file(slot + "/in_the_way/inside", "kept"));
  EXPECT_EQ(NUVIX_ZIP_WRITE_FAILED,
            extract({file_entry("replaced.txt", "from the archive"), file_entry("new.txt", "x"),
                     file_entry("new_dir/f", "x"), link_entry("new_link", "new.txt"),
                     link_entry("in_the_way", "replaced.txt"),
                     file_entry("also_replaced.txt", "from the archive")}));
  EXPECT_EQ((std::set<std::string>{"also_replaced.txt", "in_the_way", "replaced.txt"}),
            names_in(slot));
  EXPECT_EQ("before", read_file(slot + "/replaced.txt"));
  EXPECT_EQ("before too", read_file(slot + "/also_replaced.txt"));
  EXPECT_EQ("kept", read_file(slot + "/in_the_way/inside"));
  expect_outside_untouched();
}

// Enough replaced files for their removal to be shared among threads: every name ends with
// its new file, never written through a link, the old files all go, and so do the threads; a
// failing archive puts every old file back.
TEST_F(HostileArchive, ManyReplacedFilesAllGoAndTheirRemoversWithThem) {
  const int count = 700;
  ASSERT_TRUE(write_file(outside + "/shared.dat", "shared"));
  ASSERT_TRUE(write_file(outside + "/linked.dat", "linked"));
  ENTRY_RECIPE bad_crc = file_entry("z_last", "abc");
  bad_crc.bad_crc = true;
  bad_crc.deflate = true;
  auto name = [](int i) { return "f" + std::to_string(i); };
  for (bool fail_last : {false, true}) {
    SCOPED_TRACE(fail_last ? "failing last" : "passing");
    std::vector<ENTRY_RECIPE> entries;
    std::set<std::string> names;
    for (int i = 0; i < count; i++) {
      const std::string path = slot + "/" + name(i);
      if (i == 10) {
        ASSERT_EQ(0, link((outside + "/shared.dat").c_str(), path.c_str()));
      } else if (i == 20) {
        ASSERT_EQ(0, symlink((outside + "/linked.dat").c_str(), path.c_str()));
      } else {
        ASSERT_TRUE(write_file(path, "old " + std::to_string(i)));
      }
      entries.push_back(file_entry(name(i), "new " + std::to_string(i)));
      names.insert(name(i));
    }
    if (fail_last) entries.push_back(bad_crc);
    const size_t threads = names_in("/proc/self/task").size();
    int rc = extract(entries);
    EXPECT_EQ(fail_last, rc != 0);
    EXPECT_EQ(names, names_in(slot));  // no temporary, no side directory left
    for (int i = 0; i < count; i++) {
      if (fail_last && (i == 10 || i == 20)) continue;
      ASSERT_EQ((fail_last ? "old " : "new ") + std::to_string(i), read_file(slot + "/" + name(i)));
    }
    struct stat sb;
    ASSERT_EQ(0, lstat((slot + "/" + name(20)).c_str(), &sb));
    EXPECT_EQ(fail_last, S_ISLNK(sb.st_mode));
    EXPECT_EQ("shared", read_file(outside + "/shared.dat"));
    EXPECT_EQ("linked", read_file(outside + "/linked.dat"));
    EXPECT_EQ((std::set<std::string>{"linked.dat", "shared.dat"}), names_in(outside));
    // A joined thread may still be leaving the process for a moment.
    EXPECT_TRUE(nuvix_test::wait_until(
        [&] { return names_in("/proc/self/task").size() == threads; }, 10));
    ASSERT_TRUE(nuvix_test::remove_tree(slot));
    ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
  }
}

// The Deflate bytes that packing gives data (at its level 9), taken out of the archive.
std::string deflated(const TempDir& dir, const std::string& data) {
  // Packs the data with the facade itself and cuts the compressed bytes out of the result. Any
  // failure gives an empty string.
  std::string file = dir.file("deflate_input");
  std::string archive = dir.file("deflate_source.zip");
  if (!write_file(file, data)) return "";
  ZipFileList files{file};
  if (nuvix_zip(ZIP_CREATE, archive, &files) != 0) return "";
  std::string bytes = read_file(archive);
  // Both helper files must go, because expect_outside_untouched() compares the directory's exact
  // listing.
  unlink(file.c_str());
  unlink(archive.c_str());
  // Reads a little-endian 16-bit field. The cast to uint8_t comes first because char may be
  // signed, and a byte such as 0xF0 would otherwise spread ones into the upper bits. Bytes 2C 01
  // give 0x012C, or 300.
  auto get16 = [&](size_t at) {
    return (size_t)(uint8_t)bytes[at] | (size_t)(uint8_t)bytes[at + 1] << 8;
  };
  // The size test must come first: 30 bytes is the fixed part of a local header, and get16 does no
  // bounds check. Method 8 at offset 8 is Deflate.
  if (bytes.size() < 30 || get16(8) != 8) return "";  // the first local header, deflated
  size_t comp_size = get16(18) | get16(20) << 16;
  // The data follows the name and the extra field, whose lengths are at offsets 26 and 28. With
  // the 13-letter name deflate_input and no extra field it starts at 43.
  size_t start = 30 + get16(26) + get16(28);
  return start + comp_size <= bytes.size() ? bytes.substr(start, comp_size) : "";
}

// Each entry's data is checked whichever way it is read: stored or inflated, in one piece
// or many (a few KB of Deflate data inflating to megabytes), lenient where the archive is
// merely odd (data after the end of the stream, a stream whose end is missing after all the
// data), and failing on a wrong checksum or size or on data that is not Deflate.
TEST_F(HostileArchive, EntryDataIsCheckedStoredOrDeflated) {
  // Stays just above 20000 bytes, which matters because stored_deflate_block() records a 16-bit
  // length and could not describe more than 65535.
  std::string text;
  for (int i = 0; text.size() < 20000; i++) text += std::to_string(i * 7919 % 10007) + " words ";
  std::string large;
  // Each line is 18 bytes, so the loop ends after 166667 lines with 3000006 bytes.
  for (int i = 0; large.size() < 3000000; i++) {
    large += "a line repeated " + std::to_string(i % 7) + "\n";
  }
  const std::string text_raw = deflated(dir, text);
  const std::string large_raw = deflated(dir, large);
  ASSERT_FALSE(text_raw.empty());
  // Keeps the case meaningful: less than 64 KB of input has to grow to about 3 MB.
  ASSERT_LT(large_raw.size(), 64u * 1024);
  // build() takes the checksum and size from data but the payload from raw, so the two can be made
  // to disagree at will.
  auto raw_entry = [](const std::string& data, const std::string& raw) {
    ENTRY_RECIPE e = file_entry("f", data);
    e.raw_given = true;
    e.raw = raw;
    return e;
  };
  // Clearing the first byte removes the final-block bit and leaves the block type as stored. A
  // reader gets all of text and then finds no further block.
  std::string unfinished = zip_builder::stored_deflate_block(text);
  unfinished[0] = 0;  // not the final block, and nothing after it
  ENTRY_RECIPE stored_bad_crc = file_entry("f", text);
  stored_bad_crc.bad_crc = true;
  ENTRY_RECIPE deflated_bad_crc = raw_entry(text, text_raw);
  deflated_bad_crc.bad_crc = true;
  ENTRY_RECIPE past_size = raw_entry(large, large_raw);
  past_size.declared_size = 1000;
  // The stream is complete and its checksum is right; only the recorded size is one byte too
  // large.
  ENTRY_RECIPE short_of_size = raw_entry(text, text_raw);
  short_of_size.declared_size = (int64_t)text.size() + 1;
  struct Case {
    const char* what;
    ENTRY_RECIPE entry;
    int expected;  // -1: any failure
  } cases[] = {
      {"stored", file_entry("f", text), 0},
      {"stored, empty", file_entry("f", ""), 0},
      {"deflated", raw_entry(text, text_raw), 0},
      {"deflated, inflating to megabytes", raw_entry(large, large_raw), 0},
      {"deflated, empty and no data", raw_entry("", ""), 0},
      {"data after the end of the stream", raw_entry(text, text_raw + "trailing bytes"), 0},
      {"the stream's end missing after all the data", raw_entry(text, unfinished), 0},
      {"stored, checksum", stored_bad_crc, NUVIX_ZIP_ENGINE_ERROR(7)},
      {"deflated, checksum", deflated_bad_crc, NUVIX_ZIP_ENGINE_ERROR(7)},
      {"deflated, cut short", raw_entry(text, text_raw.substr(0, text_raw.size() / 2)), -1},
      {"not Deflate data", raw_entry(text, std::string(64, '\xff')), NUVIX_ZIP_ENGINE_ERROR(31)},
      {"inflating past the recorded size", past_size, NUVIX_ZIP_SIZE_MISMATCH},
      {"inflating short of the recorded size", short_of_size, NUVIX_ZIP_SIZE_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(nuvix_test::remove_tree(slot));
    ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
    // The good entry ahead of the tested one shows whether a failure also takes back an entry that
    // passed.
    int rc = extract({file_entry("before", "first entry"), c.entry});
    if (c.expected == 0) {
      ASSERT_EQ(0, rc);
      EXPECT_EQ(c.entry.data, read_file(slot + "/f"));
      EXPECT_EQ((std::set<std::string>{"before", "f"}), names_in(slot));
    } else {
      if (c.expected > 0) {
        EXPECT_EQ(c.expected, rc);
      } else {
        EXPECT_NE(0, rc);
      }
      EXPECT_TRUE(names_in(slot).empty());
    }
    expect_outside_untouched();
  }
}

// Expected is the recorded permission bits without set-id bits and without the umask: 0106777
// under 022 gives 0755, and 0100666 under 027 gives 0640. The row with umask 0 shows that the
// set-user-id bit is dropped even when the umask masks nothing. An entry without a mode gets 0666
// less the umask.
TEST_F(HostileArchive, ModesFollowTheUmaskAndNeverCarrySetIdBits) {
  struct Case {
    mode_t umask_value;
    uint32_t recorded;
    mode_t expected;
  } cases[] = {
      {022, 0106777, 0755}, {077, 0106777, 0700}, {022, 0100640, 0640},
      {027, 0100666, 0640}, {0, 0104755, 0755},   {022, 0, 0644},  // 0: no mode recorded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.umask_value << " " << c.recorded);
    ENTRY_RECIPE e = file_entry("f", "data");
    e.unix_mode = c.recorded;
    // The umask belongs to the whole process. It is put back before the ASSERT, which could return
    // early and leave it changed for later tests.
    mode_t old = umask(c.umask_value);
    int rc = extract({e});
    umask(old);
    ASSERT_EQ(0, rc);
    struct stat sb;
    ASSERT_EQ(0, stat((slot + "/f").c_str(), &sb));
    // Masking with 07777 rather than 0777 keeps the set-id and sticky bits in the comparison.
    EXPECT_EQ(c.expected, sb.st_mode & 07777);
  }
}

// Entry times are the archive's local times in the process's zone, whether TZ is set or not,
// and the environment is left as it was.
TEST_F(HostileArchive, EntryTimesFollowTheZoneAndTheEnvironmentStaysAsItWas) {
  const char* saved = getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  for (const char* tz : {(const char*)nullptr, "XST-5"}) {
    SCOPED_TRACE(tz ? tz : "TZ unset");
    if (tz) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    ASSERT_EQ(0, extract({file_entry("f.txt", "x")}));
    if (tz) {
      EXPECT_STREQ(tz, getenv("TZ"));
    } else {
      EXPECT_EQ(nullptr, getenv("TZ"));
    }
    struct tm recorded = {};  // the builder's entries: 2024-09-01 00:00 local time
    recorded.tm_year = 124;
    recorded.tm_mon = 8;
    recorded.tm_mday = 1;
    recorded.tm_isdst = -1;
    struct stat sb;
    ASSERT_EQ(0, stat((slot + "/f.txt").c_str(), &sb));
    EXPECT_EQ(mktime(&recorded), sb.st_mtime);
  }
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A libzip code is expected wrapped in NUVIX_ZIP_ENGINE_ERROR, so callers can tell an unreadable
// archive from a missing one by number alone.
TEST_F(HostileArchive, EngineErrorsNeverShareANumberWithTheFacadesOwn) {
  ASSERT_TRUE(write_file(dir.file("a.zip"), "plain text, not an archive"));
  int rc = extract_file(dir.file("a.zip"));
  EXPECT_EQ(NUVIX_ZIP_ENGINE_ERROR(19), rc);  // libzip: not a zip archive
  EXPECT_NE(NUVIX_ZIP_MISSING_ARCHIVE, rc);
  EXPECT_EQ(NUVIX_ZIP_MISSING_ARCHIVE, extract_file(dir.file("none.zip")));
}

// Tries both directions: a file where the entry needs a directory, then a directory where the
// entry is a file. What was there must survive in each.
TEST_F(HostileArchive, AFileInTheWayOfADirectoryFails) {
  ASSERT_TRUE(write_file(slot + "/d", "a plain file"));
  EXPECT_EQ(NUVIX_ZIP_WRITE_FAILED, extract({file_entry("d/f", "x")}));
  EXPECT_EQ("a plain file", read_file(slot + "/d"));
  ASSERT_EQ(0, mkdir((slot + "/e").c_str(), 0755));
  ASSERT_TRUE(write_file(slot + "/e/inside", "kept"));
  EXPECT_EQ(NUVIX_ZIP_WRITE_FAILED, extract({file_entry("e", "x")}));
  EXPECT_EQ((std::set<std::string>{"d", "e"}), names_in(slot));
  EXPECT_EQ("kept", read_file(slot + "/e/inside"));
}

// More entries than the descriptor limit: whether the archive passes or fails at its last
// entry, no descriptor is held per entry, every one is closed again and the limit is what it
// was.
TEST_F(HostileArchive, ManyEntriesUnderATightDescriptorLimit) {
  struct rlimit start;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &start));
  // In the destination's own directories (new ones would be made whole under another name).
  for (int d = 0; d < 3; d++) ASSERT_EQ(0, mkdir((slot + "/d" + std::to_string(d)).c_str(), 0755));
  std::vector<ENTRY_RECIPE> entries;
  for (int i = 0; i < 150; i++) {
    entries.push_back(file_entry("d" + std::to_string(i % 3) + "/f" + std::to_string(i),
                                 "data " + std::to_string(i)));
  }
  ENTRY_RECIPE bad_crc = file_entry("z_last", "abc");
  bad_crc.bad_crc = true;
  bad_crc.deflate = true;
  struct Case {
    const char* what;
    rlim_t soft, hard;  // 0: the process's own
    bool fail_last;
  } cases[] = {
      {"own limit", 0, 0, false},
      {"own limit, failing", 0, 0, true},
      {"low soft limit", 48, 0, false},
      {"low hard limit", 48, 48, false},
      {"low hard limit, failing", 48, 48, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ENTRY_RECIPE> archive = entries;
    if (c.fail_last) archive.push_back(bad_crc);
    ASSERT_TRUE(write_file(dir.file("a.zip"), zip_builder::build(archive)));
    EXPECT_EQ(0, in_child([&] {
      struct rlimit lim = start;
      if (c.soft) lim.rlim_cur = c.soft;
      if (c.hard) lim.rlim_max = c.hard;
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 1;
      size_t before = open_descriptors();
      int rc = extract_file(dir.file("a.zip"));
      if ((rc != 0) != c.fail_last) return 2;
      if (open_descriptors() != before) return 3;
      struct rlimit after;
      getrlimit(RLIMIT_NOFILE, &after);
      if (after.rlim_cur != lim.rlim_cur || after.rlim_max != lim.rlim_max) return 4;
      return 0;
    }));
    EXPECT_EQ((std::set<std::string>{"d0", "d1", "d2"}), names_in(slot));
    if (c.fail_last) {
      for (int d = 0; d < 3; d++) EXPECT_TRUE(names_in(slot + "/d" + std::to_string(d)).empty());
    } else {
      for (int d = 0; d < 3; d++) EXPECT_EQ(50u, names_in(slot + "/d" + std::to_string(d)).size());
      for (int i = 0; i < 150; i++) {
        EXPECT_EQ("data " + std::to_string(i),
                  read_file(slot + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i)));
      }
    }
    for (int d = 0; d < 3; d++) {
      ASSERT_TRUE(nuvix_test::remove_tree(slot + "/d" + std::to_string(d)));
      ASSERT_EQ(0, mkdir((slot + "/d" + std::to_string(d)).c_str(), 0755));
    }
  }
}

// A top-level directory the slot lacks is written whole under another name and renamed into
// place; one left under that name by a killed run is never taken for it.
// A destination that does not exist yet appears whole once every entry has passed, and a
// failing archive leaves no trace of it (the parents are made as by mkdir -p and stay). A
// temporary name left by a killed run with the same process id only makes it go plainly.
TEST_F(HostileArchive, ANewDestinationAppearsWhole) {
  ENTRY_RECIPE bad_crc = file_entry("z_last", "abc");
  bad_crc.bad_crc = true;
  bad_crc.deflate = true;
  const std::vector<ENTRY_RECIPE> good = {file_entry("a", "A"), file_entry("sub/b", "B"),
                                          link_entry("l", "a"), dir_entry("empty/")};
  std::vector<ENTRY_RECIPE> failing = good;
  failing.push_back(bad_crc);
  // Must match the name extraction would choose in this very process, hence getpid(). If that
  // naming changes, the leftover cases no longer cause a collision.
  const std::string leftover_name = ".nuvix_unzip_" + std::to_string(getpid()) + "_r";
  struct Case {
    const char* what;
    std::string destination;  // below the slot
    bool leftover;
    bool fail;
  } cases[] = {
      {"new", "made/dest", false, false},
      {"new, trailing slash", "made/dest/", false, false},
      {"new, failing", "made/dest", false, true},
      {"new, a temporary name left", "made/dest", true, false},
      {"new, a temporary name left, failing", "made/dest", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(nuvix_test::remove_tree(slot));
    ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
    ASSERT_EQ(0, mkdir((slot + "/made").c_str(), 0755));
    // Collects the names expected in made after the run, starting with the leftover if there is
    // one.
    std::set<std::string> parent_names;
    if (c.leftover) {
      ASSERT_EQ(0, mkdir((slot + "/made/" + leftover_name).c_str(), 0755));
      parent_names.insert(leftover_name);
    }
    ASSERT_TRUE(write_file(dir.file("a.zip"), zip_builder::build(c.fail ? failing : good)));
    ZipFileList dest{slot + "/" + c.destination};
    int rc = nuvix_zip(ZIP_EXTRACT, dir.file("a.zip"), &dest);
    if (c.fail) {
      EXPECT_NE(0, rc);
      // With the temporary name taken, the destination is created directly. A failure then removes
      // its contents but leaves the directory.
      if (c.leftover) parent_names.insert("dest");  // made plainly, then emptied
      EXPECT_EQ(parent_names, names_in(slot + "/made"));
      if (c.leftover) {
        EXPECT_TRUE(names_in(slot + "/made/dest").empty());
      }
    } else {
      ASSERT_EQ(0, rc);
      parent_names.insert("dest");
      EXPECT_EQ(parent_names, names_in(slot + "/made"));
      EXPECT_EQ((std::set<std::string>{"a", "sub", "l", "empty"}), names_in(slot + "/made/dest"));
      EXPECT_EQ("B", read_file(slot + "/made/dest/sub/b"));
      // The link's target is relative, so it still resolves after the whole tree has been renamed.
      EXPECT_EQ("A", read_file(slot + "/made/dest/l"));
    }
    if (c.leftover) {
      EXPECT_TRUE(names_in(slot + "/made/" + leftover_name).empty());
    }
    expect_outside_untouched();
  }
}

TEST_F(HostileArchive, ANewTopLevelDirectoryAppearsWhole) {
  const std::string leftover_name = ".nuvix_unzip_" + std::to_string(getpid()) + "_d0";
  const std::string leftover = slot + "/" + leftover_name;
  ASSERT_EQ(0, mkdir(leftover.c_str(), 0755));
  ASSERT_TRUE(write_file(leftover + "/junk", "not the archive's"));
  // No entry records tree/ itself; it exists only through the paths below it, whereas alone/ is
  // recorded and stays empty.
  ASSERT_EQ(0, extract({file_entry("tree/a", "A"), file_entry("tree/sub/b", "B"),
                        link_entry("tree/sub/l", "b"), dir_entry("tree/empty/"),
                        file_entry("top.txt", "T"), dir_entry("alone/")}));
  // Apart from the planted leftover no temporary name may remain, and that leftover must still
  // hold just its junk file.
  EXPECT_EQ((std::set<std::string>{"tree", "top.txt", "alone", leftover_name}), names_in(slot));
  EXPECT_EQ((std::set<std::string>{"a", "sub", "empty"}), names_in(slot + "/tree"));
  EXPECT_EQ("A", read_file(slot + "/tree/a"));
  EXPECT_EQ("B", read_file(slot + "/tree/sub/l"));
  EXPECT_EQ("T", read_file(slot + "/top.txt"));
  EXPECT_TRUE(names_in(slot + "/tree/empty").empty());
  EXPECT_TRUE(names_in(slot + "/alone").empty());
  EXPECT_EQ((std::set<std::string>{"junk"}), names_in(leftover));
}

}  // namespace
