// Coprocessor records: type vocabulary, the "coprocs" readers, the peak-speed
// and memory rules, the table limit, and the writers' round trip.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "coproc.h"
#include "error_numbers.h"
#include "miofile.h"
#include "xml_parser.h"

namespace {

// Holds everything one parse needs: the text, the MIOFILE reading it and the XML_PARSER on top.
// The constructor consumes the opening tag, so the parse method under test starts just inside its
// element. Members are initialised in the order they are declared, so mf exists before xp is given
// its address.
struct Reader {
    MIOFILE mf;
    XML_PARSER xp;
    explicit Reader(const std::string& text) : xp(&mf), text_(text) {
        // Reads from the member copy, not from the argument: callers pass temporaries such as
        // "<coprocs>" + body, which are gone once the constructor returns.
        mf.init_buf_read(text_.c_str());
        // get_tag returns false when it found a tag. ASSERT_ macros cannot be used in a
        // constructor, so a failure here is recorded and the test goes on.
        EXPECT_FALSE(xp.get_tag());
    }
    // Must live as long as the Reader, because mf was given a pointer into this string.
    std::string text_;
};

// COPROCS is large; keep it off the test's stack.
std::unique_ptr<COPROCS> parse_coprocs(const std::string& body, int* result = nullptr) {
    // The body brings its own closing tag and the opening one is added here. Leaving "</coprocs>"
    // out of the body is how a test produces truncated input.
    std::unique_ptr<COPROCS> c(new COPROCS);
    Reader r("<coprocs>" + body);
    int retval = c->parse(r.xp);
    // Callers that pass no result pointer check just the parsed record; the return code is dropped
    // for them.
    if (result) *result = retval;
    return c;
}

// Returns the record as text, so two records can be compared by comparing strings. The vector
// starts zero-filled, and the returned string is copied out, up to the first zero byte, before the
// buffer is freed.
std::string write_coprocs(const COPROCS& c) {
    std::vector<char> buf(256 * 1024);
    MIOFILE mf;
    mf.init_buf_write(buf.data(), (int)buf.size());
    c.write_xml(mf);
    return buf.data();
}

// The two directions are not mirror images. "NVIDIA" and "CUDA" both give 1, but 1 gives back just
// "NVIDIA"; number 0 is named "CPU", but the name "CPU" gives -1.
TEST(CoprocTypes, Vocabulary) {
    // Matching is case-sensitive ("nvidia" gives -1), and an empty or null name gives -1 as well.
    struct Case { const char* name; int num; } to_num[] = {
        {"NVIDIA", 1}, {"CUDA", 1}, {"ATI", 2}, {"intel_gpu", 3}, {"miner_asic", 4},
        {"CPU", -1}, {"nvidia", -1}, {"", -1}, {nullptr, -1},
    };
    for (const Case& c : to_num) {
        // The null case needs a replacement text, since the trace message is built from the
        // string.
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(c.num, coproc_type_name_to_num(c.name));
    }
    // One number past the last known type, 5, and the negative value -1 both give "unknown" in the
    // two name functions, so a result of -1 from the name lookup can be passed on to them.
    struct Names { int num; const char* xml; const char* people; } names[] = {
        {0, "CPU", "CPU"},
        {1, "NVIDIA", "NVIDIA GPU"},
        {2, "ATI", "AMD/ATI GPU"},
        {3, "intel_gpu", "Intel GPU"},
        {4, "miner_asic", "Miner ASIC"},
        {5, "unknown", "unknown"},
        {-1, "unknown", "unknown"},
    };
    for (const Names& n : names) {
        SCOPED_TRACE(n.num);
        EXPECT_STREQ(n.xml, proc_type_name_xml(n.num));
        EXPECT_STREQ(n.people, proc_type_name(n.num));
    }
}

TEST(Coprocs, EmptyBlockLeavesTheCpu) {
    int result;
    auto c = parse_coprocs("</coprocs>", &result);
    EXPECT_EQ(0, result);
    // The CPU occupies entry 0 from the start, so a count of 1 means that no coprocessor was
    // added. The other tests index the first parsed block as entry 1 for this reason.
    EXPECT_EQ(1, c->count);
    EXPECT_STREQ("CPU", c->coprocs[0].type);
    // Vendor records start with a delay of -1, while the CPU entry below starts with 0. The type
    // names are set even though no vendor block was read.
    EXPECT_EQ(-1, c->nvidia.estimated_delay);
    EXPECT_STREQ("NVIDIA", c->nvidia.type);
    EXPECT_STREQ("ATI", c->ati.type);
    EXPECT_STREQ("intel_gpu", c->intel_gpu.type);
    EXPECT_EQ(0, c->coprocs[0].estimated_delay);
    // Index 63 is the last of the 64 instance slots, so this shows that the defaults reach the end
    // of the arrays: usable and not busy.
    EXPECT_TRUE(c->coprocs[0].instance_usable[63]);
    EXPECT_FALSE(c->coprocs[0].instance_busy[63]);
}

// Each case parses one vendor block and checks the figures derived from it. An explicit peak_flops
// or available_ram wins over the derived value (123 and 7 are kept although totalGlobalMem is 9).
TEST(Coprocs, PeakSpeedAndMemoryRules) {
    struct Case {
        const char* block;
        const char* type;
        // For NVIDIA it is clockRate * 1000 * multiProcessorCount * a factor chosen by version: 24
        // for major 1, 64 for 2.0, 96 for 2.1, 384 for 3 and 256 for 7. So 1500000 * 1000 * 10 *
        // 96 = 1.44e12. With just OpenCL figures it is units * MHz * 1e6 * 16: 10 * 1000 * 1e6 *
        // 16 = 1.6e11. A result that is zero or negative is replaced by 5e10.
        double peak_flops;
        // NVIDIA takes totalGlobalMem as it stands, ATI scales localRAM by 1048576 (1024 gives
        // 1073741824), and Intel takes the OpenCL global_mem_size. It stays 0 when the block gives
        // no memory size.
        double available_ram;
    } cases[] = {
        {"<coproc_cuda><count>2</count><clockRate>1500000</clockRate>"
         "<multiProcessorCount>10</multiProcessorCount><major>2</major><minor>1</minor>"
         "</coproc_cuda>", "NVIDIA", 1.44e12, 0},
        {"<coproc_cuda><clockRate>1500000</clockRate><multiProcessorCount>10</multiProcessorCount>"
         "<major>1</major></coproc_cuda>", "NVIDIA", 3.6e11, 0},
        {"<coproc_cuda><clockRate>1500000</clockRate><multiProcessorCount>10</multiProcessorCount>"
         "<major>2</major><minor>0</minor></coproc_cuda>", "NVIDIA", 9.6e11, 0},
        {"<coproc_cuda><clockRate>1000000</clockRate><multiProcessorCount>10</multiProcessorCount>"
         "<major>3</major></coproc_cuda>", "NVIDIA", 3.84e12, 0},
        {"<coproc_cuda><clockRate>1000000</clockRate><multiProcessorCount>10</multiProcessorCount>"
         "<major>7</major><totalGlobalMem>4e9</totalGlobalMem></coproc_cuda>",
         "NVIDIA", 2.56e12, 4e9},
        {"<coproc_cuda><coproc_opencl><max_compute_units>10</max_compute_units>"
         "<max_clock_frequency>1000</max_clock_frequency></coproc_opencl></coproc_cuda>",
         "NVIDIA", 1.6e11, 0},
        {"<coproc_cuda></coproc_cuda>", "NVIDIA", 5e10, 0},
        {"<coproc_cuda><clockRate>-5</clockRate><multiProcessorCount>1</multiProcessorCount>"
         "</coproc_cuda>", "NVIDIA", 5e10, 0},
        {"<coproc_cuda><peak_flops>123</peak_flops><available_ram>7</available_ram>"
         "<totalGlobalMem>9</totalGlobalMem><clockRate>1</clockRate></coproc_cuda>",
         "NVIDIA", 123, 7},
        {"<coproc_ati><numberOfSIMD>20</numberOfSIMD><wavefrontSize>64</wavefrontSize>"
         "<engineClock>850</engineClock><localRAM>1024</localRAM></coproc_ati>",
         "ATI", 5.44e12, 1073741824.0},
        {"<coproc_ati><localRAM>8192</localRAM><coproc_opencl><max_compute_units>10"
         "</max_compute_units><max_clock_frequency>1000</max_clock_frequency>"
         "</coproc_opencl></coproc_ati>", "ATI", 8e11, 8589934592.0},
        // The product is formed in unsigned 32 bits: 1000*1000*1000*5 wraps.
        {"<coproc_ati><numberOfSIMD>1000</numberOfSIMD><wavefrontSize>1000</wavefrontSize>"
         "<engineClock>1000</engineClock></coproc_ati>",
         "ATI", (5000000000.0 - 4294967296.0) * 1e6, 0},
        {"<coproc_ati><numberOfSIMD>65536</numberOfSIMD><wavefrontSize>65536</wavefrontSize>"
         "<engineClock>1</engineClock></coproc_ati>", "ATI", 5e10, 0},
        {"<coproc_intel_gpu></coproc_intel_gpu>", "intel_gpu", 4.5e10, 0},
        {"<coproc_intel_gpu><coproc_opencl><max_compute_units>24</max_compute_units>"
         "<max_clock_frequency>1100</max_clock_frequency>"
         "<global_mem_size>2147483648</global_mem_size></coproc_opencl></coproc_intel_gpu>",
         "intel_gpu", 2.112e11, 2147483648.0},
    };
    // ATI multiplies SIMD count, wavefront size, engine clock and 5, then scales by 1e6: 20 * 64 *
    // 850 * 5 * 1e6 = 5.44e12. In the 65536 * 65536 case the 32-bit product wraps to exactly 0, so
    // the 5e10 default applies. Intel gives 24 * 1100 * 8 * 1e6 = 2.112e11, and 4.5e10 without
    // OpenCL figures.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        int result;
        auto cp = parse_coprocs(std::string(c.block) + "</coprocs>", &result);
        ASSERT_EQ(0, result);
        // Stops the test before entry 1 is read if the block was not added; the expected count is
        // the CPU plus one.
        ASSERT_EQ(2, cp->count);
        EXPECT_STREQ(c.type, cp->coprocs[1].type);
        // Checked on the table entry, not on the vendor record, so the derived figures must be in
        // place before the record is copied into the table.
        EXPECT_DOUBLE_EQ(c.peak_flops, cp->coprocs[1].peak_flops);
        EXPECT_DOUBLE_EQ(c.available_ram, cp->coprocs[1].available_ram);
        EXPECT_EQ(-1, cp->coprocs[1].estimated_delay);
    }
}

