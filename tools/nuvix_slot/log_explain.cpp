// Log-line explanations for nuvix-slot's summary.
#include "log_explain.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <set>

#include "error_numbers.h"
#include "regexp.h"
#include "str_util.h"

namespace {

// The names the ZIP facade loads the library by, in its order.
const char* const ZIP_LIBRARY_FILES[] = {"libzip.so.5", "libzip.so.4", "libzip.so"};

// What this machine offers under those names, as nuvix-slot itself can load them.
std::string zip_library_probe() {
  // The first name that loads settles the answer. Later names are not tried, even when that
  // library turns out to lack the needed functions.
  for (const char* name : ZIP_LIBRARY_FILES) {
    void* handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) continue;
    // A library can load and still be too old, so two functions stand in for the needed level. If
    // either is absent, the text asks for a newer library instead of calling it missing.
    bool complete = dlsym(handle, "zip_compression_method_supported") != nullptr &&
                    dlsym(handle, "zip_file_get_external_attributes") != nullptr;
    // The two symbols were looked up just to see that they exist, and no pointer into the library
    // is kept, so the handle can be closed before either text is returned.
    dlclose(handle);
    if (!complete) {
      return std::string(name) + " loads here but lacks functions the job runner needs (a "
             "libzip older than 1.7): install libzip4 from Debian 12 or later";
    }
    return std::string(name) + " loads from nuvix-slot here, so the job runner's environment "
           "differs (LD_LIBRARY_PATH, a chroot or a container without it)";
  }
  return "none of them can be loaded on this machine: install it (apt-get install libzip4)";
}

// The number after key in line; false when key is absent or no number follows.
bool number_after(const std::string& line, const char* key, long& value, int base = 10) {
  // The key may stand anywhere in the line, so text in front of it does not matter. Its first
  // occurrence is the one read.
  size_t at = line.find(key);
  if (at == std::string::npos) return false;
  const char* start = line.c_str() + at + strlen(key);
  char* end = nullptr;
  // strtol skips leading blanks and takes a sign, so negative error codes are read as they stand.
  // value is overwritten even when no number follows.
  value = strtol(start, &end, base);
  // Without digits strtol leaves end at start. Returning false then keeps a line without a number
  // from being explained as code 0.
  return end != start;
}

// The tests run from top to bottom and the first that fits returns. An empty result means the line
// has no explanation, and explain_log_lines drops it. n is shared by the tests, so each must use
// it before the next number_after call overwrites it.
std::string explain(const std::string& line) {
  long n = 0;
  if (number_after(line, "nuvix_unzip() error: ", n)) {
    return "an input archive could not be unpacked: " + zip_result_text((int)n);
  }
  if (number_after(line, "nuvix_zip() failed: ", n)) {
    return "the output archive could not be made: " + zip_result_text((int)n);
  }
  // The key already contains the 0x, so the digits after it are read in base 16: "0x300" gives
  // 768, a raw wait status that wait_status_text turns into "exited with status 3".
  if (number_after(line, "app exit status: 0x", n, 16)) {
    return "the task " + wait_status_text((int)n) + "; the job runner then ends with status 195";
  }
  if (number_after(line, "re_comp_w() failed: ", n)) {
    char text[256];
    re_error((int)n, nullptr, text, sizeof text);
    return std::string("an output pattern of job.xml does not compile (") + text +
           "); nuvix-slot check names it";
  }
  if (number_after(line, "can't parse job file: ", n)) {
    if (n == ERR_FOPEN_FAILED) return "job.xml could not be opened (missing, or not readable)";
    return "job.xml could not be read as a job description (error " + std::to_string(n) + ", " +
           nuvixerror((int)n) + "): nuvix-slot check shows where";
  }
  if (number_after(line, "start_daemons(): ", n)) {
    return std::string("a daemon could not be started: ") + nuvixerror((int)n);
  }
  // " missing" has 8 characters, so the last 8 are compared. The program name between the two
  // fixed parts can be anything.
  if (line.rfind("application ", 0) == 0 && line.size() > 8 &&
      line.compare(line.size() - 8, 8, " missing") == 0) {
    return "the task's program is not in the slot: check <application> in job.xml "
           "(nuvix-slot check)";
  }
  if (line.find("unexpected tag in job.xml") != std::string::npos) {
    return "job.xml holds an element the job runner does not know and skips; nuvix-slot check "
           "names the nearest known one";
  }
  if (line.find("Can't acquire lockfile") != std::string::npos) {
    return "another program holds the slot's lock (nuvix_lockfile): two main programs in one "
           "slot, such as an application linked with the runtime run as a task of the wrapper "
           "(run it with nuvix-slot run-app instead)";
  }
  if (line.find("client dead, exiting") != std::string::npos) {
    return "no heartbeat came from the client for 30 seconds, so the program ended";
  }
  if (line.find("ntasks_completed too large") != std::string::npos) {
    return "wrapper_checkpoint.txt counts more finished tasks than job.xml holds: the job file "
           "changed between runs of the same slot";
  }
  if (line.find("arguments; at most") != std::string::npos) {
    return "a task's command line has more arguments than the job runner can pass";
  }
  return "";
}

}  // namespace

