// The host description record: reader, writer and the benchmark file.
#include "host_info.h"

#include <ctype.h>
#include <math.h>
#include <string.h>

#include "c_numbers.h"
#include "error_numbers.h"
#include "str_util.h"
#include "xml_util.h"

// Converts the host record to and from its XML block, and keeps the benchmark results in a small
// block of their own. The readers pull tokens until their end tag and store each value as its
// element arrives, so element order is free and whatever was read before an error stays in the
// record. Nested coprocessor and OpenCL blocks are handed to their own readers and writers on the
// same stream. Reading does not reset the record first, so a caller wanting only the new values
// calls clear_host_info beforehand. Text values go out through write_text, which escapes them.
static const int ESCAPE_FACTOR = 6;   // xml_escape: a byte becomes <= 6 chars

static void write_text(MIOFILE& out, const char* tag, const char* value) {
    // Sized for the longest field passed in, p_features: 1023 characters at 6 each give 6138 plus
    // the terminator, which fits in 6160 bytes. A longer field in the record needs a larger buffer
    // here.
    char buf[1024 * ESCAPE_FACTOR + 16];
    xml_escape(value, buf, sizeof(buf));
    out.printf("    <%s>%s</%s>\n", tag, buf, tag);
}

HOST_INFO::HOST_INFO() {
    // clear_host_info resets only the count of platforms, so the entries themselves are cleared
    // here. coprocs needs no call because its own constructor has already run.
    for (OPENCL_CPU_PROP& p : opencl_cpu_prop) p.clear();
    clear_host_info();
}

void HOST_INFO::clear_host_info() {
    timezone = 0;
    memset(domain_name, 0, sizeof(domain_name));
    memset(reserved_text, 0, sizeof(reserved_text));
    memset(ip_addr, 0, sizeof(ip_addr));
    memset(host_cpid, 0, sizeof(host_cpid));
    p_ncpus = 0;
    memset(p_vendor, 0, sizeof(p_vendor));
    memset(p_model, 0, sizeof(p_model));
    memset(p_features, 0, sizeof(p_features));
    p_fpops = 0;
    p_iops = 0;
    p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = 0;
    m_cache = 0;
    m_swap = 0;
    d_total = 0;
    d_free = 0;
    memset(os_name, 0, sizeof(os_name));
    memset(os_version, 0, sizeof(os_version));
    memset(product_name, 0, sizeof(product_name));
    memset(mac_address, 0, sizeof(mac_address));
    memset(virtualbox_version, 0, sizeof(virtualbox_version));
    // Makes the next parse fill opencl_cpu_prop from entry 0 again; without it, new platforms
    // would be appended after the old ones.
    num_opencl_cpu_platforms = 0;
}

// Elements with no match below fall through to the next token, so an unknown element does not end
// the read. Running out of input before the end tag leaves the loop and gives the error.
int HOST_INFO::parse(XML_PARSER& xp, bool benchmarks_only) {
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/host_info")) return 0;
        if (xp.parse_double("p_fpops", p_fpops)) {
            // The sign is dropped, so a stored speed is not negative: -2.5e9 in the block becomes
            // 2.5e9.
            p_fpops = fabs(p_fpops);
            continue;
        }
        if (xp.parse_double("p_iops", p_iops)) {
            p_iops = fabs(p_iops);
            continue;
        }
        if (xp.parse_double("p_membw", p_membw)) {
            p_membw = fabs(p_membw);
            continue;
        }
        if (xp.parse_double("p_calculated", p_calculated)) continue;
        if (xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        if (xp.parse_str("host_cpid", host_cpid, sizeof(host_cpid))) continue;
        // The dividing line between the two modes: elements tested above are taken in both, those
        // below only in a full read. A new field's place relative to this line decides whether a
        // benchmarks-only read overwrites it.
        if (benchmarks_only) continue;

        if (xp.parse_int("timezone", timezone)) continue;
        if (xp.parse_str("domain_name", domain_name, sizeof(domain_name))) continue;
        if (xp.parse_str("ip_addr", ip_addr, sizeof(ip_addr))) continue;
        if (xp.parse_int("p_ncpus", p_ncpus)) continue;
        if (xp.parse_str("p_vendor", p_vendor, sizeof(p_vendor))) continue;
        if (xp.parse_str("p_model", p_model, sizeof(p_model))) continue;
        if (xp.parse_str("p_features", p_features, sizeof(p_features))) {
            // The cast matters because tolower is undefined for negative values other than EOF,
            // which a plain char above 127 can be. "SSE2 AVX" is stored as "sse2 avx".
            for (char* p = p_features; *p; p++) *p = (char)tolower((unsigned char)*p);
            continue;
        }
        if (xp.parse_double("m_nbytes", m_nbytes)) continue;
        if (xp.parse_double("m_cache", m_cache)) continue;
        if (xp.parse_double("m_swap", m_swap)) continue;
        if (xp.parse_double("d_total", d_total)) continue;
        if (xp.parse_double("d_free", d_free)) continue;
        if (xp.parse_str("os_name", os_name, sizeof(os_name))) continue;
        if (xp.parse_str("os_version", os_version, sizeof(os_version))) continue;
        if (xp.parse_str("virtualbox_version", virtualbox_version,
                         sizeof(virtualbox_version))) continue;
        if (xp.match_tag("coprocs")) {
            coprocs.parse(xp);   // its errors do not stop the host block
            continue;
        }
        if (xp.match_tag("opencl_cpu_prop")) {
            if (num_opencl_cpu_platforms < MAX_OPENCL_CPU_PLATFORMS) {
                // The count moves only on success, so a block that fails leaves its slot uncounted
                // and the next block reuses it.
                if (opencl_cpu_prop[num_opencl_cpu_platforms].parse(xp) == 0) {
                    num_opencl_cpu_platforms++;
                }
            } else {
                // The record holds four platforms; a further one is read to
                // keep the parser in step and then dropped.
                OPENCL_CPU_PROP extra;
                extra.parse(xp);
            }
            continue;
        }
    }
    return ERR_XML_SYNTAX;
}

