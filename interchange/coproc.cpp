// Coprocessor records: readers of the "coprocs" block and its vendor blocks,
// the peak-speed and memory rules, writers and descriptions.
#include "coproc.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_numbers.h"
#include "str_util.h"
#include "xml_util.h"

// ---------------------------------------------------------------- helpers

static const int ESCAPE_FACTOR = 6;   // xml_escape: a byte becomes <= 6 chars

// Only the value is escaped. The indent and tag go out as given, so callers must pass literals
// that are already legal XML. A 255-character value that grows sixfold needs 1530 characters, and
// the buffer has 1552, which leaves room for the terminator.
static void write_text(MIOFILE& out, const char* indent, const char* tag,
                       const char* value) {
    char buf[256 * ESCAPE_FACTOR + 16];
    xml_escape(value, buf, sizeof(buf));
    out.printf("%s<%s>%s</%s>\n", indent, tag, buf, tag);
}

// The standard atoi as this platform defines it (strtol narrowed to int),
// spelled out so that an out-of-range number is not undefined behaviour.
static int atoi_narrow(const char* s) {
    return (int)c_strtol(s, nullptr, 10);
}

// As "%d" of scanf, refusing numbers that do not fit an int.
static bool scan_int(const char*& p, int& out) {
    char* end;
    // A successful strtol leaves errno untouched, so an ERANGE left by an earlier call would make
    // a good number look out of range.
    errno = 0;
    long v = c_strtol(p, &end, 10);
    // The INT_MIN and INT_MAX tests matter where long is 64 bits, because ERANGE alone would let
    // 3000000000 through. On refusal neither p nor out changes; on success p stops just after the
    // last digit, which is where the caller looks for a dot.
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    out = (int)v;
    p = end;
    return true;
}

// "a b c": the first number from the start, the second after the first
// space, the third after the next one; missing numbers leave entries alone.
static void parse_three_ints(const char* text, int out[3]) {
    // "1024 1024 64" gives {1024, 1024, 64}, while "1024" alone sets only the first entry. The
    // first entry is written in every case and becomes 0 when the text does not begin with a
    // number. Callers clear the array beforehand, so untouched entries are 0.
    out[0] = atoi_narrow(text);
    const char* p = strchr(text, ' ');
    if (!p) return;
    out[1] = atoi_narrow(p + 1);
    p = strchr(p + 1, ' ');
    if (!p) return;
    out[2] = atoi_narrow(p + 1);
}

// Elements that every vendor block shares.
static bool parse_vendor_common(XML_PARSER& xp, COPROC& c) {
    // The chain stops at the first reader that recognises the element, so true means the current
    // element was consumed and the caller must go on to the next tag. False leaves it for the
    // vendor's own readers.
    return xp.parse_int("count", c.count)
        || xp.parse_double("peak_flops", c.peak_flops)
        || xp.parse_double("available_ram", c.available_ram)
        || xp.parse_double("req_secs", c.req_secs)
        || xp.parse_double("req_instances", c.req_instances)
        || xp.parse_double("estimated_delay", c.estimated_delay)
        || xp.parse_bool("have_opencl", c.have_opencl);
}

// The element names must stay the same as in parse_vendor_common, or a value is silently lost on
// reading. Seventeen significant digits are enough for a double to come back bit for bit.
static void write_vendor_common(MIOFILE& out, const COPROC& c) {
    out.printf("        <count>%d</count>\n", c.count);
    out.printf("        <peak_flops>%.17g</peak_flops>\n", c.peak_flops);
    out.printf("        <available_ram>%.17g</available_ram>\n", c.available_ram);
    out.printf("        <req_secs>%.17g</req_secs>\n", c.req_secs);
    out.printf("        <req_instances>%.17g</req_instances>\n", c.req_instances);
    out.printf("        <estimated_delay>%.17g</estimated_delay>\n", c.estimated_delay);
    out.printf("        <have_opencl>%d</have_opencl>\n", c.have_opencl ? 1 : 0);
}

// The integer product is formed in unsigned 32 bits, as the client does, so
// a large device wraps instead of overflowing.
static double mega_product(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    uint32_t n = a * b * c * d;
    // The scaling is done in double after the wrap, so it cannot overflow: 20 * 64 * 850 * 5 is
    // 5440000 and gives 5.44e12. A product that wraps to exactly 0 gives 0, which the callers
    // replace with their default speed.
    return (double)n * 1e6;
}

// ---------------------------------------------------------------- types

int coproc_type_name_to_num(const char* name) {
    // Matching is case-sensitive and takes the XML names, not the display names. "CUDA" is
    // accepted as a second spelling, but proc_type_name_xml turns it back into "NVIDIA". "CPU" is
    // not recognised and gives -1, like null or an unknown name.
    if (!name) return -1;
    if (!strcmp(name, "NVIDIA") || !strcmp(name, "CUDA")) return PROC_TYPE_NVIDIA_GPU;
    if (!strcmp(name, "ATI")) return PROC_TYPE_AMD_GPU;
    if (!strcmp(name, "intel_gpu")) return PROC_TYPE_INTEL_GPU;
    if (!strcmp(name, "miner_asic")) return PROC_TYPE_MINER_ASIC;
    return -1;
}