std::string zip_result_text(int code) {
  // The position in this table is the library's error number, from 0 to 32. Inserting, dropping or
  // moving an entry would shift the text of the codes behind it.
  static const char* const library[] = {
      "no error", "multi-disk archives are not supported", "renaming a temporary file failed",
      "closing the archive failed", "seek error", "read error", "write error", "CRC error",
      "the archive was closed", "no such file", "the file already exists", "the file cannot be opened",
      "a temporary file cannot be created", "zlib error", "out of memory", "an entry was changed",
      "the compression method is not supported", "premature end of file", "invalid argument",
      "not a ZIP archive", "internal error", "the archive is inconsistent", "a file cannot be removed",
      "an entry was deleted", "the encryption method is not supported", "the archive is read-only",
      "no password was given", "wrong password", "operation not supported", "resource still in use",
      "tell error", "the compressed data is invalid", "operation cancelled"};
  std::string text;
  switch (code) {
    case 2: text = "the archive does not exist"; break;
    case 100: text = "an entry has an absolute name, a '..' part or a link that leads outside the slot"; break;
    case 101: text = "two entries have the same name"; break;
    case 102: text = "an entry is encrypted"; break;
    case 103: text = "an entry's data differs from its recorded size (a damaged archive)"; break;
    case 104: text = "a file or directory could not be written (permissions, or a full disk)"; break;
    case 105: text = "the entries do not fit the free disk space"; break;
    case 106: text = "no new file matched an output pattern, so there was nothing to pack"; break;
    case 107: text = "the old archive could not be removed"; break;
    // The braces are needed: without them the jump to default would pass the initialization of
    // tried, which C++ does not allow. The probe runs at this moment, so the text describes the
    // machine as it is now.
    case 108: {
      std::string tried;
      // The names come from the array that zip_library_probe walks, so the list shown and the
      // names tried stay the same.
      for (const char* name : ZIP_LIBRARY_FILES) tried += std::string(tried.empty() ? "" : ", ") + name;
      text = "the ZIP library could not be loaded; the job runner looks for " + tried + ", and " +
             zip_library_probe();
      break;
    }
    default:
      // The ZIP library's own codes come as 200 plus the library's number.
      if (code > 200 && code - 200 < (int)(sizeof library / sizeof library[0])) {
        // Code 219, for example, gives entry 19 and the text "not a ZIP archive (219)".
        text = library[code - 200];
      } else {
        // This returns directly because the number is already in the text, and the common return
        // below would add it a second time.
        return "error " + std::to_string(code);
      }
  }
  return text + " (" + std::to_string(code) + ")";
}

// The macros take the raw status apart. On Linux 0x300 is exit status 3, and 0x8b is signal 11
// with the core dump bit set. An exit status such as 3 must not be passed here, as it would be
// read as a signal.
std::string wait_status_text(int ws) {
  if (WIFEXITED(ws)) return "exited with status " + std::to_string(WEXITSTATUS(ws));
  if (WIFSIGNALED(ws)) {
    int sig = WTERMSIG(ws);
    return "was killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")" +
           (WCOREDUMP(ws) ? ", with a core dump" : "");
  }
  if (WIFSTOPPED(ws)) return "was stopped by signal " + std::to_string(WSTOPSIG(ws));
  return "ended with wait status " + std::to_string(ws);
}

// The caller must pass a status known to be an error code. There is no test for it here: a plain 1
// would be described as error -255.
std::string job_runner_error_status_text(int status) {
  // The job runner ends with an error code as its status, which the system keeps modulo 256.
  int code = status - 256;
  std::string when;
  switch (code) {
    case ERR_FOPEN_FAILED: when = "job.xml could not be opened (missing, or no regular file)"; break;
    case ERR_XML_SYNTAX: when = "job.xml is no job description the job runner can read to its end"; break;
    case ERR_BUFFER_OVERFLOW:
      when = "a value of job.xml does not fit the job runner's limits, or a task's command line "
             "has too many arguments";
      break;
    case ERR_BAD_FILENAME:
      when = "a file name of job.xml leaves the slot directory (absolute, or with \"..\")";
      break;
    case ERR_FORK_FAILED: when = "a task or daemon could not be started"; break;
    case ERR_EXEC_FAILED: when = "a task's program could not be executed"; break;
    default:
      // Codes without a sentence of their own share this one. The line returned still shows the
      // number and nuvixerror's text, so they can be told apart.
      when = "the job file could not be read, or a task or daemon could not be started";
      break;
  }
  return "exit status " + std::to_string(status) + " = error " + std::to_string(code) + " (" +
         nuvixerror(code) + "): " + when;
}

// Several findings may predict the same status, so all that match are joined in their given order:
// "; nuvix-slot check said: A; and: B". The leading semicolon lets the result be appended to a
// sentence, and no match adds nothing.
std::string check_findings_for_status(const std::vector<std::pair<int, std::string>>& findings,
                                      int status) {
  std::string said;
  for (const auto& f : findings) {
    if (f.first != status) continue;
    said += said.empty() ? "; nuvix-slot check said: " : "; and: ";
    said += f.second;
  }
  return said;
}

std::vector<LOG_EXPLANATION> explain_log_lines(const std::vector<std::string>& lines) {
  std::vector<LOG_EXPLANATION> found;
  std::set<std::string> said;
  for (const std::string& line : lines) {
    std::string meaning = explain(line);
    // Repeats are recognized by the meaning, not by the line. Two lines with different timestamps
    // but one meaning give one entry, which keeps the first line. Meanings with different code
    // numbers in them remain separate.
    if (meaning.empty() || said.count(meaning)) continue;
    said.insert(meaning);
    found.push_back({line, meaning});
  }
  return found;
}
