// Feeds arbitrary text to each reader of the host description, coprocessor,
// OpenCL and proxy records (the first byte picks the reader), then writes
// and describes what was stored, so the writers see whatever a reader let in.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "coproc.h"
#include "host_info.h"
#include "miofile.h"
#include "opencl_props.h"
#include "proxy_info.h"
#include "xml_parser.h"

// Bounds the work of one input; the records' own limits are far below it.
static const size_t MAX_INPUT = 4096;

// Output of the writers; large enough for a record full of escaped text
// (the buffer writer cuts what does not fit anyway).
static char out_buf[256 * 1024];

static void fuzz_host(XML_PARSER& xp, MIOFILE& out, bool benchmarks_only) {
    std::unique_ptr<HOST_INFO> h(new HOST_INFO);
    h->parse(xp, benchmarks_only);
    h->write(out, true, true);
    char desc[4096];
    h->coprocs.summary_string(desc, sizeof(desc));
    h->coprocs.nvidia.description(desc, sizeof(desc));
    h->coprocs.ati.description(desc, sizeof(desc));
    h->coprocs.intel_gpu.description(desc, sizeof(desc));
    for (int i = 0; i < h->num_opencl_cpu_platforms; i++) {
        h->opencl_cpu_prop[i].description(desc, sizeof(desc));
    }
}

static void fuzz_proxy(XML_PARSER& xp, MIOFILE& out, bool config) {
    PROXY_INFO p;
    p.clear();
    if (config) p.parse_config(xp);
    else p.parse(xp);
    p.write(out);
}

static void fuzz_coprocs(XML_PARSER& xp, MIOFILE& out) {
    std::unique_ptr<COPROCS> c(new COPROCS);
    c->parse(xp);
    c->write_xml(out);
    for (int i = 0; i < c->count; i++) c->coprocs[i].write_request(out);
    COPROC_REQ req;
    req.parse(xp);
}

static void fuzz_opencl(XML_PARSER& xp, MIOFILE& out) {
    OPENCL_CPU_PROP p;
    p.parse(xp);
    p.write_xml(out);
    char desc[4096];
    p.description(desc, sizeof(desc));
    OPENCL_DEVICE_PROP d;
    d.clear();
    d.parse(xp, "/coproc_opencl");
    d.write_xml(out, "coproc_opencl");
}

static void fuzz_benchmarks(const std::string& text) {
    if (text.empty()) return;
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!f) return;
    std::unique_ptr<HOST_INFO> h(new HOST_INFO);
    h->parse_cpu_benchmarks(f);
    fclose(f);
    FILE* sink = fopen("/dev/null", "w");
    if (sink) {
        h->write_cpu_benchmarks(sink);
        fclose(sink);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > MAX_INPUT) return 0;
    int which = data[0] % 7;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    MIOFILE in;
    in.init_buf_read(text.c_str());
    XML_PARSER xp(&in);
    MIOFILE out;
    out.init_buf_write(out_buf, sizeof(out_buf));
    switch (which) {
    case 0: fuzz_host(xp, out, false); break;
    case 1: fuzz_host(xp, out, true); break;
    case 2: fuzz_proxy(xp, out, false); break;
    case 3: fuzz_proxy(xp, out, true); break;
    case 4: fuzz_coprocs(xp, out); break;
    case 5: fuzz_opencl(xp, out); break;
    default: fuzz_benchmarks(text); break;
    }
    return 0;
}
