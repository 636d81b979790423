// Slot layout for nuvix-slot.
#include "slot_layout.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "job_file.h"
#include "slot_files.h"
#include "xml_util.h"

namespace {

// realpath resolves symbolic links and needs an existing path; otherwise the path comes back as
// given, perhaps still relative. Hence lay_out_slot creates its directories before calling this.
std::string absolute(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  return path;
}


// Copies content and permission bits. On failure a partial target may remain.
bool copy_file(const std::string& from, const std::string& to, mode_t mode) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  ssize_t n;
  while (ok && (n = read(in, buf, sizeof buf)) > 0) {
    // A short write is not continued but ends the copy as a failure.
    ok = write(out, buf, (size_t)n) == n;
  }
  if (n < 0) ok = false;
  // Set through fchmod because the mode given to open is reduced by the umask. The mask drops the
  // file-type bits: 0100755 becomes 0755, so a program stays executable.
  if (fchmod(out, mode & 07777) != 0) ok = false;
  close(in);
  // close can be the first to report a delayed write error.
  if (close(out) != 0) ok = false;
  return ok;
}

// The real file goes to the project directory; the slot gets a symbolic link or a small XML file
// naming it. symbolic forces the link even with o.soft_links, as needed for a program: XML text
// could not be executed in its place.
int place_file(const SLOT_OPTIONS& o, const std::string& project, const std::string& slot,
               const std::string& src, std::string& error, bool symbolic = false) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole of src is the name.
  std::string name = src.substr(src.rfind('/') + 1);
  std::string real = project + "/" + name;
  struct stat sb;
  // Stops a/in.dat and b/in.dat from overwriting each other. lstat also notices a dangling link.
  if (lstat(real.c_str(), &sb) == 0) {
    error = "two files named " + name + ": the slot can hold only one";
    return -1;
  }
  if (stat(src.c_str(), &sb) != 0 || !copy_file(src, real, sb.st_mode)) {
    error = "cannot copy " + src + " to " + real + ": " + strerror(errno);
    return -1;
  }
  std::string link = slot + "/" + name;
  if (!o.soft_links || symbolic) {
    if (symlink(real.c_str(), link.c_str()) != 0) {
      error = "cannot make the link " + link + ": " + strerror(errno);
      return -1;
    }
    return 0;
  }
  FILE* f = fopen(link.c_str(), "w");
  if (!f) {
    error = "cannot write " + link + ": " + strerror(errno);
    return -1;
  }
  // The path is XML content here, so characters such as & must be escaped.
  fprintf(f, "<soft_link>%s</soft_link>\n", xml_escape_text(real).c_str());
  if (fclose(f) != 0) {
    error = "cannot write " + link;
    return -1;
  }
  return 0;
}

int fill_init_data(const SLOT_OPTIONS& o, const std::string& project, CLIENT_EMULATOR& emu,
                   std::string& error) {
  APP_INIT_DATA& aid = emu.aid;
  // Checked first because snprintf would cut the path silently and name another directory. sizeof
  // includes the terminating zero, hence >= here and - 1 in the message.
  if (project.size() >= sizeof aid.project_dir) {
    error = "the project directory's path is longer than init_data.xml allows (" +
            std::to_string(sizeof aid.project_dir - 1) + " characters): " + project;
    return -1;
  }
  snprintf(aid.project_dir, sizeof aid.project_dir, "%s", project.c_str());
  // Made absolute so that a job folder given as "." yields the directory's real name.
  std::string job = absolute(o.program.empty() ? o.job_dir : o.program);
  std::string base = job.substr(job.rfind('/') + 1);
  snprintf(aid.wu_name, sizeof aid.wu_name, "%s", base.c_str());
  snprintf(aid.app_name, sizeof aid.app_name, "%s", o.program.empty() ? "wrapper" : base.c_str());
  aid.checkpoint_period = o.checkpoint_period;
  aid.gpu_device_num = o.device;
  aid.client_pid = o.client_pid ? (int)getpid() : 0;
  aid.wu_cpu_time = o.cpu_time;
  aid.fraction_done_start = o.fraction_start;
  aid.fraction_done_end = o.fraction_end;
  // Must follow the assignments above, whose values it is to write.
  int rc = emu.write_init_data();
  if (rc) {
    error = "cannot write init_data.xml: error " + std::to_string(rc);
    return -1;
  }
  return 0;
}

}  // namespace

