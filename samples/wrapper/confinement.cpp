// Confinement settings from job.xml and NUVIX_CONFINE, and the kernel ruleset built before the
// fork. The kernel interface is Landlock, driven through syscall(2) with the few structures and
// numbers its documented ABI fixes, so that the build needs no recent kernel headers.
#include "confinement.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "error_numbers.h"
#include "init_data.h"
#include "nuvix_api.h"
#include "startup_log.h"
#include "xml_parser.h"

#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#endif
#ifndef __NR_landlock_add_rule
#define __NR_landlock_add_rule 445
#endif

const char* const CONFINE_TMP_DIR_NAME = "nuvix_tmp";

namespace {

// Access rights of files, by the ABI version that introduced them.
const uint64_t FS_EXECUTE = 1ULL << 0;
const uint64_t FS_WRITE_FILE = 1ULL << 1;
const uint64_t FS_READ_FILE = 1ULL << 2;
const uint64_t FS_READ_DIR = 1ULL << 3;
const uint64_t FS_ABI1_ALL = (1ULL << 13) - 1;  // the above, removing and making entries
const uint64_t FS_REFER = 1ULL << 13;           // ABI 2: links and renames across directories
const uint64_t FS_TRUNCATE = 1ULL << 14;        // ABI 3
const uint64_t FS_IOCTL_DEV = 1ULL << 15;       // ABI 5
// The only rights a rule on a file (not a directory) may hold.
const uint64_t FS_FILE_RIGHTS = FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_TRUNCATE | FS_IOCTL_DEV;

const uint64_t NET_BIND_TCP = 1ULL << 0;     // ABI 4
const uint64_t NET_CONNECT_TCP = 1ULL << 1;  // ABI 4
const uint64_t SCOPE_ABSTRACT_UNIX = 1ULL << 0;  // ABI 6
const uint64_t SCOPE_SIGNAL = 1ULL << 1;         // ABI 6

const int RULE_PATH_BENEATH = 1;
const unsigned CREATE_RULESET_VERSION = 1U << 0;

// The ruleset's attributes; a kernel of an older ABI takes a prefix of it.
struct RULESET_ATTR {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;  // ABI 4
    uint64_t scoped;              // ABI 6
};

struct __attribute__((packed)) PATH_BENEATH_ATTR {
    uint64_t allowed_access;
    int32_t parent_fd;
};

const uint64_t READ_EXEC = FS_EXECUTE | FS_READ_FILE | FS_READ_DIR;
const uint64_t READ_ONLY = FS_READ_FILE | FS_READ_DIR;
const uint64_t ALL_FS = ~0ULL;  // cut to what the ruleset handles

uint64_t handled_fs_rights(int abi) {
    uint64_t rights = FS_ABI1_ALL;
    if (abi >= 2) rights |= FS_REFER;
    if (abi >= 3) rights |= FS_TRUNCATE;
    if (abi >= 5) rights |= FS_IOCTL_DEV;
    return rights;
}

// The ruleset being filled and the file rights it handles (a rule may grant no others).
struct RULE_BUILDER {
    int ruleset_fd;
    uint64_t handled;
};

// 0, or the errno of opening the path or adding its rule. Rights that only a directory may
// hold ask for a directory, so that no fstat is needed to tell which rule a path can take.
int add_path_rule(const RULE_BUILDER& b, const std::string& path, uint64_t rights) {
    uint64_t allowed = rights & b.handled;
    bool directory_rights = (allowed & ~FS_FILE_RIGHTS) != 0;
    int fd = open(path.c_str(), O_PATH | O_CLOEXEC | (directory_rights ? O_DIRECTORY : 0));
    if (fd < 0 && directory_rights && errno == ENOTDIR) {
        allowed &= FS_FILE_RIGHTS;
        fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    }
    if (fd < 0) return errno;
    PATH_BENEATH_ATTR attr;
    attr.allowed_access = allowed;
    attr.parent_fd = fd;
    int err = 0;
    if (allowed && syscall(__NR_landlock_add_rule, b.ruleset_fd, RULE_PATH_BENEATH, &attr, 0) != 0) {
        err = errno;
    }
    close(fd);
    return err;
}

// Entries of dir whose names begin with prefix, as full paths.
std::vector<std::string> entries_starting(const char* dir, const char* prefix) {
    std::vector<std::string> found;
    DIR* d = opendir(dir);
    if (!d) return found;
    size_t n = strlen(prefix);
    std::string base = std::string(dir) + "/";
    while (struct dirent* e = readdir(d)) {
        if (!strncmp(e->d_name, prefix, n)) found.push_back(base + e->d_name);
    }
    closedir(d);
    return found;
}

struct DEFAULT_RULE {
    std::string path;
    uint64_t rights;
};

// Everything a confined program may reach without a grant; a path that does not exist here
// is simply not granted.
std::vector<DEFAULT_RULE> default_rules(const CONFINEMENT& c) {
    std::vector<DEFAULT_RULE> rules;
    if (!c.project_dir.empty()) rules.push_back({c.project_dir, READ_EXEC});
    // The library directories are those the ABIs of Linux name (a scan of / for lib* cost more
    // than the rest of the preparation on a disk file system, at every start).
    const char* system_dirs[] = {"/usr", "/bin", "/sbin", "/etc", "/opt", "/lib", "/lib32", "/lib64", "/libx32"};
    for (const char* dir : system_dirs) rules.push_back({dir, READ_EXEC});
    rules.push_back({"/proc", READ_ONLY});
    rules.push_back({"/sys", READ_ONLY});
    // Writable ones with truncation, which a shell's "> /dev/null" asks for; no ioctl of a
    // terminal (it could push input into the volunteer's shell).
    const uint64_t dev_rw = FS_READ_FILE | FS_WRITE_FILE | FS_TRUNCATE;
    rules.push_back({"/dev/null", dev_rw});
    rules.push_back({"/dev/zero", dev_rw});
    rules.push_back({"/dev/random", FS_READ_FILE});
    rules.push_back({"/dev/urandom", FS_READ_FILE});
    rules.push_back({"/dev/tty", FS_WRITE_FILE | FS_TRUNCATE});
    if (c.coprocessor) {
        // GPU drivers speak to their nodes through ioctl.
        const uint64_t gpu = READ_ONLY | FS_WRITE_FILE | FS_IOCTL_DEV;
        for (const std::string& node : entries_starting("/dev", "nvidia")) rules.push_back({node, gpu});
        rules.push_back({"/dev/dri", gpu});
        rules.push_back({"/dev/kfd", gpu});
    }
    if (c.network) {
        // Name resolution reads resolv.conf, which some systems keep under /run.
        char real[PATH_MAX];
        if (realpath("/etc/resolv.conf", real) && strncmp(real, "/etc/", 5)) {
            rules.push_back({real, FS_READ_FILE});
        }
    }
    return rules;
}

// Words for a rule's rights, as a checker shows them.
std::string rights_text(uint64_t rights) {
    if (rights == ALL_FS) return "everything";
    std::vector<std::string> words;
    if (rights & (FS_READ_FILE | FS_READ_DIR)) words.push_back("read");
    if (rights & FS_WRITE_FILE) words.push_back("write");
    if (rights & FS_EXECUTE) words.push_back("execute");
    if (rights & FS_IOCTL_DEV) words.push_back("device control");
    std::string out;
    for (size_t i = 0; i < words.size(); i++) {
        if (i) out += i + 1 == words.size() ? " and " : ", ";
        out += words[i];
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

std::string abi_text(int abi) {
    return "(Landlock ABI " + std::to_string(abi) + ")";
}

void confine_message(const char* what, const char* text) {
    char prefix[256];
    startup_message("%s job.xml: confine: %s%s\n", nuvix_msg_prefix(prefix, sizeof(prefix)), what, text);
}

// An absolute form of path against the working directory; empty when there is none.
std::string absolute_path(const char* path) {
    if (!path || !path[0]) return "";
    if (path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) return "";
    std::string p = path;
    if (p == ".") return cwd;
    if (p.compare(0, 2, "./") == 0) p = p.substr(2);
    return std::string(cwd) + "/" + p;
}

// The private temporary directory: made 0700, or a directory already there kept. Anything
// else under the name (a task's link from an earlier run) is replaced.
int make_tmp_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0) return 0;
    if (errno != EEXIST) return errno;
    struct stat sb;
    if (lstat(path.c_str(), &sb) != 0) return errno;
    if (S_ISDIR(sb.st_mode)) return 0;
    if (unlink(path.c_str()) != 0) return errno;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return 0;
}

const char* const PROJECT_DIR_MACRO = "$PROJECT_DIR";

bool starts_with_project_dir(const std::string& path) {
    size_t n = strlen(PROJECT_DIR_MACRO);
    return path.compare(0, n, PROJECT_DIR_MACRO) == 0 && (path.size() == n || path[n] == '/');
}

// Absolute, or under the project directory (known only once the initialisation data is read);
// never with a ".." component, which would make a grant mean something else than it reads.
bool grant_path_usable(const std::string& path) {
    if (path.empty() || (path[0] != '/' && !starts_with_project_dir(path))) return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (path.compare(start, slash - start, "..") == 0) return false;
        start = slash + 1;
    }
    return true;
}

