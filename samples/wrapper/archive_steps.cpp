// Input unpacking and output packing of the job runner.
#include "archive_steps.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "confined_open.h"
#include "error_numbers.h"
#include "filesys.h"
#include "init_data.h"
#include "job_end.h"
#include "job_file.h"
#include "logical_names.h"
#include "nuvix_api.h"
#include "name_set.h"
#include "regexp.h"
#include "slot_files.h"
#include "startup_log.h"
#include "str_util.h"
#include "zip_facade.h"
#include "zip_inspect.h"

static const char* INITIAL_FILE_LIST = "initial_file_list";
static const char* INITIAL_FILE_LIST_TEMP = "initial_file_list_temp";
static const char* TEMP_ARCHIVE = "temp.zip";

// A failed archive step ends the job as every ending does. The compiled patterns are
// released first: a leak checker run at exit would otherwise report them.
static void end_job(int status) {
  clear_job_description();
  exit_job_runner(status);
}

// The unzip failure as the client knows it, followed by what the number means.
static void unzip_failed(int r) {
  startup_message("nuvix_unzip() error: %d\n", r);
  startup_message("%s\n", nuvix_zip_error_text(r));
  end_job(1);
}

// The slot's disk allowance from the init data, in bytes; 0 when none is given. Input
// archives are unpacked before the runtime reads the init data, so it is read here too,
// with the same reader, and only when an archive is there to unpack.
static unsigned long long disk_allowance() {
  bool not_regular = false;
  FILE* f = open_regular_for_reading(INIT_DATA_FILE, not_regular);
  if (!f) return 0;
  APP_INIT_DATA init;
  int r = parse_init_data_file(f, init);
  fclose(f);
  if (r || !(init.rsc_disk_bound >= 1) || init.rsc_disk_bound > 1.8e19) return 0;
  return (unsigned long long)init.rsc_disk_bound;
}

// Checks one present input archive before anything of any archive is written: it must be a
// regular file (a FIFO would block the job runner in open) and none of its entries may land
// on a file the system keeps in the slot (a checkpoint or channel file from an archive would
// skip tasks or cut the job off from the client).
static void check_input_archive(const std::string& name, const std::string& path,
                                unsigned long long& recorded_bytes) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    startup_message("input archive %s is not a regular file\n", name.c_str());
    unzip_failed(NUVIX_ZIP_CANT_OPEN);
  }
  std::vector<std::string> entries;
  int r = nuvix_zip_entry_names(path, entries, &recorded_bytes);
  if (r) unzip_failed(r);
  for (const std::string& entry : entries) {
    std::string top = zip_entry_top_name(entry);
    if (!top.empty() && is_system_file(top)) {
      startup_message("input archive %s holds %s, a file the job runner keeps in the slot; "
                      "nothing is unpacked\n", name.c_str(), printable_text(entry).c_str());
      unzip_failed(NUVIX_ZIP_UNSAFE_ENTRY);
    }
  }
}

