// Line-oriented XML helpers: substring reads, element copies from streams,
// escaping and in-place text edits.
#include "xml_util.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "test_util.h"

namespace {

// An anonymous temporary file holding `text`, positioned at its start.
FILE* stream_of(const std::string& text) {
    FILE* f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    // Needed before reading back what was just written. The caller closes the stream, and a file
    // from tmpfile() disappears with that.
    rewind(f);
    return f;
}

TEST(XmlUtil, ParseStr) {
    struct Case {
        std::string text, tag;
        int len;
        bool ok;
        std::string value;
    };
    // The tag is matched as plain text, so "<a" also finds a tag with attributes, and the value
    // starts after its '>'. Entities are decoded once. The cut to the buffer comes before the
    // trimming: with length 8 the 7 characters "  abcde" are taken, and stripping the blanks
    // leaves "abcde". A cut value still counts as a success.
    const Case cases[] = {
        {"<soft_link>../../projects/p/file</soft_link>", "<soft_link>", 256, true,
         "../../projects/p/file"},
        {"<x></x>", "<x>", 16, true, ""},
        {"<a> x &amp;lt; </a>", "<a>", 16, true, "x &lt;"},
        {"<a>  abcdefghij</a>", "<a>", 8, true, "abcde"},
        {"<a>value without end", "<a>", 64, false, ""},
        {"no tag here", "<a>", 64, false, ""},
        {"<a", "<a", 64, false, ""},
        {"pre <a attr=\"1\">v</a>", "<a", 64, true, "v"},
    };
    for (const auto& c : cases) {
        char out[256] = "unchanged";
        EXPECT_EQ(parse_str(c.text.c_str(), c.tag.c_str(), out, c.len), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::string(out), c.value) << c.text;
        }
    }
    std::string s;
    std::string long_value(2000, 'v');
    // The std::string overload is limited too: of 2,000 characters the first 1,023 arrive, and the
    // call still returns true.
    EXPECT_TRUE(parse_str(("<a>" + long_value + "</a>").c_str(), "<a>", s));
    EXPECT_EQ(s, long_value.substr(0, 1023));
}

TEST(XmlUtil, ParseBool) {
    struct Case {
        const char* text;
        bool ok, value;
    };
    // More lenient than XML_PARSER::parse_bool: a word or an empty element reads as false and
    // succeeds. Failure is left for a number out of range, a start tag with attributes and a
    // missing element, and then the flag keeps its value.
    const Case cases[] = {
        {"<suspend_network/>", true, true},
        {"<suspend_network />", true, true},
        {"<suspend_network>0</suspend_network>", true, false},
        {"<suspend_network>1</suspend_network>", true, true},
        {"<suspend_network>0x10</suspend_network>", true, true},
        {"<suspend_network>yes</suspend_network>", true, false},
        {"<suspend_network></suspend_network>", true, false},
        {"<suspend_network>99999999999999999999</suspend_network>", false, false},
        {"<suspend_network x=\"1\">1</suspend_network>", false, false},
        {"<other/>", false, false},
    };
    for (const auto& c : cases) {
        for (bool initial : {false, true}) {
            bool b = initial;
            EXPECT_EQ(parse_bool(c.text, "suspend_network", b), c.ok) << c.text;
            EXPECT_EQ(b, c.ok ? c.value : initial) << c.text;
        }
    }
}

TEST(XmlUtil, ParseAttr) {
    struct Case {
        const char* text;
        int len;
        const char* value;
    };
    // Only a value in double quotes is found. In the other cases the output is set to an empty
    // string, not left as it was, so a caller cannot tell a missing attribute from an empty one.
    // Length 3 keeps two characters and the NUL.
    const Case cases[] = {
        {"<venue name=\"x\">", 64, "x"},
        {"<venue name=x>", 64, ""},
        {"<venue name=\"home\">", 3, "ho"},
        {"<venue name=\"unterminated>", 64, ""},
        {"<venue>", 64, ""},
    };
    for (const auto& c : cases) {
        char out[64] = "unchanged";
        parse_attr(c.text, "name", out, c.len);
        EXPECT_STREQ(out, c.value) << c.text;
    }
}