// The vendor clear() methods store these strings in `type`, and coproc_type_name_to_num maps the
// coprocessor ones back, so a change to one has to be made in both functions. The result is a
// string literal and must not be freed or modified.
const char* proc_type_name_xml(int type) {
    switch (type) {
    case PROC_TYPE_CPU: return "CPU";
    case PROC_TYPE_NVIDIA_GPU: return "NVIDIA";
    case PROC_TYPE_AMD_GPU: return "ATI";
    case PROC_TYPE_INTEL_GPU: return "intel_gpu";
    case PROC_TYPE_MINER_ASIC: return "miner_asic";
    }
    return "unknown";
}

// Names for people, used by summary_string. They must not be stored in `type`: "NVIDIA GPU" would
// come back from coproc_type_name_to_num as -1.
const char* proc_type_name(int type) {
    switch (type) {
    case PROC_TYPE_CPU: return "CPU";
    case PROC_TYPE_NVIDIA_GPU: return "NVIDIA GPU";
    case PROC_TYPE_AMD_GPU: return "AMD/ATI GPU";
    case PROC_TYPE_INTEL_GPU: return "Intel GPU";
    case PROC_TYPE_MINER_ASIC: return "Miner ASIC";
    }
    return "unknown";
}

// ---------------------------------------------------------------- PCI_INFO

void PCI_INFO::clear() {
    present = false;
    bus_id = 0;
    device_id = 0;
    domain_id = 0;
}

// Called once the opening <pci_info> tag has been consumed; reads up to and including the closing
// tag. Unknown elements are passed over and missing ones stay 0. If the input ends first the
// result is an error, with the fields read so far left in place.
int PCI_INFO::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/pci_info")) return 0;
        if (xp.parse_int("bus_id", bus_id)) continue;
        if (xp.parse_int("device_id", device_id)) continue;
        if (xp.parse_int("domain_id", domain_id)) continue;
    }
    return ERR_XML_SYNTAX;
}

void PCI_INFO::write_xml(MIOFILE& out) const {
    out.printf("        <pci_info>\n"
               "            <bus_id>%d</bus_id>\n"
               "            <device_id>%d</device_id>\n"
               "            <domain_id>%d</domain_id>\n"
               "        </pci_info>\n",
               bus_id, device_id, domain_id);
}

// ---------------------------------------------------------------- COPROC

void COPROC::clear() {
    // The vendor clear() methods call this first and then set their own type and delay, because
    // both are reset here.
    memset(type, 0, sizeof(type));
    count = 0;
    peak_flops = 0;
    used_instances = 0;
    have_cuda = false;
    have_cal = false;
    have_opencl = false;
    available_ram = 0;
    configured_by_user = false;
    req_secs = 0;
    req_instances = 0;
    estimated_delay = 0;
    memset(device_nums, 0, sizeof(device_nums));
    // Instances start out usable, the one flag set here that does not begin as false, so zeroing
    // the whole array would mark every device as unusable.
    for (int i = 0; i < MAX_COPROC_INSTANCES; i++) {
        instance_busy[i] = false;
        instance_usable[i] = true;
    }
    memset(pending_device_nums, 0, sizeof(pending_device_nums));
    memset(excluded_device_nums, 0, sizeof(excluded_device_nums));
    num_excluded = 0;
    last_usage_time = 0;
    usage_fraction = 0;
    for (PCI_INFO& p : pci_infos) p.clear();
    opencl_prop.clear();
}

// Reads a generic <coproc> body after its opening tag. Memory, OpenCL and PCI elements are not
// read here, so those fields keep their cleared values.
int COPROC::parse(XML_PARSER& xp) {
    char buf[256];
    clear();
    // Devices are numbered 0, 1, 2 and so on unless the input says otherwise. A <device_nums> list
    // replaces only as many leading entries as it holds: "4 7" leaves 4, 7, 2, 3 and onwards.
    for (int i = 0; i < MAX_COPROC_INSTANCES; i++) device_nums[i] = i;
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        // A record without a type cannot be matched to anything later, so an empty or missing
        // <type> fails even when the block is properly closed.
        if (xp.match_tag("/coproc")) return type[0] ? 0 : ERR_XML_SYNTAX;
        if (xp.parse_str("type", type, sizeof(type))) continue;
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("req_secs", req_secs)) continue;
        if (xp.parse_double("req_instances", req_instances)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_str("device_nums", buf, sizeof(buf))) {
            int n = 0;
            char* save = nullptr;
            // strtok_r cuts up buf in place, which is fine because it is a scratch copy. Runs of
            // spaces count as one separator, and numbers beyond the table are ignored.
            for (char* p = strtok_r(buf, " ", &save);
                 p && n < MAX_COPROC_INSTANCES; p = strtok_r(nullptr, " ", &save)) {
                device_nums[n++] = atoi_narrow(p);
            }
        }
    }
    return ERR_XML_SYNTAX;
}

