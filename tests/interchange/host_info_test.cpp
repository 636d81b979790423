// Host description record: the reader's rules and bad input, the writer's
// round trip and the benchmark file.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "decimal_comma_locale.h"
#include "error_numbers.h"
#include "host_info.h"
#include "miofile.h"
#include "test_util.h"
#include "xml_parser.h"

namespace {

// HOST_INFO is large; keep it off the test's stack.
std::unique_ptr<HOST_INFO> new_host() {
    return std::unique_ptr<HOST_INFO>(new HOST_INFO);
}

// Adds the opening tag and consumes it, so the host reader starts inside the element. The body
// supplies the end tag, or leaves it out to test truncated input. text is a local because the
// reader works from its buffer until parse returns.
int parse_host(HOST_INFO& h, const std::string& body, bool benchmarks_only = false) {
    std::string text = "<host_info>" + body;
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    EXPECT_FALSE(xp.get_tag());
    return h.parse(xp, benchmarks_only);
}

// The zero-filled buffer is turned into a string before it is freed. The flags switch the network
// fields and the coprocessor block on or off in the output.
std::string write_host(const HOST_INFO& h, bool net = true, bool coprocs = true) {
    std::vector<char> buf(512 * 1024);
    MIOFILE mf;
    mf.init_buf_write(buf.data(), (int)buf.size());
    EXPECT_EQ(0, h.write(mf, net, coprocs));
    return buf.data();
}

// An empty vendor leaves the element out altogether, which makes a block that the host reader does
// not count. The compute units are fixed at 4, so a stored entry can be recognised as fully read.
std::string cpu_prop(const std::string& vendor) {
    return "<opencl_cpu_prop>" + (vendor.empty() ? "" : "<platform_vendor>" + vendor
           + "</platform_vendor>") + "<opencl_cpu_info><max_compute_units>4"
           "</max_compute_units></opencl_cpu_info></opencl_cpu_prop>";
}

// Clearing resets the scalar fields and the number of OpenCL platforms. The old platform entries
// stay in memory but no longer count, so the number has to be consulted before the array.
TEST(HostInfo, ConstructionAndClear) {
    auto h = new_host();
    EXPECT_EQ(0, h->timezone);
    EXPECT_STREQ("", h->domain_name);
    EXPECT_EQ(0, h->p_fpops);
    EXPECT_FALSE(h->p_vm_extensions_disabled);
    EXPECT_EQ(1, h->coprocs.count);
    EXPECT_STREQ("CPU", h->coprocs.coprocs[0].type);
    EXPECT_EQ(0, h->num_opencl_cpu_platforms);

    ASSERT_EQ(0, parse_host(*h, "<p_ncpus>8</p_ncpus><os_name>Linux</os_name>"
                                "<coprocs><coproc_cuda><count>1</count></coproc_cuda></coprocs>"
                                + cpu_prop("V") + "</host_info>"));
    h->clear_host_info();
    EXPECT_EQ(0, h->p_ncpus);
    EXPECT_STREQ("", h->os_name);
    EXPECT_EQ(0, h->num_opencl_cpu_platforms);
    // The coprocessors and the OpenCL entries are left alone.
    EXPECT_EQ(2, h->coprocs.count);
    EXPECT_STREQ("V", h->opencl_cpu_prop[0].platform_vendor);
}

// One document that covers the field rules: signs, case, entities, unknown elements and loose
// text. The elements after the wrapper and the loose text are read as usual.
TEST(HostInfo, ReaderRules) {
    auto h = new_host();
    ASSERT_EQ(0, parse_host(*h,
        "<p_fpops>-3.5e9</p_fpops><p_iops>-2</p_iops><p_membw>-1e9</p_membw>"
        "<p_calculated>-5</p_calculated>"
        "<p_features>FPU SSE2 Ht \xc3\x89</p_features>"
        "<product_name>Laptop</product_name><mac_address>00:11</mac_address>"
        "<wrapper><timezone>-3600</timezone></wrapper>"
        "text between elements"
        "<domain_name>h.example</domain_name><ip_addr>10.0.0.1</ip_addr>"
        "<host_cpid>abc</host_cpid><p_ncpus>16</p_ncpus><p_vendor>GenuineX</p_vendor>"
        "<p_model>Model &amp; 9</p_model><p_vm_extensions_disabled/>"
        "<m_nbytes>1.6e10</m_nbytes><m_cache>8e6</m_cache><m_swap>2e9</m_swap>"
        "<d_total>1e12</d_total><d_free>5e11</d_free><os_name>Linux</os_name>"
        "<os_version>6.1</os_version><virtualbox_version>7.0.2</virtualbox_version>"
        "</host_info>"));
    // The three speed figures are stored as absolute values, so -3.5e9 becomes 3.5e9. The time in
    // p_calculated is stored with its sign.
    EXPECT_EQ(3.5e9, h->p_fpops);
    EXPECT_EQ(2, h->p_iops);
    EXPECT_EQ(1e9, h->p_membw);
    EXPECT_EQ(-5, h->p_calculated);
    // Lower case is ASCII only; other bytes are kept as they are.
    EXPECT_STREQ("fpu sse2 ht \xc3\x89", h->p_features);
    // Both elements are in the input but are not read; these two fields appear in the writer's
    // output only.
    EXPECT_STREQ("", h->product_name);
    EXPECT_STREQ("", h->mac_address);
    // The element sits inside an unknown wrapper and is still found: an unknown tag is passed
    // over, its content is not.
    EXPECT_EQ(-3600, h->timezone);
    EXPECT_STREQ("h.example", h->domain_name);
    EXPECT_STREQ("10.0.0.1", h->ip_addr);
    EXPECT_STREQ("abc", h->host_cpid);
    EXPECT_EQ(16, h->p_ncpus);
    EXPECT_STREQ("GenuineX", h->p_vendor);
    // The entity in the text is decoded before the value is stored.
    EXPECT_STREQ("Model & 9", h->p_model);
    EXPECT_TRUE(h->p_vm_extensions_disabled);
    EXPECT_EQ(1.6e10, h->m_nbytes);
    EXPECT_EQ(8e6, h->m_cache);
    EXPECT_EQ(2e9, h->m_swap);
    EXPECT_EQ(1e12, h->d_total);
    EXPECT_EQ(5e11, h->d_free);
    EXPECT_STREQ("Linux", h->os_name);
    EXPECT_STREQ("6.1", h->os_version);
    EXPECT_STREQ("7.0.2", h->virtualbox_version);
}

// In this mode the reader takes the speed figures, their time, the host id and the extensions
// flag. The processor count, the system name, the coprocessors and the OpenCL platforms are passed
// over, although the input has them.
TEST(HostInfo, BenchmarksOnly) {
    auto h = new_host();
    ASSERT_EQ(0, parse_host(*h, "<p_ncpus>4</p_ncpus><host_cpid>cp</host_cpid>"
                                "<p_fpops>-1e9</p_fpops><p_calculated>17</p_calculated>"
                                "<p_vm_extensions_disabled>1</p_vm_extensions_disabled>"
                                "<os_name>x</os_name><coprocs><coproc_ati></coproc_ati></coprocs>"
                                + cpu_prop("V") + "</host_info>", true));
    EXPECT_EQ(0, h->p_ncpus);
    EXPECT_STREQ("", h->os_name);
    EXPECT_STREQ("cp", h->host_cpid);
    EXPECT_EQ(1e9, h->p_fpops);
    EXPECT_EQ(17, h->p_calculated);
    EXPECT_TRUE(h->p_vm_extensions_disabled);
    EXPECT_EQ(1, h->coprocs.count);
    EXPECT_EQ(0, h->num_opencl_cpu_platforms);
}

// An entry counts if its block names a vendor. The array holds four; further blocks are read and
// dropped, valid or not.
TEST(HostInfo, OpenclCpuPlatforms) {
    struct Case {
        std::vector<std::string> vendors;   // "" is a block without a vendor
        int count;
        // Expected entries from index 0 on, without gaps: for A, none, C the third block lands in
        // index 1.
        std::vector<std::string> stored;
    } cases[] = {
        {{""}, 0, {}},
        {{"", "B"}, 1, {"B"}},             // an invalid block's entry is reused
        {{"A", "", "C"}, 2, {"A", "C"}},
        {{"A", "B", "C", "D", "E"}, 4, {"A", "B", "C", "D"}},   // the fifth is dropped
        {{"A", "B", "C", "D", "E", "F", ""}, 4, {"A", "B", "C", "D"}},
    };
    for (const Case& c : cases) {
        auto h = new_host();
        std::string body;
        for (const std::string& v : c.vendors) body += cpu_prop(v);
        SCOPED_TRACE(body);
        ASSERT_EQ(0, parse_host(*h, body + "<p_ncpus>2</p_ncpus></host_info>"));
        EXPECT_EQ(c.count, h->num_opencl_cpu_platforms);
        for (size_t i = 0; i < c.stored.size(); i++) {
            EXPECT_STREQ(c.stored[i].c_str(), h->opencl_cpu_prop[i].platform_vendor);
            EXPECT_EQ(4, h->opencl_cpu_prop[i].opencl_prop.max_compute_units);
        }
        // p_ncpus follows the last platform block, so it is found only if the dropped blocks were
        // consumed to their end.
        EXPECT_EQ(2, h->p_ncpus);   // the reader stayed in step
    }
}

// Truncated input gives a syntax error. Bad values do not: the field ends up 0 or cut, and reading
// goes on with the next element.
TEST(HostInfo, BadInput) {
    struct Case {
        // A std::string and not a plain pointer, because some bodies are put together with long
        // runs of characters.
        std::string body;
        int result;
        int p_ncpus;
        // Null means that the content is not compared; then just the termination check below
        // applies.
        const char* os_name;
    } cases[] = {
        // Truncated: what was read is kept.
        {"<p_ncpus>3</p_ncpus><os_name>L", ERR_XML_SYNTAX, 3, "L"},
        {"<p_ncpus>3</p_ncpus>", ERR_XML_SYNTAX, 3, ""},
        {"<p_ncpus>3</p_ncpus><coprocs><coproc_cuda>", ERR_XML_SYNTAX, 3, ""},
        // Numbers out of range or malformed are refused.
        {"<p_ncpus>3000000000</p_ncpus><os_name>a</os_name></host_info>", 0, 0, "a"},
        {"<p_ncpus>4x</p_ncpus><os_name>a</os_name></host_info>", 0, 0, "a"},
        // A value longer than its field: refused, terminated, reader in step.
        {"<os_name>" + std::string(300, 'o') + "</os_name><p_ncpus>5</p_ncpus></host_info>",
         0, 5, nullptr},
        {"<host_cpid>" + std::string(70, 'c') + "</host_cpid><p_ncpus>6</p_ncpus></host_info>",
         0, 6, ""},
        // An error inside the coprocessor block does not stop the host reader.
        {"<coprocs><coproc><count>1</count></coproc></coprocs><p_ncpus>7</p_ncpus>"
         "</host_info>", 0, 7, ""},
        // A text that looks like the end tag is not the end tag.
        {"/host_info<p_ncpus>8</p_ncpus></host_info>", 0, 8, ""},
    };
    for (const Case& c : cases) {
        // Cuts the trace text, as some bodies are hundreds of characters long.
        SCOPED_TRACE(c.body.substr(0, 80));
        auto h = new_host();
        // The block without a type inside coprocs prints a message; it is caught here to keep the
        // test output readable.
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, parse_host(*h, c.body));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.p_ncpus, h->p_ncpus);
        if (c.os_name) {
            EXPECT_STREQ(c.os_name, h->os_name);
        }
        // strnlen gives the array size when no terminator is found, so this fails for an
        // unterminated field.
        EXPECT_LT(strnlen(h->os_name, sizeof(h->os_name)), sizeof(h->os_name));
        EXPECT_LT(strnlen(h->host_cpid, sizeof(h->host_cpid)), sizeof(h->host_cpid));
    }
}

