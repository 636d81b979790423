// System files of the slot, confinement of job-file names, non-blocking opens.
#include "slot_files.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "confinement.h"
#include "job_file.h"
#include "zip_facade.h"

bool is_system_file(const std::string& name) {
    static const char* const names[] = {
        "wrapper_checkpoint.txt", "wrapper_checkpoint.txt.tmp", "nuvix_mmap_file", "init_data.xml",
        "job.xml", "nuvix_lockfile", "nuvix_finish_called", "nuvix_temporary_exit", "stderr.txt",
        "stderr.old", "initial_file_list", "initial_file_list_temp", "nuvix_slot_claim",
        "temp.zip",
    };
    for (const char* system_name : names) {
        if (name == system_name) return true;
    }
    return !zip_filename.empty() && name == zip_filename;
}

bool is_never_packed(const std::string& name) {
    static const char* const names[] = {
        "wrapper_checkpoint.txt", "wrapper_checkpoint.txt.tmp", "initial_file_list_temp", "temp.zip",
        "nuvix_lockfile", "nuvix_slot_claim", "nuvix_mmap_file",
    };
    for (const char* never : names) {
        if (name == never) return true;
    }
    if (nuvix_zip_is_leftover(name, "temp.zip")) return true;
    // A confined program's temporary files are scratch, whatever the output patterns say.
    size_t tmp_len = strlen(CONFINE_TMP_DIR_NAME);
    if (name.compare(0, tmp_len, CONFINE_TMP_DIR_NAME) == 0 && (name.size() == tmp_len || name[tmp_len] == '/')) {
        return true;
    }
    return !zip_filename.empty() && name == zip_filename;
}

bool stays_in_slot(const std::string& name) {
    if (!name.empty() && name[0] == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        // Whole components are compared, the last one too: "a/.." is refused, "..a" passes.
        if (name.compare(start, slash - start, "..") == 0) return false;
        start = slash + 1;
    }
    return true;
}

FILE* open_regular_for_reading(const char* path, bool& not_regular, bool follow_links) {
    not_regular = false;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) return nullptr;
    struct stat st;
    // The open descriptor is tested rather than the path, so the answer concerns the very file
    // that would be read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        not_regular = true;
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "r");
    // On success the stream owns fd; otherwise it must be closed here.
    if (!f) close(fd);
    return f;
}
