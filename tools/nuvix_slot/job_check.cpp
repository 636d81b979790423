// The job check of nuvix-slot.
#include "job_check.h"

#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "job_file.h"
#include "pattern_check.h"
#include "slot_files.h"
#include "slot_layout.h"
#include "str_util.h"
#include "text_position.h"
#include "zip_listing.h"

namespace {

// job.xml files larger than this are not read (the job runner would take minutes on them).
const size_t JOB_XML_READ_MAX = 64 << 20;

// The cast matters: tolower() is undefined for negative values other than EOF, which a plain char
// above 127 can be.
std::string lower(std::string s) {
  for (char& c : s) c = (char)tolower((unsigned char)c);
  return s;
}

// Levenshtein distance with one table row instead of the full matrix; an insertion, a deletion and
// a replacement cost 1 each, so two swapped letters cost 2. For "tsk" and "task" the row starts as
// 0 1 2 3 4, passes through 1 0 1 2 3 and 2 1 1 1 2, and ends with 1 in its last cell.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    // Keeps the upper-left neighbour of the cell, which the update in place has already
    // overwritten in the row.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A string of nothing but white space gives "". Once a first other character is found, a last one
// exists too, so b needs no check.
std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  size_t b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The result is at most n characters including the dots: 41 characters become 37 plus "...". n
// must be at least 3, or the subtraction wraps around.
std::string cut(const std::string& s, size_t n = 40) {
  return s.size() > n ? s.substr(0, n - 3) + "..." : s;
}

// Returns an empty list when the directory cannot be opened; run() reports a missing job folder
// itself.
std::vector<std::string> subfolders(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* de = readdir(d)) {
    std::string n = de->d_name;
    if (n.empty() || n[0] == '.') continue;
    struct stat sb;
    // stat() follows symbolic links, so a link to a directory counts as a subfolder.
    if (stat((dir + "/" + n).c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) names.push_back(n);
  }
  closedir(d);
  // readdir() promises no order; sorting keeps the findings the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// How the job runner ends for a result of its reader, in its own log's words.
std::string ending(int result) {
  int status = job_file_exit_status(result);
  if (result == JOB_FILE_BAD_PATTERN) return "the job ends at start-up with exit status 1";
  return "the job ends at start-up with exit status " + std::to_string(status) +
         " (\"can't parse job file: " + std::to_string(result) + "\")";
}

// Checks one job folder and collects the findings in the order they are discovered; check_job()
// sorts them afterwards. Use it for one run(), since findings and report accumulate and are not
// reset.
class CHECKER {
 public:
  explicit CHECKER(const CHECK_OPTIONS& o) : opt(o) {
    for (const std::string& n : job_file_names(o.job_dir)) files.insert(n);
    folders = subfolders(o.job_dir);
  }
  void run();
  std::vector<CHECK_FINDING> findings;
  std::vector<std::string> allowances;

 private:
  // A reference, so the options must outlive the checker.
  const CHECK_OPTIONS& opt;
  std::set<std::string> files;        // what the slot will hold of the job folder
  std::vector<std::string> folders;   // what it will not
  // Set only while read_job_file() works on the text; findings added at other times carry no line
  // or column.
  const TEXT_POSITIONS* positions = nullptr;
  JOB_FILE_REPORT report;

  // A negative offset stands for a finding without a place in job.xml. The returned reference
  // points into the findings vector and is valid only until the next add(), so callers set
  // exit_status on it straight away.
  CHECK_FINDING& add(bool error, long offset, const std::string& message, bool exact = false) {
    CHECK_FINDING f;
    f.error = error;
    if (offset >= 0 && positions) positions->locate(offset, !exact, f.line, f.column);
    f.message = message;
    findings.push_back(f);
    return findings.back();
  }
  bool read_job_file();
  void reader_finding(const JOB_FINDING& f, const JOB_FINDING* previous);
  std::string unknown_element(const JOB_FINDING& f) const;
  void check_groups();
  void check_task(const JOB_GROUP& g, const std::vector<const JOB_PLACE*>& places);
  void check_application(long at, const std::string& name);
  void check_command_line(long at, const std::string& line);
  void check_unzip(const std::vector<const JOB_PLACE*>& places);
  void check_zip(const JOB_GROUP& g, const std::vector<const JOB_PLACE*>& places);
  void check_pattern_dialect(const JOB_PLACE& p, const char* what);
  std::string why_missing(const std::string& name) const;
};

// Where an element of the job runner belongs, when not in parent; "" when nowhere.
std::string home_of(const std::string& name, const std::string& parent) {
  // The order decides when several parents know the element: the first one listed is named.
  for (const char* where : {"job_desc", "task", "zip_output", "unzip_input"}) {
    if (where == parent) continue;
    std::vector<std::string> known = job_file_elements(where);
    if (std::find(known.begin(), known.end(), name) != known.end()) return where;
  }
  return "";
}

// Tries the most certain explanation first: a correct name in the wrong place, then a likely
// misspelling, then simply an unknown name.
std::string CHECKER::unknown_element(const JOB_FINDING& f) const {
  std::string home = home_of(f.element, f.parent);
  if (!home.empty()) {
    return "<" + f.element + "> does not belong in <" + f.parent + ">; it belongs in <" + home +
           ">, and here " + f.text;
  }
  std::vector<std::string> all;
  for (const char* where : {"job_desc", "task", "unzip_input", "zip_output"}) {
    for (const std::string& n : job_file_elements(where)) all.push_back(n);
  }
  // Names allowed in this parent come first, so a plausible one there wins even if another parent
  // has a closer match.
  std::string near = nearest_name(f.element, job_file_elements(f.parent));
  if (near.empty()) near = nearest_name(f.element, all);
  if (!near.empty()) {
    return "<" + f.element + "> is not a job.xml element; did you mean <" + near + ">? (" +
           f.text + ")";
  }
  return "<" + f.element + "> is not a job.xml element; " + f.text;
}

// Turns one finding of the reader into a message for the user. previous is the finding just before
// it in the report, or null for the first.
void CHECKER::reader_finding(const JOB_FINDING& f, const JOB_FINDING* previous) {
  // These three effects count as errors; every other effect becomes a warning.
  bool error = f.effect == JOB_REFUSED || f.effect == JOB_MISREAD || f.effect == JOB_START_FAILS;
  std::string message;
  switch (f.subject) {
    case JOB_ABOUT_ELEMENT:
      message = unknown_element(f);
      break;
    case JOB_ABOUT_END_TAG:
      message = f.text;
      break;
    case JOB_ABOUT_ATTRIBUTE: {
      message = f.text;
      // The suggestion is limited to this one element. For example, "steam" has five letters, so
      // nearest_name() allows two edits, and it is one away from "stream".
      std::string near = f.parent == "fraction_done_pattern" ? nearest_name(f.element, {"stream"}) : "";
      if (!near.empty()) {
        message += "; did you mean " + near + "=? Without it the pattern reads the task's stdout";
      }
      break;
    }
    case JOB_ABOUT_TEXT:
      // The text of an unknown element is the same mistake as the element.
      if (previous && previous->subject == JOB_ABOUT_ELEMENT) return;
      message = "text directly in <" + f.parent + "> (\"" + cut(trimmed(f.value)) +
                "\") is not part of any setting; the job runner reports and skips it";
      break;
    case JOB_ABOUT_READING:
      message = f.text;
      break;
    case JOB_ABOUT_VALUE:
      message = "<" + f.element + ">: " + f.text;
      break;
  }
  if (f.effect == JOB_REFUSED) {
    if (f.result != JOB_FILE_BAD_PATTERN) message += "; " + ending(f.result);
    // Only these two elements hold patterns, so only their values are worth a hint about
    // compiling.
    if (f.element == "filename" || f.element == "fraction_done_pattern") {
      std::string hint = pattern_compile_hint(f.value);
      if (!hint.empty()) message += "; " + hint;
    }
  }
  if (f.effect == JOB_START_FAILS) {
    message += "; the job ends with exit status " + std::to_string(job_file_exit_status(f.result)) +
               " when it is due";
  }
  CHECK_FINDING& added = add(error, f.offset, message, f.exact);
  if (f.effect == JOB_REFUSED || f.effect == JOB_START_FAILS) {
    added.exit_status = job_file_exit_status(f.result);
  }
}

// Why a logical name of the job will not be in the slot.
std::string CHECKER::why_missing(const std::string& name) const {
  // Only the first path component is looked up, so for "a/b/c" the answer depends on whether "a"
  // is a subfolder of the job.
  size_t slash = name.find('/');
  if (slash != std::string::npos) {
    std::string top = name.substr(0, slash);
    if (std::find(folders.begin(), folders.end(), top) != folders.end()) {
      return name + " is in the subfolder " + top + "/, and subfolders are not copied into the "
             "slot (put the file at the top of the job folder)";
    }
    return name + " is not in the job folder";
  }
  // rfind() with position 0 is a prefix test, so README.txt matches as well as README.
  if (name.rfind("README", 0) == 0 || name[0] == '.') {
    return name + " is not copied into the slot (README files and hidden files are not part "
           "of the job)";
  }
  return name + " is not in the job folder";
}

// Handles three forms: an absolute path is looked up on this machine, while a plain name and a
// name after $PROJECT_DIR must both be among the job's files.
void CHECKER::check_application(long at, const std::string& name) {
  std::string path;
  size_t macro = name.find("$PROJECT_DIR");
  std::string logical = name;
  if (macro != std::string::npos) {
    // "$PROJECT_DIR/app" becomes "app". The slashes after the macro have to go, or the name would
    // be taken for an absolute path below.
    logical = name.substr(macro + strlen("$PROJECT_DIR"));
    while (!logical.empty() && logical[0] == '/') logical.erase(0, 1);
  }
  if (!logical.empty() && logical[0] == '/') {
    path = logical;
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
      add(true, at, "application " + path + " does not exist on this machine: the job would end "
                    "with exit status 1 (\"application ... missing\")").exit_status = 1;
      return;
    }
    // 0111 covers the execute bits of owner, group and others, and one of them is enough: 0755
    // passes, 0644 does not.
    if (!S_ISREG(sb.st_mode) || !(sb.st_mode & 0111)) {
      add(true, at, "application " + path + " is not an executable file");
    }
    return;
  }
  // logical is empty when the element is empty or ends at the macro; the message then shows the
  // text as written, as there is no file name to explain.
  if (logical.empty() || !files.count(logical)) {
    add(true, at, "application " + (logical.empty() ? name : why_missing(logical)) +
                      ": the job would end with exit status 1 (\"application ... missing\")")
        .exit_status = 1;
    return;
  }
  struct stat sb;
  if (stat((opt.job_dir + "/" + logical).c_str(), &sb) == 0 && !(sb.st_mode & 0111)) {
    add(true, at, "application " + logical + " is not executable (chmod +x " + logical +
                      "): the task could not be started");
  }
}

// Matters only when the slot holds soft-link files; with any other setting the check returns at
// once.
void CHECKER::check_command_line(long at, const std::string& line) {
  if (!opt.soft_links || line.empty()) return;
  // parse_command_line() takes a non-const buffer, so it gets a zero-terminated copy.
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back(0);
  // Arguments need a separator between them, so about half the length is enough. "a b c" makes a
  // buffer of 6 bytes and 5 slots for its 3 arguments.
  std::vector<char*> argv(buf.size() / 2 + 2);
  int argc = parse_command_line(buf.data(), argv.data());
  // Names already reported, so a file that appears twice on the line gives one warning.
  std::set<std::string> named;
  for (int i = 0; i < argc; i++) {
    std::string arg = argv[i];
    if (arg.find('$') != std::string::npos) continue;  // macros name paths themselves
    std::vector<std::string> candidates{arg};
    // For "--in=data.txt" both the whole argument and "data.txt" are tried; with several equals
    // signs, the part after the last one counts.
    size_t eq = arg.rfind('=');
    if (eq != std::string::npos) candidates.push_back(arg.substr(eq + 1));
    for (std::string c : candidates) {
      // "./data.txt" names the same file as "data.txt", but the set holds names without the
      // prefix.
      if (c.rfind("./", 0) == 0) c = c.substr(2);
      if (files.count(c) && c != "job.xml" && !named.count(c)) {
        named.insert(c);
        add(false, at, "the command line names " + c + ", which the slot holds as a soft-link "
                       "file (one XML line naming the real file), not as the file itself; "
                       "write $PROJECT_DIR/" + c + ", or run with --links symlink");
      }
    }
  }
}

void CHECKER::check_task(const JOB_GROUP& g, const std::vector<const JOB_PLACE*>& places) {
  if (!g.complete || g.list == 0) return;  // dropped by the reader, and said so
  const JOB_PLACE* application = nullptr;
  for (const JOB_PLACE* p : places) {
    // With several <application> elements, the last one is checked.
    if (p->name == "application") application = p;
    if (p->name == "command_line") check_command_line(p->offset, trimmed(p->value));
    if (p->name == "fraction_done_pattern") check_pattern_dialect(*p, "fraction_done_pattern");
  }
  if (!application) {
    add(true, g.offset, std::string("this <task> has no <application>: the job runner cannot "
                                    "start it, and the job would end with exit status 1"))
        .exit_status = 1;
  } else {
    check_application(application->offset, trimmed(application->value));
  }
}

void CHECKER::check_unzip(const std::vector<const JOB_PLACE*>& places) {
  for (const JOB_PLACE* p : places) {
    if (p->name != "zipfilename") continue;
    const std::string& name = p->value;
    // Comes before the lookup so that one bad name does not produce a second finding about a
    // missing file.
    if (!stays_in_slot(name) || name.size() > ARCHIVE_NAME_MAX) continue;  // refused already
    if (!files.count(name)) {
      add(true, p->offset, "input archive " + why_missing(name) + "; the job runner skips a "
                           "missing archive without a word, so the job would run without its files");
      continue;
    }
    std::vector<ZIP_LISTING_ENTRY> entries;
    if (list_zip_entries(opt.job_dir + "/" + name, entries) != 0) {
      add(true, p->offset, "input archive " + name + " is not a ZIP archive: the job would end "
                           "with exit status 1 (\"nuvix_unzip() error: 219\")").exit_status = 1;
    }
  }
}

// what names the kind of pattern in the message and also selects the warning about emptiness, so
// the text "output pattern" must match the one passed by check_zip().
void CHECKER::check_pattern_dialect(const JOB_PLACE& p, const char* what) {
  if (trimmed(p.value).empty()) {
    if (!strcmp(what, "output pattern")) {
      add(false, p.offset, "an empty output pattern matches every new file of the slot");
    }
    // An empty pattern has no dialect to discuss, so an empty fraction_done_pattern passes here
    // without a finding.
    return;
  }
  for (const std::string& note : pattern_dialect_notes(p.value)) {
    add(false, p.offset, std::string(what) + " \"" + p.value + "\": " + note);
  }
}

void CHECKER::check_zip(const JOB_GROUP& g, const std::vector<const JOB_PLACE*>& places) {
  bool have_name = false;
  int patterns = 0;
  for (const JOB_PLACE* p : places) {
    if (p->name == "zipfilename") have_name = true;
    if (p->name != "filename") continue;
    patterns++;
    check_pattern_dialect(*p, "output pattern");
  }
  // A missing archive name is tested first and is only a warning, since nothing is packed then and
  // the lack of patterns has no effect.
  if (!have_name) {
    add(false, g.offset, "this <zip_output> has no <zipfilename>: nothing will be packed");
  } else if (patterns == 0) {
    add(true, g.offset, "this <zip_output> has no <filename> pattern: no file can match, and the "
                        "job would end with exit status 1 (\"nuvix_zip() failed: 106\")")
        .exit_status = 1;
  }
}

void CHECKER::check_groups() {
  // Sorts the places by group once, so each check gets just its own. The pointers refer to
  // elements of report.places, which must not change while they are in use.
  std::vector<std::vector<const JOB_PLACE*>> by_group(report.groups.size());
  for (const JOB_PLACE& p : report.places) {
    // Places whose group number is negative or beyond the list belong to no check and are passed
    // over.
    if (p.group >= 0 && (size_t)p.group < by_group.size()) by_group[(size_t)p.group].push_back(&p);
  }
  int tasks_read = 0;
  for (size_t i = 0; i < report.groups.size(); i++) {
    const JOB_GROUP& g = report.groups[i];
    if (g.name == "task") {
      // The comparison adds 1 for a task the reader kept and 0 for one it dropped.
      tasks_read += g.list != 0;
      check_task(g, by_group[i]);
    } else if (g.name == "unzip_input") {
      check_unzip(by_group[i]);
    } else if (g.complete) {
      check_zip(g, by_group[i]);
    }
  }
  // Asked only when the reader succeeded, because a refused file has its own finding. A job with
  // daemons gets no warning here.
  if (report.result == 0 && tasks_read == 0 && daemons.empty()) {
    add(false, 0, "job.xml has no <task>: the job would finish at once");
  }
}

// Reads job.xml with the job runner's reader; false when there is nothing to read.
bool CHECKER::read_job_file() {
  // Goes through the file twice: first into memory, to translate offsets into lines and columns,
  // then from the start through the reader.
  std::string path = opt.job_dir + "/job.xml";
  bool not_regular = false;
  FILE* f = open_regular_for_reading(path.c_str(), not_regular);
  if (!f) {
    add(true, -1, not_regular ? "job.xml in the job folder is not a regular file"
                              : "the job folder has no readable job.xml");
    return false;
  }
  std::string text;
  char buf[65536];
  size_t n;
  // Reading stops once the limit is passed, so a huge file costs at most one buffer more than the
  // limit. A file of exactly the limit is still checked.
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= JOB_XML_READ_MAX) {
    text.append(buf, n);
  }
  if (text.size() > JOB_XML_READ_MAX) {
    fclose(f);
    add(true, -1, "job.xml is larger than 64 MB; the check does not read it");
    return false;
  }
  // The first pass left the stream at its end; without this the reader would find nothing.
  rewind(f);
  TEXT_POSITIONS where(text);
  // Points to a local object, so it must be reset before this function returns.
  positions = &where;
  report.quiet = true;
  // The description is shared state outside this class; clearing it keeps the remains of an
  // earlier check from mixing with this job.
  clear_job_description();
  parse_job_desc(f, &report);
  fclose(f);
  // The same mistake a thousand times is shown three times and counted.
  std::map<std::string, int> seen;
  // Starts with the findings the reader itself left out, so the final number covers both kinds.
  size_t repeated = report.findings_left_out;
  const JOB_FINDING* previous = nullptr;
  for (const JOB_FINDING& finding : report.findings) {
    // The offset and the value are not part of the key, so the same mistake in different places
    // counts as a repetition. With 1000 of them, 3 go on to reader_finding() and 997 are counted.
    std::string key = std::to_string(finding.subject) + " " + finding.element + " " + finding.parent +
                      " " + finding.text;
    if (++seen[key] > 3) {
      repeated++;
    } else {
      reader_finding(finding, previous);
    }
    // Advances even when the finding was not shown, so the text inside a repeated unknown element
    // is still recognised as part of that mistake.
    previous = &finding;
  }
  if (repeated) {
    add(false, -1, std::to_string(repeated) + " more findings like the ones above are not shown");
  }
  // Must run before the description is cleared below, as it consults daemons; the same holds for
  // job_confinement.
  check_groups();
  if (job_confinement.requested) {
    // The slot and the project directory are the volunteer's: shown by their roles.
    allowances.push_back("the project directory ($PROJECT_DIR): read and execute");
    for (const std::string& line : confinement_allowances(job_confinement)) allowances.push_back(line);
  }
  clear_job_description();
  positions = nullptr;
  return true;
}