// Starts just after the opening tag, which parse_host adds. The escaped characters, the tab and
// the fractions are there to test the round trip.
const char* full_host_block =
    "<timezone>3600</timezone><domain_name>node &lt;7&gt;</domain_name>"
    "<ip_addr>192.168.1.2</ip_addr><host_cpid>0123456789abcdef</host_cpid>"
    "<p_ncpus>12</p_ncpus><p_vendor>Vendor &amp; Co</p_vendor><p_model>Model X</p_model>"
    "<p_features>fpu sse2 avx2</p_features><p_fpops>4.1234567890123e9</p_fpops>"
    "<p_iops>1.1e10</p_iops><p_membw>0.1</p_membw><p_calculated>1700000000.25</p_calculated>"
    "<p_vm_extensions_disabled>1</p_vm_extensions_disabled><m_nbytes>3.3e10</m_nbytes>"
    "<m_cache>1048576</m_cache><m_swap>8e9</m_swap><d_total>2e12</d_total>"
    "<d_free>1.5e12</d_free><os_name>Linux</os_name><os_version>6.8 tab&#9;</os_version>"
    "<virtualbox_version>7.0</virtualbox_version>"
    "<coprocs><coproc_cuda><count>1</count><name>G</name><clockRate>1000</clockRate>"
    "<multiProcessorCount>2</multiProcessorCount><major>3</major><have_opencl/>"
    "<coproc_opencl><name>ocl</name><opencl_device_version>OpenCL 1.2 (2.0)"
    "</opencl_device_version></coproc_opencl></coproc_cuda>"
    "<coproc><type>miner_asic</type><count>1</count></coproc></coprocs>"
    "<opencl_cpu_prop><platform_vendor>P1</platform_vendor><opencl_cpu_info>"
    "<name>c1</name></opencl_cpu_info></opencl_cpu_prop>"
    "<opencl_cpu_prop><platform_vendor>P2</platform_vendor><opencl_cpu_info>"
    "<extensions>e</extensions></opencl_cpu_info></opencl_cpu_prop>"
    "</host_info>";