// Writes what COPROC::parse reads, with the type escaped since it may have come from the input as
// free text.
void COPROC::write_xml(MIOFILE& out) const {
    out.printf("    <coproc>\n");
    write_text(out, "        ", "type", type);
    out.printf("        <count>%d</count>\n", count);
    out.printf("        <peak_flops>%.17g</peak_flops>\n", peak_flops);
    out.printf("        <req_secs>%.17g</req_secs>\n", req_secs);
    out.printf("        <req_instances>%.17g</req_instances>\n", req_instances);
    if (count > 0) {
        // The reader takes at most 255 characters of device numbers.
        char nums[256] = "";
        // The count comes from the input and may be larger than the table, so it is capped here
        // before it is used as an index limit.
        int n = count < MAX_COPROC_INSTANCES ? count : MAX_COPROC_INSTANCES;
        for (int i = 0; i < n; i++) {
            char one[16];
            snprintf(one, sizeof(one), i ? " %d" : "%d", device_nums[i]);
            // Stops before a number that would not fit whole, so the list ends on a complete
            // number instead of a cut one. With 253 characters held, " 12" would make 256 and
            // leave no room for the terminator.
            if (strlen(nums) + strlen(one) >= sizeof(nums)) break;
            safe_strcat(nums, one);
        }
        out.printf("        <device_nums>%s</device_nums>\n", nums);
    }
    out.printf("    </coproc>\n");
}

// Writes bare elements with no surrounding tag, which the caller has to supply. The "%f" format
// keeps six decimals, unlike the exact form in write_xml. A vendor record whose delay was never
// set shows -1.000000.
void COPROC::write_request(MIOFILE& out) const {
    out.printf("    <req_secs>%f</req_secs>\n"
               "    <req_instances>%f</req_instances>\n"
               "    <estimated_delay>%f</estimated_delay>\n",
               req_secs, req_instances, estimated_delay);
}

// ---------------------------------------------------------------- NVIDIA

void COPROC_NVIDIA::clear() {
    // The base must be cleared first, since it blanks the type and sets the delay to 0, which the
    // next two lines then replace.
    COPROC::clear();
    safe_strcpy(type, proc_type_name_xml(PROC_TYPE_NVIDIA_GPU));
    estimated_delay = -1;
    cudaVersion = 0;
    drvVersion = 0;
    memset(name, 0, sizeof(name));
    totalGlobalMem = 0;
    sharedMemPerBlock = 0;
    regsPerBlock = 0;
    warpSize = 0;
    memPitch = 0;
    maxThreadsPerBlock = 0;
    for (int i = 0; i < 3; i++) {
        maxThreadsDim[i] = 0;
        maxGridSize[i] = 0;
    }
    clockRate = 0;
    totalConstMem = 0;
    major = 0;
    minor = 0;
    textureAlignment = 0;
    deviceOverlap = 0;
    multiProcessorCount = 0;
}

// Reads the body of <coproc_cuda> after its opening tag. On an error the record is left half
// filled, and COPROCS::parse clears it.
int COPROC_NVIDIA::parse(XML_PARSER& xp) {
    char buf[256];
    int npci = 0;
    clear();
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/coproc_cuda")) {
            // Derived values wait for the closing tag because the elements may arrive in any order
            // and the speed rule needs several of them. Zero counts as missing, so an explicit 0
            // for speed or available memory is replaced too.
            if (peak_flops == 0) set_peak_flops();
            if (available_ram == 0) available_ram = totalGlobalMem;
            return 0;
        }
        if (parse_vendor_common(xp, *this)) continue;
        if (xp.parse_bool("have_cuda", have_cuda)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_int("cudaVersion", cudaVersion)) continue;
        if (xp.parse_int("drvVersion", drvVersion)) continue;
        if (xp.parse_int("regsPerBlock", regsPerBlock)) continue;
        if (xp.parse_int("warpSize", warpSize)) continue;
        if (xp.parse_int("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
        if (xp.parse_int("clockRate", clockRate)) continue;
        if (xp.parse_int("major", major)) continue;
        if (xp.parse_int("minor", minor)) continue;
        if (xp.parse_int("deviceOverlap", deviceOverlap)) continue;
        if (xp.parse_int("multiProcessorCount", multiProcessorCount)) continue;
        if (xp.parse_double("totalGlobalMem", totalGlobalMem)) continue;
        if (xp.parse_double("sharedMemPerBlock", sharedMemPerBlock)) continue;
        if (xp.parse_double("memPitch", memPitch)) continue;
        if (xp.parse_double("totalConstMem", totalConstMem)) continue;
        if (xp.parse_double("textureAlignment", textureAlignment)) continue;
        // The three numbers share one element, so it is read as text and then split.
        if (xp.parse_str("maxThreadsDim", buf, sizeof(buf))) {
            parse_three_ints(buf, maxThreadsDim);
            continue;
        }
        if (xp.parse_str("maxGridSize", buf, sizeof(buf))) {
            parse_three_ints(buf, maxGridSize);
            continue;
        }
        // Locations fill pci_infos in the order they appear, so the nth block describes instance
        // n. The slot number moves on only after a block that parsed.
        if (xp.match_tag("pci_info")) {
            PCI_INFO pci;
            // Instances beyond the table are read and dropped.
            if (pci.parse(xp) == 0 && npci < MAX_COPROC_INSTANCES) pci_infos[npci++] = pci;
            continue;
        }
        if (xp.match_tag("coproc_opencl")) {
            // A broken nested block ends the whole record with its error, as the reader's position
            // inside the element can no longer be relied on.
            int retval = opencl_prop.parse(xp, "/coproc_opencl");
            if (retval) return retval;
        }
    }
    return ERR_XML_SYNTAX;
}

