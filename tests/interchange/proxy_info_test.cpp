// Proxy settings record: clear, the reader and its derived flags, bad input,
// the writer's round trip, and that nothing shows the passwords.
// Password checks compare without printing: a failing check must not put
// a credential into the test log either.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "error_numbers.h"
#include "miofile.h"
#include "proxy_info.h"
#include "xml_parser.h"

namespace {

// Consumes the opening tag with get_tag, which returns false on success, so either reader starts
// just inside the block. The body must bring its own closing tag; a body without one is how the
// end-of-input rows are made. text is declared before mf and xp and so outlives both.
int parse_proxy(PROXY_INFO& p, const std::string& body, bool config = false) {
    std::string text = "<proxy_info>" + body;
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    EXPECT_FALSE(xp.get_tag());
    return config ? p.parse_config(xp) : p.parse(xp);
}

// The buffer starts zeroed and the return converts a char pointer to std::string, so the result
// ends at the first NUL and not at the 16 KiB mark. A record whose text outgrows the buffer needs
// a larger size here.
std::string write_proxy(const PROXY_INFO& p) {
    std::vector<char> buf(16 * 1024);
    MIOFILE mf;
    mf.init_buf_write(buf.data(), (int)buf.size());
    EXPECT_EQ(0, p.write(mf));
    return buf.data();
}

// Returning a bool means EXPECT_TRUE can report just the expression and its truth value, where
// EXPECT_STREQ would print the contents of the field.
bool same_secret(const char* a, const char* b) { return strcmp(a, b) == 0; }

TEST(ProxyInfo, Clear) {
    PROXY_INFO p;
    // Fills each byte with a non-zero pattern, so a checked field that clear() skipped would hold
    // neither 0, 80 nor an empty string.
    memset(&p, 0x5a, sizeof(p));
    p.clear();
    EXPECT_FALSE(p.present);
    EXPECT_FALSE(p.use_http_proxy);
    EXPECT_FALSE(p.use_http_auth);
    EXPECT_FALSE(p.use_socks_proxy);
    EXPECT_FALSE(p.spare_flag_a);
    EXPECT_FALSE(p.spare_flag_b);
    EXPECT_FALSE(p.spare_flag_c);
    // clear() sets the ports to 80, while the readers start from 0, as the rows of the Parse test
    // show. The two starting states must not be mixed up.
    EXPECT_EQ(80, p.http_server_port);
    EXPECT_EQ(80, p.socks_server_port);
    EXPECT_EQ(80, p.autodetect_port);
    EXPECT_EQ(0, p.autodetect_protocol);
    EXPECT_STREQ("", p.http_server_name);
    EXPECT_STREQ("", p.no_proxy);
    EXPECT_STREQ("", p.autodetect_server_name);
    EXPECT_TRUE(same_secret("", p.http_user_passwd));
    EXPECT_TRUE(same_secret("", p.socks5_user_passwd));
}

TEST(ProxyInfo, Parse) {
    // Rows are filled by position: the four bools run present, HTTP, SOCKS, authentication, then
    // come the HTTP and SOCKS ports. A new member in the middle shifts the meaning of each row.
    struct Case {
        std::string body;
        bool config;                 // parse_config instead of parse
        int result;
        bool present, use_http, use_socks, use_auth;
        int http_port, socks_port;
        const char* http_server;
        const char* socks_server;
    } cases[] = {
        // Empty: everything zero, the ports too.
        {"</proxy_info>", false, 0, false, false, false, false, 0, 0, "", ""},
        // Only a SOCKS server: present, but use_socks_proxy as the block gave it.
        {"<socks_server_name>s.example</socks_server_name></proxy_info>",
         false, 0, true, false, false, false, 0, 0, "", "s.example"},
        {"<http_server_name>h</http_server_name><http_server_port>3128</http_server_port>"
         "<use_http_proxy/><use_http_auth>1</use_http_auth><use_socks_proxy>0</use_socks_proxy>"
         "<socks_server_port>1080</socks_server_port></proxy_info>",
         false, 0, true, true, false, true, 3128, 1080, "h", ""},
        // Elements nested in an unknown element are read like direct children.
        {"<unknown><http_server_name>n</http_server_name></unknown>text</proxy_info>",
         false, 0, true, false, false, false, 0, 0, "n", ""},
        // End of input: fields kept, present not derived.
        {"<http_server_name>h</http_server_name>", false, ERR_XML_SYNTAX,
         false, false, false, false, 0, 0, "h", ""},
        // Out of range and malformed numbers are refused.
        {"<http_server_port>99999999999</http_server_port><socks_server_port>1x"
         "</socks_server_port></proxy_info>", false, 0, false, false, false, false, 0, 0, "", ""},
        // parse_config derives the "use" flags from the names.
        {"<http_server_name>h</http_server_name><socks_server_name>s</socks_server_name>"
         "<http_user_name>u</http_user_name></proxy_info>",
         true, 0, true, true, true, true, 0, 0, "h", "s"},
        {"<http_user_name>u</http_user_name></proxy_info>",
         true, 0, false, false, false, true, 0, 0, "", ""},
        {"<http_server_name>h</http_server_name>", true, ERR_XML_SYNTAX,
         false, false, false, false, 0, 0, "h", ""},
    };
    // The fields are checked for the ERR_XML_SYNTAX rows too, so what a failed read leaves in the
    // record is fixed as well: the server name read so far stays, but present and the "use" flags
    // remain false.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        PROXY_INFO p;
        p.clear();
        // clear() leaves the ports at 80, and these two lines make the autodetect fields non-zero,
        // so the zeros and empty strings expected below can come only from the reader's own reset.
        p.autodetect_protocol = 3;
        strcpy(p.autodetect_server_name, "auto");
        EXPECT_EQ(c.result, parse_proxy(p, c.body, c.config));
        EXPECT_EQ(c.present, p.present);
        EXPECT_EQ(c.use_http, p.use_http_proxy);
        EXPECT_EQ(c.use_socks, p.use_socks_proxy);
        EXPECT_EQ(c.use_auth, p.use_http_auth);
        EXPECT_EQ(c.http_port, p.http_server_port);
        EXPECT_EQ(c.socks_port, p.socks_server_port);
        EXPECT_STREQ(c.http_server, p.http_server_name);
        EXPECT_STREQ(c.socks_server, p.socks_server_name);
        // The whole record is zeroed first, the autodetect fields included.
        EXPECT_EQ(0, p.autodetect_port);
        EXPECT_EQ(0, p.autodetect_protocol);
        EXPECT_STREQ("", p.autodetect_server_name);
    }
}