TEST(Coprocs, NvidiaBlockFields) {
    int result;
    auto c = parse_coprocs(
        "<coproc_cuda><count>2</count><name>GeForce &amp; Co</name><have_cuda/>"
        "<have_opencl>1</have_opencl><cudaVersion>12020</cudaVersion><drvVersion>53510</drvVersion>"
        "<maxThreadsDim>1024 512 64</maxThreadsDim><maxGridSize>7</maxGridSize>"
        "<pci_info><bus_id>1</bus_id><device_id>2</device_id><domain_id>3</domain_id></pci_info>"
        "<pci_info><bus_id>4</bus_id></pci_info>"
        "<unknown><warpSize>32</warpSize></unknown>"
        "<estimated_delay>2.5</estimated_delay>"
        "</coproc_cuda></coprocs>", &result);
    ASSERT_EQ(0, result);
    const COPROC_NVIDIA& n = c->nvidia;
    EXPECT_EQ(2, n.count);
    EXPECT_STREQ("GeForce & Co", n.name);
    // A flag can be written as an empty element or with the value 1; have_cuda uses the first form
    // and have_opencl the second.
    EXPECT_TRUE(n.have_cuda);
    EXPECT_TRUE(n.have_opencl);
    EXPECT_EQ(12020, n.cudaVersion);
    EXPECT_EQ(53510, n.drvVersion);
    // The three numbers are split on blanks. When fewer are given, the rest become 0, as
    // maxGridSize shows with its single 7.
    EXPECT_EQ(1024, n.maxThreadsDim[0]);
    EXPECT_EQ(512, n.maxThreadsDim[1]);
    EXPECT_EQ(64, n.maxThreadsDim[2]);
    EXPECT_EQ(7, n.maxGridSize[0]);
    EXPECT_EQ(0, n.maxGridSize[1]);
    EXPECT_EQ(0, n.maxGridSize[2]);
    EXPECT_EQ(32, n.warpSize);   // nested in an unknown element, still read
    EXPECT_EQ(2.5, n.estimated_delay);
    // Each pci_info block fills the next slot, in document order. The second block has no
    // device_id, and it reads as 0 and not as the 2 of the block before it.
    EXPECT_EQ(1, n.pci_infos[0].bus_id);
    EXPECT_EQ(2, n.pci_infos[0].device_id);
    EXPECT_EQ(3, n.pci_infos[0].domain_id);
    EXPECT_EQ(4, n.pci_infos[1].bus_id);
    EXPECT_EQ(0, n.pci_infos[1].device_id);
    // The table entry is a copy of the COPROC part.
    EXPECT_EQ(2, c->coprocs[1].count);
    EXPECT_EQ(4, c->coprocs[1].pci_infos[1].bus_id);
    // A vendor block does not number its devices, so this stays 0 even with a count of 2. A plain
    // coproc block differs: there each slot defaults to its own index.
    EXPECT_EQ(0, c->coprocs[1].device_nums[1]);
}