void CHECKER::run() {
  struct stat sb;
  if (stat(opt.job_dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    add(true, -1, "the job folder " + opt.job_dir + " does not exist or is not a directory");
    return;
  }
  // The result is ignored on purpose of the control flow: the subfolder warnings below apply even
  // without a readable job.xml.
  read_job_file();
  for (const std::string& f : folders) {
    add(false, -1, "the subfolder " + f + "/ will not be copied into the slot: only the "
                   "files at the top of the job folder are (move them up, or pack them "
                   "into an input archive)");
  }
}

}  // namespace

// Returns the closest name within a limit that grows with the word, or "". Up to 4 letters allow 1
// edit, 5 to 8 allow 2, longer words 3. Only word is lowered, so names should be in lower case
// already.
std::string nearest_name(const std::string& word, const std::vector<std::string>& names) {
  std::string w = lower(word);
  size_t limit = w.size() <= 4 ? 1 : w.size() <= 8 ? 2 : 3;
  std::string best;
  // One more than the limit, so a name has to be within the limit to be taken at all; among
  // equally close names the first wins.
  size_t best_distance = limit + 1;
  for (const std::string& n : names) {
    size_t d = edit_distance(w, n);
    if (d < best_distance) {
      best = n;
      best_distance = d;
    }
  }
  return best_distance <= limit ? best : "";
}