// Estimates speed from clock and core counts, or from the OpenCL figures when no clock rate is
// known. Overwrites peak_flops unconditionally, so the parser calls it only when none was given.
void COPROC_NVIDIA::set_peak_flops() {
    double x = 0;
    if (clockRate) {
        int cores, ops;
        // Cores per multiprocessor and operations per clock depend on the compute capability. Only
        // major 2 looks at the minor number, and majors not listed, including those above 3, use
        // 128 and 2.
        switch (major) {
        case 1: cores = 8; ops = 3; break;
        case 2: cores = (minor == 0) ? 32 : 48; ops = 2; break;
        case 3: cores = 192; ops = 2; break;
        default: cores = 128; ops = 2; break;
        }
        // The cast makes the whole chain a double computation; in int it would overflow. The
        // values set by fake() give 1250000 * 1000 * 8 * 32 * 2 = 6.4e11.
        x = (double)clockRate * 1000 * multiProcessorCount * cores * ops;
    } else if (opencl_prop.max_compute_units) {
        x = mega_product(opencl_prop.max_compute_units, opencl_prop.max_clock_frequency, 16, 1);
    }
    // Catches a zero or negative estimate, such as a clock rate with no multiprocessor count, so
    // that the stored speed is positive.
    peak_flops = (x > 0) ? x : 5e10;
}

// Counterpart of COPROC_NVIDIA::parse: a new field needs an element here and a reader there under
// the same name. The long argument list must follow the order and types of the format.
void COPROC_NVIDIA::write_xml(MIOFILE& out) const {
    out.printf("    <coproc_cuda>\n");
    write_vendor_common(out, *this);
    out.printf("        <have_cuda>%d</have_cuda>\n", have_cuda ? 1 : 0);
    write_text(out, "        ", "name", name);
    out.printf("        <cudaVersion>%d</cudaVersion>\n"
               "        <drvVersion>%d</drvVersion>\n"
               "        <totalGlobalMem>%.17g</totalGlobalMem>\n"
               "        <sharedMemPerBlock>%.17g</sharedMemPerBlock>\n"
               "        <regsPerBlock>%d</regsPerBlock>\n"
               "        <warpSize>%d</warpSize>\n"
               "        <memPitch>%.17g</memPitch>\n"
               "        <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
               "        <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
               "        <maxGridSize>%d %d %d</maxGridSize>\n"
               "        <clockRate>%d</clockRate>\n"
               "        <totalConstMem>%.17g</totalConstMem>\n"
               "        <major>%d</major>\n"
               "        <minor>%d</minor>\n"
               "        <textureAlignment>%.17g</textureAlignment>\n"
               "        <deviceOverlap>%d</deviceOverlap>\n"
               "        <multiProcessorCount>%d</multiProcessorCount>\n",
               cudaVersion, drvVersion, totalGlobalMem, sharedMemPerBlock,
               regsPerBlock, warpSize, memPitch, maxThreadsPerBlock,
               maxThreadsDim[0], maxThreadsDim[1], maxThreadsDim[2],
               maxGridSize[0], maxGridSize[1], maxGridSize[2], clockRate,
               totalConstMem, major, minor, textureAlignment, deviceOverlap,
               multiProcessorCount);
    // Every instance's location, and any further non-empty entries, so that
    // the reader fills the same slots.
    int npci = count < MAX_COPROC_INSTANCES ? (count > 0 ? count : 0) : MAX_COPROC_INSTANCES;
    // Searches down from the end for the last entry with a location. With a count of 2 and only
    // entry 4 filled beyond it, npci becomes 5, and entries 2 and 3 are written as zeros so that
    // entry 4 keeps its slot.
    for (int i = MAX_COPROC_INSTANCES - 1; i >= npci; i--) {
        const PCI_INFO& p = pci_infos[i];
        if (p.bus_id || p.device_id || p.domain_id) {
            npci = i + 1;
            break;
        }
    }
    for (int i = 0; i < npci; i++) pci_infos[i].write_xml(out);
    // The flag decides, not the contents: OpenCL properties that were read without <have_opencl>
    // being true are not written back.
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl");
    out.printf("    </coproc_cuda>\n");
}