void do_unzip_inputs() {
  // A run killed midway leaves its temporaries in the slot: a pack's, as large as the
  // archive, and an extraction's staged directories with what they held so far. The lock
  // is ours, so no other run is writing them.
  if (!unzip_filenames.empty() || !zip_filename.empty()) {
    nuvix_zip_remove_leftovers(".", zip_filename.empty() ? "" : TEMP_ARCHIVE);
  }
  // Missing archives are skipped without a message: after a restart the first start has
  // deleted them once unpacked.
  std::vector<std::string> paths(unzip_filenames.size());
  std::vector<bool> present(unzip_filenames.size(), false);
  ZIP_EXTRACT_OPTIONS options;
  bool allowance_read = false;
  unsigned long long recorded_bytes = 0;  // of all present archives
  for (size_t i = 0; i < unzip_filenames.size(); i++) {
    const std::string& name = unzip_filenames[i];
    if (!nuvix_file_exists(name.c_str())) continue;
    // The same name listed twice is one archive, checked and counted once.
    if (std::find(unzip_filenames.begin(), unzip_filenames.begin() + (long)i, name) !=
        unzip_filenames.begin() + (long)i) {
      continue;
    }
    present[i] = true;
    if (!allowance_read) options.allowance = disk_allowance();
    allowance_read = true;
    // Resolving reads the file's first line: it must be a regular file before that too.
    struct stat st;
    if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      startup_message("input archive %s is not a regular file\n", name.c_str());
      unzip_failed(NUVIX_ZIP_CANT_OPEN);
    }
    nuvix_resolve_filename_s(name.c_str(), paths[i]);
    check_input_archive(name, paths[i], recorded_bytes);
  }
  // The allowance is the slot's: archives that each fit may not add up to more.
  if (options.allowance > 0 && recorded_bytes > options.allowance) {
    startup_message("input archives claim %llu bytes, the slot's disk allowance is %llu; "
                    "nothing is unpacked\n", recorded_bytes, options.allowance);
    unzip_failed(NUVIX_ZIP_OVER_ALLOWANCE);
  }
  std::string failed_entry;
  options.failed_entry = &failed_entry;
  for (size_t i = 0; i < unzip_filenames.size(); i++) {
    const std::string& name = unzip_filenames[i];
    if (!present[i]) continue;
    failed_entry.clear();
    int r = nuvix_zip_extract(paths[i], ".", options);
    if (r && !failed_entry.empty()) {
      startup_message("input archive %s: entry %s failed; nothing of the archive is unpacked\n",
                      name.c_str(), printable_text(failed_entry).c_str());
    }
    if (r) unzip_failed(r);
    r = nuvix_delete_file(name.c_str());
    if (r) startup_message("nuvix_delete_file() error: %d\n", r);
  }
}

// A slot may hold a hundred thousand files: names are kept in the compact list.
static void scan_slot(NAME_SET& names) {
  DIRREF dir = dir_open(".");
  if (!dir) return;
  char name[256];
  while (dir_scan(name, dir, sizeof name) == 0) names.add(name);
  dir_close(dir);
}

// Without a complete list every input file would later count as new output, so a list that
// cannot be written ends the job like the failed rename does.
static void fail_initial_list(bool created) {
  startup_message("can't write %s: %s\n", INITIAL_FILE_LIST_TEMP, strerror(errno));
  if (created) nuvix_delete_file(INITIAL_FILE_LIST_TEMP);
  end_job(1);
}

// One name per line, exactly as the directory holds it. A name with a newline cannot be a
// line of its own: it is written as "/" (which no name holds) and the name with "\" and
// newline escaped, so an older reader sees no such file and every name is kept whole.
static std::string initial_list_line(const std::string& name) {
  if (name.find('\n') == std::string::npos) return name;
  std::string line = "/";
  for (char c : name) {
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\n";
    } else {
      line += c;
    }
  }
  return line;
}

static std::string initial_list_name(const std::string& line) {
  if (line.empty() || line[0] != '/') return line;
  std::string name;
  for (size_t i = 1; i < line.size(); i++) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      i++;
      name += line[i] == 'n' ? '\n' : line[i];
    } else {
      name += line[i];
    }
  }
  return name;
}

void get_initial_file_list() {
  NAME_SET names;
  scan_slot(names);
  FILE* f = nuvix_fopen(INITIAL_FILE_LIST_TEMP, "w");
  if (!f) fail_initial_list(false);
  for (size_t i = 0; i < names.size(); i++) fprintf(f, "%s\n", initial_list_line(names[i]).c_str());
  bool write_error = ferror(f) != 0;
  if (fclose(f) != 0 || write_error) fail_initial_list(true);
  int r = nuvix_rename(INITIAL_FILE_LIST_TEMP, INITIAL_FILE_LIST);
  if (r) {
    startup_message("nuvix_rename() error: %d\n", r);
    end_job(1);
  }
}

static void read_initial_names(NAME_SET& names) {
  bool not_regular = false;
  FILE* f = open_regular_for_reading(INITIAL_FILE_LIST, not_regular);
  if (!f) return;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t len;
  while ((len = getline(&line, &capacity, f)) > 0) {
    if (line[len - 1] == '\n') len--;
    names.add(initial_list_name(std::string(line, (size_t)len)).c_str());
  }
  free(line);
  fclose(f);
}