int HOST_INFO::write(MIOFILE& out, bool include_net_info, bool include_coprocs) const {
    out.printf("<host_info>\n");
    out.printf("    <timezone>%d</timezone>\n", timezone);
    if (include_net_info) {
        write_text(out, "domain_name", domain_name);
        write_text(out, "ip_addr", ip_addr);
    }
    write_text(out, "host_cpid", host_cpid);
    out.printf("    <p_ncpus>%d</p_ncpus>\n", p_ncpus);
    write_text(out, "p_vendor", p_vendor);
    write_text(out, "p_model", p_model);
    write_text(out, "p_features", p_features);
    // Seventeen significant digits are enough for a double to be read back to exactly the same
    // value.
    out.printf("    <p_fpops>%.17g</p_fpops>\n"
               "    <p_iops>%.17g</p_iops>\n"
               "    <p_membw>%.17g</p_membw>\n"
               "    <p_calculated>%.17g</p_calculated>\n"
               "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
               "    <m_nbytes>%.17g</m_nbytes>\n"
               "    <m_cache>%.17g</m_cache>\n"
               "    <m_swap>%.17g</m_swap>\n"
               "    <d_total>%.17g</d_total>\n"
               "    <d_free>%.17g</d_free>\n",
               p_fpops, p_iops, p_membw, p_calculated,
               p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache, m_swap,
               d_total, d_free);
    write_text(out, "os_name", os_name);
    write_text(out, "os_version", os_version);
    if (product_name[0]) write_text(out, "product_name", product_name);
    if (mac_address[0]) write_text(out, "mac_address", mac_address);
    if (virtualbox_version[0]) write_text(out, "virtualbox_version", virtualbox_version);
    if (include_coprocs) coprocs.write_xml(out);
    int n = num_opencl_cpu_platforms;
    // The count is a public field, so it is capped before it is used as an index limit; 6 would
    // write the 4 entries that exist.
    if (n > MAX_OPENCL_CPU_PLATFORMS) n = MAX_OPENCL_CPU_PLATFORMS;
    for (int i = 0; i < n; i++) opencl_cpu_prop[i].write_xml(out);
    out.printf("</host_info>\n");
    return 0;
}

// Updates only these five fields and leaves the rest of the record alone. The opening tag is not
// checked; it passes as an unmatched element. The file must already be open for reading.
int HOST_INFO::parse_cpu_benchmarks(FILE* in) {
    if (!in) return ERR_UNEXPECTED_NULL_POINTER;
    MIOFILE mf;
    mf.init_file(in);
    XML_PARSER xp(&mf);
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/cpu_benchmarks")) return 0;
        if (xp.parse_double("p_fpops", p_fpops)) continue;
        if (xp.parse_double("p_iops", p_iops)) continue;
        if (xp.parse_double("p_membw", p_membw)) continue;
        if (xp.parse_double("p_calculated", p_calculated)) continue;
        if (xp.parse_double("m_cache", m_cache)) continue;
    }
    return ERR_XML_SYNTAX;
}

int HOST_INFO::write_cpu_benchmarks(FILE* out) const {
    if (!out) return ERR_UNEXPECTED_NULL_POINTER;
    int n = c_fprintf(out,
                    "<cpu_benchmarks>\n"
                    "    <p_fpops>%.17g</p_fpops>\n"
                    "    <p_iops>%.17g</p_iops>\n"
                    "    <p_membw>%.17g</p_membw>\n"
                    "    <p_calculated>%.17g</p_calculated>\n"
                    "    <m_cache>%.17g</m_cache>\n"
                    "</cpu_benchmarks>\n",
                    p_fpops, p_iops, p_membw, p_calculated, m_cache);
    // A negative result from the print call is the only failure reported; the stream is neither
    // flushed nor closed here, which stays with the caller.
    return (n < 0) ? ERR_FWRITE_FAILED : 0;
}