TEST(Coprocs, MoreThan64PciBlocksStayInTheTable) {
    // Builds 70 blocks for an array of 64 slots, with bus ids running from 1 to 70. Slot i holds
    // id i + 1.
    std::string body = "<coproc_cuda>";
    for (int i = 0; i < 70; i++) {
        body += "<pci_info><bus_id>" + std::to_string(i + 1) + "</bus_id></pci_info>";
    }
    // The count comes last on purpose, so that it is found only if the reader skipped the six
    // surplus blocks properly.
    body += "<count>1</count></coproc_cuda></coprocs>";
    int result;
    auto c = parse_coprocs(body, &result);
    ASSERT_EQ(0, result);
    // Slot 63 keeps id 64. Blocks 65 to 70 are dropped and do not overwrite the last slot.
    EXPECT_EQ(64, c->nvidia.pci_infos[63].bus_id);
    EXPECT_EQ(1, c->nvidia.count);   // read after the dropped blocks
    EXPECT_EQ(2, c->count);
}

// The number is major * 10000000 + minor * 10000 + release, so 2.0.1848 gives 20000000 + 0 + 1848.
// It is 0 unless three numbers are found and the result fits an int: 9999 * 10000000 is far above
// 2147483647.
TEST(Coprocs, AtiVersionNumber) {
    struct Case { const char* cal; int version_num; } cases[] = {
        {"1.4.18", 1 * 10000000 + 4 * 10000 + 18},
        {"2.0.1848", 20001848},
        {"1.4", 0},
        {"a.b.c", 0},
        {"", 0},
        {"9999.0.0", 0},   // does not fit an int
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cal);
        int result;
        auto cp = parse_coprocs(std::string("<coproc_ati><CALVersion>") + c.cal
                                + "</CALVersion><doublePrecision>5</doublePrecision>"
                                  "<have_cal/><atirt_detected/></coproc_ati></coprocs>",
                                &result);
        ASSERT_EQ(0, result);
        EXPECT_EQ(c.version_num, cp->ati.version_num);
        // The input is 5, so a nonzero value is stored as 1.
        EXPECT_EQ(1, cp->ati.doublePrecision);
        EXPECT_TRUE(cp->ati.have_cal);
        EXPECT_TRUE(cp->ati.atirt_detected);
        // The block names just the other runtime flag, so this one must keep its default.
        EXPECT_FALSE(cp->ati.amdrt_detected);
    }
}

