// Cost of reading a large init_data.xml (64 KB: a host with seven
// coprocessors and OpenCL blocks, preferences with a window for every
// weekday, a long project-preferences block), of the deep copy handed to
// the job runner, and of writing the record back. Also the project-
// preferences copy of a block of megabytes, and the memory that skipping a
// deeply nested unknown element takes, each beside the way it was done
// before, in the same run.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "init_data.h"
#include "xml_parser.h"
#include "xml_util.h"

// Live and peak bytes of the C++ heap (operator new), so that a benchmark
// can report what one call needed at most.
static std::atomic<size_t> heap_live{0};
// Raised by operator new and never lowered by operator delete. A benchmark sets it to heap_live
// just before the call it measures, so the difference afterwards is the most that call held at
// once.
static std::atomic<size_t> heap_peak{0};

// The library's default new[] and delete[] forward to these single-object forms, so vector and
// string buffers are counted as well. Memory taken straight from malloc or strdup stays outside
// the figures.
void* operator new(size_t n) {
    // malloc(0) may return null, which the next line would take for exhausted memory, so a request
    // for zero bytes asks for one.
    void* p = malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    // Counts the block's usable size, which can exceed n. operator delete asks malloc_usable_size
    // the same question, so both sides of the count balance without storing a size anywhere.
    size_t live = heap_live += malloc_usable_size(p);
    size_t peak = heap_peak.load();
    // A failed exchange reloads peak with the current value, so the loop ends either when this
    // thread has stored its total or when another has stored one at least as high.
    while (live > peak && !heap_peak.compare_exchange_weak(peak, live)) {
    }
    return p;
}
// The replacement new above takes its memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    if (!p) return;
    // The size must be read while the block is still allocated, hence before free.
    heap_live -= malloc_usable_size(p);
    free(p);
}
#pragma GCC diagnostic pop
// The size passed in is the requested one, not the usable one that was added, so it is ignored and
// the unsized form does the counting.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

// Builds one OpenCL description whose fields vary with i: for i = 3 it is "Device 3" with
// vendor_id 4321, Build 103 and driver 535.3. The arguments after the format must keep the order
// of its placeholders.
static std::string opencl_block(const char* tag, int i) {
    // snprintf cuts longer text silently, and the end tag would be lost first, so the buffer has
    // to grow along with the format.
    char buf[2048];
    snprintf(buf, sizeof(buf),
             "        <%s>\n"
             "            <name>Device %d</name>\n"
             "            <vendor>Vendor &amp; Sons</vendor>\n"
             "            <vendor_id>%d</vendor_id>\n"
             "            <available>1</available>\n"
             "            <half_fp_config>0</half_fp_config>\n"
             "            <single_fp_config>191</single_fp_config>\n"
             "            <double_fp_config>63</double_fp_config>\n"
             "            <endian_little>1</endian_little>\n"
             "            <execution_capabilities>1</execution_capabilities>\n"
             "            <extensions>cl_khr_fp64 cl_khr_global_int32_base_atomics "
             "cl_khr_local_int32_base_atomics cl_khr_byte_addressable_store"
             "</extensions>\n"
             "            <global_mem_size>8589934592</global_mem_size>\n"
             "            <local_mem_size>65536</local_mem_size>\n"
             "            <max_clock_frequency>1800</max_clock_frequency>\n"
             "            <max_compute_units>40</max_compute_units>\n"
             "            <opencl_platform_version>OpenCL 3.0</opencl_platform_version>\n"
             "            <opencl_device_version>OpenCL 3.0 (Build %d)</opencl_device_version>\n"
             "            <opencl_driver_version>535.%d</opencl_driver_version>\n"
             "            <device_num>%d</device_num>\n"
             "            <peak_flops>1.2e13</peak_flops>\n"
             "            <opencl_available_ram>8e9</opencl_available_ram>\n"
             "            <opencl_device_index>%d</opencl_device_index>\n"
             "        </%s>\n",
             tag, i, 4318 + i, 100 + i, i, i, i, tag);
    return buf;
}

