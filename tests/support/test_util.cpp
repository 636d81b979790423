/*
 * Filesystem, polling and /proc helpers that report failure through return values or, for TempDir,
 * an empty path. A TempDir creates its directory on construction and hands it to remove_tree on
 * destruction. process_state reads through read_file, so a vanished process shows up as empty
 * text.
 */
#include "test_util.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace nuvix_test {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    if (!base || !*base) base = "/tmp";
    std::string tmpl = std::string(base) + "/nuvix-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
    if (mkdtemp(buf.data())) {
        path_ = buf.data();
    } else {
        // Fall back to /tmp when $TMPDIR is unusable.
        std::string alt = "/tmp/nuvix-test-XXXXXX";
        std::vector<char> b2(alt.begin(), alt.end());
        b2.push_back('\0');
        if (mkdtemp(b2.data())) path_ = b2.data();
    }
}

TempDir::~TempDir() {
    // The path is empty when both mkdtemp attempts failed, and then there is nothing to remove.
    if (!path_.empty()) remove_tree(path_);
}

std::string TempDir::file(const std::string& name) const {
    return path_ + "/" + name;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // Closing first flushes the buffer, so a late write error still counts.
    return !out.fail();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool file_exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symlink exists too.
    return lstat(path.c_str(), &st) == 0;
}

bool remove_tree(const std::string& path) {
    struct stat st;
    // A missing path counts as removed. A symlink to a directory is unlinked below, never
    // descended into.
    if (lstat(path.c_str(), &st) != 0) return true;
    bool ok = true;
    if (S_ISDIR(st.st_mode)) {
        // A test may have removed permissions; restore them so we can descend.
        chmod(path.c_str(), 0700);
        DIR* d = opendir(path.c_str());
        if (d) {
            // Names are gathered first so that nothing is deleted during readdir and no directory
            // stays open across the recursion.
            std::vector<std::string> names;
            while (struct dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                names.push_back(n);
            }
            closedir(d);
            // The call stands before ok so that one failure does not skip the remaining entries.
            for (const auto& n : names) ok = remove_tree(path + "/" + n) && ok;
        }
        if (rmdir(path.c_str()) != 0) ok = false;
    } else {
        if (unlink(path.c_str()) != 0) ok = false;
    }
    return ok;
}

bool wait_until(const std::function<bool()>& pred, double deadline_seconds,
                double poll_seconds) {
    using clock = std::chrono::steady_clock;
    auto end = clock::now() + std::chrono::duration<double>(deadline_seconds);
    for (;;) {
        if (pred()) return true;
        // One last check catches a condition that came true during the final sleep.
        if (clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::duration<double>(poll_seconds));
    }
}

char process_state(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The process name may itself contain ')': in "12 (a) b) S 1" the last one is at 8, the state
    // at 10.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return 0;
    return stat[close_paren + 2];
}

}  // namespace nuvix_test