void read_initial_file_list(std::vector<std::string>& names) {
  NAME_SET read;
  read_initial_names(read);
  read.move_to(names);
}

bool in_vector(const std::string& name, const std::vector<std::string>& names) {
  for (const std::string& s : names) {
    if (s == name) return true;
  }
  return false;
}

static bool matches_a_pattern(const char* name) {
  for (tag_regexp* pattern : zip_patterns) {
    regmatch match;
    if (re_exec_w(pattern, name, 1, &match) == 1) return true;
  }
  return false;
}

void get_zip_inputs(std::vector<std::string>& files) {
  NAME_SET selected;
  {
    // A slot can hold a hundred thousand files; the same exact, case-sensitive test as
    // in_vector, without a scan of the list per name.
    NAME_SET known;
    read_initial_names(known);
    known.sort_unique();
    DIRREF dir = dir_open(".");
    if (!dir) return;
    char name[256];
    while (dir_scan(name, dir, sizeof name) == 0) {
      if (known.contains(name)) continue;
      // What a crash can leave half-written, the lock and the channel file are never output.
      if (is_never_packed(name)) continue;
      if (matches_a_pattern(name)) selected.add(name);
    }
    dir_close(dir);
  }
  selected.move_to(files);
}

// As many threads as the client granted CPUs, and no more than this process may run on.
static int packing_threads() {
  int granted = aid.ncpus >= 1 ? (int)std::min(aid.ncpus, 4096.0) : 1;
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  int n = std::min(granted, online > 0 ? (int)online : 1);
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    n = std::min(n, CPU_COUNT(&allowed));
  }
  return std::max(n, 1);
}

// The directory of a soft-link file's target must take a new file.
static bool archive_target_writable(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
  struct stat sb;
  if (stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return false;
  if (access(dir.c_str(), W_OK | X_OK) != 0) return false;
  return !(stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode));
}

static void zip_failed(int r) {
  fprintf(stderr, "nuvix_zip() failed: %d\n", r);
  fprintf(stderr, "%s\n", nuvix_zip_error_text(r));
  end_job(1);
}

// One line per name that matched but is not packed, so that a project finds out why an
// output is missing: the link's target is shown as the link holds it.
static void report_skipped(const std::vector<ZIP_SKIPPED>& skipped) {
  char prefix[256];
  for (const ZIP_SKIPPED& s : skipped) {
    std::string what;
    char target[4096];
    ssize_t n = readlink(s.name.c_str(), target, sizeof target);
    if (n >= 0) what = " -> " + printable_text(std::string(target, (size_t)n));
    const char* why = "is gone";
    switch (s.reason) {
      case ZIP_SKIP_LINK_OUTSIDE: why = "leads outside the slot"; break;
      case ZIP_SKIP_LINK_TO_NOTHING: why = "leads to no file"; break;
      case ZIP_SKIP_NOT_REGULAR:
        why = S_ISDIR(s.type)    ? "is a directory"
              : S_ISFIFO(s.type) ? "is a FIFO"
              : S_ISSOCK(s.type) ? "is a socket"
              : S_ISCHR(s.type) || S_ISBLK(s.type) ? "is a device"
                                                  : "is no regular file";
        break;
      case ZIP_SKIP_MISSING: break;
    }
    fprintf(stderr, "%s output %s%s %s; not packed\n", nuvix_msg_prefix(prefix, sizeof prefix),
            printable_text(s.name).c_str(), what.c_str(), why);
  }
}

