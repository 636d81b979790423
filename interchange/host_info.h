// HOST_INFO: the client's description of the host (network identity,
// processor, benchmark results, memory, disks, operating system,
// coprocessors and OpenCL CPU platforms), as the "host_info" block of
// init_data.xml carries it. Offers its reader and writer and the small
// "cpu_benchmarks" file format. Carried only; nothing here probes the host.
#ifndef NUVIX_HOST_INFO_H
#define NUVIX_HOST_INFO_H

#include <stdio.h>

#include "coproc.h"
#include "miofile.h"
#include "opencl_props.h"
#include "xml_parser.h"

#define MAX_OPENCL_CPU_PLATFORMS 4

struct HOST_INFO {
    int timezone;                // carried unchanged; units as the client gives
    char domain_name[256];
    char reserved_text[256];     // kept for the record's layout; only cleared
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];       // stored in lower case
    double p_fpops;              // floating-point ops per second
    double p_iops;               // integer ops per second
    double p_membw;
    double p_calculated;         // time of the benchmark run
    bool p_vm_extensions_disabled;
    double m_nbytes;             // bytes
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];      // written when set, never read from a block
    char mac_address[256];       // written when set, never read from a block
    char virtualbox_version[256];
    COPROCS coprocs;
    int num_opencl_cpu_platforms;   // valid entries of opencl_cpu_prop
    OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

    HOST_INFO();
    // Initial values of every field except coprocs and the opencl_cpu_prop
    // entries (num_opencl_cpu_platforms becomes 0).
    void clear_host_info();
    // Reads a "host_info" block whose start tag has been read, on top of the
    // current values. benchmarks_only takes only the benchmark results and
    // host_cpid. A valid "opencl_cpu_prop" block beyond the fourth is read
    // and dropped. 0, or ERR_XML_SYNTAX at the end of input.
    int parse(XML_PARSER& xp, bool benchmarks_only = false);
    // Writes the block; product_name, mac_address and virtualbox_version
    // only when set. Returns 0.
    int write(MIOFILE& out, bool include_net_info, bool include_coprocs) const;
    // The "cpu_benchmarks" block in a file of its own.
    // parse: 0, or ERR_XML_SYNTAX at the end of input.
    int parse_cpu_benchmarks(FILE* in);
    int write_cpu_benchmarks(FILE* out) const;
};

#endif