TEST(XmlUtil, DupElementAfterParsedStartTag) {
    // The parser stops right after the start tag, so the copy begins with the
    // rest of that line.
    FILE* f = stream_of(
        "<app_init_data>\n<project_preferences>\n  <a>1</a>\n  <b>\n  2</b>\n"
        "</project_preferences>\n<next/>\n");
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    ASSERT_FALSE(xp.get_tag());
    ASSERT_FALSE(xp.get_tag());
    ASSERT_STREQ(xp.token, "project_preferences");
    char* out = nullptr;
    // dup_element reads the FILE directly and takes the bare name, as the start tag is already
    // consumed. It writes that tag and a newline itself, so the newline left over from the tag's
    // line shows up as an empty line in the copy.
    ASSERT_EQ(dup_element(f, "project_preferences", &out), 0);
    EXPECT_STREQ(out, "<project_preferences>\n\n  <a>1</a>\n  <b>\n  2</b>\n"
                      "</project_preferences>\n");
    // The copy is allocated with malloc and belongs to the caller.
    free(out);
    // The copy stopped after the end tag's line, so the same parser can carry on with the next
    // element.
    ASSERT_FALSE(xp.get_tag());
    EXPECT_STREQ(xp.token, "next/");
    fclose(f);
}

TEST(XmlUtil, DupElementCopiesLargeBlocksAndLongLinesWhole) {
    // Many times the copy's first allocation, with lines longer than the
    // 255-character pieces it reads, and a last line without its end tag.
    std::string body;
    for (int i = 0; i < 20000; i++) {
        // i % 400 gives up to 399 characters, so some lines need more than one piece and others
        // fit in one.
        body += "  <v i=\"" + std::to_string(i) + "\">" + std::string(i % 400, 'x') + "</v>\n";
    }
    FILE* f = stream_of(body + "tail </project_preferences> dropped\n<after/>\n");
    char* out = nullptr;
    ASSERT_EQ(dup_element(f, "project_preferences", &out), 0);
    // On the line with the end tag, the text before and after the tag is dropped. The copy ends
    // with a clean end tag on a line of its own.
    EXPECT_EQ(std::string(out), "<project_preferences>\n" + body + "</project_preferences>\n");
    free(out);
    char rest[32];
    ASSERT_NE(fgets(rest, sizeof(rest), f), nullptr);
    EXPECT_STREQ(rest, "<after/>\n");
    fclose(f);
}

TEST(XmlUtil, DupElementWithoutEndTag) {
    FILE* f = stream_of("\n<a>1</a>\n");
    // A marker value that is compared but never dereferenced. It shows that the pointer is set
    // only on success, so there is nothing to free after an error.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(dup_element(f, "project_preferences", &out), ERR_XML_SYNTAX);
    EXPECT_EQ(out, reinterpret_cast<char*>(1));   // untouched on failure
    fclose(f);
}

TEST(XmlUtil, Strcatdup) {
    // The string must come from malloc, because it has to grow: strdup gives 3 bytes and "abcd"
    // needs 5. The block may move, so only p as updated by the call may be used or freed
    // afterwards.
    char* p = strdup("ab");
    ASSERT_EQ(strcatdup(p, "cd"), 0);
    ASSERT_EQ(strcatdup(p, ""), 0);
    EXPECT_STREQ(p, "abcd");
    free(p);
}

TEST(XmlUtil, Escaping) {
    struct Case {
        std::string in;
        int len;
        std::string xml, non_ascii;
    };
    // xml_escape replaces '&' and '<' but leaves '>' and quotes alone. It writes tab, newline and
    // carriage return as numbers and drops other control characters. Both functions turn each byte
    // above ASCII into its own reference, so the two UTF-8 bytes C3 A9 become 195 and 169. Output
    // stops well before the buffer is full: length 12 gives only five letters.
    const Case cases[] = {
        {"a&b<c>\"'", 64, "a&amp;b&lt;c>\"'", "a&b<c>\"'"},
        {"t\tn\nr\r\x01x", 64, "t&#9;n&#10;r&#13;x", "t\tn\nr\r\x01x"},
        {"\xC3\xA9", 64, "&#195;&#169;", "&#195;&#169;"},
        {"abcdefghijkl", 12, "abcde", "abcde"},
        {"&&&", 10, "&amp;", "&&&"},
        {"abc", 2, "a", "a"},
    };
    for (const auto& c : cases) {
        // Exactly len bytes, so the length passed on is the true size. c_str() is then read up to
        // the NUL that the call wrote.
        std::string buf(static_cast<size_t>(c.len), '#');
        xml_escape(c.in.c_str(), &buf[0], c.len);
        EXPECT_EQ(std::string(buf.c_str()), c.xml) << c.in;
        non_ascii_escape(c.in.c_str(), &buf[0], c.len);
        EXPECT_EQ(std::string(buf.c_str()), c.non_ascii) << c.in;
    }
    std::string s = "&lt;x&gt;&#65;";
    xml_unescape(s);
    EXPECT_EQ(s, "<x>A");
}

