// Tests of the filesystem helpers: retrying open/delete/rename and their
// time bounds, copy, directory creation and scanning, the lock file across
// real processes, predicates and the remaining directory operations.
#include "filesys.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "error_numbers.h"
#include "str_util.h"
#include "test_util.h"

// Runs the filesystem helpers against real files, processes and threads, then checks the outcome
// on disk with separate calls such as stat, read_file and file_exists. Tests that need files work
// below a TempDir of their own. Time limits are measured with dtime() around a call, and questions
// about inheritance or locking are put to a child process, since one process cannot answer them
// about itself. The small functions between the tests run such children or build directory trees;
// they report trouble by a return value and leave the judging to the test that called them.
extern char** environ;

namespace {

// Takes the vector by value, so the caller's list keeps its order. Directory reads promise no
// order, so names are compared only after sorting.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// stat() follows links, so for a link this is the target's mode. The mask 07777 drops the file
// type bits and keeps the permission, set-id and sticky bits. A path that cannot be examined gives
// 0.
mode_t mode_of(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0 ? (sb.st_mode & 07777) : 0;
}

// Exit status of a program run by argument vector, -1 if it did not run.
int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until posix_spawn has
  // returned.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawn does not search PATH, so args[0] has to be a full path such as /bin/ls. With no
  // file actions given, the child inherits each descriptor that lacks close-on-exec, which the
  // inheritance test depends on.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Fopen, ModesOnMissingAndExistingFiles) {
  TempDir dir;
  struct Case {
    const char* mode;
    bool exists_before;
    bool opens;
  };
  // The read modes need an existing file, while "w" and "a" create it. Each case gets a numbered
  // name of its own, so a file made by one case cannot turn a later "missing" case into an
  // existing one.
  const Case cases[] = {
      {"r", false, false}, {"rb", false, false}, {"r+", false, false},
      {"w", false, true},  {"a", false, true},   {"wb", false, true},
      {"r", true, true},   {"r+", true, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string path = dir.file("f" + std::to_string(i++));
    if (c.exists_before) {
      ASSERT_TRUE(write_file(path, "x"));
    }
    double start = dtime();
    FILE* f = nuvix_fopen(path.c_str(), c.mode);
    // Holds for the failing cases too: a missing file is reported at once.
    EXPECT_LT(dtime() - start, 0.5) << c.mode << ": no retry sleep";
    EXPECT_EQ(f != nullptr, c.opens) << c.mode;
    if (f) {
      int flags = fcntl(fileno(f), F_GETFD);
      EXPECT_TRUE(flags & FD_CLOEXEC) << c.mode;
      fclose(f);
      EXPECT_TRUE(file_exists(path));
    } else {
      // The helper must hand back the reason of the failed open in errno, not one left by some
      // later call.
      EXPECT_EQ(errno, ENOENT);
    }
  }
}

TEST(Fopen, StreamIsNotInheritedByExec) {
  TempDir dir;
  std::string path = dir.file("kept_private");
  FILE* f = nuvix_fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  // The descriptor number comes from this process, but "self" is resolved when ls opens the path,
  // so it means ls and shows what ls inherited.
  std::string fd_path = "/proc/self/fd/" + std::to_string(fileno(f));
  // ls succeeds (0) only if the descriptor exists in the new program.
  EXPECT_NE(run_program({"/bin/ls", fd_path}), 0);
  // Control: a descriptor without close-on-exec is seen by ls.
  int plain = open(path.c_str(), O_RDONLY);
  ASSERT_GE(plain, 0);
  EXPECT_EQ(run_program({"/bin/ls", "/proc/self/fd/" + std::to_string(plain)}), 0);
  close(plain);
  fclose(f);
}

TEST(DeleteAndRename, QuickPaths) {
  TempDir dir;
  std::string a = dir.file("a"), b = dir.file("b");
  double start = dtime();
  // A file that is already gone counts as deleted: the result is 0 and no retry is made.
  EXPECT_EQ(nuvix_delete_file(dir.file("missing").c_str()), 0);
  EXPECT_LT(dtime() - start, 0.1) << "no sleep on a missing file";

  ASSERT_TRUE(write_file(a, "data"));
  EXPECT_EQ(nuvix_rename(a.c_str(), b.c_str()), 0);
  EXPECT_FALSE(file_exists(a));
  EXPECT_EQ(read_file(b), "data");
  EXPECT_EQ(nuvix_delete_file(b.c_str()), 0);
  EXPECT_FALSE(file_exists(b));
}

TEST(DeleteAndRename, FailuresRetryForFiveSecondsThenGiveUp) {
  TempDir dir;
  // unlink() refuses a directory; rename of a missing file fails and so
  // does the move utility: both retry for the bounded time. Run in parallel
  // to keep the test short.
  std::string subdir = dir.file("a_directory");
  ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);
  std::string missing = dir.file("missing"), target = dir.file("target");
  int delete_result = 0, rename_result = 0;
  double delete_time = 0, rename_time = 0;
  // The thread writes the captured locals without a lock, so they may be read only after join().
  std::thread deleter([&] {
    double start = dtime();
    delete_result = nuvix_delete_file(subdir.c_str());
    delete_time = dtime() - start;
  });
  double start = dtime();
  // Failure is told by the result only: the move utility tried on every
  // attempt must not write its complaints into the job's log.
  testing::internal::CaptureStderr();
  rename_result = nuvix_rename(missing.c_str(), target.c_str());
  rename_time = dtime() - start;
  // Joining before the capture ends also brings anything the delete writes to stderr into the
  // check, and makes delete_result and delete_time readable.
  deleter.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(delete_result, ERR_UNLINK_FAILED);
  // The two bounds catch a helper that gives up before 5 seconds as well as one that goes on past
  // 7.5.
  EXPECT_GE(delete_time, 5.0);
  EXPECT_LE(delete_time, 7.5);
  // This is a global, and the rename fails alongside the delete. The check holds only if the
  // rename leaves no path of its own there.
  EXPECT_STREQ(nuvix_failed_file, subdir.c_str());
  EXPECT_EQ(rename_result, ERR_RENAME_FAILED);
  EXPECT_GE(rename_time, 5.0);
  EXPECT_LE(rename_time, 7.5);
  EXPECT_FALSE(file_exists(target));
}