// Feeds text too long for its field and numbers too large for their type. The parse as a whole
// still succeeds; the refused numbers read as 0 and the elements after them are read normally.
TEST(Coprocs, ValuesLongerThanFieldsAndHugeNumbers) {
    std::string longer(300, 'n');
    std::string cal = "1.2." + std::string(60, '9');
    int result;
    auto c = parse_coprocs(
        "<coproc_ati><name>" + longer + "</name><CALVersion>" + cal + "</CALVersion>"
        "<count>99999999999</count><engineClock>7</engineClock></coproc_ati>"
        "<coproc_intel_gpu><version>" + longer + "</version><count>1</count></coproc_intel_gpu>"
        "<coproc_cuda><maxThreadsDim>99999999999 -99999999999 5</maxThreadsDim>"
        "<maxGridSize>1 2 3 4</maxGridSize><clockRate>1e3</clockRate></coproc_cuda>"
        "<coproc><type>" + longer + "</type></coproc></coprocs>", &result);
    ASSERT_EQ(0, result);
    // strnlen returns the full size when it finds no terminator, so a smaller result proves that
    // the string ends inside its array. The test leaves open whether the text is cut or dropped.
    EXPECT_LT(strnlen(c->ati.name, sizeof(c->ati.name)), sizeof(c->ati.name));
    EXPECT_LT(strnlen(c->ati.CALVersion, sizeof(c->ati.CALVersion)), sizeof(c->ati.CALVersion));
    // The release part has 60 digits, so no version number is formed.
    EXPECT_EQ(0, c->ati.version_num);
    EXPECT_EQ(0, c->ati.count);
    EXPECT_EQ(7, c->ati.engineClock);   // the reader stayed in step
    EXPECT_LT(strnlen(c->intel_gpu.version, sizeof(c->intel_gpu.version)),
              sizeof(c->intel_gpu.version));
    EXPECT_EQ(1, c->intel_gpu.count);
    // The two out-of-range numbers in front must not shift the third one out of its place.
    EXPECT_EQ(5, c->nvidia.maxThreadsDim[2]);
    EXPECT_EQ(1, c->nvidia.maxGridSize[0]);
    EXPECT_EQ(2, c->nvidia.maxGridSize[1]);
    // A fourth number is given in the text; the array has three slots and the surplus is ignored.
    EXPECT_EQ(3, c->nvidia.maxGridSize[2]);
    // 1e3 is not accepted as an integer and gives 0, not 1 or 1000. The peak speed checked next
    // therefore falls back to its default.
    EXPECT_EQ(0, c->nvidia.clockRate);
    EXPECT_EQ(5e10, c->nvidia.peak_flops);
    EXPECT_LT(strnlen(c->coprocs[c->count - 1].type, 256), 256u);
}