void COPROC_NVIDIA::description(char* buf, int len) const {
    // A negative len would turn into a huge size when passed to snprintf, so it is refused along
    // with null and 0. A description longer than the buffer is cut and still terminated.
    if (!buf || len <= 0) return;
    snprintf(buf, len,
             "NVIDIA GPU %s: %d instance(s), compute capability %d.%d, CUDA "
             "version %d, driver %d, %.0f MB memory, %.0f MB available, "
             "%.0f GFLOPS peak",
             name, count, major, minor, cudaVersion, drvVersion,
             totalGlobalMem / (1024. * 1024.), available_ram / (1024. * 1024.),
             peak_flops / 1e9);
}

// Builds a made-up device record in place of a detected one. Memory arguments are in bytes. The
// record is not entered in the COPROCS table; that is left to the caller.
void COPROC_NVIDIA::fake(int driver_version, double ram, double avail_ram, int n) {
    clear();
    count = (n < 0) ? 0 : (n > MAX_COPROC_INSTANCES ? MAX_COPROC_INSTANCES : n);
    // clear() set every device number to 0, so the instances need distinct numbers here.
    for (int i = 0; i < count; i++) device_nums[i] = i;
    have_cuda = true;
    safe_strcpy(name, "Fake NVIDIA GPU");
    cudaVersion = 5000;
    drvVersion = driver_version;
    totalGlobalMem = ram;
    available_ram = avail_ram;
    sharedMemPerBlock = 49152;
    regsPerBlock = 32768;
    warpSize = 32;
    memPitch = 2147483647.0;
    maxThreadsPerBlock = 1024;
    maxThreadsDim[0] = 1024;
    maxThreadsDim[1] = 1024;
    maxThreadsDim[2] = 64;
    for (int& g : maxGridSize) g = 65535;
    clockRate = 1250000;
    totalConstMem = 65536;
    major = 2;
    minor = 0;
    textureAlignment = 512;
    deviceOverlap = 1;
    multiProcessorCount = 8;
    // Has to come after the clock, version and multiprocessor fields, which it reads; called
    // earlier it would store the 5e10 default.
    set_peak_flops();
}

// ---------------------------------------------------------------- ATI

void COPROC_ATI::clear() {
    // As with the NVIDIA record, the base goes first because it resets the type and delay set
    // below.
    COPROC::clear();
    safe_strcpy(type, proc_type_name_xml(PROC_TYPE_AMD_GPU));
    estimated_delay = -1;
    memset(name, 0, sizeof(name));
    memset(CALVersion, 0, sizeof(CALVersion));
    version_num = 0;
    atirt_detected = false;
    amdrt_detected = false;
    unread_attr_a = 0;
    target = 0;
    localRAM = 0;
    uncachedRemoteRAM = 0;
    cachedRemoteRAM = 0;
    engineClock = 0;
    memoryClock = 0;
    wavefrontSize = 0;
    numberOfSIMD = 0;
    doublePrecision = 0;
    memset(unread_attrs_b, 0, sizeof(unread_attrs_b));
    pitch_alignment = 0;
    surface_alignment = 0;
    unread_attr_c = 0;
    maxResource1DWidth = 0;
    maxResource2DWidth = 0;
    maxResource2DHeight = 0;
}