// A directory on another filesystem than the test's, or "" if none.
std::string other_filesystem_dir(const std::string& here) {
  struct stat a, b;
  if (stat(here.c_str(), &a) != 0 || stat("/dev/shm", &b) != 0) return "";
  // Equal device numbers mean the same filesystem, where a plain rename() would do and the test
  // would prove nothing.
  if (a.st_dev == b.st_dev) return "";
  char tmpl[] = "/dev/shm/nuvix_fs_test_XXXXXX";
  // mkdtemp() fills in the X characters in place. The return makes a std::string copy, so the
  // local array may go out of scope. The caller has to remove the directory.
  return mkdtemp(tmpl) ? tmpl : "";
}

TEST(DeleteAndRename, AcrossFilesystemsThroughTheMoveUtility) {
  TempDir dir;
  std::string other = other_filesystem_dir(dir.path());
  if (other.empty()) GTEST_SKIP() << "no second filesystem (/dev/shm) here";
  struct Case {
    const char* name;  // a leading '-' must not be taken for an option
  };
  const Case cases[] = {{"plain.txt"}, {"-f"}, {"--weird name"}};
  for (const Case& c : cases) {
    std::string src = other + "/" + c.name;
    std::string dst = dir.file(c.name);
    ASSERT_TRUE(write_file(src, c.name));
    // Cleared so that EXDEV below can only come from this rename().
    errno = 0;
    // Establishes the precondition: the plain system call fails for this pair of paths, so the
    // success of nuvix_rename must come from its other way of moving. The failed call leaves the
    // source in place for it.
    EXPECT_NE(rename(src.c_str(), dst.c_str()), 0);
    EXPECT_EQ(errno, EXDEV) << "rename() alone cannot do it";
    EXPECT_EQ(nuvix_rename(src.c_str(), dst.c_str()), 0) << c.name;
    EXPECT_EQ(read_file(dst), c.name);
    EXPECT_FALSE(file_exists(src));
  }
  // This directory lies outside the TempDir, so it is removed explicitly.
  nuvix_test::remove_tree(other);
}