// Where a symbolic link of the slot under the archive's name leads, like a soft-link file's
// target: the directory (dirfd) and name there, followed only while it stays in the slot.
// 0 with made set when a file is there already (the archive counts as made); else the
// NUVIX_ZIP_* reason it cannot be built there.
static int link_target_in_slot(int slotfd, const std::string& link, int& dirfd, std::string& last,
                               bool& made) {
  made = false;
  dirfd = -1;
  struct stat sb;
  int fd = open_beneath(slotfd, link.c_str(), O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    bool is_dir = fstat(fd, &sb) == 0 && S_ISDIR(sb.st_mode);
    close(fd);
    if (is_dir) return NUVIX_ZIP_WRITE_FAILED;
    made = true;
    return 0;
  }
  if (errno == EXDEV) return NUVIX_ZIP_LINK_OUTSIDE;
  if (errno != ENOENT) return NUVIX_ZIP_WRITE_FAILED;
  // Dangling: the last link of the chain names the archive's place. Each link is read in
  // its directory as opened inside the slot.
  size_t slash = link.rfind('/');
  std::string at_dir = slash == std::string::npos ? "." : link.substr(0, slash);
  std::string at_name = slash == std::string::npos ? link : link.substr(slash + 1);
  int at_fd = open_beneath(slotfd, at_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at_fd < 0) return NUVIX_ZIP_WRITE_FAILED;
  for (int hops = 0; hops < 40; hops++) {
    char target[4096];
    ssize_t n = readlinkat(at_fd, at_name.c_str(), target, sizeof target - 1);
    close(at_fd);
    if (n <= 0) return NUVIX_ZIP_WRITE_FAILED;
    target[n] = '\0';
    if (target[0] == '/') return NUVIX_ZIP_LINK_OUTSIDE;
    std::string path = at_dir + "/" + target;
    size_t cut = path.rfind('/');
    std::string dir = path.substr(0, cut);
    last = path.substr(cut + 1);
    if (last.empty() || last == "." || last == "..") return NUVIX_ZIP_WRITE_FAILED;
    dirfd = open_beneath(slotfd, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return errno == EXDEV ? NUVIX_ZIP_LINK_OUTSIDE : NUVIX_ZIP_WRITE_FAILED;
    if (fstatat(dirfd, last.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return 0;  // the place
    if (!S_ISLNK(sb.st_mode)) {  // appeared meanwhile
      close(dirfd);
      dirfd = -1;
      return NUVIX_ZIP_WRITE_FAILED;
    }
    at_fd = dirfd;
    dirfd = -1;
    at_dir = dir;
    at_name = last;
  }
  close(at_fd);
  return NUVIX_ZIP_WRITE_FAILED;  // a loop
}

// The archive's name may be a soft-link file whose target does not exist yet, or a symbolic
// link: the archive counts as made only when the file it leads to exists. A target that
// cannot be written fails before the outputs are packed for nothing.
void do_zip_outputs() {
  if (zip_filename.empty()) return;
  std::string path;
  int target_dirfd = -1;  // a symbolic link's target directory; -1: path is the target
  std::string target_name;
  struct stat sb;
  if (lstat(zip_filename.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode)) {
    // A link is no soft-link file: replacing it in the slot would lose what it names, and
    // following it out of the slot would write where the task chose.
    int slotfd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (slotfd < 0) zip_failed(NUVIX_ZIP_WRITE_FAILED);
    bool made = false;
    int r = link_target_in_slot(slotfd, zip_filename, target_dirfd, target_name, made);
    close(slotfd);
    if (made) return;
    if (r) zip_failed(r);
  } else {
    nuvix_resolve_filename_s(zip_filename.c_str(), path);
    if (stat(path.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) return;
    if (!archive_target_writable(path)) zip_failed(NUVIX_ZIP_WRITE_FAILED);
  }
  std::vector<std::string> names;
  get_zip_inputs(names);
  std::vector<ZIP_SKIPPED> skipped;
  ZIP_CREATE_OPTIONS options;
  options.threads = packing_threads();
  // Every name is a file of the slot: a link is packed only as far as it stays in it.
  options.beneath = ".";
  options.skipped = &skipped;
  int r = nuvix_zip_create(TEMP_ARCHIVE, names, options);
  report_skipped(skipped);
  if (r) zip_failed(r);
  if (target_dirfd >= 0) {
    r = renameat(AT_FDCWD, TEMP_ARCHIVE, target_dirfd, target_name.c_str()) == 0 ? 0 : ERR_RENAME_FAILED;
    close(target_dirfd);
  } else {
    r = nuvix_rename(TEMP_ARCHIVE, path.c_str());
  }
  if (r) {
    fprintf(stderr, "failed to rename temp.zip: %d\n", r);
    end_job(1);
  }
}
