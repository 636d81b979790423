/*
 * Fills one static table of function pointers per library through dlopen and dlsym, and hands out
 * its address only when every listed symbol was found.
 */
#include "zip_engine.h"

#include <dlfcn.h>
#include <stddef.h>

namespace {

// Debian 12 ships the library as libzip4; the unversioned name covers development installs.
const char* const kLibraryNames[] = {"libzip.so.5", "libzip.so.4", "libzip.so"};

// The library's ABI has been 1 since its first shared release.
const char* const kZlibNames[] = {"libz.so.1", "libz.so"};

// Relies on the locals engine, handle and complete of the function it expands in; one missing
// symbol keeps complete false.
#define NUVIX_ZIP_RESOLVE(name)                                                 \
    engine.name = reinterpret_cast<decltype(engine.name)>(dlsym(handle, #name)); \
    complete = complete && engine.name;

void* open_first(const char* const* names, size_t count) {
    for (size_t i = 0; i < count; i++) {
        void* handle = dlopen(names[i], RTLD_NOW | RTLD_LOCAL);
        if (handle) return handle;
    }
    return nullptr;
}

bool load(ZIP_ENGINE& engine) {
    void* handle = open_first(kLibraryNames, sizeof kLibraryNames / sizeof kLibraryNames[0]);
    if (!handle) return false;
    bool complete = true;
    NUVIX_ZIP_ENTRY_POINTS(NUVIX_ZIP_RESOLVE)
    if (!complete) dlclose(handle);
    // On success the handle stays open for the life of the process, since the pointers lead into
    // the library.
    return complete;
}

bool load_zlib(ZLIB_ENGINE& engine) {
    void* handle = open_first(kZlibNames, sizeof kZlibNames / sizeof kZlibNames[0]);
    if (!handle) return false;
    bool complete = true;
    NUVIX_ZLIB_ENTRY_POINTS(NUVIX_ZIP_RESOLVE)
    if (!complete) dlclose(handle);
    return complete;
}

#undef NUVIX_ZIP_RESOLVE

}  // namespace

const ZIP_ENGINE* zip_engine() {
    static ZIP_ENGINE engine;
    // Runs once, even when threads race here; a failure is remembered, not retried.
    static const bool loaded = load(engine);
    return loaded ? &engine : nullptr;
}

const ZLIB_ENGINE* zlib_engine() {
    static ZLIB_ENGINE engine;
    static const bool loaded = load_zlib(engine);
    return loaded ? &engine : nullptr;
}
