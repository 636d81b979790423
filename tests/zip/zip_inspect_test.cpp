// Entry names of an archive, their first path component, and the texts of the result codes.
#include "zip_inspect.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "zip_builder.h"
#include "zip_facade.h"

namespace {

// The list starts with "kept" so that the exact comparison proves names are appended in archive
// order, not put in place of what is there. "../up" comes back unchanged, so listing does not
// filter names that lead out of the directory.
TEST(ZipInspect, EntryNamesAsRecordedWithoutUnpacking) {
    TempDir dir;
    std::string archive = dir.file("a.zip");
    ASSERT_TRUE(write_file(archive, zip_builder::build({{"a.txt", "1"}, {"sub/b.txt", "2"}, {"../up", "3"}})));
    std::vector<std::string> names{"kept"};
    EXPECT_EQ(0, nuvix_zip_entry_names(archive, names));
    EXPECT_EQ((std::vector<std::string>{"kept", "a.txt", "sub/b.txt", "../up"}), names);
    EXPECT_FALSE(file_exists(dir.file("a.txt")));

    // Emptied first, so the one check at the end shows that neither failing call added a name.
    ASSERT_TRUE(write_file(dir.file("bad.zip"), "not an archive"));
    names.clear();
    EXPECT_EQ(NUVIX_ZIP_ENGINE_ERROR(19), nuvix_zip_entry_names(dir.file("bad.zip"), names));
    EXPECT_EQ(NUVIX_ZIP_MISSING_ARCHIVE, nuvix_zip_entry_names(dir.file("missing.zip"), names));
    EXPECT_TRUE(names.empty());
}

// A leading "./" and extra slashes are skipped before the first component is taken: ".//sub/x"
// gives "sub". An empty result stands for a name with no usable top, and "a/../b" is one of these
// although it begins with "a".
TEST(ZipInspect, TopNameAsExtractionWouldWriteIt) {
    struct Case {
        const char* entry;
        const char* top;
    } cases[] = {{"a.txt", "a.txt"}, {"./a.txt", "a.txt"}, {".//sub/x", "sub"}, {"dir/", "dir"},
                 {"/abs", ""},       {"../x", ""},         {"./../x", ""},      {"", ""},
                 {"./", ""},         {"a/../b", ""}};
    for (const Case& c : cases) EXPECT_EQ(c.top, zip_entry_top_name(c.entry)) << c.entry;
}

TEST(ZipInspect, EveryResultHasAMeaning) {
    EXPECT_STREQ("not a ZIP archive", nuvix_zip_error_text(NUVIX_ZIP_ENGINE_ERROR(19)));
    // The facade's own 2 and the engine's 2 (a failed rename) no longer share a number.
    EXPECT_STREQ("renaming a temporary file failed", nuvix_zip_error_text(NUVIX_ZIP_ENGINE_ERROR(2)));
    EXPECT_STREQ("the archive does not exist", nuvix_zip_error_text(NUVIX_ZIP_MISSING_ARCHIVE));
    EXPECT_STREQ("no file to pack", nuvix_zip_error_text(NUVIX_ZIP_NOTHING_TO_DO));
    EXPECT_STREQ("unknown ZIP error", nuvix_zip_error_text(-5));
    EXPECT_STREQ("unknown ZIP error", nuvix_zip_error_text(99));
    // The bare 19 is unknown while NUVIX_ZIP_ENGINE_ERROR(19) has a text, so engine codes must go
    // through the macro before they are looked up.
    EXPECT_STREQ("unknown ZIP error", nuvix_zip_error_text(19));
    // Gaps in the numbering must yield a text too. The null check is fatal because strlen would
    // crash on a null pointer.
    for (int code = 0; code <= 108; code++) {
        const char* text = nuvix_zip_error_text(code);
        ASSERT_NE(nullptr, text);
        EXPECT_GT(strlen(text), 0u);
    }
}

}  // namespace
