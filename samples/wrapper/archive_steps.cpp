// Input unpacking and output packing of the job runner.
#include "archive_steps.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "filesys.h"
#include "init_data.h"
#include "job_end.h"
#include "job_file.h"
#include "logical_names.h"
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

// Checks one present input archive before anything of any archive is written: it must be a
// regular file (a FIFO would block the job runner in open) and none of its entries may land
// on a file the system keeps in the slot (a checkpoint or channel file from an archive would
// skip tasks or cut the job off from the client).
static void check_input_archive(const std::string& name, const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    startup_message("input archive %s is not a regular file\n", name.c_str());
    unzip_failed(NUVIX_ZIP_CANT_OPEN);
  }
  std::vector<std::string> entries;
  int r = nuvix_zip_entry_names(path, entries);
  if (r) unzip_failed(r);
  for (const std::string& entry : entries) {
    std::string top = zip_entry_top_name(entry);
    if (!top.empty() && is_system_file(top)) {
      startup_message("input archive %s holds %s, a file the job runner keeps in the slot; "
                      "nothing is unpacked\n", name.c_str(), entry.c_str());
      unzip_failed(NUVIX_ZIP_UNSAFE_ENTRY);
    }
  }
}

void do_unzip_inputs() {
  // A pack killed midway leaves its temporaries, as large as the archive, in the slot.
  if (!zip_filename.empty()) nuvix_zip_remove_temporaries(TEMP_ARCHIVE);
  // Missing archives are skipped without a message: after a restart the first start has
  // deleted them once unpacked.
  std::vector<std::string> paths(unzip_filenames.size());
  std::vector<bool> present(unzip_filenames.size(), false);
  for (size_t i = 0; i < unzip_filenames.size(); i++) {
    const std::string& name = unzip_filenames[i];
    if (!nuvix_file_exists(name.c_str())) continue;
    present[i] = true;
    // Resolving reads the file's first line: it must be a regular file before that too.
    struct stat st;
    if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      startup_message("input archive %s is not a regular file\n", name.c_str());
      unzip_failed(NUVIX_ZIP_CANT_OPEN);
    }
    nuvix_resolve_filename_s(name.c_str(), paths[i]);
    check_input_archive(name, paths[i]);
  }
  for (size_t i = 0; i < unzip_filenames.size(); i++) {
    const std::string& name = unzip_filenames[i];
    // The same name listed twice is unpacked once: the first pass deleted it.
    if (!present[i] || !nuvix_file_exists(name.c_str())) continue;
    int r = nuvix_zip(ZIP_EXTRACT, paths[i], nullptr);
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
      // The system's own files (a stale checkpoint temporary after a crash...) are never output.
      if (is_system_file(name)) continue;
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

// The archive's name may be a soft-link file whose target does not exist yet; the archive
// counts as made only when the file it resolves to exists. A target that cannot be written
// fails before the outputs are packed for nothing.
static bool archive_target_writable(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
  struct stat sb;
  if (stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return false;
  if (access(dir.c_str(), W_OK | X_OK) != 0) return false;
  return !(stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode));
}

void do_zip_outputs() {
  if (zip_filename.empty()) return;
  std::string path;
  nuvix_resolve_filename_s(zip_filename.c_str(), path);
  struct stat sb;
  if (stat(path.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) return;
  if (!archive_target_writable(path)) {
    fprintf(stderr, "nuvix_zip() failed: %d\n", NUVIX_ZIP_WRITE_FAILED);
    fprintf(stderr, "%s\n", nuvix_zip_error_text(NUVIX_ZIP_WRITE_FAILED));
    end_job(1);
  }
  std::vector<std::string> names;
  get_zip_inputs(names);
  int r = nuvix_zip(ZIP_CREATE, TEMP_ARCHIVE, &names, packing_threads());
  if (r) {
    fprintf(stderr, "nuvix_zip() failed: %d\n", r);
    fprintf(stderr, "%s\n", nuvix_zip_error_text(r));
    end_job(1);
  }
  r = nuvix_rename(TEMP_ARCHIVE, path.c_str());
  if (r) {
    fprintf(stderr, "failed to rename temp.zip: %d\n", r);
    end_job(1);
  }
}