TEST(HostInfo, WriteReadsBackEqual) {
    auto a = new_host();
    ASSERT_EQ(0, parse_host(*a, full_host_block));
    // The reader ignores these two elements, so the only way to get them into the output is to set
    // the fields directly.
    strcpy(a->product_name, "Box");
    strcpy(a->mac_address, "aa:bb");
    std::string first = write_host(*a);
    EXPECT_NE(std::string::npos, first.find("<product_name>Box</product_name>"));
    EXPECT_NE(std::string::npos, first.find("<mac_address>aa:bb</mac_address>"));
    // The writer escapes "<" but leaves ">" as it is, so the output differs from the "&gt;" in the
    // input and yet reads back to the same name.
    EXPECT_NE(std::string::npos, first.find("<domain_name>node &lt;7></domain_name>"));
    EXPECT_NE(std::string::npos, first.find("<os_version>6.8 tab&#9;</os_version>"));

    auto b = new_host();
    // Cuts off the opening tag, because parse_host puts one in front.
    ASSERT_EQ(0, parse_host(*b, first.substr(strlen("<host_info>"))));
    strcpy(b->product_name, "Box");   // written, never read back
    strcpy(b->mac_address, "aa:bb");
    EXPECT_EQ(first, write_host(*b));
    EXPECT_STREQ("node <7>", b->domain_name);
    EXPECT_STREQ("6.8 tab\t", b->os_version);
    EXPECT_EQ(4.1234567890123e9, b->p_fpops);
    // An exact comparison: the writer must print enough digits for the same double to come back,
    // and 0.1 has no exact binary form.
    EXPECT_EQ(0.1, b->p_membw);
    // The CPU, the NVIDIA block and the miner_asic block.
    EXPECT_EQ(3, b->coprocs.count);
    EXPECT_STREQ("ocl", b->coprocs.nvidia.opencl_prop.name);
    EXPECT_EQ(2, b->num_opencl_cpu_platforms);
    EXPECT_STREQ("e", b->opencl_cpu_prop[1].opencl_prop.extensions);
}

