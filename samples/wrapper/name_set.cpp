// Names in shared blocks, found through a sorted index.
#include "name_set.h"

#include <string.h>

#include <algorithm>

void NAME_SET::add(const char* name) {
    size_t len = strlen(name) + 1;
    if (used + len > BLOCK_SIZE) {
        // A name longer than a block gets a block of its own size.
        blocks.emplace_back(new char[std::max(len, BLOCK_SIZE)]);
        used = 0;
    }
    char* at = blocks.back().get() + used;
    memcpy(at, name, len);
    used += len > BLOCK_SIZE ? BLOCK_SIZE : len;
    names.push_back(at);
    sorted = false;
}

void NAME_SET::sort_unique() {
    std::sort(names.begin(), names.end(), [](const char* a, const char* b) { return strcmp(a, b) < 0; });
    names.erase(std::unique(names.begin(), names.end(),
                            [](const char* a, const char* b) { return strcmp(a, b) == 0; }),
                names.end());
    names.shrink_to_fit();
    sorted = true;
}

bool NAME_SET::contains(const char* name) const {
    if (!sorted) {
        for (const char* n : names) {
            if (!strcmp(n, name)) return true;
        }
        return false;
    }
    auto it = std::lower_bound(names.begin(), names.end(), name,
                               [](const char* a, const char* b) { return strcmp(a, b) < 0; });
    return it != names.end() && !strcmp(*it, name);
}

void NAME_SET::move_to(std::vector<std::string>& out) {
    out.reserve(out.size() + names.size());
    // Unsorted, the names follow the blocks in order: each block is given back once its last
    // name has been copied.
    size_t block = 0;
    for (const char* name : names) {
        while (!sorted && block < blocks.size() &&
               !(name >= blocks[block].get() && name < blocks[block].get() + BLOCK_SIZE)) {
            blocks[block++].reset();
        }
        out.emplace_back(name);
    }
    clear();
}

void NAME_SET::clear() {
    std::vector<const char*>().swap(names);
    std::vector<std::unique_ptr<char[]>>().swap(blocks);
    used = BLOCK_SIZE;
    sorted = false;
}
