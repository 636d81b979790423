// The proxy settings record: reader and writer. The passwords only ever go
// into the record and back into the block they came from.
#include "proxy_info.h"

#include <string.h>

#include "error_numbers.h"
#include "xml_util.h"

// Reads a proxy_info block into a PROXY_INFO record and writes the record out again as the same
// kind of block. parse() takes the elements as they stand, and parse_config() runs it and then
// turns on the use flags that the given names imply. On the way out, write() sends text fields
// through write_text(), which escapes them.
static const int ESCAPE_BUF = 256 * 6 + 16;   // xml_escape: a byte becomes <= 6 chars

static void write_text(MIOFILE& out, const char* tag, const char* value) {
    char buf[ESCAPE_BUF];
    // Escaping keeps a character such as & or < in a name or password from being read as markup.
    xml_escape(value, buf, sizeof(buf));
    out.printf("    <%s>%s</%s>\n", tag, buf, tag);
    // The buffer may have held a password: leave no copy on the stack.
    explicit_bzero(buf, sizeof(buf));
}

void PROXY_INFO::clear() {
    // Zeroing the whole object works only while the record is plain data with no members that
    // manage memory. The ports follow because the memset would wipe them.
    memset(this, 0, sizeof(*this));
    http_server_port = 80;
    socks_server_port = 80;
    autodetect_port = 80;
}

int PROXY_INFO::parse(XML_PARSER& xp) {
    // Starts from zeros and not from clear(), so a port missing from the block is 0, not 80.
    memset(this, 0, sizeof(*this));
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/proxy_info")) {
            // Depends on the server names alone: a block with use_http_proxy but no name leaves
            // present false. It is worked out only at the end tag, so it also stays false when the
            // input ends early.
            present = http_server_name[0] || socks_server_name[0];
            return 0;
        }
        if (xp.parse_bool("use_http_proxy", use_http_proxy)) continue;
        if (xp.parse_bool("use_socks_proxy", use_socks_proxy)) continue;
        if (xp.parse_bool("use_http_auth", use_http_auth)) continue;
        if (xp.parse_str("socks_server_name", socks_server_name, sizeof(socks_server_name))) continue;
        if (xp.parse_str("http_server_name", http_server_name, sizeof(http_server_name))) continue;
        if (xp.parse_str("socks5_user_name", socks5_user_name, sizeof(socks5_user_name))) continue;
        if (xp.parse_str("socks5_user_passwd", socks5_user_passwd, sizeof(socks5_user_passwd))) continue;
        if (xp.parse_str("http_user_name", http_user_name, sizeof(http_user_name))) continue;
        if (xp.parse_str("http_user_passwd", http_user_passwd, sizeof(http_user_passwd))) continue;
        if (xp.parse_str("no_proxy", no_proxy, sizeof(no_proxy))) continue;
        if (xp.parse_int("socks_server_port", socks_server_port)) continue;
        if (xp.parse_int("http_server_port", http_server_port)) continue;
    }
    return ERR_XML_SYNTAX;
}

int PROXY_INFO::parse_config(XML_PARSER& xp) {
    int retval = parse(xp);
    if (retval) return retval;
    // Here naming a server is enough to switch it on. Flags are only raised, never lowered, so one
    // set explicitly without a name remains set.
    if (http_server_name[0]) use_http_proxy = true;
    if (socks_server_name[0]) use_socks_proxy = true;
    if (http_user_name[0]) use_http_auth = true;
    return 0;
}

int PROXY_INFO::write(MIOFILE& out) const {
    out.printf("<proxy_info>\n");
    // The flags are written only when true; parse() starts them at false, so leaving one out means
    // the same.
    if (use_http_proxy) out.printf("    <use_http_proxy/>\n");
    if (use_socks_proxy) out.printf("    <use_socks_proxy/>\n");
    if (use_http_auth) out.printf("    <use_http_auth/>\n");
    write_text(out, "http_server_name", http_server_name);
    out.printf("    <http_server_port>%d</http_server_port>\n", http_server_port);
    write_text(out, "http_user_name", http_user_name);
    write_text(out, "http_user_passwd", http_user_passwd);
    write_text(out, "socks_server_name", socks_server_name);
    out.printf("    <socks_server_port>%d</socks_server_port>\n", socks_server_port);
    write_text(out, "socks5_user_name", socks5_user_name);
    write_text(out, "socks5_user_passwd", socks5_user_passwd);
    write_text(out, "no_proxy", no_proxy);
    // The autodetect elements are written as a group, and only when a server name was found.
    if (autodetect_server_name[0]) {
        out.printf("    <autodetect_protocol>%d</autodetect_protocol>\n",
                   autodetect_protocol);
        write_text(out, "autodetect_server_name", autodetect_server_name);
        out.printf("    <autodetect_port>%d</autodetect_port>\n", autodetect_port);
    }
    out.printf("</proxy_info>\n");
    return 0;
}
