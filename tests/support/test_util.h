// Shared helpers for the test programs: a private temporary directory per
// test, whole-file read and write, and polling a condition with a deadline
// (tests never synchronise with fixed sleeps).
// Test code only; nothing here is linked into the product.
#ifndef NUVIX_TEST_UTIL_H
#define NUVIX_TEST_UTIL_H

#include <functional>
#include <string>

namespace nuvix_test {

// A fresh directory made with mkdtemp under $TMPDIR (or /tmp); it and
// everything below it are removed when the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

// Writes (truncating) text to path; returns false on any failure.
bool write_file(const std::string& path, const std::string& text);
// Whole contents of path; empty string when it cannot be read.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// Removes path and, for a directory, everything below it. Returns false when
// something could not be removed.
bool remove_tree(const std::string& path);

// Calls pred every poll_seconds until it returns true or deadline_seconds
// have passed; returns the last result.
bool wait_until(const std::function<bool()>& pred, double deadline_seconds,
                double poll_seconds = 0.01);

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z', ...); 0 when there is none.
char process_state(int pid);

}  // namespace nuvix_test

using nuvix_test::TempDir;
using nuvix_test::write_file;
using nuvix_test::read_file;
using nuvix_test::file_exists;
using nuvix_test::wait_until;

#endif