// Wraps an opencl_block in a vendor's element. The count alternates with i, so the calls with 0, 1
// and 2 give 1, 2 and 1 devices.
static std::string vendor_block(const char* tag, const char* name, int i) {
    std::string s = "    <" + std::string(tag) + ">\n";
    char buf[1024];
    snprintf(buf, sizeof(buf),
             "        <count>%d</count>\n"
             "        <name>%s</name>\n"
             "        <available_ram>8e9</available_ram>\n"
             "        <have_opencl>1</have_opencl>\n"
             "        <peak_flops>1.5e13</peak_flops>\n"
             "        <device_nums>0 1</device_nums>\n",
             1 + i % 2, name);
    s += buf;
    s += opencl_block("coproc_opencl", i);
    s += "    </" + std::string(tag) + ">\n";
    return s;
}

// Writes the fixed parts whatever the target, then pads with preference lines. A target below the
// fixed size, such as 0, therefore gives an empty preferences block rather than a shorter file,
// and a larger one is overshot by less than one line.
static std::string large_init_data(size_t target_size) {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<app_init_data>\n"
        "<major_version>8</major_version>\n<minor_version>0</minor_version>\n"
        "<release>2</release>\n<app_version>716</app_version>\n"
        "<app_name>wrapper_app</app_name>\n"
        "<user_name>A &amp;amp; B</user_name>\n<team_name>Team</team_name>\n"
        "<project_dir>/var/lib/client/projects/p.example</project_dir>\n"
        "<nuvix_dir>/var/lib/client</nuvix_dir>\n"
        "<wu_name>wu_123</wu_name>\n<result_name>wu_123_0</result_name>\n"
        "<authenticator>0123456789abcdef0123456789abcdef</authenticator>\n"
        "<slot>3</slot>\n<client_pid>4242</client_pid>\n"
        "<user_total_credit>123456.5</user_total_credit>\n"
        "<host_total_credit>654321.25</host_total_credit>\n"
        "<rsc_fpops_est>1e13</rsc_fpops_est>\n<rsc_fpops_bound>1e15</rsc_fpops_bound>\n"
        "<rsc_memory_bound>5e8</rsc_memory_bound>\n<rsc_disk_bound>1e9</rsc_disk_bound>\n"
        "<computation_deadline>1700000000</computation_deadline>\n"
        "<fraction_done_start>0</fraction_done_start>\n"
        "<fraction_done_end>1</fraction_done_end>\n"
        "<gpu_type>NVIDIA</gpu_type>\n<gpu_device_num>0</gpu_device_num>\n"
        "<gpu_opencl_dev_index>0</gpu_opencl_dev_index>\n"
        "<gpu_usage>1</gpu_usage>\n<ncpus>1</ncpus>\n"
        "<checkpoint_period>300</checkpoint_period>\n<shm_key>-1</shm_key>\n"
        "<wu_cpu_time>12.5</wu_cpu_time>\n";

    s += "<global_preferences>\n"
         "   <source_project>http://p.example/</source_project>\n"
         "   <mod_time>1690000000</mod_time>\n"
         "   <run_on_batteries>0</run_on_batteries>\n"
         "   <run_if_user_active>1</run_if_user_active>\n"
         "   <idle_time_to_run>3</idle_time_to_run>\n"
         "   <max_ncpus_pct>75</max_ncpus_pct>\n"
         "   <cpu_usage_limit>80</cpu_usage_limit>\n"
         "   <disk_max_used_gb>20</disk_max_used_gb>\n"
         "   <ram_max_used_busy_pct>50</ram_max_used_busy_pct>\n"
         "   <ram_max_used_idle_pct>90</ram_max_used_idle_pct>\n"
         "   <vm_max_used_pct>75</vm_max_used_pct>\n";
    // The remainders make the windows differ while each start stays before its end: day 4 runs
    // from 9.00 to 21.00, day 5 from 10.00 to 17.00.
    for (int day = 0; day < 7; day++) {
        char buf[512];
        snprintf(buf, sizeof(buf),
                 "   <day_prefs>\n      <day_of_week>%d</day_of_week>\n"
                 "      <start_hour>%d.00</start_hour>\n"
                 "      <end_hour>%d.00</end_hour>\n"
                 "      <net_start_hour>1.00</net_start_hour>\n"
                 "      <net_end_hour>6.00</net_end_hour>\n   </day_prefs>\n",
                 day, 8 + day % 3, 17 + day % 5);
        s += buf;
    }
    s += "</global_preferences>\n";

    s += "<host_info>\n    <timezone>3600</timezone>\n"
         "    <domain_name>host.example</domain_name>\n"
         "    <host_cpid>0123456789abcdef</host_cpid>\n"
         "    <p_ncpus>16</p_ncpus>\n    <p_vendor>GenuineVendor</p_vendor>\n"
         "    <p_model>Model 9000 @ 3.60GHz</p_model>\n"
         "    <p_features>fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge "
         "mca cmov pat pse36 clflush mmx fxsr sse sse2 ht syscall nx</p_features>\n"
         "    <p_fpops>4.5e9</p_fpops>\n    <p_iops>1.2e10</p_iops>\n"
         "    <m_nbytes>34359738368</m_nbytes>\n    <m_swap>8589934592</m_swap>\n"
         "    <d_total>1e12</d_total>\n    <d_free>5e11</d_free>\n"
         "    <os_name>Linux</os_name>\n    <os_version>6.1.0</os_version>\n"
         "    <coprocs>\n";
    // Seven coprocessors: the three vendor kinds and four plain entries.
    s += vendor_block("coproc_cuda", "GPU model A", 0);
    s += vendor_block("coproc_ati", "GPU model B", 1);
    s += vendor_block("coproc_intel_gpu", "GPU model C", 2);
    const char* plain[] = {"miner_asic", "accel_a", "accel_b", "accel_c"};
    for (int i = 0; i < 4; i++) {
        s += "    <coproc>\n        <type>" + std::string(plain[i]) +
             "</type>\n        <count>1</count>\n"
             "        <peak_flops>1e12</peak_flops>\n"
             "        <available_ram>1e9</available_ram>\n"
             "        <have_opencl>1</have_opencl>\n";
        // Indexes continue after the vendor blocks' 0 to 2, so these entries are 3 to 6, and the
        // CPU blocks below take 10 and 11. No two OpenCL blocks share a device number.
        s += opencl_block("coproc_opencl", 3 + i);
        s += "    </coproc>\n";
    }
    s += "    </coprocs>\n";
    for (int i = 0; i < 2; i++) {
        s += "    <opencl_cpu_prop>\n"
             "        <platform_vendor>CPU platform</platform_vendor>\n";
        s += opencl_block("opencl_cpu_info", 10 + i);
        s += "    </opencl_cpu_prop>\n";
    }
    s += "</host_info>\n";

    s += "<proxy_info>\n    <http_server_name>proxy.example</http_server_name>\n"
         "    <http_server_port>3128</http_server_port>\n</proxy_info>\n";

    // The project's preferences fill the file up to the target size.
    const std::string tail = "</project_preferences>\n</app_init_data>\n";
    s += "<project_preferences>\n";
    // The closing tags are counted in the condition, so the finished text, not just the body,
    // reaches the target. %05d is a minimum width: in the 32 MB file the index passes 99999 and
    // takes six digits, which still fits the line buffer.
    for (int i = 0; s.size() + tail.size() < target_size; i++) {
        char line[128];
        snprintf(line, sizeof(line),
                 "  <setting name=\"option_%05d\" value=\"%d\">text %d</setting>\n",
                 i, i * 7, i);
        s += line;
    }
    s += tail;
    return s;
}

