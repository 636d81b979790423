// Pull parser: tokens, limits, typed reads and skipping, over a stdio file
// and over memory (the two read modes differ only where noted).
#include "xml_parser.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "decimal_comma_locale.h"

namespace {

// Parameter of the suite: File reads through stdio, Memory reads straight from a string. The
// instantiation at the end of the tests runs every TEST_P once with each.
enum class Mode { File, Memory };

// A document read through one parser, backed by an anonymous temporary file
// or by the text itself.
struct Doc {
    // Keeps its own copy of the input, so a temporary passed to the constructor may go away while
    // mf still reads. Members are built in this order, so text and mf exist before xp takes the
    // address of mf.
    std::string text;
    FILE* f = nullptr;
    MIOFILE mf;
    XML_PARSER xp{&mf};
    Doc(const std::string& t, Mode m) : text(t) {
        if (m == Mode::File) {
            f = tmpfile();
            fwrite(text.data(), 1, text.size(), f);
            // Writing leaves the position at the end of the file. C also wants a positioning call
            // between writing and reading on one stream, so without the rewind the parser would
            // not see the text.
            rewind(f);
            mf.init_file(f);
        } else {
            mf.init_buf_read(text.c_str());
        }
    }
    ~Doc() {
        if (f) fclose(f);
    }
    // Every token up to the end, "<...>" marking tags; "!END" closes the list.
    std::vector<std::string> tokens() {
        std::vector<std::string> out;
        // get_tag() returns true at the end of input and false when it has a token. The bound of
        // 100 keeps a parser that never reports the end from hanging the test; the list then lacks
        // "!END" and the comparison fails.
        for (int i = 0; i < 100; i++) {
            if (xp.get_tag()) {
                out.push_back("!END");
                break;
            }
            out.push_back(xp.token_is_tag ? "<" + std::string(xp.token) + ">"
                                          : std::string(xp.token));
        }
        return out;
    }
    // Reads the first token, the element a typed read starts at.
    void start() { ASSERT_FALSE(xp.get_tag()); }
};

using V = std::vector<std::string>;

class XmlParser : public ::testing::TestWithParam<Mode> {};

struct TokenCase {
    const char* name;
    std::string input;
    V expected;
};

TEST_P(XmlParser, TokenSequences) {
    // Tokens are the bare name, without attributes. A slash anywhere in the attributes is added to
    // the name, so <a href="x/y"> looks self-closing as "a/". A tag ends at the first '>', quoted
    // or not: <x a='p>q'> yields the tag x and then the text "q'>". Text counts only if a '<'
    // follows it, so "abc" alone is just the end. The NUL row gives its length, 7, because the
    // plain string constructor would stop at the NUL.
    const TokenCase cases[] = {
        {"self-closing", "<a/>", {"<a/>", "!END"}},
        {"self-closing with blank", "<a />", {"<a/>", "!END"}},
        {"self-closing with attribute", "<a x=\"1\"/>", {"<a/>", "!END"}},
        {"end tag", "</a>", {"</a>", "!END"}},
        {"slash inside attribute joins name", "<a href=\"x/y\">", {"<a/>", "!END"}},
        {"comment invisible", "<!-- c --><a>", {"<a>", "!END"}},
        {"comment with dashes", "<!-- a -- b ---><a>", {"<a>", "!END"}},
        {"text stripped", "  \t text here \r\n<b>", {"text here", "<b>", "!END"}},
        {"cdata is text", "<![CDATA[ x<y ]]><b>", {"x<y", "<b>", "!END"}},
        {"quotes not special", "<x a='p>q'><e>", {"<x>", "q'>", "<e>", "!END"}},
        {"text without tag after it", "abc", {"!END"}},
        {"tag never closes", "<a", {"!END"}},
        {"nul ends input", std::string("<a>\0<b>", 7), {"<a>", "!END"}},
        {"unterminated comment", "<a><!-- no end <b>", {"<a>", "!END"}},
        {"unterminated cdata", "<a><![CDATA[ x <b>", {"<a>", "!END"}},
        {"xml declaration is a tag", "<?xml version=\"1.0\"?><r>", {"<?xml>", "<r>", "!END"}},
        {"bom is text", "\xEF\xBB\xBF<r>", {"\xEF\xBB\xBF", "<r>", "!END"}},
        {"empty input", "", {"!END"}},
        {"only blanks", " \n\t ", {"!END"}},
    };
    for (const auto& c : cases) {
        Doc d(c.input, GetParam());
        EXPECT_EQ(d.tokens(), c.expected) << c.name;
    }
}

// The same byte is ordinary text from a file but an end of input from memory. The hex escape in
// the literal stops at '<', which is not a hex digit, so only one byte is meant.
TEST_P(XmlParser, ByteFFEndsMemoryInputOnly) {
    Doc d("<a>\xFF<b>", GetParam());
    if (GetParam() == Mode::Memory) {
        EXPECT_EQ(d.tokens(), (V{"<a>", "!END"}));
    } else {
        EXPECT_EQ(d.tokens(), (V{"<a>", "\xFF", "<b>", "!END"}));
    }
}

// Two limits apply in turn. Up to 4,095 characters of text or tag are read, and one more makes
// get_tag() return true as at the end of input. Of an accepted token only the first 246 characters
// are kept: 247 or 4,095 come back as 246 with no sign of the cut.
TEST_P(XmlParser, TokenLengthLimits) {
    struct Case {
        std::string input;
        bool ends;            // get_tag returns true
        // Not looked at in the rows that end, where the 0 is only a filler.
        size_t kept;          // strlen(token) when it does not
    };
    const Case cases[] = {
        {std::string(246, 'x') + "<e>", false, 246},
        {std::string(247, 'x') + "<e>", false, 246},
        {std::string(4095, 'x') + "<e>", false, 246},
        {std::string(4096, 'x') + "<e>", true, 0},
        {"<" + std::string(4095, 'n') + ">", false, 246},
        {"<" + std::string(4096, 'n') + ">", true, 0},
    };
    for (const auto& c : cases) {
        Doc d(c.input, GetParam());
        bool ended = d.xp.get_tag();
        // The message gives the size, as the inputs run to thousands of characters.
        EXPECT_EQ(ended, c.ends) << c.input.size();
        if (!ended) {
            EXPECT_EQ(strlen(d.xp.token), c.kept);
        }
    }
}

// The failing call consumes 4,096 characters, so 4,100 - 4,096 = 4 are left and come back as the
// token "xxxx". A true from get_tag() is therefore not always final: the next call goes on from
// where the stream stands.
TEST_P(XmlParser, OverflowLeavesRestInStream) {
    Doc d(std::string(4100, 'x') + "<e>", GetParam());
    EXPECT_TRUE(d.xp.get_tag());
    EXPECT_EQ(d.tokens(), (V{"xxxx", "<e>", "!END"}));
}

TEST_P(XmlParser, LongCommentSkippedAndCdataOverflowRunsToEnd) {
    // Comment text does not count against the 4,095 limit, since it is discarded while the end is
    // searched for. CDATA has to fit the token buffer, so 5,000 characters make the first
    // get_tag() return true and <a> is not reached.
    Doc a("<!--" + std::string(100000, '-') + " x -->" + "<a>", GetParam());
    EXPECT_EQ(a.tokens(), (V{"<a>", "!END"}));
    Doc b("<![CDATA[" + std::string(5000, 'c') + "]]><a>", GetParam());
    EXPECT_EQ(b.tokens(), (V{"!END"}));
}

TEST_P(XmlParser, CommentEndFoundAtEveryWindowOffset) {
    // The comment window keeps at most 33 characters; a "-->" must be seen
    // wherever it falls relative to the discarded parts.
    for (int k = 0; k < 100; k++) {
        Doc d("<!--" + std::string(static_cast<size_t>(k), 'x') + "--><a>", GetParam());
        EXPECT_EQ(d.tokens(), (V{"<a>", "!END"})) << k;
    }
    // Near misses with a blank inside, or with one dash too few, must not end the comment. If one
    // did, the rest would show up as a text token before <a>.
    Doc not_end("<!-- - -> -- > --><a>", GetParam());
    EXPECT_EQ(not_end.tokens(), (V{"<a>", "!END"}));
}

TEST_P(XmlParser, CdataCapacityBoundary) {
    // After "![CDATA[" the token buffer has 4,087 characters left for the
    // content and its "]]>".
    Doc fits("<![CDATA[" + std::string(4084, 'c') + "]]><a>", GetParam());
    ASSERT_FALSE(fits.xp.get_tag());
    EXPECT_FALSE(fits.xp.token_is_tag);
    EXPECT_EQ(strlen(fits.xp.token), 246u);
    EXPECT_EQ(fits.tokens(), (V{"<a>", "!END"}));
    Doc over("<![CDATA[" + std::string(4085, 'c') + "]]><a>", GetParam());
    EXPECT_EQ(over.tokens(), (V{"!END"}));
}

// The attribute text is copied raw, quotes included. Only the one blank after the name is dropped,
// so a second blank stays in front. Slashes move to the name and vanish from the attributes:
// b="1/2" gives "a/" and b="12". The length counts the NUL, so 5 keeps the four characters b="1
// and cuts the rest silently.
TEST_P(XmlParser, AttributeText) {
    struct Case {
        std::string input;
        int attr_len;
        std::string token, attrs;
    };
    const Case cases[] = {
        {"<venue name=\"x\">", 256, "venue", "name=\"x\""},
        {"<a  b=\"1\" c=\"2\"/>", 256, "a/", " b=\"1\" c=\"2\""},
        {"<a b=\"1/2\">", 256, "a/", "b=\"12\""},
        {"<a b=\"12345\">", 5, "a", "b=\"1"},
        {"<plain>", 256, "plain", ""},
    };
    for (const auto& c : cases) {
        Doc d(c.input, GetParam());
        // Filled with '#' so that the <plain> row shows an empty string really being written when
        // a tag has no attributes.
        std::vector<char> attrs(static_cast<size_t>(c.attr_len), '#');
        ASSERT_FALSE(d.xp.get_tag(attrs.data(), c.attr_len)) << c.input;
        EXPECT_STREQ(d.xp.token, c.token.c_str());
        EXPECT_STREQ(attrs.data(), c.attrs.c_str()) << c.input;
    }
}

// An XML declaration and comments may come before the wanted tag, and its attributes do not
// matter. Any other token first, such as a DOCTYPE, the text made by a byte order mark or another
// element, is a refusal, and so is running out of input.
TEST_P(XmlParser, ParseStart) {
    struct Case {
        std::string input;
        bool ok;
    };
    const Case cases[] = {
        {"<?xml version=\"1.0\"?>\n<!-- c -->\n<job_desc>", true},
        {"<job_desc attr=\"1\">", true},
        {"<!DOCTYPE x>\n<job_desc>", false},
        {"\xEF\xBB\xBF<job_desc>", false},
        {"<other>", false},
        {"<?xml version=\"1.0\"?>", false},
        {"", false},
    };
    for (const auto& c : cases) {
        Doc d(c.input, GetParam());
        EXPECT_EQ(d.xp.parse_start("job_desc"), c.ok) << c.input;
    }
}

TEST_P(XmlParser, ParseStr) {
    struct Case {
        std::string input;
        bool ok;
        std::string value;
    };
    // Blanks are stripped before entities are decoded, which is why &#32;x&#32; keeps its blanks.
    // CDATA is stripped but not decoded, so &amp; stays as written. The value must be a single
    // text token followed by its own end tag: a comment in the middle splits "1" and "2" into two
    // tokens, and the read fails.
    const Case cases[] = {
        {"<a/>", true, ""},
        {"<a x=\"1\" />", true, ""},
        {"<a></a>", true, ""},
        {"<a> x &amp; y </a>", true, "x & y"},
        {"<a><![CDATA[ x<y ]]></a>", true, "x<y"},
        {"<a><![CDATA[&amp;]]></a>", true, "&amp;"},
        {"<a>&#32;x&#32;</a>", true, " x "},
        {"<a>1<!-- c -->2</a>", false, ""},
        {"<a><b/></a>", false, ""},
        {"<a>x</b>", false, ""},
        {"<a>x", false, ""},
        {"<b>x</b>", false, ""},
    };
    for (const auto& c : cases) {
        Doc d(c.input, GetParam());
        d.start();
        char buf[64] = "unchanged";
        bool ok = d.xp.parse_str("a", buf, sizeof(buf));
        EXPECT_EQ(ok, c.ok) << c.input;
        // The buffer is compared only on success, because a failed read may have written part of a
        // value into it.
        if (ok) {
            EXPECT_EQ(std::string(buf), c.value) << c.input;
        }
    }
}

TEST_P(XmlParser, ParseStrCutsToCallerBuffer) {
    // A value of exactly len-1 characters fits; one more is a failure with
    // the buffer still a terminated prefix.
    Doc fits("<a>abcdefg</a>", GetParam());
    fits.start();
    char buf[8];
    EXPECT_TRUE(fits.xp.parse_str("a", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "abcdefg");

    Doc over("<a>abcdefgh</a>", GetParam());
    over.start();
    // With no zero byte in the buffer beforehand, a NUL found within its 8 bytes must come from
    // parse_str. strnlen stays inside the array even if there is none.
    memset(buf, '#', sizeof(buf));
    EXPECT_FALSE(over.xp.parse_str("a", buf, sizeof(buf)));
    EXPECT_LT(strnlen(buf, sizeof(buf)), sizeof(buf));
}

// The value is read past the 246-character cut of ordinary tokens. The target string is assigned
// only on success, so a value that is too long or holds a nested element leaves "old" in place.
TEST_P(XmlParser, ParseStringUsesLargeBuffer) {
    std::string big(100000, 'v');
    Doc d("<s>" + big + "</s><s/>", GetParam());
    d.start();
    std::string s = "old";
    EXPECT_TRUE(d.xp.parse_string("s", s));
    EXPECT_EQ(s, big);
    // This start() finds <s/> because the read before it consumed </s> as well. A self-closing
    // element then replaces the old value with an empty one.
    d.start();
    EXPECT_TRUE(d.xp.parse_string("s", s));
    EXPECT_EQ(s, "");

    // The temporary holds 262,143 characters and the NUL.
    for (size_t n : {size_t(262143), size_t(262144)}) {
        Doc edge("<s>" + std::string(n, 'e') + "</s>", GetParam());
        edge.start();
        s = "old";
        bool fits = n < 262144;
        EXPECT_EQ(edge.xp.parse_string("s", s), fits) << n;
        // On failure the size is 3, the length of the untouched "old".
        EXPECT_EQ(s.size(), fits ? n : 3u) << n;
    }

    Doc bad("<s>x<t/></s>", GetParam());
    bad.start();
    s = "old";
    EXPECT_FALSE(bad.xp.parse_string("s", s));
    EXPECT_EQ(s, "old");
}

TEST_P(XmlParser, ParseInt) {
    struct Case {
        std::string input;
        bool ok;
        int value;
        const char* next;   // next token after the call, when checked
    };
    // The prefix picks the base, so 010 is octal 8 and 0x1F is 31. An empty element reads as 0,
    // yet <n/> is refused. Values outside the range of int, trailing letters and a wrong end tag
    // fail and leave x at 7.
    const Case cases[] = {
        {"<n>010</n>", true, 8, nullptr},
        {"<n>0x1F</n>", true, 31, nullptr},
        {"<n> -42 </n>", true, -42, nullptr},
        {"<n>2147483647</n>", true, 2147483647, nullptr},
        {"<n></n>", true, 0, nullptr},
        {"<n>12abc</n>", false, 7, "/n"},
        {"<n/>", false, 7, nullptr},
        {"<n>3000000000</n>", false, 7, nullptr},
        {"<n>-2147483649</n>", false, 7, nullptr},
        // The value buffer holds 255 characters, trailing blanks included.
        {"<n>11111" + std::string(250, ' ') + "</n>", true, 11111, nullptr},
        {"<n>11111" + std::string(251, ' ') + "</n>", false, 7, nullptr},
        {"<n>1</m>", false, 7, nullptr},
        {"<m>1</m>", false, 7, nullptr},
    };
    for (const auto& c : cases) {
        Doc d(c.input, GetParam());
        d.start();
        int x = 7;
        EXPECT_EQ(d.xp.parse_int("n", x), c.ok) << c.input;
        EXPECT_EQ(x, c.value) << c.input;
        // After "12abc" the text has been consumed but the end tag has not, so a caller that goes
        // on reading meets /n next.
        if (c.next) {
            ASSERT_FALSE(d.xp.get_tag());
            EXPECT_STREQ(d.xp.token, c.next);
        }
    }
}

TEST_P(XmlParser, OtherNumbers) {
    Mode m = GetParam();
    {
        // "inf" is accepted as a value, while 1e999 is refused for overflowing a double and leaves
        // v at 3.
        Doc d("<x>1.5e3</x><x>inf</x><x>1e999</x><x>0x10</x>", m);
        double v = 0;
        d.start();
        EXPECT_TRUE(d.xp.parse_double("x", v));
        EXPECT_EQ(v, 1500.0);
        d.start();
        EXPECT_TRUE(d.xp.parse_double("x", v));
        EXPECT_TRUE(v > 1e308);
        d.start();
        v = 3;
        EXPECT_FALSE(d.xp.parse_double("x", v));
        EXPECT_EQ(v, 3);
    }
    {
        // The first value is 2^64 - 1, the largest that fits 64 bits; the next one up is refused
        // and v keeps its 5.
        Doc d("<u>18446744073709551615</u><u>18446744073709551616</u>", m);
        unsigned long long v = 5;
        d.start();
        EXPECT_TRUE(d.xp.parse_ulonglong("u", v));
        EXPECT_EQ(v, 18446744073709551615ull);
        d.start();
        v = 5;
        EXPECT_FALSE(d.xp.parse_ulonglong("u", v));
        EXPECT_EQ(v, 5u);
    }
    {
        // A minus sign is accepted for an unsigned type and wraps around, as strtoul does, so -1
        // becomes the largest value.
        Doc d("<u>-1</u>", m);
        unsigned long v = 0;
        d.start();
        EXPECT_TRUE(d.xp.parse_ulong("u", v));
        EXPECT_EQ(v, static_cast<unsigned long>(-1));
    }
}

TEST_P(XmlParser, ParseBool) {
    struct Case {
        std::string input;
        bool ok;
        bool value;   // starts as the opposite of what a success would set
    };
    // A self-closing element means true. Otherwise the content must be a number, with 0 in any
    // notation as false and the rest as true; words such as "true" and an empty element are
    // refused.
    const Case cases[] = {
        {"<b/>", true, true},
        {"<b />", true, true},
        {"<b>0</b>", true, false},
        {"<b>1</b>", true, true},
        {"<b>2</b>", true, true},
        {"<b>0x0</b>", true, false},
        {"<b>true</b>", false, false},
        {"<b></b>", false, false},
        {"<b>" + std::string(256, '1') + "</b>", false, false},
        {"<b>1</c>", false, false},
    };
    for (const auto& c : cases) {
        // Both starting values are tried, so a success must really write the flag and a failure
        // must leave it alone. One starting value could hide a wrong write that happened to match
        // it.
        for (bool initial : {false, true}) {
            Doc d(c.input, GetParam());
            d.start();
            bool b = initial;
            EXPECT_EQ(d.xp.parse_bool("b", b), c.ok) << c.input;
            EXPECT_EQ(b, c.ok ? c.value : initial) << c.input;
        }
    }
}

// Each refused call compares only the current token. The last read still gets 1 from <other>,
// which works only if the five before it took nothing from the stream.
TEST_P(XmlParser, TypedReadsRefuseOtherElementsWithoutReading) {
    Doc d("<other>1</other>", GetParam());
    d.start();
    char buf[16];
    std::string s;
    int i = 0;
    double x = 0;
    bool b = false;
    EXPECT_FALSE(d.xp.parse_str("a", buf, sizeof(buf)));
    EXPECT_FALSE(d.xp.parse_string("a", s));
    EXPECT_FALSE(d.xp.parse_int("a", i));
    EXPECT_FALSE(d.xp.parse_double("a", x));
    EXPECT_FALSE(d.xp.parse_bool("a", b));
    EXPECT_TRUE(d.xp.parse_int("other", i));
    EXPECT_EQ(i, 1);
}

TEST_P(XmlParser, SkipUnexpected) {
    // The nested <x> must be matched with its own </x>, and the one inside the comment does not
    // count. The slash in z's attribute makes it self-closing, so no </z> is awaited.
    Doc d("<x><y>1</y><x>2</x><z a=\"/\"><!-- </x> --></x><after/>", GetParam());
    d.start();
    d.xp.skip_unexpected("x", false, "test");
    EXPECT_STREQ(d.xp.token, "x");   // left unchanged
    EXPECT_EQ(d.tokens(), (V{"<after/>", "!END"}));

    Doc self("<x/><after/>", GetParam());
    self.start();
    // The token here is "x/". The slash marks an element without content, so nothing is skipped
    // and <after/> comes next.
    self.xp.skip_unexpected(self.xp.token, false, "test");
    EXPECT_EQ(self.tokens(), (V{"<after/>", "!END"}));
}

TEST_P(XmlParser, SkipUnexpectedEndOfInputEndsOnlyInnermostElement) {
    // A NUL from a file (or 0xFF from memory) is consumed as an end of input;
    // it ends the nested element being skipped, and its parent goes on.
    std::string end = GetParam() == Mode::File ? std::string(1, '\0') : "\xFF";
    struct Case {
        std::string input;
        V rest;
    };
    // In the first row the end closes y; its late </y> matches nothing open and is ignored, then
    // </x> finishes. In the second, the first end closes z and </y> closes y, so the second end
    // falls to x itself and leaves </x> unread.
    const Case cases[] = {
        {"<x><y>" + end + "</y></x><after/>", {"<after/>", "!END"}},
        {"<x><y><z>" + end + "</z></y>" + end + "</x><after/>",
         {"</x>", "<after/>", "!END"}},
        // The outermost element itself stops at the end of input.
        {"<x>" + end + "<after/>", {"<after/>", "!END"}},
    };
    for (const auto& c : cases) {
        Doc d(c.input, GetParam());
        d.start();
        d.xp.skip_unexpected("x", false, "test");
        EXPECT_EQ(d.tokens(), c.rest) << c.input.size();
    }
}

TEST_P(XmlParser, SkipUnexpectedSurvivesDeepNesting) {
    std::string deep;
    // 200,000 open elements would exhaust the stack if each level were a nested call. None is
    // closed, so the skip has to run to the end, and the next get_tag() finds nothing.
    for (int i = 0; i < 200000; i++) deep += "<d>";
    Doc d("<x>" + deep, GetParam());
    d.start();
    d.xp.skip_unexpected("x", false, "test");
    EXPECT_TRUE(d.xp.get_tag());
}

TEST(XmlParserMessages, SkipUnexpectedVerbose) {
    Doc d("<x>1</x>", Mode::Memory);
    d.start();
    // Capture must begin before the call, as the message goes straight to stderr. The last
    // argument of skip_unexpected only names the place in that message.
    testing::internal::CaptureStderr();
    d.xp.skip_unexpected("x", true, "parse_job");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unrecognized XML tag '<x>' in parse_job; skipping\n");
}

TEST_P(XmlParser, CopyElement) {
    struct Case {
        std::string input;
        int rc;
        std::string out;
    };
    // The 1,023 limit covers the content and the end tag but not the start tag: 1,019 + 4 fits,
    // and one more "c" is a syntax error. Blanks right after a tag are dropped, while the one
    // between "hi" and <b> is kept.
    std::string fill(1023 - 4, 'c');   // content plus "</a>" = 1023 characters
    const Case cases[] = {
        {"<a/>", 0, "<a/>"},
        {"<a> hi <b>x</b> </a>", 0, "<a>hi <b>x</b></a>"},
        {"<a>" + fill + "</a>", 0, "<a>" + fill + "</a>"},
        {"<a>" + fill + "c</a>", ERR_XML_SYNTAX, ""},
        {"<a>no end", ERR_XML_SYNTAX, ""},
        {"</a>", ERR_XML_SYNTAX, ""},
    };
    for (const auto& c : cases) {
        Doc d(c.input, GetParam());
        d.start();
        std::string out;
        EXPECT_EQ(d.xp.copy_element(out), c.rc) << c.input.substr(0, 40);
        if (c.rc == 0) {
            EXPECT_EQ(out, c.out);
        }
    }
}

// After a tag the stream stands just behind its '>'. After text, the '<' that ended it is still to
// be read. Code that mixes the parser with direct reads of the same stream depends on this.
TEST_P(XmlParser, ReadsNothingBeyondToken) {
    // A caller may read the stream directly between tokens.
    Doc d("<a>rest of line\n<b>", GetParam());
    d.start();
    EXPECT_EQ(d.mf._getc(), 'r');
    Doc t("text<b>", GetParam());
    t.start();
    EXPECT_EQ(t.mf._getc(), '<');
}

TEST_P(XmlParser, SkipUnexpectedPopsBackToEachOuterName) {
    // Names that are prefixes of one another, at several depths: each end
    // tag closes exactly its own element.
    struct Case {
        std::string input;
        V rest;
    };
    // In the first row </ab> arrives while the inner a is open, so it is ignored; </a> closes a,
    // and the later </ab> closes ab. In the second, the first </x> ends the skip and the extra one
    // is left. The 200-character name stays below the 246 that a token keeps, so it can be
    // compared whole.
    const Case cases[] = {
        {"<ab><a></ab></a><a></a></ab></x><after/>", {"<after/>", "!END"}},
        {"<a><ab><abc></abc></ab></a><a/><b></b></x></x>", {"</x>", "!END"}},
        {"<y><x><x></x></x></y></x>t<e/>", {"t", "<e/>", "!END"}},
        {"<" + std::string(200, 'n') + "><m></m></" + std::string(200, 'n') + "></x><after/>",
         {"<after/>", "!END"}},
    };
    for (const auto& c : cases) {
        Doc d("<x>" + c.input, GetParam());
        d.start();
        d.xp.skip_unexpected("x", false, "test");
        EXPECT_EQ(d.tokens(), c.rest) << c.input;
    }
}

// strtod follows the locale's decimal point, so a plain call would stop at the '.' of 2.5 here.
// The reads must give the same results as in the C locale, and "2,5" must fail and leave r alone.
// The integer and bool reads are included to show they are unaffected.
TEST_P(XmlParser, TypedReadsUnderADecimalCommaLocale) {
    DecimalCommaLocale comma;
    SKIP_WITHOUT_DECIMAL_COMMA(comma);
    Doc d("<r>2.5</r><r>1.5e-3</r><r>300</r><i>0x10</i><u>4294967296</u>"
          "<b>1</b><r>2,5</r>", GetParam());
    double r = 0;
    d.start();
    EXPECT_TRUE(d.xp.parse_double("r", r));
    EXPECT_EQ(r, 2.5);
    d.start();
    EXPECT_TRUE(d.xp.parse_double("r", r));
    EXPECT_EQ(r, 1.5e-3);
    d.start();
    EXPECT_TRUE(d.xp.parse_double("r", r));
    EXPECT_EQ(r, 300);
    int i = 0;
    d.start();
    EXPECT_TRUE(d.xp.parse_int("i", i));
    EXPECT_EQ(i, 16);
    unsigned long long u = 0;
    d.start();
    EXPECT_TRUE(d.xp.parse_ulonglong("u", u));
    EXPECT_EQ(u, 4294967296ull);
    bool b = false;
    d.start();
    EXPECT_TRUE(d.xp.parse_bool("b", b));
    EXPECT_TRUE(b);
    // A comma is not a decimal point in the file's conventions.
    r = 7;
    d.start();
    EXPECT_FALSE(d.xp.parse_double("r", r));
    EXPECT_EQ(r, 7);
}

INSTANTIATE_TEST_SUITE_P(BothModes, XmlParser,
                         ::testing::Values(Mode::File, Mode::Memory),
                         [](const ::testing::TestParamInfo<Mode>& i) {
                             // Becomes the last part of the test name, as in
                             // BothModes/XmlParser.ParseInt/File. Google Test needs these to be
                             // unique and made of letters and digits.
                             return i.param == Mode::File ? "File" : "Memory";
                         });

TEST(XmlUnescape, Rules) {
    struct Case {
        std::string in, out;
    };
    // Decoding is a single pass, so &amp;lt; gives &lt; and not '<'. Numeric references are
    // decimal and keep only the low byte: 321 - 256 = 65 is 'A'. Without digits, as in &#x41;, the
    // value is 0, and that NUL ends the string. After the digits everything up to the next ';' is
    // dropped, but if there is none, the text goes on right behind them.
    const Case cases[] = {
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&amp;lt;", "&lt;"},
        {"a &quo", "a &quo"},
        {"& alone &", "& alone &"},
        {"&#65;&#66;", "AB"},
        {"&#321;", "A"},
        {"&#;x", ""},
        {"&#x41;tail", ""},
        {"&#65 skipped; kept", "A kept"},
        {"&#65 kept", "A kept"},
        {"&#6", std::string(1, '\x06')},
    };
    for (const auto& c : cases) {
        // xml_unescape works in place, so it needs a writable, terminated copy.
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back(0);
        xml_unescape(buf.data());
        EXPECT_EQ(std::string(buf.data()), c.out) << c.in;
    }
}

}  // namespace
