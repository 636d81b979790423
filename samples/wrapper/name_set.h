// Compact lists of file names for slots of a hundred thousand files: the names lie one after
// another in 64 KiB blocks, with one pointer per name in the order they were added, about
// 9 bytes beyond each name's length. Once sorted, a list answers exact, case-sensitive
// membership questions by binary search.
#ifndef NUVIX_NAME_SET_H
#define NUVIX_NAME_SET_H

#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

class NAME_SET {
public:
    // Copies name (up to its terminating null) into the list.
    void add(const char* name);
    size_t size() const { return names.size(); }
    const char* operator[](size_t i) const { return names[i]; }

    // Sorts the names and drops repeats; contains() needs it.
    void sort_unique();
    bool contains(const char* name) const;

    // Appends the names, in order, to out and empties this list, giving back its blocks as it
    // goes, so that the two forms are never held whole at the same time.
    void move_to(std::vector<std::string>& out);
    void clear();

private:
    static constexpr size_t BLOCK_SIZE = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t used = BLOCK_SIZE;  // of the last block; full when there is none
    std::vector<const char*> names;
    bool sorted = false;
};

#endif
