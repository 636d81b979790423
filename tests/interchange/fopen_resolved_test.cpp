// Opening a logical file name with one open for a plain file.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "logical_names.h"
#include "test_util.h"

namespace {

// The character is kept in an int, because EOF must stay distinct from every byte value. Reads
// from the current position, so text already consumed from the stream would be missing from the
// result.
std::string read_all(FILE* f) {
    std::string text;
    int c;
    while ((c = fgetc(f)) != EOF) text += (char)c;
    return text;
}

TEST(FopenResolved, PlainFilesSoftLinksAndSymbolicLinks) {
    TempDir dir;
    // The names and the link targets are relative, so the test has to run inside the directory.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_TRUE(write_file("physical.xml", "<job_desc>\n</job_desc>\n"));
    ASSERT_TRUE(write_file("plain.xml", "first line\nsecond line\n"));
    ASSERT_TRUE(write_file("linked.xml", "<soft_link>physical.xml</soft_link>\n"));
    ASSERT_TRUE(write_file("dangling.xml", "<soft_link>nowhere.xml</soft_link>\n"));
    ASSERT_EQ(symlink("physical.xml", "symlinked.xml"), 0);
    // The path is filled in even when the open fails: a dangling soft link yields its target, a
    // missing file its own name. A symbolic link keeps its own name, since the system follows it.
    struct {
        const char* name;
        const char* path;      // expected physical path
        const char* contents;  // null: cannot be opened
    } cases[] = {
        {"plain.xml", "plain.xml", "first line\nsecond line\n"},  // nothing of it lost
        {"linked.xml", "physical.xml", "<job_desc>\n</job_desc>\n"},
        {"symlinked.xml", "symlinked.xml", "<job_desc>\n</job_desc>\n"},
        {"dangling.xml", "nowhere.xml", nullptr},
        {"missing.xml", "missing.xml", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char path[1024];
        FILE* f = nuvix_fopen_resolved(c.name, path, sizeof(path));
        EXPECT_STREQ(path, c.path);
        if (!c.contents) {
            EXPECT_EQ(f, nullptr);
            // Avoids a leaked stream when the expectation above fails.
            if (f) fclose(f);
            continue;
        }
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(read_all(f), c.contents);
        fclose(f);
    }
    char small[6];
    // Five characters and the terminator fit into six bytes.
    FILE* f = nuvix_fopen_resolved("linked.xml", small, sizeof(small));
    EXPECT_STREQ(small, "physi") << "the path is cut to fit";
    if (f) fclose(f);
    // Leaves the temporary directory before dir goes out of scope.
    ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
