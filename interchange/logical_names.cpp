// Logical-to-physical file name resolution through soft-link files.
#include "logical_names.h"

#include <stdio.h>
#include <string.h>

#include "error_numbers.h"
#include "filesys.h"
#include "util_extra.h"
#include "xml_util.h"

// Only the first line of a soft-link file counts, and only this much of it.
static const int SOFT_LINK_LINE_SIZE = 512;

// Physical path named by the soft-link file, or false when the name is not
// one (missing, unreadable, empty, no element on its first line).
static bool read_soft_link(const char* logical_name, char* out, int len) {
  if (is_symlink(logical_name)) return false;  // the OS follows it on open
  FILE* f = nuvix_fopen(logical_name, "r");
  if (!f) return false;
  char line[SOFT_LINK_LINE_SIZE];
  char* got = fgets(line, sizeof(line), f);
  fclose(f);
  if (!got) return false;
  return parse_str(line, "<soft_link>", out, len);
}

int nuvix_resolve_filename(const char* logical_name, char* buf, int len) {
  if (!logical_name) return ERR_UNEXPECTED_NULL_POINTER;
  if (!buf || len <= 0) return 0;
  snprintf(buf, static_cast<size_t>(len), "%s", logical_name);
  char physical[SOFT_LINK_LINE_SIZE];
  if (read_soft_link(logical_name, physical, sizeof(physical))) {
    snprintf(buf, static_cast<size_t>(len), "%s", physical);
  }
  return 0;
}

int nuvix_resolve_filename_s(const char* logical_name, std::string& physical) {
  if (!logical_name) return ERR_UNEXPECTED_NULL_POINTER;
  char buf[1024];
  nuvix_resolve_filename(logical_name, buf, sizeof(buf));
  physical = buf;
  return 0;
}

FILE* nuvix_fopen_resolved(const char* logical_name, char* path, int len) {
  if (!logical_name || !path || len <= 0) return nullptr;
  snprintf(path, static_cast<size_t>(len), "%s", logical_name);
  FILE* f = nuvix_fopen(logical_name, "r");
  if (!f || is_symlink(logical_name)) return f;  // the OS has followed the link
  char line[SOFT_LINK_LINE_SIZE];
  char physical[SOFT_LINK_LINE_SIZE];
  if (fgets(line, sizeof(line), f) && parse_str(line, "<soft_link>", physical, sizeof(physical))) {
    fclose(f);
    snprintf(path, static_cast<size_t>(len), "%s", physical);
    return nuvix_fopen(path, "r");
  }
  rewind(f);
  return f;
}

void url_to_project_dir(const char* url, char* path, int len) {
  if (!url || !path || len <= 0) return;
  std::string escaped(strlen(url) + 1, '\0');
  escape_project_url(url, &escaped[0]);
  snprintf(path, static_cast<size_t>(len), "%s/%s", "projects", escaped.c_str());
}