TEST(XmlUtil, CopyElementContentsLineForms) {
    // The line forms copy whole lines and leave out the line with the end tag, along with anything
    // after it.
    const std::string text = "line 1\nline 2\n</e> rest\nafter\n";
    {
        MIOFILE mf;
        mf.init_buf_read(text.c_str());
        char out[64];
        EXPECT_EQ(copy_element_contents(mf, "</e>", out, sizeof(out)), 0);
        EXPECT_STREQ(out, "line 1\nline 2\n");
    }
    {
        MIOFILE mf;
        mf.init_buf_read(text.c_str());
        // The two lines need 14 characters and a NUL. The first, with 7, would fit, but a partial
        // copy counts as an error.
        char out[10];
        EXPECT_EQ(copy_element_contents(mf, "</e>", out, sizeof(out)), ERR_XML_SYNTAX);
    }
    {
        MIOFILE mf;
        mf.init_buf_read("no end\n");
        std::string out;
        // The std::string form also reports a missing end tag on stderr, so the output is captured
        // to keep the log quiet and to check the text.
        testing::internal::CaptureStderr();
        EXPECT_EQ(copy_element_contents(mf, "</e>", out), ERR_XML_SYNTAX);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "copy_element_contents(): no end tag\n");
        MIOFILE ok;
        ok.init_buf_read(text.c_str());
        EXPECT_EQ(copy_element_contents(ok, "</e>", out), 0);
        EXPECT_EQ(out, "line 1\nline 2\n");
    }
    {
        FILE* f = stream_of(text);
        char out[64];
        EXPECT_EQ(copy_element_contents(f, "</e>", out, sizeof(out)), 0);
        EXPECT_STREQ(out, "line 1\nline 2\n");
        fclose(f);
        FILE* g = stream_of("x\n");
        EXPECT_EQ(copy_element_contents(g, "</e>", out, sizeof(out)), ERR_XML_SYNTAX);
        fclose(g);
    }
}

// With a FILE and a std::string the copy goes by characters. It keeps leading blanks and stops
// right behind the end tag, so the next character read is the blank before "rest". The second call
// goes on from there and finds no end tag.
TEST(XmlUtil, CopyElementContentsCharacterForm) {
    FILE* f = stream_of("  a<b/></e> rest");
    std::string out;
    EXPECT_EQ(copy_element_contents(f, "</e>", out), 0);
    EXPECT_EQ(out, "  a<b/>");
    EXPECT_EQ(fgetc(f), ' ');
    EXPECT_EQ(copy_element_contents(f, "</e>", out), ERR_XML_SYNTAX);
    fclose(f);
}

TEST(XmlUtil, DupElementContents) {
    FILE* f = stream_of("a\nb\n</e>\n");
    char* out = nullptr;
    // Here the end tag is passed with its brackets, unlike the bare name that dup_element takes.
    // The caller frees the result.
    ASSERT_EQ(dup_element_contents(f, "</e>", &out), 0);
    EXPECT_STREQ(out, "a\nb\n");
    free(out);
    fclose(f);
    FILE* g = stream_of("a\n");
    EXPECT_EQ(dup_element_contents(g, "</e>", &out), ERR_XML_SYNTAX);
    fclose(g);
}

TEST(XmlUtil, SkipUnrecognized) {
    struct Case {
        const char* line;
        const char* rest;
        int rc;
        const char* next;   // the line read after the call, if any
    };
    // The line is one the caller has already read. If it holds the whole element, or a
    // self-closing tag, nothing more is taken from the stream; otherwise lines are read up to the
    // end tag. A line without a usable tag is an error that also leaves the stream alone.
    const Case cases[] = {
        {"<a>1</a>\n", "x\n", 0, "x\n"},
        {"<a/>\n", "x\n", 0, "x\n"},
        {"<a>\n", "1\n</a>\nx\n", 0, "x\n"},
        {"<a b=\"1\">\n", "</a>\nx\n", 0, "x\n"},
        {"<a>\n", "1\n", ERR_XML_SYNTAX, nullptr},
        {"no tag\n", "x\n", ERR_XML_SYNTAX, "x\n"},
        {"<a\n", "x\n", ERR_XML_SYNTAX, "x\n"},
        {"<a <b\n", "x\n", 0, "x\n"},
    };
    for (const auto& c : cases) {
        MIOFILE mf;
        mf.init_buf_read(c.rest);
        // skip_unrecognized takes a writable line, hence the copy of the constant.
        std::string line = c.line;
        EXPECT_EQ(skip_unrecognized(&line[0], mf), c.rc) << c.line;
        if (c.next) {
            char buf[64];
            ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr) << c.line;
            EXPECT_STREQ(buf, c.next);
        }
    }
}