// A plain block is added under whatever type it names, known or not. A block without a type is
// reported on standard error and skipped, and the surrounding parse still returns 0.
TEST(Coprocs, PlainCoprocBlocks) {
    struct Case {
        const char* block;
        int count;                   // table entries after the block
        // Slots that the list does not reach keep their own index: "3 1" gives 3, 1, 2, 3, 4. It
        // is empty for the rejected block, so that entry 1 is not looked at.
        std::vector<int> first_device_nums;
        const char* message;         // on standard error
    } cases[] = {
        {"<coproc><type>miner_asic</type><count>3</count><device_nums>3 1</device_nums>"
         "<peak_flops>1e9</peak_flops><req_secs>10</req_secs><req_instances>2</req_instances>"
         "</coproc>", 2, {3, 1, 2, 3, 4}, ""},
        {"<coproc><type>x</type><device_nums>  5   6 </device_nums></coproc>",
         2, {5, 6, 2, 3}, ""},
        {"<coproc><type>x</type></coproc>", 2, {0, 1, 2}, ""},
        {"<coproc><count>2</count></coproc>", 1, {}, "failed to parse <coproc>: -112\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        int result;
        // Has to start before the parse, as the message is written during it. The comparison below
        // is exact, so blocks that parse must print nothing.
        testing::internal::CaptureStderr();
        auto cp = parse_coprocs(std::string(c.block) + "</coprocs>", &result);
        EXPECT_EQ(c.message, testing::internal::GetCapturedStderr());
        EXPECT_EQ(0, result);
        // Fatal, because the loop below reads entry 1.
        ASSERT_EQ(c.count, cp->count);
        for (size_t i = 0; i < c.first_device_nums.size(); i++) {
            EXPECT_EQ(c.first_device_nums[i], cp->coprocs[1].device_nums[i]) << i;
        }
    }
    // Covers the scalar fields, plus a device list with 200 blanks in front of its number. The 9
    // must still be found, however much room the blanks take, and slot 63 shows that the default
    // numbering runs to the end.
    auto cp = parse_coprocs("<coproc><type>t</type><count>3</count><peak_flops>1e9</peak_flops>"
                            "<req_secs>10</req_secs><req_instances>2</req_instances>"
                            "<device_nums>" + std::string(200, ' ') + "9</device_nums>"
                            "</coproc></coprocs>");
    EXPECT_EQ(3, cp->coprocs[1].count);
    EXPECT_EQ(1e9, cp->coprocs[1].peak_flops);
    EXPECT_EQ(10, cp->coprocs[1].req_secs);
    EXPECT_EQ(2, cp->coprocs[1].req_instances);
    EXPECT_EQ(9, cp->coprocs[1].device_nums[0]);
    EXPECT_EQ(63, cp->coprocs[1].device_nums[63]);
}

// With the CPU in entry 0 there is room for seven more, so t0 to t6 land in entries 1 to 7, and
// t7, t8 and t9 are turned away.
TEST(Coprocs, TableNeverGrowsPastEightEntries) {
    std::string body;
    for (int i = 0; i < 10; i++) {
        body += "<coproc><type>t" + std::to_string(i) + "</type></coproc>";
    }
    // The vendor block comes when the table is already full. Its own record is still filled, but
    // it gets no table entry.
    body += "<coproc_cuda><count>4</count></coproc_cuda></coprocs>";
    int result;
    auto c = parse_coprocs(body, &result);
    // A full table is not a parse error: the rest of the block is read and the result stays 0.
    EXPECT_EQ(0, result);
    EXPECT_EQ(MAX_RSC, c->count);
    EXPECT_STREQ("CPU", c->coprocs[0].type);
    EXPECT_STREQ("t6", c->coprocs[7].type);
    // The vendor record right behind the table is the one the block filled.
    EXPECT_STREQ("NVIDIA", c->nvidia.type);
    EXPECT_EQ(4, c->nvidia.count);
}

// Every body lacks the closing "</coprocs>", so each parse ends in ERR_XML_SYNTAX. What differs is
// how far it got: the Intel block is complete and counts as an entry, the others break off inside
// and do not.
TEST(Coprocs, BrokenBlocks) {
    struct Case {
        const char* body;
        int count;
    } cases[] = {
        // The OpenCL block runs to the end of input: vendor record cleared, not added.
        {"<coproc_cuda><count>2</count><coproc_opencl><name>x</name>", 1},
        {"<coproc_ati><count>2</count>", 1},
        {"<coproc_intel_gpu><count>2</count></coproc_intel_gpu>", 2},
        {"<coproc><type>x</type>", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        int result;
        testing::internal::CaptureStderr();
        auto cp = parse_coprocs(c.body, &result);
        // Ends the capture and throws the text away; this test checks the return code and not the
        // messages.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(ERR_XML_SYNTAX, result);
        EXPECT_EQ(c.count, cp->count);
        // A block that breaks off had already set its count to 2. The record is cleared again, so
        // a half-read device does not look present, but the type name is kept.
        EXPECT_EQ(0, cp->nvidia.count);
        EXPECT_EQ(0, cp->ati.count);
        EXPECT_STREQ("NVIDIA", cp->nvidia.type);
    }
}

// The order of the calls matters: each add relies on the table the earlier ones left behind, from
// the duplicate check up to the full table.
TEST(Coprocs, Add) {
    std::unique_ptr<COPROCS> c(new COPROCS);
    COPROC gpu;
    strcpy(gpu.type, "NVIDIA");
    EXPECT_EQ(0, c->add(gpu));
    EXPECT_EQ(ERR_DUPLICATE_TYPE, c->add(gpu));
    COPROC cpu;
    strcpy(cpu.type, "CPU");
    EXPECT_EQ(0, c->add(cpu));   // only entry 0 has that type: not a duplicate
    // Three entries are in use by now (two CPU, one NVIDIA), so this adds x3 to x7. The index in
    // the name keeps the types distinct; a repeated one would be refused as a duplicate.
    for (int i = c->count; i < MAX_RSC; i++) {
        COPROC x;
        snprintf(x.type, sizeof(x.type), "x%d", i);
        EXPECT_EQ(0, c->add(x));
    }
    COPROC extra;
    strcpy(extra.type, "extra");
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, c->add(extra));
    // This type is both a duplicate and one too many. Getting the overflow code shows that the
    // room check comes before the duplicate check.
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, c->add(gpu));
    EXPECT_EQ(MAX_RSC, c->count);
    // The refused adds must not have written past the last entry into the vendor records.
    EXPECT_STREQ("NVIDIA", c->nvidia.type);
}

