// Pull-parser throughput: tokens per second of XML_PARSER::get_tag over a
// generated 1 MB document read through a stdio file, beside a plain fgetc
// loop over the same file in the same run (the ratio is what tokenising
// costs above reading), and a job-file style loop of typed reads.
// Run: build/bin/bench_xml_parser --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "xml_parser.h"

namespace {

// A document shaped like the system's own files: records of short elements
// with numbers, flags, texts with entities, comments and attributes.
std::string make_document(size_t target) {
    std::string doc = "<?xml version=\"1.0\"?>\n<job_desc>\n";
    for (int i = 0; doc.size() < target; i++) {
        doc += "  <!-- task " + std::to_string(i) + " -->\n";
        doc += "  <task>\n";
        doc += "    <application>worker_" + std::to_string(i) + "</application>\n";
        doc += "    <command_line>-n " + std::to_string(i) + " -o out&amp;log</command_line>\n";
        doc += "    <weight>" + std::to_string(1.5 + i) + "</weight>\n";
        doc += "    <checkpoint_filename>ckpt_" + std::to_string(i) + ".txt</checkpoint_filename>\n";
        doc += "    <setenv>VAR=" + std::to_string(i) + "</setenv>\n";
        doc += "    <multi_process/>\n";
        doc += "    <priority attr=\"x\">" + std::to_string(i % 20) + "</priority>\n";
        doc += "  </task>\n";
    }
    doc += "</job_desc>\n";
    return doc;
}

// The document lives in one temporary file for the whole run.
struct DocFile {
    std::string path;
    size_t size = 0;
    DocFile() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bench_xml_XXXXXX";
        int fd = mkstemp(&tmpl[0]);
        if (fd < 0) abort();
        std::string doc = make_document(1 << 20);
        size = doc.size();
        if (write(fd, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size())) abort();
        close(fd);
        path = tmpl;
    }
    ~DocFile() { unlink(path.c_str()); }
};

DocFile& doc_file() {
    static DocFile f;
    return f;
}

void BM_XmlParserTokens(benchmark::State& state) {
    DocFile& d = doc_file();
    long tokens = 0;
    for (auto _ : state) {
        FILE* f = fopen(d.path.c_str(), "r");
        MIOFILE mf;
        mf.init_file(f);
        XML_PARSER xp(&mf);
        long n = 0;
        while (!xp.get_tag()) n++;
        fclose(f);
        tokens += n;
        benchmark::DoNotOptimize(n);
    }
    state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens),
                                                    benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size));
}

void BM_FgetcLoop(benchmark::State& state) {
    DocFile& d = doc_file();
    for (auto _ : state) {
        FILE* f = fopen(d.path.c_str(), "r");
        long n = 0;
        int c;
        while ((c = fgetc(f)) != EOF) n += (c == '<');
        fclose(f);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size));
}

// The record-reader pattern: every tag tried against the typed reads.
void BM_XmlParserTypedReads(benchmark::State& state) {
    DocFile& d = doc_file();
    long elements = 0;
    for (auto _ : state) {
        FILE* f = fopen(d.path.c_str(), "r");
        MIOFILE mf;
        mf.init_file(f);
        XML_PARSER xp(&mf);
        if (!xp.parse_start("job_desc")) abort();
        char buf[256];
        double weight;
        int priority;
        bool flag;
        long n = 0;
        while (!xp.get_tag()) {
            if (xp.match_tag("/job_desc")) break;
            if (xp.parse_str("application", buf, sizeof(buf)) ||
                xp.parse_str("command_line", buf, sizeof(buf)) ||
                xp.parse_double("weight", weight) ||
                xp.parse_str("checkpoint_filename", buf, sizeof(buf)) ||
                xp.parse_str("setenv", buf, sizeof(buf)) ||
                xp.parse_bool("multi_process", flag) ||
                xp.parse_int("priority", priority)) {
                n++;
            }
        }
        fclose(f);
        elements += n;
        benchmark::DoNotOptimize(n);
    }
    state.counters["elements/s"] = benchmark::Counter(static_cast<double>(elements),
                                                      benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size));
}

BENCHMARK(BM_FgetcLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlParserTokens)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlParserTypedReads)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
