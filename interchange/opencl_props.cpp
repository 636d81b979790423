// Readers, writers and descriptions of the OpenCL property records.
#include "opencl_props.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_numbers.h"
#include "error_numbers.h"
#include "str_util.h"
#include "xml_util.h"

// xml_escape turns one byte into at most six characters ("&#255;").
static const int ESCAPE_FACTOR = 6;

// Writes one text element on its own line, escaping the value first so that markup characters in a
// device or vendor name cannot break the surrounding XML. Numeric fields bypass this helper.
static void write_text(MIOFILE& out, const char* indent, const char* tag,
                       const char* value) {
    // Sized for the longest text field, extensions: at most 1023 bytes before the terminator, so
    // 1023 * 6 = 6138 characters against 6160 here. A longer field needs a larger buffer.
    char buf[1024 * ESCAPE_FACTOR + 16];
    xml_escape(value, buf, sizeof(buf));
    out.printf("%s<%s>%s</%s>\n", indent, tag, buf, tag);
}

// Reads an integer the way "%d" of scanf does (leading whitespace, optional
// sign, decimal digits), but refuses a number that does not fit an int
// instead of leaving the result undefined.
static bool scan_int(const char*& p, int& out) {
    char* end;
    // A successful conversion leaves errno alone, so a stale ERANGE from an earlier call would
    // reject a good number.
    errno = 0;
    long v = c_strtol(p, &end, 10);
    // The int limits matter where long has 64 bits; ERANGE covers the rest. On failure neither p
    // nor out has changed.
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    out = (int)v;
    // Moves the caller past the digits, so that it can test the character that follows.
    p = end;
    return true;
}

void OPENCL_DEVICE_PROP::clear() {
    // Zeroing the raw bytes works because the members are plain numbers and char arrays. A member
    // with a constructor, such as std::string, would be corrupted by it.
    memset(this, 0, sizeof(*this));
}

// Elements may come in any order, so the derived values wait for the end tag, when the version
// text is final. If input ends first they are not recomputed, though fields already read stay
// changed.
int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
    unsigned long long ull;
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag(end_tag)) {
            // Both results are ignored: a version text in another form does not fail the block,
            // and opencl_device_version_int then keeps its previous value.
            get_device_version_int();
            get_opencl_driver_revision();
            return 0;
        }
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("vendor", vendor, sizeof(vendor))) continue;
        if (xp.parse_str("extensions", extensions, sizeof(extensions))) continue;
        if (xp.parse_str("opencl_platform_version", opencl_platform_version,
                         sizeof(opencl_platform_version))) continue;
        if (xp.parse_str("opencl_device_version", opencl_device_version,
                         sizeof(opencl_device_version))) continue;
        if (xp.parse_str("opencl_driver_version", opencl_driver_version,
                         sizeof(opencl_driver_version))) continue;
        if (xp.parse_ulonglong("vendor_id", ull)) {
            // Larger values wrap: 4294967297 is stored as 1.
            vendor_id = (uint32_t)ull;
            continue;
        }
        if (xp.parse_ulonglong("half_fp_config", half_fp_config)) continue;
        if (xp.parse_ulonglong("single_fp_config", single_fp_config)) continue;
        if (xp.parse_ulonglong("double_fp_config", double_fp_config)) continue;
        if (xp.parse_ulonglong("execution_capabilities", execution_capabilities)) continue;
        if (xp.parse_ulonglong("global_mem_size", global_mem_size)) continue;
        if (xp.parse_ulonglong("local_mem_size", local_mem_size)) continue;
        if (xp.parse_int("available", available)) continue;
        if (xp.parse_int("endian_little", endian_little)) continue;
        if (xp.parse_int("max_clock_frequency", max_clock_frequency)) continue;
        if (xp.parse_int("max_compute_units", max_compute_units)) continue;
        if (xp.parse_int("is_used", is_used)) continue;
        if (xp.parse_int("device_num", device_num)) continue;
        if (xp.parse_int("opencl_device_index", opencl_device_index)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_double("opencl_available_ram", opencl_available_ram)) continue;
    }
    return ERR_XML_SYNTAX;
}

// "OpenCL 1.2 CUDA" gives 1 * 100 + 2 = 102. The blank after "OpenCL" is skipped by scan_int, and
// text after the minor number is ignored.
int OPENCL_DEVICE_PROP::get_device_version_int() {
    const char* p = opencl_device_version;
    if (strncmp(p, "OpenCL", 6)) return ERR_NOT_FOUND;
    p += 6;
    int major, minor;
    if (!scan_int(p, major)) return ERR_NOT_FOUND;
    if (*p != '.') return ERR_NOT_FOUND;
    p++;
    if (!scan_int(p, minor)) return ERR_NOT_FOUND;
    // Computed in 64 bits because the product can exceed an int: major 30000000 gives 3000000000,
    // which the next check refuses.
    long long v = (long long)major * 100 + minor;
    if (v < INT_MIN || v > INT_MAX) return ERR_NOT_FOUND;
    opencl_device_version_int = (int)v;
    return 0;
}