TEST(HostInfo, WriteLeavesOutWhatItIsAskedTo) {
    auto h = new_host();
    ASSERT_EQ(0, parse_host(*h, full_host_block));
    // The first flag drops the domain name and the address, the second the coprocessor block. The
    // OpenCL platforms do not depend on either and are still written.
    std::string text = write_host(*h, false, false);
    EXPECT_EQ(std::string::npos, text.find("domain_name"));
    EXPECT_EQ(std::string::npos, text.find("ip_addr"));
    EXPECT_EQ(std::string::npos, text.find("coprocs"));
    // Missing for another reason than the flags: the field is empty, as the reader does not fill
    // it. The version emptied below is left out in the same way, even with both flags on.
    EXPECT_EQ(std::string::npos, text.find("product_name"));
    EXPECT_NE(std::string::npos, text.find("<p_ncpus>12</p_ncpus>"));
    EXPECT_NE(std::string::npos, text.find("<platform_vendor>P2</platform_vendor>"));
    h->virtualbox_version[0] = 0;
    EXPECT_EQ(std::string::npos, write_host(*h).find("virtualbox_version"));
}

TEST(HostInfo, CpuBenchmarksFile) {
    TempDir dir;
    std::string path = dir.file("cpu_benchmarks");
    auto a = new_host();
    a->p_fpops = 3.25e9;
    a->p_iops = 7.5e9;
    a->p_membw = 0.1;
    a->p_calculated = 1700000000.5;
    a->m_cache = 65536;
    // Not a benchmark figure. It is set so that the test can show that it neither reaches the file
    // nor comes back from it.
    a->p_ncpus = 9;
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0, a->write_cpu_benchmarks(f));
    fclose(f);
    // The file is read after fclose, since the text may sit in the stream's buffer until then.
    EXPECT_EQ(std::string::npos, read_file(path).find("p_ncpus"));

    auto b = new_host();
    f = fopen(path.c_str(), "r");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0, b->parse_cpu_benchmarks(f));
    fclose(f);
    EXPECT_EQ(3.25e9, b->p_fpops);
    EXPECT_EQ(7.5e9, b->p_iops);
    EXPECT_EQ(0.1, b->p_membw);
    EXPECT_EQ(1700000000.5, b->p_calculated);
    EXPECT_EQ(65536, b->m_cache);
    EXPECT_EQ(0, b->p_ncpus);

    // The end tag is missing. The reader reports the error but keeps the value it has read, so a
    // caller that sees an error cannot assume that the record is unchanged.
    ASSERT_TRUE(write_file(path, "<cpu_benchmarks>\n<p_fpops>5</p_fpops>\n"));
    f = fopen(path.c_str(), "r");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(ERR_XML_SYNTAX, b->parse_cpu_benchmarks(f));
    fclose(f);
    EXPECT_EQ(5, b->p_fpops);
    // A null stream gives an error code, so the result of a failed fopen can be passed in.
    EXPECT_EQ(ERR_UNEXPECTED_NULL_POINTER, b->parse_cpu_benchmarks(nullptr));
}