TEST(ProxyInfo, TextFields) {
    PROXY_INFO p;
    // 300 characters is meant to exceed the size of socks5_user_passwd; the length check below
    // holds the result to that field's sizeof, so enlarging the field past 300 would empty this
    // case of its purpose.
    std::string long_pw(300, 'p');
    // The no_proxy and port elements stand after the overlong password, so their values come out
    // right only if the reader got past all 300 characters to the closing tag. The entity in the
    // HTTP password has to come back as a plain ampersand.
    ASSERT_EQ(0, parse_proxy(p,
        "<http_user_name>alice</http_user_name><http_user_passwd>s3cr&amp;t</http_user_passwd>"
        "<socks5_user_name>bob</socks5_user_name>"
        "<socks5_user_passwd>" + long_pw + "</socks5_user_passwd>"
        "<no_proxy>localhost,.lan</no_proxy><socks_server_port>1080</socks_server_port>"
        "</proxy_info>"));
    EXPECT_STREQ("alice", p.http_user_name);
    EXPECT_TRUE(same_secret("s3cr&t", p.http_user_passwd));
    EXPECT_STREQ("bob", p.socks5_user_name);
    // Too long for its field: refused, but terminated within it, and the
    // reader stays in step.
    EXPECT_LT(strnlen(p.socks5_user_passwd, sizeof(p.socks5_user_passwd)),
              sizeof(p.socks5_user_passwd));
    EXPECT_STREQ("localhost,.lan", p.no_proxy);
    EXPECT_EQ(1080, p.socks_server_port);
}

