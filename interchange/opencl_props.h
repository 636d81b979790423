// OpenCL property records: what the client found out about one OpenCL device,
// either inside a GPU's coprocessor block ("coproc_opencl") or, for platforms
// that run on the CPU, in the host description ("opencl_cpu_prop"). Offers
// the readers, writers and people-readable descriptions and the two values
// derived from the device version text. Carried only; nothing acts on them.
#ifndef NUVIX_OPENCL_PROPS_H
#define NUVIX_OPENCL_PROPS_H

#include <stdint.h>

#include "miofile.h"
#include "xml_parser.h"

struct OPENCL_DEVICE_PROP {
    uint32_t device_handle;          // the client's handle; never read from a block
    char name[256];
    char vendor[256];
    uint32_t vendor_id;              // read as 64 bits, low 32 kept
    int available;                   // non-zero: the device is available
    unsigned long long half_fp_config;
    unsigned long long single_fp_config;
    unsigned long long double_fp_config;
    int endian_little;               // non-zero: little-endian
    unsigned long long execution_capabilities;
    char extensions[1024];
    unsigned long long global_mem_size;   // bytes
    unsigned long long local_mem_size;    // bytes
    int max_clock_frequency;         // MHz
    int max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];  // "OpenCL <major>.<minor> <free text>"
    int opencl_device_version_int;   // derived: major * 100 + minor
    int opencl_driver_revision;      // derived: number in the last "(...)" * 100
    char opencl_driver_version[32];
    int device_num;                  // number among the vendor's devices
    double peak_flops;
    int is_used;                     // 0 ignored by configuration, 1 unused, 2 used
    double opencl_available_ram;     // bytes
    int opencl_device_index;         // index in the OpenCL device list

    // Every field zero or empty.
    void clear();
    // Reads elements up to the tag end_tag (e.g. "/coproc_opencl") on top of
    // the current values, then derives the two version values.
    // 0, or ERR_XML_SYNTAX at the end of input.
    int parse(XML_PARSER& xp, const char* end_tag);
    // 0, or ERR_NOT_FOUND (field unchanged) when the version text is not
    // "OpenCL <int>.<int>..." or the result does not fit an int.
    int get_device_version_int();
    // Sets opencl_driver_revision; always 0.
    int get_opencl_driver_revision();
    // Writes "<tag>", every element parse reads, "</tag>".
    void write_xml(MIOFILE& out, const char* tag) const;
    // One line for people, e.g. for a log; type names the owner ("NVIDIA").
    void description(char* buf, int len, const char* type) const;
};

struct OPENCL_CPU_PROP {
    char platform_vendor[256];
    OPENCL_DEVICE_PROP opencl_prop;

    void clear();
    // Reads an "opencl_cpu_prop" block whose start tag has been read.
    // 0; ERR_XML_SYNTAX at the end of input or when no platform vendor was
    // given; or the error of the "opencl_cpu_info" device block.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
    void description(char* buf, int len) const;
};

#endif
