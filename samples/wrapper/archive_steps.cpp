// Input unpacking and output packing of the job runner.
#include "archive_steps.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "filesys.h"
#include "job_file.h"
#include "logical_names.h"
#include "name_set.h"
#include "regexp.h"
#include "str_util.h"
#include "zip_facade.h"

static const char* INITIAL_FILE_LIST = "initial_file_list";
static const char* INITIAL_FILE_LIST_TEMP = "initial_file_list_temp";

// The plain exit of a failed archive step. The compiled patterns are released first: they
// live until the process ends, and a leak checker run at exit would otherwise report them.
static void end_job(int status) {
  clear_job_description();
  exit(status);
}

void do_unzip_inputs() {
  for (const std::string& name : unzip_filenames) {
    // Missing after a restart: the first start deleted it once unpacked.
    if (!nuvix_file_exists(name.c_str())) continue;
    std::string path;
    nuvix_resolve_filename_s(name.c_str(), path);
    int r = nuvix_zip(ZIP_EXTRACT, path, nullptr);
    if (r) {
      fprintf(stderr, "nuvix_unzip() error: %d\n", r);
      end_job(1);
    }
    r = nuvix_delete_file(name.c_str());
    if (r) fprintf(stderr, "nuvix_delete_file() error: %d\n", r);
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
  fprintf(stderr, "can't write %s: %s\n", INITIAL_FILE_LIST_TEMP, strerror(errno));
  if (created) nuvix_delete_file(INITIAL_FILE_LIST_TEMP);
  end_job(1);
}

void get_initial_file_list() {
  NAME_SET names;
  scan_slot(names);
  FILE* f = nuvix_fopen(INITIAL_FILE_LIST_TEMP, "w");
  if (!f) fail_initial_list(false);
  for (size_t i = 0; i < names.size(); i++) fprintf(f, "%s\n", names[i]);
  bool write_error = ferror(f) != 0;
  if (fclose(f) != 0 || write_error) fail_initial_list(true);
  int r = nuvix_rename(INITIAL_FILE_LIST_TEMP, INITIAL_FILE_LIST);
  if (r) {
    fprintf(stderr, "nuvix_rename() error: %d\n", r);
    end_job(1);
  }
}

static void read_initial_names(NAME_SET& names) {
  FILE* f = nuvix_fopen(INITIAL_FILE_LIST, "r");
  if (!f) return;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    strip_whitespace(line);
    names.add(line);
  }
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
      if (matches_a_pattern(name)) selected.add(name);
    }
    dir_close(dir);
  }
  selected.move_to(files);
}

void do_zip_outputs() {
  if (zip_filename.empty()) return;
  if (nuvix_file_exists(zip_filename.c_str())) return;
  std::vector<std::string> names;
  get_zip_inputs(names);
  int r = nuvix_zip(ZIP_CREATE, "temp.zip", &names);
  if (r) {
    fprintf(stderr, "nuvix_zip() failed: %d\n", r);
    end_job(1);
  }
  std::string path;
  nuvix_resolve_filename_s(zip_filename.c_str(), path);
  r = nuvix_rename("temp.zip", path.c_str());
  if (r) {
    fprintf(stderr, "failed to rename temp.zip: %d\n", r);
    end_job(1);
  }
}