// Grants under $PROJECT_DIR made absolute; without a project directory they are dropped
// (the macro would name the slot, which is granted anyway).
void expand_grants(std::vector<std::string>& paths, const std::string& project_dir) {
    std::vector<std::string> out;
    for (const std::string& p : paths) {
        if (!starts_with_project_dir(p)) {
            out.push_back(p);
        } else if (!project_dir.empty()) {
            out.push_back(project_dir + p.substr(strlen(PROJECT_DIR_MACRO)));
        }
    }
    paths.swap(out);
}

}  // namespace

int parse_confine(XML_PARSER& xp, CONFINEMENT& c, CONFINE_PROBLEMS* problems) {
    std::string path;
    int error = 0;
    c.requested = true;
    // <confine/>: the defaults, nothing granted.
    if (xp.match_tag("confine/")) return 0;
    while (!xp.get_tag()) {
        if (xp.token_is_tag && xp.match_tag("/confine")) return error;
        bool network = false;
        if (xp.token_is_tag && xp.parse_bool("network", network)) {
            if (network) c.network = true;
            continue;
        }
        std::vector<std::string>* list = nullptr;
        if (xp.token_is_tag && xp.parse_string("read", path)) list = &c.read_paths;
        if (!list && xp.token_is_tag && xp.parse_string("write", path)) list = &c.write_paths;
        if (list) {
            if (!grant_path_usable(path)) {
                if (problems) {
                    problems->refused_paths.push_back(path);
                    error = ERR_BAD_FILENAME;
                    continue;
                }
                confine_message("a granted path must be absolute or begin with $PROJECT_DIR, "
                                "without \"..\": ",
                                path.empty() ? "(empty)" : path.c_str());
                error = ERR_BAD_FILENAME;
            } else {
                list->push_back(path);
            }
            continue;
        }
        if (problems) {
            problems->unknown_tags.push_back(xp.token);
            continue;
        }
        char prefix[256];
        startup_message("%s unexpected tag in job.xml: %s\n", nuvix_msg_prefix(prefix, sizeof(prefix)),
                        xp.token);
    }
    return ERR_XML_SYNTAX;
}

