// PROXY_INFO: the client's network proxy settings, as the "proxy_info" block
// of init_data.xml carries them. Offers the reader (plain and the variant
// that derives the "use" flags) and the writer. Carried only; nothing here
// connects anywhere. The two passwords are credentials: no operation here
// prints or logs them, and neither may any caller.
#ifndef NUVIX_PROXY_INFO_H
#define NUVIX_PROXY_INFO_H

#include "miofile.h"
#include "xml_parser.h"

struct PROXY_INFO {
    bool present;                  // a proxy server is named (derived by parse)
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];    // secret
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];  // secret
    char no_proxy[256];            // hosts reached without a proxy
    bool spare_flag_a;             // kept for the record's layout; only cleared
    int autodetect_protocol;       // never read from a block
    char autodetect_server_name[256];   // never read from a block
    int autodetect_port;           // never read from a block
    bool spare_flag_b;             // kept for the record's layout; only cleared
    bool spare_flag_c;             // kept for the record's layout; only cleared

    // Flags false, texts empty, the three ports 80.
    void clear();
    // Zeroes the whole record (ports 0 too), then reads a "proxy_info" block
    // whose start tag has been read and derives present.
    // 0, or ERR_XML_SYNTAX at the end of input (present not derived).
    int parse(XML_PARSER& xp);
    // parse, then on success sets each "use" flag whose server or user name
    // is given.
    int parse_config(XML_PARSER& xp);
    // Writes the block (passwords included: the file format carries them).
    int write(MIOFILE& out) const;
};

#endif