// Checks all inputs before creating anything, so a wrong option leaves no directory behind. A
// later failure leaves what was made so far.
int lay_out_slot(const SLOT_OPTIONS& o, CLIENT_EMULATOR& emu, std::string& slot_dir,
                 std::string& error) {
  struct stat sb;
  if (!o.program.empty()) {
    // The regular-file test is needed beside X_OK, which directories pass as well.
    if (stat(o.program.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || access(o.program.c_str(), X_OK)) {
      error = "program " + o.program + " does not exist or is not an executable file";
      return -1;
    }
    for (const std::string& f : o.files) {
      if (stat(f.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
        error = "file " + f + " does not exist or is not a regular file";
        return -1;
      }
    }
  } else if (stat(o.job_dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    error = "job folder " + o.job_dir + " does not exist or is not a directory";
    return -1;
  } else if (stat((o.job_dir + "/job.xml").c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
    error = "job folder " + o.job_dir + " has no job.xml";
    return -1;
  }
  if (lstat(o.work_dir.c_str(), &sb) == 0) {
    error = o.work_dir + " already exists; nuvix-slot always starts from a fresh slot";
    return -1;
  }
  if (mkdir(o.work_dir.c_str(), 0755) != 0) {
    error = "cannot create " + o.work_dir + ": " + strerror(errno);
    return -1;
  }
  std::string work = absolute(o.work_dir);
  std::string project = o.project_dir.empty() ? work + "/project" : o.project_dir;
  // An existing directory is accepted, since the caller may name one; only the last path component
  // is created.
  if (mkdir(project.c_str(), 0755) != 0 && errno != EEXIST) {
    error = "cannot create the project directory " + project + ": " + strerror(errno);
    return -1;
  }
  // Links in the slot hold this path, and a relative target would be resolved from the slot
  // directory.
  project = absolute(project);
  slot_dir = work + "/slot";
  if (mkdir(slot_dir.c_str(), 0755) != 0) {
    error = "cannot create " + slot_dir + ": " + strerror(errno);
    return -1;
  }
  if (!o.program.empty()) {
    if (place_file(o, project, slot_dir, o.program, error, true)) return -1;
    for (const std::string& f : o.files) {
      if (place_file(o, project, slot_dir, f, error)) return -1;
    }
  } else {
    for (const std::string& name : job_file_names(o.job_dir)) {
      if (place_file(o, project, slot_dir, o.job_dir + "/" + name, error)) return -1;
    }
  }
  int rc = emu.create(slot_dir);
  if (rc) {
    error = "cannot create the channel file in " + slot_dir + ": error " + std::to_string(rc);
    return -1;
  }
  return fill_init_data(o, project, emu, error);
}

std::string output_archive_name(const std::string& job_xml_path) {
  // Read as the job runner reads it, so entities, comments and repeated elements count alike.
  bool not_regular = false;
  FILE* f = open_regular_for_reading(job_xml_path.c_str(), not_regular);
  if (!f) return "";
  JOB_FILE_REPORT quiet;
  quiet.quiet = true;
  // The parser leaves its result in shared state. Clearing before keeps an earlier description
  // out, and clearing again afterwards leaves nothing of this one.
  clear_job_description();
  parse_job_desc(f, &quiet);
  fclose(f);
  // Copied before the clearing below, which resets the description.
  std::string name = zip_filename;
  clear_job_description();
  return name;
}

// The job's own files: regular, not hidden, not its README.
std::vector<std::string> job_file_names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* de = readdir(d)) {
    std::string n = de->d_name;
    // rfind with position 0 tests for a prefix, so README.md is left out too.
    if (n.empty() || n[0] == '.' || n.rfind("README", 0) == 0) continue;
    struct stat sb;
    // stat follows links, so a link to a regular file counts.
    if (stat((dir + "/" + n).c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) names.push_back(n);
  }
  closedir(d);
  // readdir gives no defined order; sorting makes every run place the files alike.
  std::sort(names.begin(), names.end());
  return names;
}