// Parses a record, writes it, parses that text and writes it again. Equal texts mean that nothing
// the writer puts out is lost or changed by the reader; the checks after that guard against a
// field that both sides drop.
TEST(Coprocs, WriteReadsBackEqual) {
    const char* body =
        "<coproc_cuda><count>2</count><name>G &lt;1&gt;</name><have_cuda>1</have_cuda>"
        "<have_opencl>1</have_opencl><clockRate>1500000</clockRate>"
        "<multiProcessorCount>10</multiProcessorCount><major>2</major><minor>1</minor>"
        "<totalGlobalMem>4294967296</totalGlobalMem><maxThreadsDim>1 2 3</maxThreadsDim>"
        "<maxGridSize>4 5 6</maxGridSize><memPitch>0.25</memPitch><req_secs>1.5</req_secs>"
        "<pci_info><bus_id>1</bus_id></pci_info><pci_info><device_id>2</device_id></pci_info>"
        "<pci_info><domain_id>3</domain_id></pci_info>"
        "<coproc_opencl><name>ocl</name><opencl_device_version>OpenCL 1.2 (3.5)"
        "</opencl_device_version><max_compute_units>5</max_compute_units></coproc_opencl>"
        "</coproc_cuda>"
        "<coproc_ati><count>1</count><name>Radeon</name><CALVersion>1.4.18</CALVersion>"
        "<numberOfSIMD>20</numberOfSIMD><wavefrontSize>64</wavefrontSize>"
        "<engineClock>850</engineClock><localRAM>1024</localRAM><amdrt_detected/>"
        "<maxResource2DHeight>8192</maxResource2DHeight></coproc_ati>"
        "<coproc><type>miner_asic</type><count>2</count><peak_flops>1e9</peak_flops>"
        "<device_nums>5 7</device_nums></coproc>"
        "<coproc_intel_gpu><count>1</count><name>HD</name><version>2.1</version>"
        "<estimated_delay>3</estimated_delay></coproc_intel_gpu>"
        "</coprocs>";
    int result;
    auto a = parse_coprocs(body, &result);
    ASSERT_EQ(0, result);
    ASSERT_EQ(5, a->count);
    std::string first = write_coprocs(*a);
    // The writer's output starts with the opening tag that parse_coprocs adds by itself, so it is
    // cut off here.
    auto b = parse_coprocs(first.substr(strlen("<coprocs>")), &result);
    ASSERT_EQ(0, result);
    EXPECT_EQ(first, write_coprocs(*b));
    ASSERT_EQ(5, b->count);
    // Entries follow the order of the blocks in the document, with the CPU first, and not the
    // order of the type numbers. The second pass must keep that order.
    const char* types[] = {"CPU", "NVIDIA", "ATI", "miner_asic", "intel_gpu"};
    for (int i = 0; i < 5; i++) EXPECT_STREQ(types[i], b->coprocs[i].type);
    EXPECT_STREQ("G <1>", b->nvidia.name);
    // There are three pci_info blocks but the count is 2, so the writer must not stop at the
    // count.
    EXPECT_EQ(3, b->nvidia.pci_infos[2].domain_id);
    // Taken from the number in brackets of "OpenCL 1.2 (3.5)", times 100.
    EXPECT_EQ(350, b->nvidia.opencl_prop.opencl_driver_revision);
    EXPECT_EQ(10040018, b->ati.version_num);
    EXPECT_EQ(7, b->coprocs[3].device_nums[1]);
    EXPECT_EQ(3, b->intel_gpu.estimated_delay);
}