// Same pattern as the NVIDIA reader: values that depend on others are worked out at the closing
// tag, and an error leaves a partly filled record for the caller to clear.
int COPROC_ATI::parse(XML_PARSER& xp) {
    int n;
    clear();
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/coproc_ati")) {
            if (CALVersion[0]) {
                const char* p = CALVersion;
                int a, b, c;
                // Needs three numbers joined by dots, with scan_int moving p to each dot. Anything
                // else, such as "1.4", leaves version_num at 0; text after the third number is
                // ignored.
                if (scan_int(p, a) && *p++ == '.' && scan_int(p, b) && *p++ == '.'
                    && scan_int(p, c)) {
                    // "1.4.1848" becomes 10000000 + 40000 + 1848 = 10041848. The sum is formed in
                    // long long because a first number of 215 or more already exceeds an int; such
                    // versions also leave version_num at 0.
                    long long v = (long long)a * 10000000 + (long long)b * 10000 + c;
                    if (v >= INT_MIN && v <= INT_MAX) version_num = (int)v;
                }
            }
            if (peak_flops == 0) set_peak_flops();
            // localRAM is in megabytes and available_ram in bytes. The double constant keeps the
            // product out of int, where 2048 MB would already overflow.
            if (available_ram == 0) available_ram = localRAM * 1048576.0;
            return 0;
        }
        if (parse_vendor_common(xp, *this)) continue;
        if (xp.parse_bool("have_cal", have_cal)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("CALVersion", CALVersion, sizeof(CALVersion))) continue;
        if (xp.parse_bool("amdrt_detected", amdrt_detected)) continue;
        if (xp.parse_bool("atirt_detected", atirt_detected)) continue;
        if (xp.parse_int("target", target)) continue;
        if (xp.parse_int("localRAM", localRAM)) continue;
        if (xp.parse_int("uncachedRemoteRAM", uncachedRemoteRAM)) continue;
        if (xp.parse_int("cachedRemoteRAM", cachedRemoteRAM)) continue;
        if (xp.parse_int("engineClock", engineClock)) continue;
        if (xp.parse_int("memoryClock", memoryClock)) continue;
        if (xp.parse_int("wavefrontSize", wavefrontSize)) continue;
        if (xp.parse_int("numberOfSIMD", numberOfSIMD)) continue;
        // Goes through a temporary so that any non-zero number is stored as 1.
        if (xp.parse_int("doublePrecision", n)) {
            doublePrecision = n ? 1 : 0;
            continue;
        }
        if (xp.parse_int("pitch_alignment", pitch_alignment)) continue;
        if (xp.parse_int("surface_alignment", surface_alignment)) continue;
        if (xp.parse_int("maxResource1DWidth", maxResource1DWidth)) continue;
        if (xp.parse_int("maxResource2DWidth", maxResource2DWidth)) continue;
        if (xp.parse_int("maxResource2DHeight", maxResource2DHeight)) continue;
        if (xp.match_tag("coproc_opencl")) {
            int retval = opencl_prop.parse(xp, "/coproc_opencl");
            if (retval) return retval;
        }
    }
    return ERR_XML_SYNTAX;
}

// The SIMD count selects the formula. Once it is non-zero the OpenCL figures are not consulted, so
// a missing wavefront size or engine clock leads straight to the 5e10 default.
void COPROC_ATI::set_peak_flops() {
    double x = 0;
    if (numberOfSIMD) {
        x = mega_product(numberOfSIMD, wavefrontSize, engineClock, 5);
    } else if (opencl_prop.max_compute_units) {
        x = mega_product(opencl_prop.max_compute_units, opencl_prop.max_clock_frequency, 80, 1);
    }
    peak_flops = (x > 0) ? x : 5e10;
}

// version_num has no element of its own, because the reader works it out again from CALVersion.
void COPROC_ATI::write_xml(MIOFILE& out) const {
    out.printf("    <coproc_ati>\n");
    write_vendor_common(out, *this);
    out.printf("        <have_cal>%d</have_cal>\n", have_cal ? 1 : 0);
    write_text(out, "        ", "name", name);
    write_text(out, "        ", "CALVersion", CALVersion);
    out.printf("        <amdrt_detected>%d</amdrt_detected>\n"
               "        <atirt_detected>%d</atirt_detected>\n"
               "        <target>%d</target>\n"
               "        <localRAM>%d</localRAM>\n"
               "        <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
               "        <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
               "        <engineClock>%d</engineClock>\n"
               "        <memoryClock>%d</memoryClock>\n"
               "        <wavefrontSize>%d</wavefrontSize>\n"
               "        <numberOfSIMD>%d</numberOfSIMD>\n"
               "        <doublePrecision>%d</doublePrecision>\n"
               "        <pitch_alignment>%d</pitch_alignment>\n"
               "        <surface_alignment>%d</surface_alignment>\n"
               "        <maxResource1DWidth>%d</maxResource1DWidth>\n"
               "        <maxResource2DWidth>%d</maxResource2DWidth>\n"
               "        <maxResource2DHeight>%d</maxResource2DHeight>\n",
               amdrt_detected ? 1 : 0, atirt_detected ? 1 : 0, target, localRAM,
               uncachedRemoteRAM, cachedRemoteRAM, engineClock, memoryClock,
               wavefrontSize, numberOfSIMD, doublePrecision, pitch_alignment,
               surface_alignment, maxResource1DWidth, maxResource2DWidth,
               maxResource2DHeight);
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl");
    out.printf("    </coproc_ati>\n");
}

// Local memory is printed as stored, already in megabytes, while available memory is converted
// from bytes.
void COPROC_ATI::description(char* buf, int len) const {
    if (!buf || len <= 0) return;
    snprintf(buf, len,
             "AMD/ATI GPU %s: %d instance(s), CAL version %s, %d MB local "
             "memory, %.0f MB available, %.0f GFLOPS peak%s",
             name, count, CALVersion, localRAM, available_ram / (1024. * 1024.),
             peak_flops / 1e9, doublePrecision ? ", double precision" : "");
}