TEST(Copy, ContentsModeAndErrors) {
  TempDir dir;
  std::string empty = dir.file("empty"), big = dir.file("big");
  ASSERT_TRUE(write_file(empty, ""));
  // chmod() ignores the umask, so the source modes are exact whatever mask the test was started
  // with.
  ASSERT_EQ(chmod(empty.c_str(), 0640), 0);
  std::string data;
  // The letters repeat every 26 bytes, which fits no power-of-two block: after 65536 bytes the
  // pattern is shifted by 16 letters. A block copied twice, lost or swapped therefore shows up as
  // a mismatch.
  for (int i = 0; i < 200000; i++) data += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(write_file(big, data));
  ASSERT_EQ(chmod(big.c_str(), 0751), 0);
  ASSERT_EQ(symlink(big.c_str(), dir.file("link").c_str()), 0);

  struct Case {
    std::string src, dst;
    int result;
    std::string contents;
    mode_t mode;
  };
  // A missing source and a target that cannot be created both give ERR_FOPEN_FAILED. A directory
  // as the source can be opened for reading, and it is the first read that fails, hence
  // ERR_FREAD_FAILED.
  const Case cases[] = {
      {empty, dir.file("empty_copy"), 0, "", 0640},
      {big, dir.file("big_copy"), 0, data, 0751},
      // Through a link: the target's bits, not the link's own 0777.
      {dir.file("link"), dir.file("link_copy"), 0, data, 0751},
      {dir.file("missing"), dir.file("x"), ERR_FOPEN_FAILED, "", 0},
      {big, dir.file("no/such/dir"), ERR_FOPEN_FAILED, "", 0},
      {dir.path(), dir.file("dir_copy"), ERR_FREAD_FAILED, "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nuvix_copy(c.src.c_str(), c.dst.c_str()), c.result) << c.src;
    if (c.result == 0) {
      EXPECT_EQ(read_file(c.dst), c.contents) << c.src;
      EXPECT_EQ(mode_of(c.dst), c.mode) << c.src;
    }
  }
}

TEST(Copy, OntoTheSameFileIsRefused) {
  TempDir dir;
  std::string a = dir.file("a");
  ASSERT_TRUE(write_file(a, "source text"));
  ASSERT_EQ(link(a.c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(symlink(a.c_str(), dir.file("soft").c_str()), 0);
  // Five ways to name one file twice: the same string, a detour through "./", a hard link, and a
  // symbolic link on either side. Comparing the path strings would catch only the first.
  const std::string same_file[][2] = {
      {a, a},
      {a, dir.path() + "/./a"},
      {a, dir.file("hard")},
      {a, dir.file("soft")},
      {dir.file("soft"), a},
  };
  for (const auto& c : same_file) {
    // Opening the target for writing would empty the source before a byte was read, so the refusal
    // has to come before that.
    EXPECT_EQ(nuvix_copy(c[0].c_str(), c[1].c_str()), ERR_FOPEN_FAILED) << c[0] << " -> " << c[1];
    EXPECT_EQ(read_file(a), "source text") << "the source is never emptied";
  }
  // Another file, longer than the source, is still replaced whole.
  std::string other = dir.file("other");
  // The 100 bytes here against the 11 of the source would leave 89 old ones at the end if the
  // target were not cut.
  ASSERT_TRUE(write_file(other, std::string(100, 'x')));
  EXPECT_EQ(nuvix_copy(a.c_str(), other.c_str()), 0);
  EXPECT_EQ(read_file(other), "source text");
}

// pthread_create passes a single pointer, so this carries the arguments in and the result out. It
// lives on the creating thread's stack and must stay there until the join.
struct SmallStackCopy {
  std::string src, dst;
  int result;
};

// Makes no assertions itself; the result is left in the struct for the test to check after the
// join.
void* copy_on_thread(void* arg) {
  SmallStackCopy* c = static_cast<SmallStackCopy*>(arg);
  c->result = nuvix_copy(c->src.c_str(), c->dst.c_str());
  return nullptr;
}

TEST(Copy, WorksOnTheTimerThreadsSmallStack) {
  // The runtime's timer thread has a 32 KB stack, out of which the C library
  // also carves every thread's static thread-local storage: a copy buffer
  // kept on that stack or in thread-local storage would not fit.
#if defined(__SANITIZE_ADDRESS__)
  const size_t stack_size = 1024 * 1024;  // redzones need far more
#else
  const size_t stack_size = 32768;
#endif
  TempDir dir;
  // About six times the 32768-byte stack, so the file cannot be held there whole.
  std::string data(200000, 'q');
  ASSERT_TRUE(write_file(dir.file("src"), data));
  // The result starts at 1, so a thread that never stored one is not taken for a success.
  SmallStackCopy c = {dir.file("src"), dir.file("dst"), 1};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_size), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, copy_on_thread, &c), 0)
      << "static thread-local storage no longer fits a 32 KB stack";
  // The attributes are used only while the thread is created, so they can be destroyed while it
  // runs.
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(read_file(c.dst), data);
}