// A request needs a type and a closing tag. Fields read before the failure keep their values, so
// they are checked in the failing cases too.
TEST(CoprocReq, Parse) {
    struct Case { const char* text; int result; const char* type; double count; } cases[] = {
        {"<coproc><type>NVIDIA</type><count>0.5</count></coproc>", 0, "NVIDIA", 0.5},
        {"<coproc><count>1</count></coproc>", ERR_XML_SYNTAX, "", 1},
        {"<coproc><type>ATI</type>", ERR_XML_SYNTAX, "ATI", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        COPROC_REQ req;
        Reader r(c.text);
        EXPECT_EQ(c.result, req.parse(r.xp));
        EXPECT_STREQ(c.type, req.type);
        EXPECT_EQ(c.count, req.count);
    }
}

// Fills the vendor records with made-up devices, adds them to the table and then checks the texts
// made from both. The fakes do not enter the table by themselves, hence the add calls.
TEST(Coprocs, FakesDescriptionsAndSummary) {
    std::unique_ptr<COPROCS> c(new COPROCS);
    c->nvidia.fake(53510, 4e9, 3e9, 2);
    c->ati.fake(2e9, 1.5e9, 1);
    c->intel_gpu.fake(1e9, 5e8, 1);
    EXPECT_EQ(2, c->nvidia.count);
    EXPECT_GT(c->nvidia.peak_flops, 0);
    // The fake numbers its devices, unlike a parsed vendor block, where this slot stays 0.
    EXPECT_EQ(1, c->nvidia.device_nums[1]);
    EXPECT_GT(c->ati.peak_flops, 0);
    EXPECT_DOUBLE_EQ(24 * 1100 * 8 * 1e6, c->intel_gpu.peak_flops);
    EXPECT_EQ(0, c->add(c->nvidia));
    EXPECT_EQ(0, c->add(c->ati));
    EXPECT_EQ(0, c->add(c->intel_gpu));

    char buf[1024];
    // The summary skips the CPU entry and joins the others with "; ", in table order.
    c->summary_string(buf, sizeof(buf));
    EXPECT_STREQ("NVIDIA GPU: 2 x Fake NVIDIA GPU; AMD/ATI GPU: 1 x Fake ATI GPU; "
                 "Intel GPU: 1 x Fake Intel GPU", buf);
    char small[12];
    // The marker bytes make a write past the stated size visible. With a size of 8 there is room
    // for 7 characters and the terminator, so index 9 must still be '#' at the end.
    memset(small, '#', sizeof(small));
    c->summary_string(small, 8);
    EXPECT_EQ(7u, strlen(small));
    c->nvidia.description(small, 8);
    EXPECT_EQ(7u, strlen(small));
    c->ati.description(buf, sizeof(buf));
    EXPECT_NE(nullptr, strstr(buf, "Fake ATI GPU"));
    c->intel_gpu.description(buf, sizeof(buf));
    EXPECT_NE(nullptr, strstr(buf, "Fake Intel GPU"));
    EXPECT_EQ('#', small[9]);

    std::vector<char> out(4096);
    MIOFILE mf;
    mf.init_buf_write(out.data(), (int)out.size());
    // Set on the table entry, which is a copy of the vendor record. The delay of -1 in the output
    // comes from that record through add.
    c->coprocs[1].req_secs = 20;
    c->coprocs[1].write_request(mf);
    EXPECT_NE(nullptr, strstr(out.data(), "<req_secs>20.000000</req_secs>"));
    EXPECT_NE(nullptr, strstr(out.data(), "<estimated_delay>-1.000000</estimated_delay>"));
}

}  // namespace