std::vector<CHECK_FINDING> check_job(const CHECK_OPTIONS& options, std::vector<std::string>* allowances) {
  CHECKER checker(options);
  checker.run();
  if (allowances) *allowances = checker.allowances;
  // In file order; findings about the folder as a whole come last.
  std::stable_sort(checker.findings.begin(), checker.findings.end(),
                   [](const CHECK_FINDING& a, const CHECK_FINDING& b) {
                     if ((a.line == 0) != (b.line == 0)) return b.line == 0;
                     return a.line < b.line || (a.line == b.line && a.column < b.column);
                   });
  return checker.findings;
}

std::string format_finding(const CHECK_FINDING& f, const std::string& job_dir) {
  std::string where = f.line > 0 ? "job.xml:" + std::to_string(f.line) + ":" +
                                       std::to_string(f.column)
                                 : job_dir;
  // The whole line goes through printable_text(), since the folder name and the message can
  // contain arbitrary text from the job.
  return printable_text(where + (f.error ? ": error: " : ": warning: ") + f.message);
}

nlohmann::json finding_json(const CHECK_FINDING& f) {
  nlohmann::json j = {{"severity", f.error ? "error" : "warning"}, {"message", f.message}};
  if (f.line > 0) {
    j["file"] = "job.xml";
    j["line"] = f.line;
    j["column"] = f.column;
  } else {
    // The key is present in both cases, with null for findings that have no place in job.xml.
    j["file"] = nullptr;
  }
  // A negative exit_status means that none is known, and the key is then left out.
  if (f.exit_status >= 0) j["exit_status"] = f.exit_status;
  return j;
}

// Gives 0 without findings, 1 when there are only warnings and 2 as soon as there is one error.
int check_status(const std::vector<CHECK_FINDING>& findings) {
  int status = 0;
  for (const CHECK_FINDING& f : findings) status = std::max(status, f.error ? 2 : 1);
  return status;
}