TEST(Mkdir, ModeIsExactlyRegardlessOfUmask) {
  TempDir dir;
  std::string d = dir.file("new");
  // With this mask a plain mkdir() of mode 0771 would give 0700, so 0771 below shows that the
  // umask does not decide the result. The mask belongs to the whole process and is put back before
  // any check.
  mode_t old_mask = umask(077);
  int retval = nuvix_mkdir(d.c_str());
  umask(old_mask);
  EXPECT_EQ(retval, 0);
  EXPECT_EQ(mode_of(d), 0771u);
  EXPECT_EQ(nuvix_mkdir(d.c_str()), 0) << "existing directory";
  ASSERT_EQ(symlink(d.c_str(), dir.file("link").c_str()), 0);
  // An existing directory is accepted, but not a link that leads to one.
  EXPECT_EQ(nuvix_mkdir(dir.file("link").c_str()), ERR_MKDIR_FAILED);
  // Only one level is made: with "a" missing, "a/b" fails. Creating parents is the work of
  // nuvix_make_dirs.
  EXPECT_EQ(nuvix_mkdir(dir.file("a/b").c_str()), ERR_MKDIR_FAILED);
}

TEST(DirScan, HiddenFilesAreSeenByDirScanOnly) {
  TempDir dir;
  for (const char* n : {".hidden", "one", "two"}) ASSERT_TRUE(write_file(dir.file(n), ""));

  DIRREF d = dir_open(dir.path().c_str());
  ASSERT_TRUE(d);
  std::vector<std::string> names;
  // Linux file names have at most 255 bytes, so with the terminator none is cut here.
  char name[256];
  while (dir_scan(name, d, sizeof(name)) == 0) names.push_back(name);
  // The end of the directory is told by this same error, and asking again after the end repeats
  // it.
  EXPECT_EQ(dir_scan(name, d, sizeof(name)), ERR_READDIR_FAILED);
  dir_close(d);
  // The exact list also shows that "." and ".." are left out.
  EXPECT_EQ(sorted(names), (std::vector<std::string>{".hidden", "one", "two"}));

  DirScanner scanner(dir.path());
  std::vector<std::string> visible;
  std::string s;
  while (scanner.scan(s)) visible.push_back(s);
  EXPECT_EQ(sorted(visible), (std::vector<std::string>{"one", "two"}));

  DirScanner missing(dir.file("missing"));
  // A scanner on a directory that cannot be opened is still usable: dir is null and scan() returns
  // false at once.
  EXPECT_EQ(missing.dir, nullptr);
  EXPECT_FALSE(missing.scan(s));
  EXPECT_EQ(dir_open(dir.file("missing").c_str()), nullptr);
  // Closing a null handle must be harmless, so callers may close what a failed dir_open returned.
  dir_close(nullptr);
}