CONFINE_MODE confine_mode_from_env(const char* value) {
    if (!value) return CONFINE_OFF;
    if (!strcmp(value, "1")) return CONFINE_ON;
    if (!strcmp(value, "required")) return CONFINE_REQUIRED;
    return CONFINE_OFF;
}

bool init_data_gives_coprocessor(const APP_INIT_DATA& aid) {
    if (aid.gpu_device_num >= 0) return true;
    return aid.gpu_type[0] && strcmp(aid.gpu_type, "CPU") != 0;
}

int complete_confinement(CONFINEMENT& c, CONFINE_MODE volunteer, const char* slot_dir,
                         const char* project_dir, bool coprocessor) {
    c.mode = volunteer;
    if (c.requested && c.mode == CONFINE_OFF) c.mode = CONFINE_ON;
    c.slot_dir = absolute_path(slot_dir);
    c.project_dir = absolute_path(project_dir);
    c.coprocessor = coprocessor;
    expand_grants(c.read_paths, c.project_dir);
    expand_grants(c.write_paths, c.project_dir);
    bool project_lost = project_dir && project_dir[0] && c.project_dir.empty();
    if (c.slot_dir.empty() || project_lost) return ERR_BAD_FILENAME;
    c.tmp_dir = c.slot_dir + "/" + CONFINE_TMP_DIR_NAME;
    return 0;
}