// A temporary init_data.xml, removed when the benchmark ends.
struct InitDataFixture {
    std::string dir;
    std::string path;
    size_t size = 0;

    // Any failure aborts the whole run, since a benchmark on a missing or partial file would give
    // meaningless figures.
    explicit InitDataFixture(size_t target = 64 * 1024) {
        const char* tmp = getenv("TMPDIR");
        dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_init_data_XXXXXX";
        // mkdtemp replaces the X characters inside dir itself, so path can be built only after
        // this call.
        if (!mkdtemp(&dir[0])) abort();
        path = dir + "/init_data.xml";
        std::string text = large_init_data(target);
        size = text.size();
        FILE* f = fopen(path.c_str(), "w");
        if (!f || fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
        fclose(f);
    }
    // rmdir removes only an empty directory, so a benchmark that puts another file in dir must
    // unlink it before the fixture goes out of scope.
    ~InitDataFixture() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

// Returns -1 when the file cannot be opened, otherwise the parser's own result, with 0 meaning
// success to the callers below.
static int read_file(const std::string& path, APP_INIT_DATA& aid) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return -1;
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    return retval;
}

// What the runtime does at start-up: open, read, close. The argument is the
// file's size; 0 leaves the project's preferences empty, which shows what
// the rest of the file costs.
static void BM_ReadInitData(benchmark::State& state) {
    InitDataFixture fx((size_t)state.range(0));
    APP_INIT_DATA aid;
    // One untimed read checks the generated text before anything is measured; 8 is the coprocessor
    // count the reader must report for this host. The same record then serves all iterations,
    // keeping its construction out of the timing.
    if (read_file(fx.path, aid) != 0 || aid.host_info.coprocs.count != 8) {
        state.SkipWithError("the generated file does not read back");
        return;
    }
    for (auto _ : state) {
        int retval = read_file(fx.path, aid);
        benchmark::DoNotOptimize(retval);
    }
    // Uses the size actually written, not the argument: with argument 0 the file still holds all
    // the fixed parts.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)fx.size);
    state.counters["file_bytes"] = (double)fx.size;
}
BENCHMARK(BM_ReadInitData)
    ->Arg(64 * 1024)
    ->Arg(0)
    ->Arg(4 << 20)
    ->Arg(32 << 20)
    ->Unit(benchmark::kMicrosecond);

// The deep copy the job runner takes of the runtime's record.
static void BM_CopyInitData(benchmark::State& state) {
    InitDataFixture fx;
    APP_INIT_DATA aid;
    if (read_file(fx.path, aid) != 0) {
        state.SkipWithError("the generated file does not read back");
        return;
    }
    APP_INIT_DATA copy;
    for (auto _ : state) {
        // Assigns over an existing record, so from the second iteration on the time includes
        // replacing the previous copy.
        copy = aid;
        benchmark::DoNotOptimize(copy.project_preferences);
    }
    // sizeof covers the record itself and none of the heap memory it refers to.
    state.counters["record_bytes"] = (double)sizeof(APP_INIT_DATA);
}
BENCHMARK(BM_CopyInitData)->Unit(benchmark::kMicrosecond);

static void BM_WriteInitData(benchmark::State& state) {
    InitDataFixture fx;
    APP_INIT_DATA aid;
    if (read_file(fx.path, aid) != 0) {
        state.SkipWithError("the generated file does not read back");
        return;
    }
    FILE* out = fopen((fx.dir + "/written.xml").c_str(), "w");
    if (!out) {
        state.SkipWithError("cannot create the output file");
        return;
    }
    for (auto _ : state) {
        // Going back to the start keeps the file from growing with the iteration count. It also
        // flushes the stream, so an iteration pays for writing out what the previous one left
        // buffered; the last flush falls to fclose, outside the loop.
        rewind(out);
        int retval = write_init_data_file(out, aid);
        benchmark::DoNotOptimize(retval);
    }
    fclose(out);
    // Must happen before fx is destroyed, or its rmdir would find the directory not empty.
    unlink((fx.dir + "/written.xml").c_str());
}
BENCHMARK(BM_WriteInitData)->Unit(benchmark::kMicrosecond);

// A file holding only a project-preferences block of about `size` bytes,
// and the offset just past its start tag, where dup_element begins.
struct PreferencesBlock {
    // Borrowed for its directory, path and clean-up; the small file it writes is truncated by the
    // fopen in the constructor below.
    InitDataFixture fx{0};
    long body_offset = 0;
    explicit PreferencesBlock(size_t size) {
        std::string text = "<project_preferences>\n";
        // The literal leaves out the newline, so the offset is 21 and the first line a copier
        // reads is the bare rest of the start tag's line.
        body_offset = (long)strlen("<project_preferences>");
        for (int i = 0; text.size() < size; i++) {
            char line[128];
            snprintf(line, sizeof(line),
                     "  <setting name=\"option_%05d\" value=\"%d\">text %d</setting>\n",
                     i, i * 7, i);
            text += line;
        }
        text += "</project_preferences>\n";
        FILE* f = fopen(fx.path.c_str(), "w");
        if (!f || fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
        fclose(f);
    }
};

// dup_element as it was: every line appended with strcatdup, which measures
// the whole text so far each time.
static int dup_element_strcatdup(FILE* in, const char* name, char** out) {
    char line[256];
    std::string end_tag = std::string("</") + name + ">";
    char* text = strdup((std::string("<") + name + ">\n").c_str());
    if (!text) return ERR_MALLOC_FAILED;
    while (fgets(line, sizeof(line), in)) {
        bool last = strstr(line, end_tag.c_str()) != nullptr;
        // The last line is replaced by the end tag alone, which drops any indentation before it
        // and any text after it.
        if (strcatdup(text, last ? (end_tag + "\n").c_str() : line)) {
            free(text);
            return ERR_MALLOC_FAILED;
        }
        if (last) {
            *out = text;
            return 0;
        }
    }
    free(text);
    return ERR_XML_SYNTAX;
}

// The copier is a template argument, so both versions run through exactly the same loop and must
// share this signature.
template <int (*COPY)(FILE*, const char*, char**)>
static void copy_preferences(benchmark::State& state) {
    PreferencesBlock block((size_t)state.range(0));
    FILE* f = fopen(block.fx.path.c_str(), "r");
    if (!f) {
        state.SkipWithError("cannot open the block");
        return;
    }
    size_t copied = 0;
    for (auto _ : state) {
        // A copy leaves the stream past the end tag, so every iteration has to return to the start
        // of the body.
        fseek(f, block.body_offset, SEEK_SET);
        char* text = nullptr;
        if (COPY(f, "project_preferences", &text) != 0) {
            state.SkipWithError("the block does not copy");
            // Leaves the loop instead of returning, so that the stream is still closed below.
            break;
        }
        // Measured on the returned text, so the throughput refers to what was really copied. This
        // strlen and the free lie inside the timed loop for both copiers.
        copied = strlen(text);
        free(text);
    }
    fclose(f);
    state.counters["block_bytes"] = (double)copied;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)copied);
}