void COPROC_ATI::fake(double ram, double avail_ram, int n) {
    clear();
    count = (n < 0) ? 0 : (n > MAX_COPROC_INSTANCES ? MAX_COPROC_INSTANCES : n);
    for (int i = 0; i < count; i++) device_nums[i] = i;
    have_cal = true;
    safe_strcpy(name, "Fake ATI GPU");
    safe_strcpy(CALVersion, "1.4.1848");
    // The same formula as in parse(), so a faked record equals one that was written out and read
    // back. Keep it in step with the CALVersion text above.
    version_num = 1 * 10000000 + 4 * 10000 + 1848;
    // Stored in whole megabytes, so any fraction of a megabyte in ram is dropped.
    localRAM = (int)(ram / 1048576.0);
    available_ram = avail_ram;
    target = 8;
    engineClock = 850;
    memoryClock = 1200;
    wavefrontSize = 64;
    numberOfSIMD = 20;
    doublePrecision = 1;
    // Comes after the SIMD, wavefront and clock fields it depends on, which here give 5.44e12.
    set_peak_flops();
}

// ---------------------------------------------------------------- Intel

void COPROC_INTEL::clear() {
    // The base is cleared first here too, then its empty type and zero delay are replaced.
    COPROC::clear();
    safe_strcpy(type, proc_type_name_xml(PROC_TYPE_INTEL_GPU));
    estimated_delay = -1;
    memset(name, 0, sizeof(name));
    memset(version, 0, sizeof(version));
}

int COPROC_INTEL::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/coproc_intel_gpu")) {
            if (peak_flops == 0) set_peak_flops();
            // This record has no memory size of its own, so the OpenCL block supplies it; without
            // that block, available memory stays 0.
            if (available_ram == 0) available_ram = (double)opencl_prop.global_mem_size;
            return 0;
        }
        if (parse_vendor_common(xp, *this)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("version", version, sizeof(version))) continue;
        if (xp.match_tag("coproc_opencl")) {
            int retval = opencl_prop.parse(xp, "/coproc_opencl");
            if (retval) return retval;
        }
    }
    return ERR_XML_SYNTAX;
}

// OpenCL figures are the only source here. The faked device gives 24 * 1100 * 8 = 211200, hence
// 2.112e11, and a device without compute units gets 4.5e10.
void COPROC_INTEL::set_peak_flops() {
    double x = 0;
    if (opencl_prop.max_compute_units) {
        x = mega_product(opencl_prop.max_compute_units, opencl_prop.max_clock_frequency, 8, 1);
    }
    peak_flops = (x > 0) ? x : 4.5e10;
}

void COPROC_INTEL::write_xml(MIOFILE& out) const {
    out.printf("    <coproc_intel_gpu>\n");
    write_vendor_common(out, *this);
    write_text(out, "        ", "name", name);
    write_text(out, "        ", "version", version);
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl");
    out.printf("    </coproc_intel_gpu>\n");
}

void COPROC_INTEL::description(char* buf, int len) const {
    if (!buf || len <= 0) return;
    snprintf(buf, len,
             "Intel GPU %s: %d instance(s), version %s, %.0f MB available, "
             "%.0f GFLOPS peak",
             name, count, version, available_ram / (1024. * 1024.), peak_flops / 1e9);
}

void COPROC_INTEL::fake(double ram, double avail_ram, int n) {
    clear();
    count = (n < 0) ? 0 : (n > MAX_COPROC_INSTANCES ? MAX_COPROC_INSTANCES : n);
    for (int i = 0; i < count; i++) device_nums[i] = i;
    // Without this flag write_xml would leave out the OpenCL block, and with it the total memory
    // and the figures behind the speed.
    have_opencl = true;
    safe_strcpy(name, "Fake Intel GPU");
    safe_strcpy(version, "1.0");
    safe_strcpy(opencl_prop.name, "Fake Intel GPU");
    // Converting a negative double to an unsigned type is undefined, so negative sizes become 0.
    opencl_prop.global_mem_size = (unsigned long long)(ram > 0 ? ram : 0);
    opencl_prop.max_compute_units = 24;
    opencl_prop.max_clock_frequency = 1100;
    available_ram = avail_ram;
    set_peak_flops();
}

// ---------------------------------------------------------------- COPROC_REQ

int COPROC_REQ::parse(XML_PARSER& xp) {
    // Reads a <coproc> request after its opening tag. The count is a double, so a share of a
    // device such as 0.5 can be asked for. As in COPROC::parse, a missing type is an error.
    memset(type, 0, sizeof(type));
    count = 0;
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/coproc")) return type[0] ? 0 : ERR_XML_SYNTAX;
        if (xp.parse_str("type", type, sizeof(type))) continue;
        if (xp.parse_double("count", count)) continue;
    }
    return ERR_XML_SYNTAX;
}

// ---------------------------------------------------------------- COPROCS

