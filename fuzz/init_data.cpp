// Reads arbitrary bytes as init_data.xml through a real temporary file, as
// the runtime does, then writes a record that was read whole back out, so
// that the writers see whatever the reader lets through.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "init_data.h"

static FILE* input_file;
static FILE* output_file;

// A file that nobody else can open: created, then unlinked at once.
static FILE* anonymous_file() {
    const char* tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") +
                       "/fuzz_init_data_XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0) abort();
    unlink(path.c_str());
    FILE* f = fdopen(fd, "w+");
    if (!f) abort();
    return f;
}

// Replaces the file's contents. Truncating is the dear part, so it is done
// only when the new contents are shorter than what the file holds.
static void refill(FILE* f, const uint8_t* data, size_t size) {
    rewind(f);
    if (size && fwrite(data, 1, size, f) != size) abort();
    fflush(f);
    struct stat sb;
    if (fstat(fileno(f), &sb) != 0) abort();
    if ((size_t)sb.st_size > size && ftruncate(fileno(f), (off_t)size) != 0) {
        abort();
    }
    rewind(f);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Nearly every input draws a reader message, which would flood the log
    // with hundreds of thousands of lines. Only the library's stdio stream
    // is silenced: the fuzzer keeps the stream it took at start-up and the
    // sanitizers write to descriptor 2 directly.
    FILE* quiet = fopen("/dev/null", "w");
    if (quiet) stderr = quiet;
    input_file = anonymous_file();
    output_file = anonymous_file();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    // The records are reused: building one (its host description is some
    // 60 KB) would cost more than reading the input, and the reader clears
    // the record itself.
    static APP_INIT_DATA aid;
    static APP_INIT_DATA copy;
    refill(input_file, data, size);
    // Writing costs more than reading; records read whole are enough to
    // show the writers whatever the reader can let through.
    if (parse_init_data_file(input_file, aid) != 0) return 0;
    refill(output_file, nullptr, 0);
    write_init_data_file(output_file, aid);
    copy = aid;
    return 0;
}
