// Tests of logical file name resolution: soft-link files in their good and
// bad forms, symbolic links, buffer limits and the project directory name.
#include "logical_names.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "error_numbers.h"
#include "test_util.h"

namespace {

const char* const NO_FILE = nullptr;  // marks a case without a file

// A null expected value and an empty one differ: null asks for the logical name back, while "" is
// the result of an empty element.
struct ResolveCase {
  const char* what;
  const char* contents;  // NO_FILE: nothing at the logical name
  const char* expected;  // null: the logical name itself
};

TEST(ResolveFilename, SoftLinkFiles) {
  // These strings are declared outside the table because its entries hold only pointers into them,
  // which must stay valid through the loop.
  const std::string long_junk(600, 'j');
  const std::string late_element = long_junk + "<soft_link>p</soft_link>\n";
  // The start tag ends at byte 501, so a limit of 511 leaves ten digits of the name and no end
  // tag. The cut element must be ignored, not resolved to a shortened name.
  const std::string cut_element =
      std::string(490, 'j') + "<soft_link>0123456789012345678901234</soft_link>";
  const char binary_bytes[] = "\x01\xff<soft\0_link>p</soft_link>";
  // The explicit length keeps the bytes after the embedded NUL and drops only the literal's own
  // terminator.
  const std::string binary(binary_bytes, sizeof(binary_bytes) - 1);
  const ResolveCase cases[] = {
      {"no file", NO_FILE, nullptr},
      {"plain", "<soft_link>../../projects/p/app_1.0</soft_link>\n",
       "../../projects/p/app_1.0"},
      {"spaces stripped", "<soft_link>  ../x \t </soft_link>", "../x"},
      {"entity decoded", "<soft_link>a&amp;b</soft_link>", "a&b"},
      {"text around", "junk <soft_link>/abs/p</soft_link> junk\nmore", "/abs/p"},
      {"element on second line", "\n<soft_link>x</soft_link>\n", nullptr},
      {"end tag on next line", "<soft_link>p\n</soft_link>\n", nullptr},
      {"empty file", "", nullptr},
      {"ordinary text", "just some data\n", nullptr},
      {"binary", binary.c_str(), nullptr},
      {"element past 511 bytes", late_element.c_str(), nullptr},
      {"element cut at 511 bytes", cut_element.c_str(), nullptr},
      {"empty element", "<soft_link></soft_link>", ""},
  };
  TempDir dir;
  int i = 0;
  for (const ResolveCase& c : cases) {
    std::string logical = dir.file("name" + std::to_string(i++));
    if (c.contents) {
      // binary holds a NUL: write its full length
      std::string text = c.contents == binary.c_str() ? binary : c.contents;
      ASSERT_TRUE(write_file(logical, text));
    }
    std::string want = c.expected ? c.expected : logical;
    char buf[1024];
    EXPECT_EQ(nuvix_resolve_filename(logical.c_str(), buf, sizeof(buf)), 0) << c.what;
    EXPECT_EQ(std::string(buf), want) << c.what;
    // The old content must be replaced in every case, including the one whose result is empty.
    std::string s = "old";
    EXPECT_EQ(nuvix_resolve_filename_s(logical.c_str(), s), 0) << c.what;
    EXPECT_EQ(s, want) << c.what;
  }
}

TEST(ResolveFilename, SymbolicLinkAndDirectoryResolveToThemselves) {
  TempDir dir;
  std::string target = dir.file("target"), link = dir.file("link");
  // The target holds a valid element, so following the symbolic link would give "elsewhere"
  // instead of the link's own name.
  ASSERT_TRUE(write_file(target, "<soft_link>elsewhere</soft_link>\n"));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string sub = dir.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  for (const std::string& name : {link, sub}) {
    std::string out;
    EXPECT_EQ(nuvix_resolve_filename_s(name.c_str(), out), 0);
    EXPECT_EQ(out, name);
  }
}

TEST(ResolveFilename, BufferLimitsAndNull) {
  TempDir dir;
  std::string logical = dir.file("f");
  const char* physical = "012345678901234567890123456789";  // 30 bytes
  ASSERT_TRUE(write_file(logical, std::string("<soft_link>") + physical + "</soft_link>"));
  // Sixteen bytes hold 15 characters and the terminator. The 30-byte name is cut to fit and the
  // call still returns 0, so the return value does not reveal the loss.
  char small[16];
  EXPECT_EQ(nuvix_resolve_filename(logical.c_str(), small, sizeof(small)), 0);
  EXPECT_STREQ(small, "012345678901234");

  // With a null name the function must fail before it touches the output, in the buffer form and
  // the string form alike.
  char untouched[8] = "keep";
  EXPECT_EQ(nuvix_resolve_filename(nullptr, untouched, sizeof(untouched)),
            ERR_UNEXPECTED_NULL_POINTER);
  EXPECT_STREQ(untouched, "keep");
  std::string s = "keep";
  EXPECT_EQ(nuvix_resolve_filename_s(nullptr, s), ERR_UNEXPECTED_NULL_POINTER);
  EXPECT_EQ(s, "keep");
}

TEST(UrlToProjectDir, FileNameSafeForm) {
  struct Case {
    const char* url;
    const char* expected;
  };
  // The scheme and a final slash are dropped, while other slashes and the colon before the port
  // become underscores. Dots and existing underscores stay.
  const Case cases[] = {
      {"http://a.b.org/proj/", "projects/a.b.org_proj"},
      {"https://x.example.com:8080/p_q", "projects/x.example.com_8080_p_q"},
  };
  for (const Case& c : cases) {
    char path[256];
    url_to_project_dir(c.url, path, sizeof(path));
    EXPECT_STREQ(path, c.expected) << c.url;
  }
  // Twelve bytes leave room for 11 characters: "projects/" takes nine, and two of the host name
  // follow.
  char small[12];
  url_to_project_dir("http://a.b.org/proj/", small, sizeof(small));
  EXPECT_STREQ(small, "projects/a.");
}

}  // namespace