TEST(DirScan, NameIsCutToTheBufferAndMayBeNull) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("abcdef"), ""));
  DIRREF d = dir_open(dir.path().c_str());
  ASSERT_TRUE(d);
  // Four bytes hold three characters and the terminator, so "abcdef" comes back as "abc". A cut
  // name is not reported as an error.
  char name[4] = "zzz";
  ASSERT_EQ(dir_scan(name, d, sizeof(name)), 0);
  EXPECT_STREQ(name, "abc");
  dir_close(d);
  d = dir_open(dir.path().c_str());
  // With a null buffer the call just steps to the next entry: the one file gives 0, then the end
  // follows.
  EXPECT_EQ(dir_scan(nullptr, d, 0), 0);
  EXPECT_EQ(dir_scan(nullptr, d, 0), ERR_READDIR_FAILED);
  dir_close(d);
}

// Child process: try the lock, report the result as exit status.
int lock_in_child(const std::string& path) {
  // The attempt needs a process of its own, because fcntl record locks never conflict within one
  // process.
  pid_t pid = fork();
  if (pid == 0) {
    FILE_LOCK lock;
    int r = lock.lock(path.c_str());
    // _exit() skips exit handlers and destructors. Returning into the test would run a copy of its
    // cleanup and remove the parent's directory. Status 0 means locked, 1 held by another process,
    // 2 some other error.
    _exit(r == 0 ? 0 : (r == ERR_FCNTL_FAILED ? 1 : 2));
  }
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileLock, ExcludesAnotherProcessAndEndsWithItsHolder) {
  TempDir dir;
  std::string path = dir.file("nuvix_lockfile");
  // The holder reports through "ready" once it has tried the lock, then waits on "hold", to which
  // nothing is written.
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    FILE_LOCK lock;
    char r = lock.lock(path.c_str()) == 0 ? 'y' : 'n';
    if (write(ready[1], &r, 1) != 1) _exit(3);
    char c;
    // The holder has its own copy of the write end, so this read never sees an end of file and
    // blocks until the process is killed. Only an interrupted read is repeated.
    while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);  // the lock dies with the process, the file stays
  }
  char r = 0;
  // Blocks until the holder has spoken; without this the parent could take the lock first.
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  ASSERT_EQ(r, 'y');

  FILE_LOCK mine;
  EXPECT_EQ(mine.lock(path.c_str()), ERR_FCNTL_FAILED);
  EXPECT_GE(mine.fd, 0) << "descriptor kept for the next try";
  EXPECT_FALSE(mine.locked);
  // Remembered to show that the second try uses the same descriptor again instead of opening
  // another one.
  int kept_fd = mine.fd;
  EXPECT_EQ(lock_in_child(path), 1);

  // SIGKILL leaves the holder no chance to unlock or remove the file, so the release must come
  // from the kernel.
  kill(holder, SIGKILL);
  int status;
  // Only after this is the holder certainly gone and its lock with it; locking earlier would be a
  // race.
  waitpid(holder, &status, 0);
  EXPECT_TRUE(file_exists(path));
  EXPECT_EQ(mine.lock(path.c_str()), 0);
  EXPECT_TRUE(mine.locked);
  EXPECT_EQ(mine.fd, kept_fd);
  EXPECT_EQ(lock_in_child(path), 1) << "now held by this process";

  // Unlocking resets the object and also removes the file, unlike the death of a holder.
  EXPECT_EQ(mine.unlock(path.c_str()), 0);
  EXPECT_EQ(mine.fd, -1);
  EXPECT_FALSE(mine.locked);
  EXPECT_FALSE(file_exists(path));
  // The child can lock again although the file is gone, so lock() has to create it.
  EXPECT_EQ(lock_in_child(path), 0);
  for (int fd : {ready[0], ready[1], hold[0], hold[1]}) close(fd);
}

TEST(FileLock, UnopenablePath) {
  TempDir dir;
  FILE_LOCK lock;
  // A file that cannot be opened gives a different error from a lock held elsewhere, and no
  // descriptor is kept.
  EXPECT_EQ(lock.lock(dir.file("no/such/dir/lock").c_str()), ERR_OPEN_FAILED);
  EXPECT_EQ(lock.fd, -1);
  EXPECT_FALSE(lock.locked);
}

