// What the extraction tests look at: the names in a directory, and checks run in a child
// process (where limits may be lowered for good).
#ifndef NUVIX_TEST_DIR_CHECKS_H
#define NUVIX_TEST_DIR_CHECKS_H

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

// Names directly in a directory, hidden ones included.
inline std::set<std::string> names_in(const std::string& path) {
  std::set<std::string> names;
  DIR* d = opendir(path.c_str());
  if (!d) return names;
  while (struct dirent* de = readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

// Runs check in a child process; the child's exit status is the number of the first failed
// step (0: all passed), -1 when it did not exit normally.
inline int in_child(const std::function<int()>& check) {
  pid_t pid = fork();
  if (pid == 0) _exit(check());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif
