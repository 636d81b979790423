// Substitution of match positions into a template ("&", "\0".."\9").
#include <string.h>

#include "regexp.h"

// Expands a replacement template with the pieces of a subject that a match recorded. One pass runs
// the match and measures the expanded text, a second copies it, and re_sub_w joins both around an
// allocation of the measured size. Both passes read the template through template_item and skip
// records by has_text, so size and bytes written agree as long as template and records stay the
// same.
static const int SUB_RECORDS = 10;

// Index of the match record a template item stands for, or -1 for an
// ordinary character; *literal receives the character to copy then.
static int template_item(const char*& src, char* literal) {
  char c = *src++;
  if (c == '&') return 0;
  if (c == '\\' && *src >= '0' && *src <= '9') return *src++ - '0';
  // A backslash before any other character is copied as it stands, also at the template's end,
  // where *src is already the NUL and is not consumed.
  if (c == '\\' && (*src == '\\' || *src == '&')) c = *src++;
  *literal = c;
  return -1;
}

static bool has_text(const regmatch& m) {
  return m.start >= 0 && m.end > m.start;
}

static int check_args(tag_regexp* compiled, const char* subject,
                      const char* templ, const void* out) {
  if (!compiled || !subject || !templ || !out) {
    re_report("NULL parameter to regsub");
    return RX_ERR_ARGUMENT;
  }
  if (compiled->program[0] != RX_MAGIC) {
    re_report("damaged regexp");
    return RX_ERR_ARGUMENT;
  }
  return 0;
}

int re_subcount_w(tag_regexp* compiled, const char* subject, const char* templ,
                  regmatch* matches) {
  int retval = check_args(compiled, subject, templ, matches);
  if (retval) return retval;
  retval = re_exec_w(compiled, subject, SUB_RECORDS, matches);
  if (retval <= 0) return retval;
  // The 1 is for the terminating NUL: with a match at 1..4 of "foobar", the template "<&>"
  // measures 1 + 1 + 3 + 1 = 6.
  int size = 1;
  const char* src = templ;
  while (*src) {
    char literal;
    int no = template_item(src, &literal);
    if (no < 0) {
      size++;
    } else if (has_text(matches[no])) {
      size += matches[no].end - matches[no].start;
    }
  }
  return size;
}

// Takes no buffer size: destination must hold what re_subcount_w returned for the same template
// and records.
int re_dosub_w(const char* subject, const char* templ, regmatch* matches,
               char* destination) {
  if (!subject || !templ || !matches || !destination) {
    re_report("NULL parameter to regsub");
    return RX_ERR_ARGUMENT;
  }
  size_t subject_len = strlen(subject);
  char* dst = destination;
  const char* src = templ;
  while (*src) {
    char literal;
    int no = template_item(src, &literal);
    if (no < 0) {
      *dst++ = literal;
      continue;
    }
    if (!has_text(matches[no])) continue;
    // Records that reach past the subject's end belong to another subject.
    if (static_cast<size_t>(matches[no].end) > subject_len) {
      *dst = 0;
      re_report("damaged match string");
      return RX_ERR_INTERNAL;
    }
    size_t len = static_cast<size_t>(matches[no].end - matches[no].start);
    memcpy(dst, subject + matches[no].start, len);
    dst += len;
  }
  *dst = 0;
  return 1;
}

int re_sub_w(tag_regexp* compiled, const char* subject, const char* templ,
             char** result) {
  // Cleared before any check, so the caller finds null after a bad argument, a miss or an error.
  if (result) *result = nullptr;
  int retval = check_args(compiled, subject, templ, result);
  if (retval) return retval;
  regmatch matches[SUB_RECORDS];
  int size = re_subcount_w(compiled, subject, templ, matches);
  if (size <= 0) return size;
  char* buf = static_cast<char*>(re_malloc(static_cast<size_t>(size)));
  if (!buf) {
    re_report("out of memory allocating substitute destination");
    return RX_ERR_NO_MEMORY;
  }
  retval = re_dosub_w(subject, templ, matches, buf);
  if (retval != 1) {
    re_cfree(buf);
    return retval;
  }
  *result = buf;
  return 1;
}