// The file format must not follow the locale: numbers are written and read with a decimal point
// even where the locale uses a comma. The same record is written before and after the switch and
// the texts are compared.
TEST(HostInfo, CpuBenchmarksFileUnderADecimalCommaLocale) {
    TempDir dir;
    auto a = new_host();
    a->p_fpops = 3.25e9;
    a->p_membw = 0.1;
    a->p_calculated = 1700000000.5;
    auto write = [&](const std::string& name) {
        FILE* f = fopen(dir.file(name).c_str(), "w");
        // ASSERT_NE would not compile here, as it returns without a value and this lambda returns
        // a string. The null check that follows takes its place.
        EXPECT_NE(nullptr, f);
        if (!f) return std::string();
        EXPECT_EQ(0, a->write_cpu_benchmarks(f));
        fclose(f);
        return read_file(dir.file(name));
    };
    // Has to be written before the locale object below exists, to serve as the reference text.
    std::string c_text = write("c");
    DecimalCommaLocale comma;
    SKIP_WITHOUT_DECIMAL_COMMA(comma);
    EXPECT_EQ(c_text, write("comma"));
    // Seventeen significant digits, which is enough to bring back any double exactly.
    EXPECT_NE(std::string::npos, c_text.find("<p_membw>0.10000000000000001</p_membw>"));

    auto b = new_host();
    // Read while the comma locale is still in effect. A reader that followed the locale would stop
    // at the point and take 0.1 as 0.
    FILE* f = fopen(dir.file("comma").c_str(), "r");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0, b->parse_cpu_benchmarks(f));
    fclose(f);
    EXPECT_EQ(3.25e9, b->p_fpops);
    EXPECT_EQ(0.1, b->p_membw);
    EXPECT_EQ(1700000000.5, b->p_calculated);
}

}  // namespace