static void BM_DupElement(benchmark::State& state) { copy_preferences<dup_element>(state); }
BENCHMARK(BM_DupElement)->Arg(1 << 20)->Arg(4 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

static void BM_DupElementStrcatdup(benchmark::State& state) {
    copy_preferences<dup_element_strcatdup>(state);
}
// With the whole text measured again for every line, the work grows with the square of the size: 4
// MB takes about 16 times the work of 1 MB, and 32 MB would take about 1024 times.
BENCHMARK(BM_DupElementStrcatdup)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// init_data.xml with an unknown element that holds `size` bytes of nested
// elements, <a> within <a> ..., closed again, then one known element.
struct NestedUnknownFile {
    InitDataFixture fx{0};
    size_t depth = 0;
    explicit NestedUnknownFile(size_t size) {
        // One level takes 7 bytes, 3 for <a> and 4 for </a>. The 60 MB argument, 62,914,560 bytes,
        // thus gives 8,987,794 levels.
        depth = size / 7;
        std::string text = "<app_init_data>\n<unknown_nest>";
        text.reserve(size + 100);
        for (size_t i = 0; i < depth; i++) text += "<a>";
        for (size_t i = 0; i < depth; i++) text += "</a>";
        // The known element after the nest shows whether a skip stopped in the right place: one
        // that ended too early or too late would not deliver slot 3.
        text += "</unknown_nest>\n<slot>3</slot>\n</app_init_data>\n";
        FILE* f = fopen(fx.path.c_str(), "w");
        if (!f || fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
        fclose(f);
    }
};

// skip_unexpected as it was: one std::string per open element.
static void skip_with_string_stack(XML_PARSER& xp, const char* name) {
    std::vector<std::string> outer;
    std::string end_tag = std::string("/") + name;
    char buf[256];
    for (;;) {
        int c = xp.source->_getc();
        // At the end of input one level is dropped per pass, so unclosed elements still lead to an
        // empty stack and a return.
        if (c == 0 || c == -1) {
            if (outer.empty()) return;
            end_tag = std::move(outer.back());
            outer.pop_back();
            continue;
        }
        if (c != '<') continue;
        if (xp.scan_tag(buf, sizeof(buf), nullptr, 0) != TOKEN_TAG) continue;
        if (end_tag == buf) {
            if (outer.empty()) return;
            end_tag = std::move(outer.back());
            outer.pop_back();
        } else if (!strchr(buf, '/')) {
            // Only a tag without a slash opens a level; an end tag other than the awaited one
            // changes nothing. With libstdc++'s 32-byte strings on a 64-bit system, nearly nine
            // million levels push the vector to 16,777,216 slots, 512 MB, while the old 256 MB
            // buffer is still held during the move.
            outer.push_back(std::move(end_tag));
            end_tag = std::string("/") + buf;
        }
    }
}

static void BM_SkipNestedUnknown(benchmark::State& state) {
    NestedUnknownFile file((size_t)state.range(0));
    size_t peak = 0;
    for (auto _ : state) {
        APP_INIT_DATA aid;
        // The record is constructed before this point, so its own allocations belong to the
        // baseline and not to the peak.
        heap_peak = heap_live.load();
        size_t before = heap_live;
        int retval = read_file(file.fx.path, aid);
        peak = heap_peak - before;
        // The record is new in every iteration, so a slot value left by an earlier read cannot
        // satisfy this check.
        if (retval != 0 || aid.slot != 3) {
            state.SkipWithError("the file does not read");
            break;
        }
    }
    state.counters["depth"] = (double)file.depth;
    state.counters["peak_heap_MB"] = (double)peak / (1 << 20);
}
BENCHMARK(BM_SkipNestedUnknown)->Arg(60 << 20)->Unit(benchmark::kMillisecond)->Iterations(3);

// Drives the parser by hand up to the unknown element, so that the old skipping code can take the
// place of the reader's own. The clock also covers opening the file and reading on to the slot
// tag.
static void BM_SkipNestedUnknownStringStack(benchmark::State& state) {
    NestedUnknownFile file((size_t)state.range(0));
    size_t peak = 0;
    for (auto _ : state) {
        FILE* f = fopen(file.fx.path.c_str(), "r");
        if (!f) abort();
        MIOFILE mf;
        mf.init_file(f);
        XML_PARSER xp(&mf);
        heap_peak = heap_live.load();
        size_t before = heap_live;
        bool ok = xp.parse_start("app_init_data") && !xp.get_tag() &&
                  xp.match_tag("unknown_nest");
        if (ok) skip_with_string_stack(xp, "unknown_nest");
        // The stack has been freed by now, but the peak it caused remains in heap_peak.
        peak = heap_peak - before;
        ok = ok && !xp.get_tag() && xp.match_tag("slot");
        // Closed before the check, so the failing path does not leave the stream open.
        fclose(f);
        if (!ok) {
            state.SkipWithError("the file does not read");
            break;
        }
    }
    state.counters["depth"] = (double)file.depth;
    state.counters["peak_heap_MB"] = (double)peak / (1 << 20);
}
BENCHMARK(BM_SkipNestedUnknownStringStack)->Arg(60 << 20)->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Supplies main, which runs the benchmarks that the BENCHMARK lines registered during static
// initialisation.
BENCHMARK_MAIN();