int OPENCL_DEVICE_PROP::get_opencl_driver_revision() {
    opencl_driver_revision = 0;
    // Only the text counts: bytes after the terminator may be left over from
    // a longer earlier value. The first character is never examined.
    size_t n = strnlen(opencl_device_version, sizeof(opencl_device_version));
    const char* paren = nullptr;
    // Searches backwards for the last parenthesis, visiting n - 1 down to 1. With n of 0 or 1 the
    // body never runs, so the unsigned index cannot wrap inside it.
    for (size_t i = n; i-- > 1;) {
        if (opencl_device_version[i] == '(') {
            paren = opencl_device_version + i;
            break;
        }
    }
    if (!paren) return 0;
    float value;
    if (c_sscanf(paren, "(%f", &value) != 1) return 0;
    // Adding a half before the truncating cast rounds a positive product to the nearest integer,
    // absorbing float error such as 92309.99.
    float r = value * 100.0f + 0.5f;
    // A value whose integer part does not fit an int counts as no revision.
    if (isfinite(r) && r >= -2147483648.0f && r < 2147483648.0f) {
        opencl_driver_revision = (int)r;
    }
    return 0;
}

// The device handle and the two derived values are left out; parse works the latter out again from
// the version text.
void OPENCL_DEVICE_PROP::write_xml(MIOFILE& out, const char* tag) const {
    const char* in = "            ";
    out.printf("        <%s>\n", tag);
    write_text(out, in, "name", name);
    write_text(out, in, "vendor", vendor);
    out.printf("%s<vendor_id>%u</vendor_id>\n", in, vendor_id);
    out.printf("%s<available>%d</available>\n", in, available);
    out.printf("%s<half_fp_config>%llu</half_fp_config>\n", in, half_fp_config);
    out.printf("%s<single_fp_config>%llu</single_fp_config>\n", in, single_fp_config);
    out.printf("%s<double_fp_config>%llu</double_fp_config>\n", in, double_fp_config);
    out.printf("%s<endian_little>%d</endian_little>\n", in, endian_little);
    out.printf("%s<execution_capabilities>%llu</execution_capabilities>\n", in,
               execution_capabilities);
    write_text(out, in, "extensions", extensions);
    out.printf("%s<global_mem_size>%llu</global_mem_size>\n", in, global_mem_size);
    out.printf("%s<local_mem_size>%llu</local_mem_size>\n", in, local_mem_size);
    out.printf("%s<max_clock_frequency>%d</max_clock_frequency>\n", in,
               max_clock_frequency);
    out.printf("%s<max_compute_units>%d</max_compute_units>\n", in, max_compute_units);
    write_text(out, in, "opencl_platform_version", opencl_platform_version);
    write_text(out, in, "opencl_device_version", opencl_device_version);
    write_text(out, in, "opencl_driver_version", opencl_driver_version);
    out.printf("%s<device_num>%d</device_num>\n", in, device_num);
    // Seventeen significant digits distinguish any two doubles.
    out.printf("%s<peak_flops>%.17g</peak_flops>\n", in, peak_flops);
    out.printf("%s<is_used>%d</is_used>\n", in, is_used);
    out.printf("%s<opencl_available_ram>%.17g</opencl_available_ram>\n", in,
               opencl_available_ram);
    out.printf("%s<opencl_device_index>%d</opencl_device_index>\n", in,
               opencl_device_index);
    out.printf("        </%s>\n", tag);
}

void OPENCL_DEVICE_PROP::description(char* buf, int len, const char* type) const {
    if (!buf || len <= 0) return;
    // Output that does not fit is cut and still terminated. Memory sizes are shown in units of
    // 1048576 bytes, so 8589934592 prints as 8192 MB.
    snprintf(buf, len,
             "%s OpenCL device %d: %s (vendor %s, %s, driver %s, %d compute "
             "units at %d MHz, %.0f MB global memory, %.0f MB available to "
             "OpenCL)",
             type ? type : "", device_num, name, vendor, opencl_device_version,
             opencl_driver_version, max_compute_units, max_clock_frequency,
             (double)global_mem_size / (1024. * 1024.),
             opencl_available_ram / (1024. * 1024.));
}

void OPENCL_CPU_PROP::clear() {
    memset(platform_vendor, 0, sizeof(platform_vendor));
    opencl_prop.clear();
}

// Unlike the device reader, this starts from an empty record, so nothing from an earlier block
// survives.
int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/opencl_cpu_prop")) {
            // An empty vendor counts as missing. An absent device block is accepted and leaves
            // opencl_prop zeroed.
            return platform_vendor[0] ? 0 : ERR_XML_SYNTAX;
        }
        if (xp.parse_str("platform_vendor", platform_vendor, sizeof(platform_vendor))) {
            continue;
        }
        if (xp.match_tag("opencl_cpu_info")) {
            // The nested reader consumes everything through its own end tag, so this loop resumes
            // with the element after it.
            int retval = opencl_prop.parse(xp, "/opencl_cpu_info");
            if (retval) return retval;
        }
    }
    return ERR_XML_SYNTAX;
}

void OPENCL_CPU_PROP::write_xml(MIOFILE& out) const {
    out.printf("    <opencl_cpu_prop>\n");
    write_text(out, "        ", "platform_vendor", platform_vendor);
    // The tag is passed without a slash here, since the writer adds it for the closing tag; the
    // reader takes the name with the slash.
    opencl_prop.write_xml(out, "opencl_cpu_info");
    out.printf("    </opencl_cpu_prop>\n");
}

void OPENCL_CPU_PROP::description(char* buf, int len) const {
    if (!buf || len <= 0) return;
    // Large enough for the longest device line, so only the final snprintf can shorten the text.
    char dev[2048];
    opencl_prop.description(dev, sizeof(dev), "CPU");
    snprintf(buf, len, "OpenCL CPU platform %s: %s", platform_vendor, dev);
}