int landlock_abi() {
    long abi = syscall(__NR_landlock_create_ruleset, nullptr, 0, CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : (int)abi;
}

// What the kernel of abi cannot give of what c asks for.
static std::vector<std::string> missing_protections(const CONFINEMENT& c, int abi) {
    std::vector<std::string> missing;
    if (abi < 1) missing.push_back("files");
    if (abi < 4 && !c.network) missing.push_back("TCP bind and connect");
    if (abi < 6) {
        missing.push_back("signals");
        missing.push_back("abstract UNIX sockets");
    }
    return missing;
}

static std::vector<std::string> protections_in_force(const CONFINEMENT& c, int abi) {
    std::vector<std::string> in_force;
    if (abi >= 1) in_force.push_back("files");
    if (abi >= 4 && !c.network) in_force.push_back("TCP bind and connect");
    if (abi >= 6) {
        in_force.push_back("signals");
        in_force.push_back("abstract UNIX sockets");
    }
    return in_force;
}

// Creates the ruleset and adds every rule; 0 or an errno (then no descriptor is left open).
static int build_ruleset(const CONFINEMENT& c, int abi, int& ruleset_fd, std::vector<std::string>& notes) {
    RULESET_ATTR attr;
    memset(&attr, 0, sizeof(attr));
    attr.handled_access_fs = handled_fs_rights(abi);
    size_t size = sizeof(attr.handled_access_fs);
    if (abi >= 4) {
        if (!c.network) attr.handled_access_net = NET_BIND_TCP | NET_CONNECT_TCP;
        size += sizeof(attr.handled_access_net);
    }
    if (abi >= 6) {
        attr.scoped = SCOPE_ABSTRACT_UNIX | SCOPE_SIGNAL;
        size += sizeof(attr.scoped);
    }
    int fd = (int)syscall(__NR_landlock_create_ruleset, &attr, size, 0);
    if (fd < 0) return errno;
    RULE_BUILDER b = {fd, attr.handled_access_fs};
    // The slot and its temporary directory must be reachable, or nothing could run.
    int err = add_path_rule(b, c.slot_dir, ALL_FS);
    if (err) {
        close(fd);
        return err;
    }
    for (const DEFAULT_RULE& r : default_rules(c)) add_path_rule(b, r.path, r.rights);
    const std::pair<const std::vector<std::string>*, uint64_t> grants[] = {
        {&c.read_paths, READ_EXEC}, {&c.write_paths, ALL_FS}};
    for (const auto& g : grants) {
        for (const std::string& path : *g.first) {
            int e = add_path_rule(b, path, g.second);
            if (e) notes.push_back("confinement: " + path + " not granted: " + strerror(e));
        }
    }
    ruleset_fd = fd;
    return 0;
}

int prepare_confinement(const CONFINEMENT& c, int abi, CONFINE_PLAN& plan, std::string& line,
                        std::vector<std::string>& notes) {
    plan.ruleset_fd = -1;
    line.clear();
    if (c.mode == CONFINE_OFF) return 0;
    std::vector<std::string> missing = missing_protections(c, abi);
    if (c.mode == CONFINE_REQUIRED && !missing.empty()) {
        line = "confinement required but not to be had";
        line += abi < 1 ? ": this kernel offers no Landlock"
                        : " " + abi_text(abi) + ": this kernel does not confine " + join(missing, ", ");
        return ERR_NOT_IMPLEMENTED;
    }
    int err = make_tmp_dir(c.tmp_dir);
    if (!err && abi >= 1) err = build_ruleset(c, abi, plan.ruleset_fd, notes);
    if (err) {
        if (c.mode == CONFINE_REQUIRED) {
            line = std::string("confinement required but not to be had: ") + strerror(err);
            return ERR_NOT_IMPLEMENTED;
        }
        line = std::string("confinement not in force: ") + strerror(err);
        return 0;
    }
    if (abi < 1) {
        line = "confinement not in force: this kernel offers no Landlock";
        return 0;
    }
    line = "confinement in force " + abi_text(abi) + ": " + join(protections_in_force(c, abi), ", ");
    if (c.network) line += "; TCP granted by the job";
    if (!missing.empty()) line += "; not confined by this kernel: " + join(missing, ", ");
    return 0;
}

std::vector<std::string> confinement_allowances(const CONFINEMENT& c) {
    std::vector<std::string> lines;
    lines.push_back((c.slot_dir.empty() ? std::string("the slot") : c.slot_dir) + ": everything");
    for (const DEFAULT_RULE& r : default_rules(c)) {
        struct stat sb;
        if (stat(r.path.c_str(), &sb) == 0) lines.push_back(r.path + ": " + rights_text(r.rights));
    }
    for (const std::string& p : c.read_paths) {
        lines.push_back(p + ": " + rights_text(READ_EXEC) + " (granted)");
    }
    for (const std::string& p : c.write_paths) lines.push_back(p + ": everything (granted)");
    lines.push_back(c.network ? "TCP: granted" : "TCP: no bind, no connect");
    lines.push_back("signals and abstract UNIX sockets: the program's own processes only");
    return lines;
}

int start_confinement(CONFINEMENT& c, const char* volunteer_value, const APP_INIT_DATA& aid,
                      CONFINE_PLAN& plan, std::string& line) {
    char prefix[256];
    plan.ruleset_fd = -1;
    line.clear();
    CONFINE_MODE volunteer = confine_mode_from_env(volunteer_value);
    if (!c.requested && volunteer == CONFINE_OFF) return 0;
    int retval = complete_confinement(c, volunteer, ".", aid.project_dir, init_data_gives_coprocessor(aid));
    std::vector<std::string> notes;
    if (retval) {
        line = "confinement not in force: the slot or project directory has no absolute path";
        if (c.mode == CONFINE_REQUIRED) {
            line = "confinement required but not to be had: the slot or project directory has no absolute path";
            retval = ERR_NOT_IMPLEMENTED;
        } else {
            retval = 0;
        }
    } else {
        retval = prepare_confinement(c, landlock_abi(), plan, line, notes);
    }
    for (const std::string& note : notes) {
        fprintf(stderr, "%s %s\n", nuvix_msg_prefix(prefix, sizeof(prefix)), note.c_str());
    }
    fprintf(stderr, "%s %s\n", nuvix_msg_prefix(prefix, sizeof(prefix)), line.c_str());
    return retval;
}

void release_confinement(CONFINE_PLAN& plan) {
    if (plan.ruleset_fd >= 0) close(plan.ruleset_fd);
    plan.ruleset_fd = -1;
}

void set_confined_tmpdir(const CONFINEMENT& c, std::vector<std::string>& env, bool keep_own) {
    if (c.mode == CONFINE_OFF) return;
    std::string entry = "TMPDIR=" + c.tmp_dir;
    for (std::string& e : env) {
        if (e.compare(0, 7, "TMPDIR=") != 0) continue;
        if (!keep_own) e = entry;
        return;
    }
    env.push_back(entry);
}