TEST(Predicates, FileKinds) {
  TempDir dir;
  std::string file = dir.file("file"), sub = dir.file("dir");
  ASSERT_TRUE(write_file(file, "12345"));
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(symlink(file.c_str(), dir.file("file_link").c_str()), 0);
  ASSERT_EQ(symlink(sub.c_str(), dir.file("dir_link").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);

  struct Case {
    const char* name;
    int exists, or_symlink, file, dir, symlink, file_follow, dir_follow;
  };
  // The plain is_file and is_dir judge the link itself, so "file_link" gives 0 for is_file and 1
  // only for the following variant. A dangling link does not exist for nuvix_file_exists, but does
  // for nuvix_file_or_symlink_exists.
  const Case cases[] = {
      {"file", 1, 1, 1, 0, 0, 1, 0},     {"dir", 1, 1, 0, 1, 0, 0, 1},
      {"file_link", 1, 1, 0, 0, 1, 1, 0}, {"dir_link", 1, 1, 0, 0, 1, 0, 1},
      {"dangling", 0, 1, 0, 0, 1, 0, 0},  {"missing", 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const char* p = nullptr;
    std::string path = dir.file(c.name);
    p = path.c_str();
    EXPECT_EQ(nuvix_file_exists(p), c.exists) << c.name;
    EXPECT_EQ(nuvix_file_or_symlink_exists(p), c.or_symlink) << c.name;
    EXPECT_EQ(is_file(p), c.file) << c.name;
    EXPECT_EQ(is_dir(p), c.dir) << c.name;
    EXPECT_EQ(is_symlink(p), c.symlink) << c.name;
    EXPECT_EQ(is_file_follow_symlinks(p), c.file_follow) << c.name;
    EXPECT_EQ(is_dir_follow_symlinks(p), c.dir_follow) << c.name;
  }
  double size = -1;
  EXPECT_EQ(file_size(dir.file("file_link").c_str(), size), 0);
  // The five bytes of the target, not the length of the path stored in the link.
  EXPECT_EQ(size, 5.0);
  EXPECT_EQ(file_size(dir.file("missing").c_str(), size), ERR_NOT_FOUND);

  EXPECT_EQ(is_dir_empty(sub.c_str()), 1);
  // A directory that cannot be read counts as empty, so 1 does not prove that it exists.
  EXPECT_EQ(is_dir_empty(dir.file("missing").c_str()), 1);
  ASSERT_TRUE(write_file(sub + "/.hidden", ""));
  // Hidden entries count as content, although DirScanner would not show them.
  EXPECT_EQ(is_dir_empty(sub.c_str()), 0);
}

TEST(Paths, RelativeToAbsoluteAndCwd) {
  char cwd[1024], out[1024];
  ASSERT_EQ(nuvix_getcwd(cwd), 0);
  ASSERT_TRUE(getcwd(out, sizeof(out)));
  EXPECT_STREQ(cwd, out);
  relative_to_absolute("", out);
  EXPECT_STREQ(out, cwd) << "no trailing slash";
  relative_to_absolute("a/b", out);
  EXPECT_EQ(std::string(out), std::string(cwd) + "/a/b");
  // The function is told no buffer size and writes up to 1023 characters and a terminator, so
  // callers must provide 1024 bytes.
  std::string huge(2000, 'x');
  relative_to_absolute(huge.c_str(), out);
  EXPECT_EQ(strlen(out), 1023u) << "cut, terminated";
}

TEST(DirectoryTools, CleanOutDirStaysInside) {
  TempDir dir, outside;
  std::string victim = outside.file("keep.txt");
  ASSERT_TRUE(write_file(victim, "keep"));
  std::string root = dir.file("root");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/sub/deeper").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(root + "/sub/deeper/f", "x"));
  ASSERT_TRUE(write_file(root + "/.hidden", "x"));
  ASSERT_TRUE(write_file(root + "/top", "x"));
  ASSERT_EQ(symlink(outside.path().c_str(), (root + "/link").c_str()), 0);

  EXPECT_EQ(clean_out_dir(root.c_str()), 0);
  EXPECT_TRUE(is_dir(root.c_str()));
  EXPECT_EQ(is_dir_empty(root.c_str()), 1);
  EXPECT_EQ(read_file(victim), "keep") << "a link is removed, not followed";
  // A missing directory has nothing left to clean and is a success, whereas dir_size reports it as
  // an error.
  EXPECT_EQ(clean_out_dir(dir.file("missing").c_str()), 0);
}

TEST(DirectoryTools, DirSize) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("a"), std::string(10, 'a')));
  ASSERT_TRUE(write_file(dir.file("b"), std::string(20, 'b')));
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(dir.file("sub/c"), std::string(5, 'c')));
  // This link points back at the top, so a walk that followed links would go round in circles.
  ASSERT_EQ(symlink(dir.path().c_str(), dir.file("sub/loop").c_str()), 0);
  double size = -1;
  EXPECT_EQ(dir_size(dir.path().c_str(), size, true), 0);
  // 10 + 20 + 5 bytes; neither the link nor the directory itself adds anything. Without recursion
  // the 5 bytes in "sub" are missing, which leaves 30.
  EXPECT_EQ(size, 35.0);
  EXPECT_EQ(dir_size(dir.path().c_str(), size, false), 0);
  EXPECT_EQ(size, 30.0);
  EXPECT_EQ(dir_size(dir.file("missing").c_str(), size), ERR_OPENDIR_FAILED);
}