TEST(ProxyInfo, WriteReadsBackEqual) {
    PROXY_INFO a;
    a.clear();
    a.use_http_proxy = true;
    a.use_socks_proxy = true;
    a.use_http_auth = true;
    strcpy(a.http_server_name, "proxy.example");
    a.http_server_port = 3128;
    // The user name and password hold characters that XML reserves, and the SOCKS password below
    // holds UTF-8 bytes outside ASCII, so the round trip covers both escaping and bytes above
    // 0x7f.
    strcpy(a.http_user_name, "user <1>");
    strcpy(a.http_user_passwd, "p&ss<w>rd \"x\"");
    strcpy(a.socks_server_name, "socks.example");
    a.socks_server_port = 1080;
    strcpy(a.socks5_user_name, "s5");
    strcpy(a.socks5_user_passwd, "\xc3\xa9t\xc3\xa9");
    strcpy(a.no_proxy, "a,b");

    std::string first = write_proxy(a);
    // clear() left autodetect_server_name empty, so no element of that group may appear.
    EXPECT_EQ(std::string::npos, first.find("autodetect"));
    EXPECT_EQ(std::string::npos, first.find("p&ss<w>"));   // escaped, not raw
    PROXY_INFO b;
    // parse_proxy puts an opening tag in front of the body itself, so the writer's own is cut off
    // here. This relies on the written text beginning with exactly that tag, with no blank or
    // newline before it.
    ASSERT_EQ(0, parse_proxy(b, first.substr(strlen("<proxy_info>"))));
    // Writing b again compares the written fields in one go. A field the writer left out would be
    // missing from both texts and pass unnoticed, which is why single fields are checked as well.
    EXPECT_EQ(first, write_proxy(b));
    // a.present stayed false from clear(), so the true value here comes from the reader deriving
    // it.
    EXPECT_TRUE(b.present);
    EXPECT_TRUE(b.use_http_proxy);
    EXPECT_TRUE(b.use_socks_proxy);
    EXPECT_TRUE(b.use_http_auth);
    EXPECT_STREQ("user <1>", b.http_user_name);
    EXPECT_TRUE(same_secret(a.http_user_passwd, b.http_user_passwd));
    EXPECT_TRUE(same_secret(a.socks5_user_passwd, b.socks5_user_passwd));
    EXPECT_EQ(3128, b.http_server_port);
    EXPECT_EQ(1080, b.socks_server_port);

    // The autodetect fields are written when a server is named, never read.
    strcpy(a.autodetect_server_name, "wpad");
    a.autodetect_protocol = 2;
    a.autodetect_port = 8080;
    std::string with_auto = write_proxy(a);
    EXPECT_NE(std::string::npos, with_auto.find("<autodetect_server_name>wpad</autodetect_server_name>"));
    EXPECT_NE(std::string::npos, with_auto.find("<autodetect_port>8080</autodetect_port>"));
    ASSERT_EQ(0, parse_proxy(b, with_auto.substr(strlen("<proxy_info>"))));
    EXPECT_STREQ("", b.autodetect_server_name);
}

TEST(ProxyInfo, PasswordsAreNeverShown) {
    // Capturing runs until the matching GetCaptured calls, so nothing in between may leave the
    // test early, or the output would stay diverted.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    PROXY_INFO p;
    // The results are ignored because only the output counts. The inputs take the reader through
    // an unknown element, a malformed port and, in the second call, the end of input, each with a
    // password already read.
    parse_proxy(p, "<http_user_passwd>hunter2</http_user_passwd><junk>x</junk>"
                   "<socks5_user_passwd>swordfish</socks5_user_passwd>"
                   "<http_server_port>bad</http_server_port></proxy_info>", true);
    write_proxy(p);
    parse_proxy(p, "<http_user_passwd>hunter2</http_user_passwd>");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // The two strings are reduced to a bool and the message is fixed, so a failure does not repeat
    // the captured text.
    EXPECT_TRUE(out.empty() && err.empty()) << "the proxy record printed something";
}

}  // namespace
