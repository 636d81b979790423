// OpenCL property records: the readers, the two derived version values and
// the writer's round trip.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "decimal_comma_locale.h"
#include "error_numbers.h"
#include "miofile.h"
#include "opencl_props.h"
#include "xml_parser.h"

namespace {

// Reads the block in `text`, whose first tag is the block's start tag.
struct Reader {
    // Members are built in declaration order, so mf already exists when xp is handed its address;
    // keep mf first.
    MIOFILE mf;
    XML_PARSER xp;
    explicit Reader(const char* text) : xp(&mf) {
        mf.init_buf_read(text);
        // Consumes the block's start tag, which leaves the parser inside the block, where the
        // parse methods under test begin. get_tag() returning false is the success case here.
        EXPECT_FALSE(xp.get_tag());
    }
};

// `end` is the closing tag's name with its slash but without angle brackets. p is not cleared
// here, so a second call on the same object reads over the values of the first.
int parse_device(const char* text, OPENCL_DEVICE_PROP& p, const char* end = "/coproc_opencl") {
    Reader r(text);
    return p.parse(r.xp, end);
}

// The vector starts out zero-filled, and the returned string is built from the text up to the
// first NUL, so unused buffer space never reaches a comparison.
std::string write_device(const OPENCL_DEVICE_PROP& p) {
    std::vector<char> buf(64 * 1024);
    MIOFILE mf;
    mf.init_buf_write(buf.data(), (int)buf.size());
    p.write_xml(mf, "coproc_opencl");
    return buf.data();
}

// Shared by the default-locale and the decimal-comma test, so both must get identical numbers from
// the same table.
void check_derived_values() {
    // The version becomes major * 100 + minor, so "OpenCL 1.2" gives 102. The revision is the
    // number in the last parentheses times 100: with "(1.5) build (2.25)" the 2.25 wins and gives
    // 225. The odd -149 for "(-1.5)" is what -150 yields when 0.5 is added and the result is cut
    // toward zero.
    struct Case {
        const char* version;
        int version_result;     // of get_device_version_int
        int version_int;        // 7 stands for "left unchanged"
        // Becomes 0 when the parentheses are absent, hold no number, or hold one that does not
        // fit. It is worked out independently of the version: "OpenCL x.y (1.0)" fails as a
        // version and still gives 100.
        int revision;
    } cases[] = {
        {"OpenCL 1.2 AMD-APP (9.87)", 0, 102, 987},
        {"OpenCL 1.1", 0, 101, 0},
        {"OpenCL 2.0 driver (none)", 0, 200, 0},
        {"OpenCL 3.0 (1.5) build (2.25)", 0, 300, 225},
        {"OpenCL1.2", 0, 102, 0},
        {"OpenCL 1.2 (-1.5)", 0, 102, -149},
        {"(9.87)", ERR_NOT_FOUND, 7, 0},               // first byte never examined
        {"OpenCL x.y (1.0)", ERR_NOT_FOUND, 7, 100},
        {"OpenGL 1.2", ERR_NOT_FOUND, 7, 0},
        {"OpenCL 99999999999.1", ERR_NOT_FOUND, 7, 0},   // does not fit an int
        {"OpenCL 21474837.0", ERR_NOT_FOUND, 7, 0},     // major * 100 overflows
        {"OpenCL 1.2 (1e30)", 0, 102, 0},               // revision does not fit
        {"OpenCL 1.2 (nan)", 0, 102, 0},
        {"", ERR_NOT_FOUND, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        OPENCL_DEVICE_PROP p;
        p.clear();
        // The two sentinels check opposite rules. 7 has to survive a version that cannot be read,
        // while 55 has to be overwritten in every case, since no row expects it back.
        p.opencl_device_version_int = 7;
        p.opencl_driver_revision = 55;
        strcpy(p.opencl_device_version, c.version);
        EXPECT_EQ(c.version_result, p.get_device_version_int());
        EXPECT_EQ(c.version_int, p.opencl_device_version_int);
        // Finding no revision is not an error: the call returns 0 for rows without parentheses
        // too, and only the stored value tells the difference.
        EXPECT_EQ(0, p.get_opencl_driver_revision());
        EXPECT_EQ(c.revision, p.opencl_driver_revision);
    }
}

TEST(OpenclDeviceVersion, DerivedValues) { check_derived_values(); }

// The driver revision is a number with a '.', whatever the locale.
TEST(OpenclDeviceVersion, DerivedValuesUnderADecimalCommaLocale) {
    // Under such a locale a plain strtod stops at the '.', so "(9.87)" would be read as 9 and give
    // 900 instead of 987.
    DecimalCommaLocale comma;
    SKIP_WITHOUT_DECIMAL_COMMA(comma);
    check_derived_values();
}

// A shorter version read over a longer one leaves the old parentheses
// behind the terminator; they must not count.
TEST(OpenclDeviceVersion, IgnoresBytesBehindTheText) {
    OPENCL_DEVICE_PROP p;
    p.clear();
    // parse() fills in both derived values itself; this test never calls the two getters.
    ASSERT_EQ(0, parse_device("<coproc_opencl><opencl_device_version>OpenCL 1.2 AMD-APP (9.87)"
                              "</opencl_device_version></coproc_opencl>", p));
    EXPECT_EQ(987, p.opencl_driver_revision);
    // p is deliberately reused without clear(). "OpenCL 1.1" and its terminator take bytes 0 to
    // 10, while the old "(9.87)" began at byte 19, so a scan over the whole array would still find
    // 987.
    ASSERT_EQ(0, parse_device("<coproc_opencl><opencl_device_version>OpenCL 1.1"
                              "</opencl_device_version></coproc_opencl>", p));
    EXPECT_EQ(101, p.opencl_device_version_int);
    EXPECT_EQ(0, p.opencl_driver_revision);
}

TEST(OpenclDeviceProp, ReadsEveryElement) {
    const char* text =
        "<coproc_opencl>\n"
        "  <name>Tahiti &amp; co</name><vendor>Advanced</vendor>\n"
        "  <vendor_id>4098</vendor_id><available>1</available>\n"
        "  <half_fp_config>1</half_fp_config><single_fp_config>191</single_fp_config>\n"
        "  <double_fp_config>63</double_fp_config><endian_little>1</endian_little>\n"
        "  <execution_capabilities>3</execution_capabilities>\n"
        "  <extensions>cl_khr_fp64 cl_khr_icd</extensions>\n"
        "  <global_mem_size>18446744073709551615</global_mem_size>\n"
        "  <local_mem_size>32768</local_mem_size>\n"
        "  <max_clock_frequency>1000</max_clock_frequency>\n"
        "  <max_compute_units>32</max_compute_units>\n"
        "  <opencl_platform_version>OpenCL 1.2 AMD-APP (1214.3)</opencl_platform_version>\n"
        "  <opencl_device_version>OpenCL 1.2 AMD-APP (1214.3)</opencl_device_version>\n"
        "  <opencl_driver_version>1214.3 (VM)</opencl_driver_version>\n"
        "  <device_num>2</device_num><peak_flops>4.096e12</peak_flops>\n"
        "  <is_used>2</is_used><opencl_available_ram>3.1e9</opencl_available_ram>\n"
        "  <opencl_device_index>3</opencl_device_index>\n"
        "  <unknown><max_compute_units>33</max_compute_units></unknown>\n"
        "  stray text\n"
        "</coproc_opencl>";
    OPENCL_DEVICE_PROP p;
    p.clear();
    ASSERT_EQ(0, parse_device(text, p));
    EXPECT_STREQ("Tahiti & co", p.name);
    EXPECT_STREQ("Advanced", p.vendor);
    EXPECT_EQ(4098u, p.vendor_id);
    EXPECT_EQ(1, p.available);
    EXPECT_EQ(1u, p.half_fp_config);
    EXPECT_EQ(191u, p.single_fp_config);
    EXPECT_EQ(63u, p.double_fp_config);
    EXPECT_EQ(1, p.endian_little);
    EXPECT_EQ(3u, p.execution_capabilities);
    EXPECT_STREQ("cl_khr_fp64 cl_khr_icd", p.extensions);
    // This is 2^64 - 1. A detour through double would round it to 2^64, and a signed 64-bit type
    // cannot hold it, so the element has to be read as an unsigned 64-bit integer.
    EXPECT_EQ(18446744073709551615ull, p.global_mem_size);
    EXPECT_EQ(32768u, p.local_mem_size);
    EXPECT_EQ(1000, p.max_clock_frequency);
    EXPECT_EQ(33, p.max_compute_units);   // nested elements are read too
    EXPECT_STREQ("OpenCL 1.2 AMD-APP (1214.3)", p.opencl_platform_version);
    EXPECT_EQ(102, p.opencl_device_version_int);
    // 1214.3 * 100, taken from the device version's parentheses. The driver version also starts
    // with 1214.3 but has no number in parentheses.
    EXPECT_EQ(121430, p.opencl_driver_revision);
    EXPECT_STREQ("1214.3 (VM)", p.opencl_driver_version);
    EXPECT_EQ(2, p.device_num);
    EXPECT_DOUBLE_EQ(4.096e12, p.peak_flops);
    // is_used keeps its number and is not folded to 0 or 1.
    EXPECT_EQ(2, p.is_used);
    EXPECT_DOUBLE_EQ(3.1e9, p.opencl_available_ram);
    EXPECT_EQ(3, p.opencl_device_index);
}

TEST(OpenclDeviceProp, VendorIdKeepsLow32Bits) {
    // Values above 32 bits are reduced modulo 2^32 rather than refused: 4294967301 is 2^32 + 5 and
    // gives 5. Hexadecimal is accepted as well, and 0x100001002 loses its top digit to give
    // 0x1002.
    struct Case { const char* value; uint32_t expected; } cases[] = {
        {"4098", 4098u},
        {"4294967295", 4294967295u},
        {"4294967301", 5u},
        {"0x100001002", 0x1002u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::string text = std::string("<coproc_opencl><vendor_id>") + c.value
                           + "</vendor_id></coproc_opencl>";
        OPENCL_DEVICE_PROP p;
        p.clear();
        ASSERT_EQ(0, parse_device(text.c_str(), p));
        EXPECT_EQ(c.expected, p.vendor_id);
    }
}

TEST(OpenclDeviceProp, BadInput) {
    OPENCL_DEVICE_PROP p;
    p.clear();
    // Does not clear first: earlier values stay.
    p.max_compute_units = 9;
    // The same reader serves the CPU device block, which differs only in the end tag it is told to
    // stop at.
    ASSERT_EQ(0, parse_device("<opencl_cpu_info><name>x</name></opencl_cpu_info>", p,
                              "/opencl_cpu_info"));
    EXPECT_EQ(9, p.max_compute_units);

    // End of input keeps what was read.
    EXPECT_EQ(ERR_XML_SYNTAX, parse_device("<coproc_opencl><device_num>4</device_num>", p));
    EXPECT_EQ(4, p.device_num);

    // Values longer than their fields, numbers out of range.
    std::string long_name(300, 'n');
    // 3000000000 is above the int maximum of 2147483647. device_num comes last so that its value
    // shows the reader got past all three bad elements.
    std::string text = "<coproc_opencl><name>" + long_name + "</name>"
                       "<opencl_driver_version>" + std::string(40, 'v') + "</opencl_driver_version>"
                       "<max_clock_frequency>3000000000</max_clock_frequency>"
                       "<device_num>5</device_num></coproc_opencl>";
    // Removes the 9 and 4 left by the steps above, so that the checks below see only what this
    // text produced.
    p.clear();
    ASSERT_EQ(0, parse_device(text.c_str(), p));
    // strnlen stops at the field's size, so a result below that size proves there is a terminator
    // inside the array. strlen could run on into the next field.
    EXPECT_LT(strnlen(p.name, sizeof(p.name)), sizeof(p.name));
    EXPECT_LT(strnlen(p.opencl_driver_version, sizeof(p.opencl_driver_version)),
              sizeof(p.opencl_driver_version));
    EXPECT_EQ(0, p.max_clock_frequency);
    EXPECT_EQ(5, p.device_num);
}

TEST(OpenclDeviceProp, WriteReadsBackEqual) {
    OPENCL_DEVICE_PROP p;
    p.clear();
    // These characters have to be escaped in the XML and decoded again on reading.
    strcpy(p.name, "GPU <1> & \"2\"");
    // A hex escape takes in every hex digit that follows. It ends here because 'n' is not one; a
    // letter from a to f in that place would become part of the escape.
    strcpy(p.vendor, "V\xc3\xa9ndor");
    p.vendor_id = 0xFFFFFFFFu;
    p.available = 1;
    p.half_fp_config = 1;
    p.single_fp_config = 2;
    p.double_fp_config = 3;
    p.endian_little = 1;
    p.execution_capabilities = 4;
    strcpy(p.extensions, "cl_a cl_b");
    p.global_mem_size = 18446744073709551615ull;
    p.local_mem_size = 65536;
    p.max_clock_frequency = 1800;
    p.max_compute_units = 40;
    strcpy(p.opencl_platform_version, "OpenCL 3.0 CUDA 12.2");
    strcpy(p.opencl_device_version, "OpenCL 3.0 CUDA (535.1)");
    strcpy(p.opencl_driver_version, "535.104");
    p.device_num = 1;
    // 0.1 has no exact binary form, and the comparison below is exact, so the writer must print
    // enough digits to recover the same double.
    p.peak_flops = 0.1;
    p.is_used = 2;
    p.opencl_available_ram = 12345678901.5;
    p.opencl_device_index = 6;
    // The version text was copied in directly rather than parsed, so the derived fields have to be
    // computed by hand: 300, and 535.1 * 100 = 53510.
    p.get_device_version_int();
    p.get_opencl_driver_revision();

    std::string first = write_device(p);
    OPENCL_DEVICE_PROP q;
    q.clear();
    ASSERT_EQ(0, parse_device(first.c_str(), q));
    // Comparing the two texts covers each element the writer emits, including those without a
    // check of their own. An element missing from both texts would not show, which is why some
    // fields are also compared directly.
    EXPECT_EQ(first, write_device(q));
    EXPECT_STREQ(p.name, q.name);
    EXPECT_STREQ(p.vendor, q.vendor);
    EXPECT_EQ(p.peak_flops, q.peak_flops);
    EXPECT_EQ(p.opencl_available_ram, q.opencl_available_ram);
    EXPECT_EQ(300, q.opencl_device_version_int);
    EXPECT_EQ(53510, q.opencl_driver_revision);
}

TEST(OpenclDeviceProp, DescriptionStaysInItsBuffer) {
    OPENCL_DEVICE_PROP p;
    p.clear();
    // Fills the name to its longest length and leaves the last byte as clear() set it, so the
    // description has more text than the small buffer can take.
    memset(p.name, 'x', sizeof(p.name) - 1);
    char small[16];
    memset(small, '#', sizeof(small));
    // The call is told 10 although the array has 16 bytes, which makes bytes 10 to 15 a guard
    // area. Nine characters plus the terminator use up the limit exactly.
    p.description(small, 10, "NVIDIA");
    EXPECT_EQ(9u, strlen(small));
    EXPECT_EQ('#', small[10]);
    char big[2048];
    p.description(big, sizeof(big), "NVIDIA");
    EXPECT_NE(nullptr, strstr(big, "NVIDIA OpenCL device 0"));
}

// A vendor is required: leaving the element out or giving it no text fails the read, even when the
// device block was fine. Input that ends early fails as well, at either nesting level, but keeps
// the values read so far.
TEST(OpenclCpuProp, Parse) {
    struct Case {
        const char* text;
        int result;
        const char* vendor;
        int compute_units;
    } cases[] = {
        {"<opencl_cpu_prop><platform_vendor>Intel(R)</platform_vendor>"
         "<opencl_cpu_info><max_compute_units>8</max_compute_units></opencl_cpu_info>"
         "</opencl_cpu_prop>", 0, "Intel(R)", 8},
        {"<opencl_cpu_prop><opencl_cpu_info><max_compute_units>8</max_compute_units>"
         "</opencl_cpu_info></opencl_cpu_prop>", ERR_XML_SYNTAX, "", 8},
        {"<opencl_cpu_prop><platform_vendor/></opencl_cpu_prop>", ERR_XML_SYNTAX, "", 0},
        {"<opencl_cpu_prop><platform_vendor>AMD</platform_vendor>", ERR_XML_SYNTAX, "AMD", 0},
        {"<opencl_cpu_prop><platform_vendor>AMD</platform_vendor><opencl_cpu_info>"
         "<max_compute_units>4</max_compute_units>", ERR_XML_SYNTAX, "AMD", 4},
        // A self-closing device block has no content to read.
        {"<opencl_cpu_prop><opencl_cpu_info/><platform_vendor>AMD</platform_vendor>"
         "</opencl_cpu_prop>", 0, "AMD", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        OPENCL_CPU_PROP p;
        p.clear();
        // Rows without a vendor expect "", so parse() itself must empty this field before it
        // reads.
        strcpy(p.platform_vendor, "stale");
        Reader r(c.text);
        EXPECT_EQ(c.result, p.parse(r.xp));
        EXPECT_STREQ(c.vendor, p.platform_vendor);
        EXPECT_EQ(c.compute_units, p.opencl_prop.max_compute_units);
    }
}

TEST(OpenclCpuProp, WriteReadsBackEqual) {
    OPENCL_CPU_PROP p;
    p.clear();
    strcpy(p.platform_vendor, "Vendor & Sons");
    strcpy(p.opencl_prop.name, "cpu");
    p.opencl_prop.max_compute_units = 16;
    std::vector<char> buf(64 * 1024);
    MIOFILE mf;
    mf.init_buf_write(buf.data(), (int)buf.size());
    p.write_xml(mf);
    OPENCL_CPU_PROP q;
    // Reader swallows one tag first, so this works only if write_xml() opens the output with the
    // block's own start tag.
    Reader r(buf.data());
    ASSERT_EQ(0, q.parse(r.xp));
    EXPECT_STREQ("Vendor & Sons", q.platform_vendor);
    EXPECT_STREQ("cpu", q.opencl_prop.name);
    EXPECT_EQ(16, q.opencl_prop.max_compute_units);
    char desc[4096];
    q.description(desc, sizeof(desc));
    // The description carries the decoded '&', not the "&amp;" of the XML.
    EXPECT_NE(nullptr, strstr(desc, "Vendor & Sons"));
}

}  // namespace