// Makes below root a chain of directories whose last entry's path is exactly
// path_len characters long; returns that path.
std::string make_chain(const std::string& root, size_t path_len, bool last_is_dir) {
  std::string path = root;
  // Each lap adds 201 characters, a slash and 200 letters. The loop stops with 1 to 201 left for
  // the last name, so it is never empty and stays below the 255-byte limit. With a root of 40
  // characters and path_len 1023, the rest goes 982, 781, 580, 379, 178: four laps and a last name
  // of 178. path_len must exceed the root's length by at least 2, or the unsigned subtraction
  // wraps.
  while (path_len - path.size() - 1 > 201) {
    path += "/" + std::string(200, 'd');
    if (mkdir(path.c_str(), 0755) != 0) return "";
  }
  path += "/" + std::string(path_len - path.size() - 1, 'e');
  bool made = last_is_dir ? mkdir(path.c_str(), 0755) == 0 : write_file(path, "12345");
  return made ? path : "";
}

TEST(DirectoryTools, PathsThatDoNotFitAreErrorsNeverCut) {
  struct Case {
    size_t path_len;    // of the deepest entry
    bool last_is_dir;
    int result;
  };
  // A buffer of 1024 bytes holds 1023 characters and the terminator, so 1023 is the longest path
  // that works.
  const Case cases[] = {
      {1023, false, 0},
      {1023, true, 0},
      // Its parent's path is 1022 long: cut to 1023 bytes, "parent/" again
      // named the directory being walked, and the walk never ended.
      {1024, true, ERR_BUFFER_OVERFLOW},
      {1024, false, ERR_BUFFER_OVERFLOW},
      {1100, false, ERR_BUFFER_OVERFLOW},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string root = dir.file("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    std::string deepest = make_chain(root, c.path_len, c.last_is_dir);
    ASSERT_EQ(deepest.size(), c.path_len);
    ASSERT_TRUE(write_file(root + "/top", "123"));

    double size = -1;
    EXPECT_EQ(dir_size(root.c_str(), size, true), c.result) << c.path_len;
    if (c.result == 0) {
      // The file "top" has 3 bytes. A file at the end of the chain adds its 5, a directory adds
      // none.
      EXPECT_EQ(size, c.last_is_dir ? 3.0 : 8.0) << c.path_len;
    }
    EXPECT_EQ(dir_size(root.c_str(), size, false), 0) << "the chain's top fits";
    EXPECT_EQ(size, 3.0);

    // Comes after both size checks because it empties the tree they measure.
    EXPECT_EQ(clean_out_dir(root.c_str()), c.result) << c.path_len;
    if (c.result == 0) {
      EXPECT_EQ(is_dir_empty(root.c_str()), 1) << c.path_len;
    } else {
      // The test's own calls reach the long path, since the system's limit of 4096 bytes is well
      // above these lengths.
      EXPECT_TRUE(file_exists(deepest)) << "nothing under a cut path is touched";
    }
  }

  TempDir dir;
  // Here the starting directory itself is too long, so the error must come before anything is
  // opened.
  std::string long_dir = make_chain(dir.path(), 1030, true);
  ASSERT_FALSE(long_dir.empty());
  double size = -1;
  EXPECT_EQ(dir_size(long_dir.c_str(), size), ERR_BUFFER_OVERFLOW);
  EXPECT_EQ(clean_out_dir(long_dir.c_str()), ERR_BUFFER_OVERFLOW);
}

TEST(DirectoryTools, MakeDirs) {
  TempDir dir;
  // The last part is taken as a file name: "a" and "a/b" are made, "file.txt" is not.
  EXPECT_EQ(nuvix_make_dirs(dir.path().c_str(), "a/b/file.txt"), 0);
  EXPECT_TRUE(is_dir(dir.file("a/b").c_str()));
  EXPECT_FALSE(nuvix_file_or_symlink_exists(dir.file("a/b/file.txt").c_str()));
  EXPECT_EQ(mode_of(dir.file("a")), 0771u);
  EXPECT_EQ(nuvix_make_dirs(dir.path().c_str(), "plain.txt"), 0);
  // Joined with a slash this gives 1025 characters, however long the temporary path is. It is
  // refused although the name has no directory part to create.
  std::string long_path(1024 - dir.path().size(), 'x');
  EXPECT_EQ(nuvix_make_dirs(dir.path().c_str(), long_path.c_str()), ERR_BUFFER_OVERFLOW);
  ASSERT_TRUE(write_file(dir.file("blocker"), ""));
  // A plain file stands where the directory is needed.
  EXPECT_EQ(nuvix_make_dirs(dir.path().c_str(), "blocker/x/y"), ERR_MKDIR_FAILED);
}

TEST(FileTools, TouchTruncateRmdirChown) {
  TempDir dir;
  std::string f = dir.file("f");
  EXPECT_EQ(nuvix_touch_file(f.c_str()), 0);
  EXPECT_EQ(read_file(f), "");
  ASSERT_TRUE(write_file(f, "content"));
  // Touching an existing file must not empty it.
  EXPECT_EQ(nuvix_touch_file(f.c_str()), 0);
  EXPECT_EQ(read_file(f), "content");
  // A plain -1 here, not one of the ERR_ codes.
  EXPECT_EQ(nuvix_touch_file(dir.file("no/dir/f").c_str()), -1);

  EXPECT_EQ(nuvix_truncate(f.c_str(), 3), 0);
  EXPECT_EQ(read_file(f), "con");
  EXPECT_EQ(nuvix_truncate(dir.file("missing").c_str(), 0), ERR_TRUNCATE_FAILED);

  std::string d = dir.file("d");
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_TRUE(write_file(d + "/x", ""));
  EXPECT_EQ(nuvix_rmdir(d.c_str()), ERR_RMDIR_FAILED);
  unlink((d + "/x").c_str());
  EXPECT_EQ(nuvix_rmdir(d.c_str()), 0);

  // Group 0 returns before the path is looked at, so even a missing file succeeds.
  EXPECT_EQ(nuvix_chown(dir.file("missing").c_str(), 0), 0) << "0 = no change";
  // An owner may give a file to the group it runs under. If that is group 0, then 1 is used, as 0
  // would skip the change.
  EXPECT_EQ(nuvix_chown(f.c_str(), getgid() ? getgid() : 1), 0);
  EXPECT_EQ(nuvix_chown(dir.file("missing").c_str(), 1), ERR_CHOWN_FAILED);
}

TEST(FileTools, FilesystemInfo) {
  TempDir dir;
  double total = 0, free_space = 0;
  EXPECT_EQ(get_filesystem_info(total, free_space, dir.path().c_str()), 0);
  EXPECT_GT(total, 0);
  EXPECT_GE(free_space, 0);
  EXPECT_LE(free_space, total);
  testing::internal::CaptureStderr();
  EXPECT_EQ(get_filesystem_info(total, free_space, dir.file("missing").c_str()), -236);
  // The line has the form perror() writes, so its wording depends on the message locale.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "statvfs: No such file or directory\n");
}

}  // namespace
