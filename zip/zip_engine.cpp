#include "zip_engine.h"

#include <dlfcn.h>

namespace {

// Debian 12 ships the library as libzip4; the unversioned name covers development installs.
const char* const kLibraryNames[] = {"libzip.so.5", "libzip.so.4", "libzip.so"};

bool load(ZIP_ENGINE& engine) {
    void* handle = nullptr;
    for (const char* name : kLibraryNames) {
        handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (handle) break;
    }
    if (!handle) return false;
    bool complete = true;
#define NUVIX_ZIP_RESOLVE(name)                                                 \
    engine.name = reinterpret_cast<decltype(engine.name)>(dlsym(handle, #name)); \
    complete = complete && engine.name;
    NUVIX_ZIP_ENTRY_POINTS(NUVIX_ZIP_RESOLVE)
#undef NUVIX_ZIP_RESOLVE
    if (!complete) dlclose(handle);
    return complete;
}

}  // namespace

const ZIP_ENGINE* zip_engine() {
    static ZIP_ENGINE engine;
    static const bool loaded = load(engine);
    return loaded ? &engine : nullptr;
}