TEST(XmlUtil, TextEdits) {
    char buf[64] = "<a><b>old</b></a>";
    // The edits build on one another in the same buffer, so their order matters.
    EXPECT_TRUE(replace_element_contents(buf, "<b>", "</b>", "newer", sizeof(buf)));
    EXPECT_STREQ(buf, "<a><b>newer</b></a>");
    char small[20] = "<b>x</b>";
    // The result would need 7 characters of tags, 16 of content and a NUL, 24 in all, which is
    // more than 20. The size is checked before anything is changed, so the text stays whole.
    EXPECT_FALSE(replace_element_contents(small, "<b>", "</b>", "0123456789abcdef", sizeof(small)));
    EXPECT_STREQ(small, "<b>x</b>");
    EXPECT_FALSE(replace_element_contents(buf, "<c>", "</c>", "x", sizeof(buf)));

    EXPECT_TRUE(remove_element(buf, "<b>", "</b>"));
    EXPECT_STREQ(buf, "<a></a>");
    EXPECT_FALSE(remove_element(buf, "<b>", "</b>"));

    EXPECT_TRUE(str_replace(buf, "<a>", "<long_name>", sizeof(buf)));
    EXPECT_STREQ(buf, "<long_name></a>");
    // "<long_name>" with 60 characters behind it comes to 71 and does not fit in 64. A refused
    // replacement and a missing search text both return false and leave the buffer as it was.
    EXPECT_FALSE(str_replace(buf, "</a>", std::string(60, 'z').c_str(), sizeof(buf)));
    EXPECT_FALSE(str_replace(buf, "missing", "x", sizeof(buf)));
    EXPECT_STREQ(buf, "<long_name></a>");
}

TEST(XmlUtil, ExtractVenue) {
    const char* prefs = "<g>1</g><venue name=\"home\"><g>2</g></venue><h>3</h>"
                        "<venue name=\"work\"><g>4</g></venue>";
    char out[256];
    // For a venue that exists, only its contents are returned. For an unknown one the result is
    // the text outside all venue elements, here <g>1</g><h>3</h>. A short buffer cuts the result
    // even inside a tag.
    extract_venue(prefs, "home", out, sizeof(out));
    EXPECT_STREQ(out, "<g>2</g>");
    extract_venue(prefs, "school", out, sizeof(out));
    EXPECT_STREQ(out, "<g>1</g><h>3</h>");
    extract_venue(prefs, "work", out, 5);
    EXPECT_STREQ(out, "<g>4");
}

TEST(XmlUtil, Sgets) {
    char text[] = "one\ntwo is long\nlast";
    char* p = text;
    char buf[6];
    // sgets moves p past each line and drops the newline. Of a line too long for the buffer, 5
    // characters are kept and the rest is skipped, not returned by the next call. A last line
    // without a newline gives null, and p still points at it.
    ASSERT_NE(sgets(buf, sizeof(buf), p), nullptr);
    EXPECT_STREQ(buf, "one");
    ASSERT_NE(sgets(buf, sizeof(buf), p), nullptr);
    EXPECT_STREQ(buf, "two i");
    EXPECT_EQ(sgets(buf, sizeof(buf), p), nullptr);
    EXPECT_STREQ(p, "last");
}

TEST(XmlUtil, CopyStream) {
    TempDir dir;
    std::string data;
    // The values 0 to 250 include NUL and bytes above ASCII, so a copy that treats the data as
    // text would fail. The period of 251 does not divide a power of two, so a block of such a size
    // that is repeated or lost changes the data.
    for (int i = 0; i < 3000; i++) data += static_cast<char>(i % 251);
    FILE* in = stream_of(data);
    std::string path = dir.file("copy");
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(copy_stream(in, out), 0);
    // Closing flushes the buffered output; before that the file read back could be incomplete.
    fclose(out);
    fclose(in);
    EXPECT_EQ(read_file(path), data);

    // A Linux device on which writes fail as on a full disk. Where it cannot be opened, this part
    // is skipped.
    FILE* full = fopen("/dev/full", "w");
    if (full) {
        // Without a buffer the failure shows up in the write itself and not only at fclose.
        // setvbuf has to come before any other use of the stream.
        setvbuf(full, nullptr, _IONBF, 0);
        FILE* again = stream_of(data);
        EXPECT_EQ(copy_stream(again, full), ERR_FWRITE_FAILED);
        fclose(again);
        fclose(full);
    }
}

}  // namespace
