// Coprocessor records: the processing-resource type vocabulary, one record
// per kind of resource (COPROC) and per GPU vendor, and the host's table of
// them (COPROCS), with the readers of the "coprocs" block, the rules that
// fill in a missing peak speed or memory size, and writers and descriptions
// for people. Read and carried inside the host description; nothing here
// detects devices or acts on the values.
#ifndef NUVIX_COPROC_H
#define NUVIX_COPROC_H

#include "error_numbers.h"
#include "miofile.h"
#include "opencl_props.h"
#include "xml_parser.h"

// Processing-resource type numbers.
#define PROC_TYPE_CPU 0
#define PROC_TYPE_NVIDIA_GPU 1
#define PROC_TYPE_AMD_GPU 2
#define PROC_TYPE_INTEL_GPU 3
#define PROC_TYPE_MINER_ASIC 4
#define NPROC_TYPES 5

#define MAX_COPROC_INSTANCES 64   // instances of one resource kind
#define MAX_RSC 8                 // entries of COPROCS::coprocs, CPU included

// "NVIDIA" or "CUDA" 1, "ATI" 2, "intel_gpu" 3, "miner_asic" 4; else -1
// ("CPU" included).
int coproc_type_name_to_num(const char* name);
// Name in files ("CPU", "NVIDIA", ...); "unknown" for other numbers.
const char* proc_type_name_xml(int type);
// Name for people ("CPU", "NVIDIA GPU", ...); "unknown" for other numbers.
const char* proc_type_name(int type);

struct PCI_INFO {
    bool present;     // only cleared by the reader
    int bus_id;
    int device_id;
    int domain_id;

    void clear();
    // Reads a "pci_info" block; 0, or ERR_XML_SYNTAX at the end of input.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
};

struct COPROC {
    char type[256];            // type name, as proc_type_name_xml gives
    int count;                 // number of instances
    double peak_flops;
    double used_instances;     // client bookkeeping: only initialised here
    bool have_cuda;
    bool have_cal;
    bool have_opencl;
    double available_ram;      // bytes
    bool configured_by_user;  // client bookkeeping: only initialised here
    double req_secs;           // seconds of work requested
    double req_instances;      // instances for which work is requested
    double estimated_delay;    // 0 in a plain COPROC, -1 in the vendor records
    int device_nums[MAX_COPROC_INSTANCES];
    // Client bookkeeping of the instances, only initialised here.
    bool instance_busy[MAX_COPROC_INSTANCES];     // initially false
    bool instance_usable[MAX_COPROC_INSTANCES];   // initially true
    int pending_device_nums[MAX_COPROC_INSTANCES];
    int excluded_device_nums[MAX_COPROC_INSTANCES];
    int num_excluded;
    double last_usage_time;
    double usage_fraction;
    PCI_INFO pci_infos[MAX_COPROC_INSTANCES];     // NVIDIA only
    OPENCL_DEVICE_PROP opencl_prop;

    COPROC() { clear(); }
    // The initial values; device_nums all 0.
    void clear();
    // Reads a "coproc" block whose start tag has been read.
    // 0, or ERR_XML_SYNTAX at the end of input or when no type was given.
    int parse(XML_PARSER& xp);
    // A "coproc" block with what parse reads.
    void write_xml(MIOFILE& out) const;
    // The request elements of a work request.
    void write_request(MIOFILE& out) const;
};

struct COPROC_NVIDIA : public COPROC {
    int cudaVersion;
    int drvVersion;
    char name[256];
    double totalGlobalMem;
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;             // kHz
    double totalConstMem;
    int major;                 // compute capability
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;

    COPROC_NVIDIA() { clear(); }
    // Initial values, estimated_delay -1, type "NVIDIA".
    void clear();
    // clear, then read a "coproc_cuda" block up to its end tag. 0,
    // ERR_XML_SYNTAX at the end of input, or the OpenCL block's error.
    int parse(XML_PARSER& xp);
    void set_peak_flops();
    void write_xml(MIOFILE& out) const;
    void description(char* buf, int len) const;
    // Test values: n instances with the given memory sizes.
    void fake(int driver_version, double ram, double avail_ram, int n);
};

struct COPROC_ATI : public COPROC {
    char name[256];
    char CALVersion[50];
    int version_num;           // derived from CALVersion "a.b.c"
    bool atirt_detected;
    bool amdrt_detected;
    // Device attributes in the client's order; the unread_* slots are kept
    // for that order only and are never read or written.
    int unread_attr_a;
    int target;
    int localRAM;              // MB
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    int engineClock;           // MHz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    int doublePrecision;       // 0 or 1
    int unread_attrs_b[5];
    int pitch_alignment;
    int surface_alignment;
    int unread_attr_c;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;

    COPROC_ATI() { clear(); }
    // Initial values, estimated_delay -1, type "ATI".
    void clear();
    // clear, then read a "coproc_ati" block up to its end tag.
    int parse(XML_PARSER& xp);
    void set_peak_flops();
    void write_xml(MIOFILE& out) const;
    void description(char* buf, int len) const;
    void fake(double ram, double avail_ram, int n);
};

struct COPROC_INTEL : public COPROC {
    char name[256];
    char version[50];

    COPROC_INTEL() { clear(); }
    // Initial values, estimated_delay -1, type "intel_gpu".
    void clear();
    // clear, then read a "coproc_intel_gpu" block up to its end tag.
    int parse(XML_PARSER& xp);
    void set_peak_flops();
    void write_xml(MIOFILE& out) const;
    void description(char* buf, int len) const;
    void fake(double ram, double avail_ram, int n);
};

// A resource request: a type and a (real) number of instances.
struct COPROC_REQ {
    char type[256];
    double count;

    // Reads a "coproc" block whose start tag has been read: "type", "count".
    // 0, or ERR_XML_SYNTAX at the end of input or when no type was given.
    int parse(XML_PARSER& xp);
};

struct COPROCS {
    int count;                 // valid entries of coprocs
    COPROC coprocs[MAX_RSC];   // entry 0 is always the CPU
    COPROC_NVIDIA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL intel_gpu;

    COPROCS() { clear(); }
    // Everything cleared, then one "CPU" entry (count 1).
    void clear();
    // Appends a copy of c. ERR_BUFFER_OVERFLOW when all MAX_RSC entries are
    // in use, ERR_DUPLICATE_TYPE when an entry other than entry 0 has c's
    // type; otherwise 0.
    int add(COPROC& c);
    // Reads a "coprocs" block whose start tag has been read. Entries beyond
    // MAX_RSC are read and dropped. 0, or ERR_XML_SYNTAX at the end of input.
    int parse(XML_PARSER& xp);
    // A "coprocs" block that parse reads back into the same entries.
    void write_xml(MIOFILE& out) const;
    // One line naming each GPU kind with its count and name.
    void summary_string(char* buf, int len) const;
};

#endif