void COPROCS::clear() {
    for (COPROC& c : coprocs) c.clear();
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
    // The count must be 0 before add() runs, so that the CPU entry lands in slot 0. The loops over
    // coprocessors rely on this and start at 1.
    count = 0;
    COPROC cpu;
    safe_strcpy(cpu.type, proc_type_name_xml(PROC_TYPE_CPU));
    add(cpu);
}

// Copies c into the next free slot, or refuses it and leaves the table unchanged when the table is
// full or the type is already there. The search skips slot 0, the CPU entry. Only the COPROC part
// of a vendor record is stored.
int COPROCS::add(COPROC& c) {
    if (count >= MAX_RSC) return ERR_BUFFER_OVERFLOW;
    for (int i = 1; i < count; i++) {
        if (!strcmp(c.type, coprocs[i].type)) return ERR_DUPLICATE_TYPE;
    }
    coprocs[count++] = c;
    return 0;
}

// Reads the body of <coprocs> after its opening tag. Vendor blocks go into their own full records,
// and the table gets a copy of the common part. A block that fails is dropped and reading goes on,
// so 0 does not mean that every block was accepted.
int COPROCS::parse(XML_PARSER& xp) {
    clear();
    // A full table drops further entries: the records are only carried, and
    // writing past the table would corrupt what follows it.
    auto append = [this](const COPROC& c) {
        // Unlike add(), this does not look for a duplicate type, so two generic entries of the
        // same type are both kept.
        if (count < MAX_RSC) coprocs[count++] = c;
    };
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/coprocs")) return 0;
        if (xp.match_tag("coproc_cuda")) {
            // Clearing removes whatever was read before the failure, so later code does not see
            // half a device.
            if (nvidia.parse(xp)) nvidia.clear();
            else append(nvidia);
            continue;
        }
        if (xp.match_tag("coproc_ati")) {
            if (ati.parse(xp)) ati.clear();
            else append(ati);
            continue;
        }
        if (xp.match_tag("coproc_intel_gpu")) {
            if (intel_gpu.parse(xp)) intel_gpu.clear();
            else append(intel_gpu);
            continue;
        }
        if (xp.match_tag("coproc")) {
            COPROC c;
            int retval = c.parse(xp);
            if (retval) fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
            else append(c);
        }
    }
    return ERR_XML_SYNTAX;
}

// True when entry e is the copy of vendor record v that the reader made.
static bool is_copy_of(const COPROC& e, const COPROC& v) {
    // Table entries hold no link to their vendor record, so the match is made by value. Code that
    // changes the count, speed or available memory of one must change the other as well; otherwise
    // write_xml falls back to a generic <coproc> and the vendor fields are lost.
    return !strcmp(e.type, v.type) && e.count == v.count
        && e.peak_flops == v.peak_flops && e.available_ram == v.available_ram;
}

void COPROCS::write_xml(MIOFILE& out) const {
    // Each vendor record is written at most once. If two entries match the same record, the second
    // goes out as a generic <coproc>.
    bool nvidia_done = false, ati_done = false, intel_done = false;
    out.printf("<coprocs>\n");
    // The CPU in slot 0 is left out, because clear() puts it back when the block is read.
    for (int i = 1; i < count && i < MAX_RSC; i++) {
        const COPROC& e = coprocs[i];
        if (!nvidia_done && is_copy_of(e, nvidia)) {
            nvidia.write_xml(out);
            nvidia_done = true;
        } else if (!ati_done && is_copy_of(e, ati)) {
            ati.write_xml(out);
            ati_done = true;
        } else if (!intel_done && is_copy_of(e, intel_gpu)) {
            intel_gpu.write_xml(out);
            intel_done = true;
        } else {
            e.write_xml(out);
        }
    }
    out.printf("</coprocs>\n");
}

void COPROCS::summary_string(char* buf, int len) const {
    if (!buf || len <= 0) return;
    // Items are appended one by one, so the buffer has to start as an empty string; it also stays
    // empty when there are no coprocessors.
    buf[0] = 0;
    for (int i = 1; i < count && i < MAX_RSC; i++) {
        const COPROC& e = coprocs[i];
        const char* name = "";
        if (is_copy_of(e, nvidia)) name = nvidia.name;
        else if (is_copy_of(e, ati)) name = ati.name;
        else if (is_copy_of(e, intel_gpu)) name = intel_gpu.name;
        // A type that is not recognised is shown by its raw name instead of as "unknown".
        int num = coproc_type_name_to_num(e.type);
        char item[600];
        // Typical output is "NVIDIA GPU: 2 x Fake NVIDIA GPU; Intel GPU: 1". The model name
        // appears only for entries that match a vendor record with a name. An item longer than 599
        // characters is cut.
        snprintf(item, sizeof(item), "%s%s: %d%s%s", i > 1 ? "; " : "",
                 num >= 0 ? proc_type_name(num) : e.type, e.count,
                 name[0] ? " x " : "", name);
        nuvix_strlcat(buf, item, len);
    }
}
