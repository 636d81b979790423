// The job check of nuvix-slot.
#include "job_check.h"

#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "pattern_check.h"
#include "slot_layout.h"
#include "str_util.h"
#include "xml_outline.h"
#include "zip_listing.h"

namespace {

// Predicts, before a job runs, what the job runner would reject or skip in its folder. check_job()
// builds a CHECKER, whose constructor records which names reach the slot and which subfolders do
// not; run() parses job.xml into a tree and hands each child of the root to the check for its
// kind. They report through add() into findings, which check_job() sorts by position.
// format_finding(), finding_json() and check_status() turn findings into text, JSON and a status
// number. The element tables here decide what is known at each level and also feed the spelling
// suggestions.
const std::vector<std::string> TASK_ELEMENTS = {
    "application",    "command_line",   "append_cmdline_args", "exec_dir",
    "setenv",         "stdin_filename", "stdout_filename",     "stderr_filename",
    "weight",         "fraction_done_filename", "checkpoint_filename", "time_limit",
    "priority",       "multi_process",  "daemon"};
const std::vector<std::string> JOB_ELEMENTS = {"task", "unzip_input", "zip_output"};
const std::vector<std::string> UNZIP_ELEMENTS = {"zipfilename"};
const std::vector<std::string> ZIP_ELEMENTS = {"zipfilename", "filename"};

std::string lower(std::string s) {
  // tolower() is undefined for negative values other than EOF, which a plain char above 127 can
  // be; hence the cast.
  for (char& c : s) c = (char)tolower((unsigned char)c);
  return s;
}

// Levenshtein distance kept in a single row: before row[j] is updated it is the cell above, row[j
// - 1] is the cell to the left, and diagonal is the previous row's j - 1. Two swapped letters cost
// two edits, so "wieght" is 2 away from "weight".
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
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

// Text made only of blanks gives "", so callers can test for a missing value with empty().
std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  size_t b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// ok is false when the file cannot be opened and also when a read fails midway, in which case the
// returned text is partial. The ferror() test also covers a directory named job.xml, which may
// open but cannot be read.
std::string read_whole(const std::string& path, bool& ok) {
  FILE* f = fopen(path.c_str(), "rb");
  ok = f != nullptr;
  std::string text;
  if (!f) return text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  if (ferror(f)) ok = false;
  fclose(f);
  return text;
}

// stat() follows links, so a link to a directory counts as a subfolder; hidden ones are left out.
// Sorting gives a fixed order of findings, as readdir() promises none. A folder that cannot be
// opened gives an empty list.
std::vector<std::string> subfolders(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* de = readdir(d)) {
    std::string n = de->d_name;
    if (n.empty() || n[0] == '.') continue;
    struct stat sb;
    if (stat((dir + "/" + n).c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// One check of one job folder. The options are held by reference and must outlive the object.
// files and folders are filled once in the constructor and only looked up afterwards, while
// findings grows in the order problems are met.
class CHECKER {
 public:
  explicit CHECKER(const CHECK_OPTIONS& o) : opt(o) {
    for (const std::string& n : job_file_names(o.job_dir)) files.insert(n);
    folders = subfolders(o.job_dir);
  }
  void run();
  std::vector<CHECK_FINDING> findings;

 private:
  const CHECK_OPTIONS& opt;
  std::set<std::string> files;        // what the slot will hold of the job folder
  std::vector<std::string> folders;   // what it will not

  void add(bool error, const XML_NODE* at, const std::string& message) {
    CHECK_FINDING f;
    f.error = error;
    if (at) {
      f.line = at->line;
      f.column = at->column;
    }
    f.message = message;
    findings.push_back(f);
  }
  void unknown_element(const XML_NODE& n, const std::string& parent,
                       const std::vector<std::string>& here);
  void stray_text(const XML_NODE& n);
  void check_task(const XML_NODE& task);
  void check_application(const XML_NODE& at, const std::string& name);
  void check_command_line(const XML_NODE& at, const std::string& line);
  void check_unzip(const XML_NODE& unzip);
  void check_zip(const XML_NODE& zip);
  std::string why_missing(const std::string& name) const;
};

// Tells a known element in the wrong place from a misspelled one. Callers pass only names that are
// not in here, the list allowed inside parent. Both cases are warnings, since the job runner skips
// such elements and goes on.
void CHECKER::unknown_element(const XML_NODE& n, const std::string& parent,
                              const std::vector<std::string>& here) {
  std::vector<std::string> all = TASK_ELEMENTS;
  all.insert(all.end(), JOB_ELEMENTS.begin(), JOB_ELEMENTS.end());
  // UNZIP_ELEMENTS need not be added: its one name, zipfilename, is also in ZIP_ELEMENTS.
  all.insert(all.end(), ZIP_ELEMENTS.begin(), ZIP_ELEMENTS.end());
  if (std::find(all.begin(), all.end(), n.name) != all.end()) {
    std::string home = std::find(TASK_ELEMENTS.begin(), TASK_ELEMENTS.end(), n.name) !=
                               TASK_ELEMENTS.end()
                           ? "<task>"
                       : n.name == "task" || n.name == "unzip_input" || n.name == "zip_output"
                           ? "<job_desc>"
                       : n.name == "filename" ? "<zip_output>"
                                              : "<unzip_input> or <zip_output>";
    add(false, &n, "<" + n.name + "> does not belong in <" + parent + ">; it belongs in " + home +
                       ", and the job runner skips it here");
    return;
  }
  // Names allowed at this spot are tried first, so a suggestion that fits here wins over a closer
  // one that belongs elsewhere.
  std::string near = nearest_name(n.name, here);
  if (near.empty()) near = nearest_name(n.name, all);
  if (!near.empty()) {
    add(false, &n, "<" + n.name + "> is not a job.xml element; did you mean <" + near + ">?");
  } else {
    add(false, &n, "<" + n.name + "> is not a job.xml element; the job runner skips it");
  }
}

void CHECKER::stray_text(const XML_NODE& n) {
  std::string t = trimmed(n.text);
  if (t.empty()) return;
  // 37 characters plus the three dots keep the quoted text at 40.
  if (t.size() > 40) t = t.substr(0, 37) + "...";
  add(false, &n, "text directly in <" + n.name + "> (\"" + t +
                     "\") is not part of any setting; the job runner reports and skips it");
}

// Why a logical name of the job will not be in the slot.
std::string CHECKER::why_missing(const std::string& name) const {
  // For names already known to be absent from files; it only picks the explanation. With a
  // subfolder data, "data/in.txt" gets the advice to move the file up, while a path under an
  // unknown folder is simply reported as absent.
  size_t slash = name.find('/');
  if (slash != std::string::npos) {
    std::string top = name.substr(0, slash);
    if (std::find(folders.begin(), folders.end(), top) != folders.end()) {
      return name + " is in the subfolder " + top + "/, and subfolders are not copied into the "
             "slot (put the file at the top of the job folder)";
    }
    return name + " is not in the job folder";
  }
  // The README test is a prefix match, so "README.txt" is covered too.
  if (name.rfind("README", 0) == 0 || name[0] == '.') {
    return name + " is not copied into the slot (README files and hidden files are not part "
           "of the job)";
  }
  return name + " is not in the job folder";
}

void CHECKER::check_application(const XML_NODE& at, const std::string& name) {
  std::string path;
  size_t macro = name.find("$PROJECT_DIR");
  std::string logical = name;
  // Whatever precedes the macro is dropped along with it, and the slashes after it too:
  // "$PROJECT_DIR/app" becomes "app". An absolute path below can therefore only come from a name
  // without the macro.
  if (macro != std::string::npos) {
    logical = name.substr(macro + strlen("$PROJECT_DIR"));
    while (!logical.empty() && logical[0] == '/') logical.erase(0, 1);
  }
  // An absolute path is looked up on this machine instead of among the job's files.
  if (!logical.empty() && logical[0] == '/') {
    path = logical;
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
      add(true, &at, "application " + path + " does not exist on this machine");
      return;
    }
    // 0111 asks for an execute bit of owner, group or others; it does not tell whether the current
    // user may run the file.
    if (!S_ISREG(sb.st_mode) || !(sb.st_mode & 0111)) {
      add(true, &at, "application " + path + " is not an executable file");
    }
    return;
  }
  // A bare "$PROJECT_DIR" leaves logical empty; the message then shows the text as written.
  if (logical.empty() || !files.count(logical)) {
    add(true, &at, "application " + (logical.empty() ? name : why_missing(logical)) +
                       ": the job would end with exit status 1 (\"application ... missing\")");
    return;
  }
  struct stat sb;
  if (stat((opt.job_dir + "/" + logical).c_str(), &sb) == 0 && !(sb.st_mode & 0111)) {
    add(true, &at, "application " + logical + " is not executable (chmod +x " + logical +
                       "): the task could not be started");
  }
}

void CHECKER::check_command_line(const XML_NODE& at, const std::string& line) {
  // The warning concerns only slots whose files are soft-link files, so other link modes skip it.
  if (!opt.soft_links || line.empty()) return;
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back(0);
  // An argument takes at least one character plus a separator or the terminator, so buf.size() / 2
  // bounds their number and two slots are spare. "a b c" fills 6 bytes: 3 arguments, 5 slots.
  std::vector<char*> argv(buf.size() / 2 + 2);
  int argc = parse_command_line(buf.data(), argv.data());
  std::set<std::string> named;
  for (int i = 0; i < argc; i++) {
    std::string arg = argv[i];
    if (arg.find('$') != std::string::npos) continue;  // macros name paths themselves
    std::vector<std::string> candidates{arg};
    // An option may carry the file name after its last "=": "--in=data.txt" is tried whole and as
    // "data.txt". A leading "./" is stripped from either before the lookup.
    size_t eq = arg.rfind('=');
    if (eq != std::string::npos) candidates.push_back(arg.substr(eq + 1));
    for (std::string c : candidates) {
      if (c.rfind("./", 0) == 0) c = c.substr(2);
      // named keeps a file that occurs several times on the line to one warning.
      if (files.count(c) && c != "job.xml" && !named.count(c)) {
        named.insert(c);
        add(false, &at, "the command line names " + c + ", which the slot holds as a soft-link "
                        "file (one XML line naming the real file), not as the file itself; "
                        "write $PROJECT_DIR/" + c + ", or run with --links symlink");
      }
    }
  }
}

void CHECKER::check_task(const XML_NODE& task) {
  stray_text(task);
  const XML_NODE* application = nullptr;
  for (const XML_NODE& c : task.children) {
    if (std::find(TASK_ELEMENTS.begin(), TASK_ELEMENTS.end(), c.name) == TASK_ELEMENTS.end()) {
      unknown_element(c, "task", TASK_ELEMENTS);
      continue;
    }
    // A repeated <application> replaces the earlier one, so only the last is checked. The pointer
    // stays valid because the tree is not changed during the check.
    if (c.name == "application") application = &c;
    if (c.name == "command_line") check_command_line(c, trimmed(c.text));
  }
  if (!application) {
    add(true, &task, "this <task> has no <application>: the job runner cannot start it");
  } else {
    check_application(*application, trimmed(application->text));
  }
}

void CHECKER::check_unzip(const XML_NODE& unzip) {
  stray_text(unzip);
  for (const XML_NODE& c : unzip.children) {
    if (c.name != "zipfilename") {
      unknown_element(c, "unzip_input", UNZIP_ELEMENTS);
      continue;
    }
    std::string name = trimmed(c.text);
    // Reported as an error although the job runner would carry on: the job would run, but without
    // its input.
    if (!files.count(name)) {
      add(true, &c, "input archive " + why_missing(name) + "; the job runner skips a missing "
                    "archive without a word, so the job would run without its files");
      continue;
    }
    std::vector<ZIP_LISTING_ENTRY> entries;
    // Listing the entries serves only as a test that the archive can be read; the entries
    // themselves are not used.
    if (list_zip_entries(opt.job_dir + "/" + name, entries) != 0) {
      add(true, &c, "input archive " + name + " is not a ZIP archive: the job would end with "
                    "exit status 1 (\"nuvix_unzip() error: 219\")");
    }
  }
}

void CHECKER::check_zip(const XML_NODE& zip) {
  stray_text(zip);
  bool have_name = false;
  int patterns = 0;
  for (const XML_NODE& c : zip.children) {
    if (c.name == "zipfilename") {
      have_name = true;
      continue;
    }
    if (c.name != "filename") {
      unknown_element(c, "zip_output", ZIP_ELEMENTS);
      continue;
    }
    patterns++;
    std::string pattern = c.text;  // as the job runner reads it: spaces belong to the pattern
    // Length is tested on the untrimmed text, so blanks count: 255 characters pass, 256 are
    // reported and not compiled.
    if (pattern.size() > 255) {
      add(false, &c, "output pattern longer than 255 characters: the job runner does not take "
                     "it (it reports an unexpected tag and skips it)");
      continue;
    }
    if (trimmed(pattern).empty()) {
      add(false, &c, "an empty output pattern matches every new file of the slot");
      continue;
    }
    PATTERN_CHECK pc = check_output_pattern(pattern);
    if (pc.compile_error) {
      // A pattern that does not compile is an error because it stops the whole job at start-up,
      // unlike the notes below, which are warnings about patterns the runner accepts.
      add(true, &c, "output pattern \"" + pattern + "\" does not compile: " + pc.compile_message +
                        "; the job would end at start-up with exit status 1 (\"re_comp_w() "
                        "failed: " + std::to_string(pc.compile_error) + "\")");
    }
    for (const std::string& note : pc.notes) {
      add(false, &c, "output pattern \"" + pattern + "\": " + note);
    }
  }
  // A missing <zipfilename> is tested first: with nothing to pack, the absence of patterns no
  // longer matters and only the one warning is given.
  if (!have_name) {
    add(false, &zip, "this <zip_output> has no <zipfilename>: nothing will be packed");
  } else if (patterns == 0) {
    add(true, &zip, "this <zip_output> has no <filename> pattern: no file can match, and the "
                    "job would end with exit status 1 (\"nuvix_zip() failed: 106\")");
  }
}

// Stops early only when there is no folder or no readable job.xml. A parse error or a wrong root
// element ends the checks of the elements, but the subfolder warnings at the end are still given.
void CHECKER::run() {
  struct stat sb;
  if (stat(opt.job_dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    add(true, nullptr, "the job folder " + opt.job_dir + " does not exist or is not a directory");
    return;
  }
  bool ok = false;
  std::string text = read_whole(opt.job_dir + "/job.xml", ok);
  if (!ok) {
    add(true, nullptr, "the job folder has no readable job.xml");
    return;
  }
  XML_NODE root;
  XML_OUTLINE_ERROR error;
  std::vector<XML_OUTLINE_ERROR> xml_warnings;
  int rc = read_xml_outline(text, root, error, xml_warnings);
  // Each warning is compared with its direct predecessor in the raw list, not with the last one
  // reported, so a longer run of equal warnings on one line also shrinks to one.
  for (size_t i = 0; i < xml_warnings.size(); i++) {
    const XML_OUTLINE_ERROR& w = xml_warnings[i];
    // "a && b" is one mistake, not two.
    if (i > 0 && xml_warnings[i - 1].line == w.line && xml_warnings[i - 1].message == w.message) {
      continue;
    }
    // This node only carries the position to add().
    XML_NODE at;
    at.line = w.line;
    at.column = w.column;
    add(false, &at, w.message);
  }
  // After a failed parse the tree is not examined, so there are no follow-up findings from a
  // partial one.
  if (rc) {
    XML_NODE at;
    at.line = error.line;
    at.column = error.column;
    add(true, &at, error.message);
  } else if (root.name != "job_desc") {
    add(true, &root, "the top-level element is <" + root.name + ">, but the job runner reads only "
                     "a <job_desc>");
  } else {
    stray_text(root);
    int tasks = 0;
    for (const XML_NODE& c : root.children) {
      if (c.name == "task") {
        tasks++;
        check_task(c);
      } else if (c.name == "unzip_input") {
        check_unzip(c);
      } else if (c.name == "zip_output") {
        check_zip(c);
      } else {
        unknown_element(c, "job_desc", JOB_ELEMENTS);
      }
    }
    if (tasks == 0) add(false, &root, "job.xml has no <task>: the job would finish at once");
  }
  // These have no place in job.xml, so they are added without a node and sort to the end.
  for (const std::string& f : folders) {
    add(false, nullptr, "the subfolder " + f + "/ will not be copied into the slot: only the "
                        "files at the top of the job folder are (move them up, or pack them "
                        "into an input archive)");
  }
}

}  // namespace

// Only word is lowercased, so names must be in lower case; "Task" then matches "task" at distance
// 0. Returns "" when nothing is near enough.
std::string nearest_name(const std::string& word, const std::vector<std::string>& names) {
  std::string w = lower(word);
  // Short words get less tolerance, or nearly everything would match: up to 4 letters allow 1
  // edit, up to 8 allow 2, longer ones 3. "wieght" (6 letters, 2 edits) finds "weight", but "taks"
  // (4 letters, 2 edits) does not find "task".
  size_t limit = w.size() <= 4 ? 1 : w.size() <= 8 ? 2 : 3;
  std::string best;
  // Starting just above the limit lets only acceptable names in, and the strict comparison keeps
  // the earliest of equally near names.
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

std::vector<CHECK_FINDING> check_job(const CHECK_OPTIONS& options) {
  CHECKER checker(options);
  checker.run();
  // In file order; findings about the folder as a whole come last.
  std::stable_sort(checker.findings.begin(), checker.findings.end(),
                   [](const CHECK_FINDING& a, const CHECK_FINDING& b) {
                     if ((a.line == 0) != (b.line == 0)) return b.line == 0;
                     return a.line < b.line || (a.line == b.line && a.column < b.column);
                   });
  return checker.findings;
}

// Gives "job.xml:12:5: error: ..." for a finding with a position, and the folder's path in place
// of file, line and column otherwise.
std::string format_finding(const CHECK_FINDING& f, const std::string& job_dir) {
  std::string where = f.line > 0 ? "job.xml:" + std::to_string(f.line) + ":" +
                                       std::to_string(f.column)
                                 : job_dir;
  return where + (f.error ? ": error: " : ": warning: ") + f.message;
}

nlohmann::json finding_json(const CHECK_FINDING& f) {
  // The inner lists are pairs starting with a string, which makes the JSON library build an object
  // and not an array.
  nlohmann::json j = {{"severity", f.error ? "error" : "warning"}, {"message", f.message}};
  if (f.line > 0) {
    j["file"] = "job.xml";
    j["line"] = f.line;
    j["column"] = f.column;
  } else {
    // file is present but null here, and line and column are left out, so readers must test file
    // before using them.
    j["file"] = nullptr;
  }
  return j;
}

// The worst finding decides: 0 with none, 1 with warnings only, 2 as soon as there is an error.
int check_status(const std::vector<CHECK_FINDING>& findings) {
  int status = 0;
  for (const CHECK_FINDING& f : findings) status = std::max(status, f.error ? 2 : 1);
  return status;
}
