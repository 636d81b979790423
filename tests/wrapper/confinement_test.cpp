// Confinement: the <confine> reader, the volunteer's setting, the stderr.txt line for each
// kernel, and real children confined the way the job runner's are (prepared before the fork,
// applied right before exec), which are refused what the confinement denies and otherwise
// work exactly as unconfined. Tests that need a kernel feature skip where it is missing.
#include "confinement.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "init_data.h"
#include "miofile.h"
#include "outside_world.h"
#include "test_util.h"
#include "xml_parser.h"

// Checks confinement in two halves: first the settings, where a CONFINEMENT is parsed or filled
// in, completed for a slot and turned into a CONFINE_PLAN, then children that run under such a
// plan. The order is fixed: complete_confinement rewrites the grants and the temporary directory's
// path, prepare_confinement makes that directory and the ruleset, run_child applies the plan
// between fork and exec, and release_confinement closes it. ConfinedChild runs the probe program
// and reads one line per attempt, while RealProgram compares ordinary tools with and without the
// plan. Tests share no slot; within a fixture the slot, the outside world and the last completed
// confinement are shared.
extern char** environ;

namespace {

using nuvix_test::DENIAL;
using nuvix_test::outside_denials;

// An absolute path is needed if the child is to start in the slot, because run_child calls execve,
// which does not search PATH.
const std::string PROBE = std::string(NUVIX_BIN_DIR) + "/helper_confine_probe";

// The monotonic clock keeps run_child's deadline right when the system time is set while a child
// runs.
double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// ---- the job file's element and the volunteer's setting ----

// As the job-file reader calls it: on the <confine> or <confine/> token.
int parse_text(const std::string& body, CONFINEMENT& c) {
    // A body that starts with "<confine" is taken whole, which lets a case test the empty form
    // <confine/>. Any other body gets the opening tag put before it: "</confine><after/>" does not
    // match, since its second character is a slash, and becomes "<confine></confine><after/>".
    std::string text = body.rfind("<confine", 0) == 0 ? body : "<confine>" + body;
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    // The parser must stand on the opening token before parse_confine is called. The -1 here and
    // the -2 below are the helper's own results, so a case fails on its retval if the setup or the
    // end position is wrong.
    if (xp.get_tag() || !(xp.match_tag("confine") || xp.match_tag("confine/"))) return -1;
    int retval = parse_confine(xp, c);
    // What follows the element is left to the caller.
    if (retval == 0 && (xp.get_tag() || !xp.match_tag("after/"))) return -2;
    return retval;
}

// A bad path does not stop the reading: the grants around it are still collected and the error is
// returned at the end. The case with "data", "../up" and "/ok" therefore expects ERR_BAD_FILENAME
// together with "/ok" in the read list. An unknown element is skipped without an error, and a
// missing end tag is a syntax error even though "/a" was already stored.
TEST(ConfineReader, ReadsGrantsUpToItsEndTag) {
    struct Case {
        const char* body;
        int retval;
        std::vector<std::string> read, write;
        bool network;
    };
    // Error cases may leave out <after/>, because parse_text looks for it only when parse_confine
    // returned 0.
    const Case cases[] = {
        {"</confine><after/>", 0, {}, {}, false},
        {"<confine/><after/>", 0, {}, {}, false},
        {"<read>/data/a</read><write>/scratch</write><network/></confine><after/>", 0, {"/data/a"},
         {"/scratch"}, true},
        {"<read>/a</read><read>/b</read><network>0</network></confine><after/>", 0, {"/a", "/b"}, {}, false},
        // A relative path would be taken against wherever the task happens to be.
        {"<read>data</read><write>../up</write><read>/ok</read></confine>", ERR_BAD_FILENAME, {"/ok"}, {},
         false},
        {"<write></write></confine>", ERR_BAD_FILENAME, {}, {}, false},
        {"<write>$PROJECT_DIR/out</write><read>$PROJECT_DIR</read></confine><after/>", 0, {"$PROJECT_DIR"},
         {"$PROJECT_DIR/out"}, false},
        // ".." would let a grant under the project directory reach the client's other files.
        {"<write>$PROJECT_DIR/../other</write><read>/a/../b</read><read>$PROJECT_DIRX</read></confine>",
         ERR_BAD_FILENAME, {}, {}, false},
        {"<frobnicate>x</frobnicate><write>/w</write></confine><after/>", 0, {}, {"/w"}, false},
        {"<read>/a</read>", ERR_XML_SYNTAX, {"/a"}, {}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.body);
        CONFINEMENT c;
        EXPECT_EQ(k.retval, parse_text(k.body, c));
        // The request is recorded even when the element is malformed, so a broken <confine> cannot
        // be mistaken for a job that asked for nothing.
        EXPECT_TRUE(c.requested);
        EXPECT_EQ(k.read, c.read_paths);
        EXPECT_EQ(k.write, c.write_paths);
        EXPECT_EQ(k.network, c.network);
    }
}

TEST(ConfineReader, ModeIsTheStrongerOfJobAndVolunteer) {
    struct Case {
        const char* env;
        bool job_confine;
        CONFINE_MODE mode;
    };
    // The setting is matched exactly: "1" turns confinement on, "required" demands it, and the
    // other values tried count as off. Thus "REQUIRED" with a job that has <confine> gives
    // CONFINE_ON, which comes from the job alone, and "yes" without one gives CONFINE_OFF.
    const Case cases[] = {
        {nullptr, false, CONFINE_OFF}, {"0", false, CONFINE_OFF},       {"", false, CONFINE_OFF},
        {"yes", false, CONFINE_OFF},   {"1", false, CONFINE_ON},        {"required", false, CONFINE_REQUIRED},
        {nullptr, true, CONFINE_ON},   {"required", true, CONFINE_REQUIRED}, {"REQUIRED", true, CONFINE_ON},
    };
    TempDir slot;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.env ? k.env : "(unset)") + (k.job_confine ? " with <confine>" : ""));
        CONFINEMENT c;
        c.requested = k.job_confine;
        // The mode from the environment is passed in, and complete_confinement raises it to at
        // least CONFINE_ON when c.requested is set. The temporary directory's path is filled in
        // for every mode, CONFINE_OFF included.
        ASSERT_EQ(0, complete_confinement(c, confine_mode_from_env(k.env), slot.path().c_str(), "", false));
        EXPECT_EQ(k.mode, c.mode);
        EXPECT_EQ(slot.path() + "/nuvix_tmp", c.tmp_dir);
        EXPECT_EQ("", c.project_dir);
    }
}

TEST(ConfineReader, ProjectDirGrantsFollowTheInitData) {
    TempDir slot;
    CONFINEMENT c;
    c.read_paths = {"$PROJECT_DIR", "/data"};
    c.write_paths = {"$PROJECT_DIR/cache"};
    // The copy must be taken before the first call, because complete_confinement replaces
    // $PROJECT_DIR in the lists themselves.
    CONFINEMENT without = c;
    const char* project = "/var/lib/client/projects/p";
    ASSERT_EQ(0, complete_confinement(c, CONFINE_ON, slot.path().c_str(), project, false));
    EXPECT_EQ((std::vector<std::string>{"/var/lib/client/projects/p", "/data"}), c.read_paths);
    EXPECT_EQ((std::vector<std::string>{"/var/lib/client/projects/p/cache"}), c.write_paths);
    // With no project directory known, grants that start with $PROJECT_DIR are dropped and not
    // expanded to a path near the root: "$PROJECT_DIR/cache" vanishes instead of becoming
    // "/cache". The plain grant "/data" stays.
    ASSERT_EQ(0, complete_confinement(without, CONFINE_ON, slot.path().c_str(), "", false));
    EXPECT_EQ((std::vector<std::string>{"/data"}), without.read_paths);
    EXPECT_TRUE(without.write_paths.empty());
}

// The list comes from the rules and the grants, not from a look at the granted paths: neither the
// project's db nor /scratch is created here, yet both must be listed. The project directory
// appears by its own rule, and db below it a second time as a grant.
TEST(ConfineReader, AllowancesListTheRulesAndGrants) {
    TempDir slot, project;
    CONFINEMENT c;
    c.read_paths = {"$PROJECT_DIR/db"};
    c.write_paths = {"/scratch"};
    ASSERT_EQ(0, complete_confinement(c, CONFINE_ON, slot.path().c_str(), project.path().c_str(), false));
    std::vector<std::string> lines = confinement_allowances(c);
    for (const std::string& expected :
         {slot.path() + ": everything", project.path() + ": read and execute",
          std::string("/usr: read and execute"), std::string("/proc: read"),
          std::string("/dev/null: read and write"),
          project.path() + "/db: read and execute (granted)", std::string("/scratch: everything (granted)"),
          std::string("TCP: no bind, no connect")}) {
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), expected)) << expected;
    }
    // The library directories are known by name, not found by a scan of /.
    for (const char* lib : {"/lib", "/lib32", "/lib64", "/libx32"}) {
        // Which of these directories exist differs between systems, so a line is demanded just for
        // those present.
        if (!file_exists(lib)) continue;
        std::string expected = std::string(lib) + ": read and execute";
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), expected)) << expected;
    }
}

// Either field is enough. The type "CPU" does not count as a coprocessor, and an empty type with
// device number 0 does, so 0 is a real device and an untouched APP_INIT_DATA must hold another
// value there.
TEST(ConfineReader, CoprocessorFromInitData) {
    APP_INIT_DATA a;
    EXPECT_FALSE(init_data_gives_coprocessor(a));
    snprintf(a.gpu_type, sizeof(a.gpu_type), "CPU");
    EXPECT_FALSE(init_data_gives_coprocessor(a));
    snprintf(a.gpu_type, sizeof(a.gpu_type), "NVIDIA");
    EXPECT_TRUE(init_data_gives_coprocessor(a));
    a.gpu_type[0] = 0;
    a.gpu_device_num = 0;
    EXPECT_TRUE(init_data_gives_coprocessor(a));
}

// The last argument says whether the job sets its own environment. When false, an existing TMPDIR
// is overwritten as inherited; when true, an existing one is kept, and one is added if the list
// has none. With CONFINE_OFF the list is left as it was.
TEST(ConfineReader, TmpdirReplacesTheInheritedOneOrKeepsTheJobsOwn) {
    CONFINEMENT c;
    c.mode = CONFINE_ON;
    c.tmp_dir = "/slot/nuvix_tmp";
    std::vector<std::string> inherited = {"PATH=/usr/bin", "TMPDIR=/home/v/tmp"};
    set_confined_tmpdir(c, inherited, false);
    EXPECT_EQ((std::vector<std::string>{"PATH=/usr/bin", "TMPDIR=/slot/nuvix_tmp"}), inherited);
    std::vector<std::string> own = {"TMPDIR=/scratch"};
    set_confined_tmpdir(c, own, true);
    EXPECT_EQ((std::vector<std::string>{"TMPDIR=/scratch"}), own);
    std::vector<std::string> none = {"A=1"};
    set_confined_tmpdir(c, none, true);
    EXPECT_EQ((std::vector<std::string>{"A=1", "TMPDIR=/slot/nuvix_tmp"}), none);
    c.mode = CONFINE_OFF;
    std::vector<std::string> off = {"A=1"};
    set_confined_tmpdir(c, off, false);
    EXPECT_EQ((std::vector<std::string>{"A=1"}), off);
}

// ---- the line in stderr.txt, for each kernel the ruleset can be built for ----

TEST(ConfineLine, SaysWhatIsInForceOrWhyNothingRuns) {
    // Here abi is the kernel the case pretends to run on, and ruleset says whether a descriptor is
    // expected in the plan.
    struct Case {
        CONFINE_MODE mode;
        int abi;
        bool network;
        int retval;
        bool ruleset;
        const char* line;
    };
    const Case cases[] = {
        {CONFINE_OFF, 6, false, 0, false, ""},
        {CONFINE_ON, 0, false, 0, false, "confinement not in force: this kernel offers no Landlock"},
        {CONFINE_REQUIRED, 0, false, ERR_NOT_IMPLEMENTED, false,
         "confinement required but not to be had: this kernel offers no Landlock"},
        {CONFINE_ON, 3, false, 0, true,
         "confinement in force (Landlock ABI 3): files; not confined by this kernel: TCP bind and connect, "
         "signals, abstract UNIX sockets"},
        {CONFINE_REQUIRED, 3, false, ERR_NOT_IMPLEMENTED, false,
         "confinement required but not to be had (Landlock ABI 3): this kernel does not confine TCP bind and "
         "connect, signals, abstract UNIX sockets"},
        {CONFINE_REQUIRED, 4, true, ERR_NOT_IMPLEMENTED, false,
         "confinement required but not to be had (Landlock ABI 4): this kernel does not confine signals, "
         "abstract UNIX sockets"},
        {CONFINE_ON, 6, false, 0, true,
         "confinement in force (Landlock ABI 6): files, TCP bind and connect, signals, "
         "abstract UNIX sockets"},
        {CONFINE_REQUIRED, 6, true, 0, true,
         "confinement in force (Landlock ABI 6): files, signals, abstract UNIX sockets; "
         "TCP granted by the job"},
    };
    int kernel_abi = landlock_abi();
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.mode) + " at ABI " + std::to_string(k.abi));
        // A ruleset can't be built for features the running kernel lacks, but cases that expect
        // none need no kernel support and run everywhere. On a kernel with ABI 3, for example, the
        // two ABI 6 cases that expect a ruleset are skipped, while CONFINE_REQUIRED at ABI 4 still
        // runs.
        if (k.ruleset && k.abi > kernel_abi) {
            printf("skipped: this kernel offers Landlock ABI %d, the case needs %d\n", kernel_abi, k.abi);
            continue;
        }
        TempDir slot;
        CONFINEMENT c;
        c.network = k.network;
        ASSERT_EQ(0, complete_confinement(c, k.mode, slot.path().c_str(), "", false));
        CONFINE_PLAN plan;
        std::string line;
        std::vector<std::string> notes;
        // What the job was granted does not count as missing. At ABI 4 with network granted, the
        // refusal names signals and abstract sockets but not TCP.
        EXPECT_EQ(k.retval, prepare_confinement(c, k.abi, plan, line, notes));
        EXPECT_EQ(k.line, line);
        EXPECT_EQ(k.ruleset, plan.ruleset_fd >= 0);
        // A program holding the ruleset could add rules to it, which the next task would get.
        if (plan.ruleset_fd >= 0) {
            EXPECT_EQ(FD_CLOEXEC, fcntl(plan.ruleset_fd, F_GETFD) & FD_CLOEXEC);
        }
        // The private temporary directory is there whenever something will run confined.
        struct stat sb;
        bool tmp_dir = stat(c.tmp_dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
        // A refused start must leave no directory behind, and neither must CONFINE_OFF. At ABI 0
        // with CONFINE_ON the directory is still expected, because the task runs even though no
        // ruleset is in force.
        EXPECT_EQ(k.mode != CONFINE_OFF && k.retval == 0, tmp_dir);
        release_confinement(plan);
        // Release must also reset the descriptor, so that a second release can't close an
        // unrelated file that was given the same number. For plans without a ruleset the value is
        // -1 from the start.
        EXPECT_EQ(-1, plan.ruleset_fd);
    }
}

// A task's leftover under the name (a link to the home, a file) never becomes the TMPDIR; a
// directory already there is the job's own, from its earlier start, and is kept.
TEST(ConfineTmpDir, MadeReplacedOrKept) {
    // What lies at the temporary directory's path before the job starts.
    enum LEFT { NOTHING, DIRECTORY, LINK_TO_OUTSIDE, PLAIN_FILE };
    struct Case {
        const char* name;
        LEFT left;
    };
    const Case cases[] = {{"nothing", NOTHING}, {"a directory", DIRECTORY},
                          {"a link to a directory outside", LINK_TO_OUTSIDE}, {"a file", PLAIN_FILE}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Both directories are new for each case, so nothing left by one case can decide the next.
        TempDir slot, outside;
        std::string tmp = slot.file(CONFINE_TMP_DIR_NAME);
        if (k.left == DIRECTORY) {
            ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
            ASSERT_TRUE(write_file(tmp + "/kept", "from the first start\n"));
        }
        if (k.left == LINK_TO_OUTSIDE) {
            ASSERT_EQ(0, symlink(outside.path().c_str(), tmp.c_str()));
        }
        if (k.left == PLAIN_FILE) {
            ASSERT_TRUE(write_file(tmp, "not a directory\n"));
        }
        CONFINEMENT c;
        ASSERT_EQ(0, complete_confinement(c, CONFINE_ON, slot.path().c_str(), "", false));
        CONFINE_PLAN plan;
        std::string line;
        std::vector<std::string> notes;
        // ABI 0: the directory is made as on any kernel, with no ruleset to build.
        EXPECT_EQ(0, prepare_confinement(c, 0, plan, line, notes));
        struct stat sb;
        // lstat looks at the entry itself. With stat, a link left in place would be followed to
        // the outside directory and pass as a directory.
        ASSERT_EQ(0, lstat(tmp.c_str(), &sb));
        EXPECT_TRUE(S_ISDIR(sb.st_mode));
        if (k.left == DIRECTORY) {
            EXPECT_EQ("from the first start\n", read_file(tmp + "/kept"));
        } else {
            // The mask 077 picks the group and other permission bits, all of which must be clear:
            // 0700 passes, 0750 would leave 050. The kept directory is not checked, as its mode
            // was set by this test.
            EXPECT_EQ(0u, sb.st_mode & 077) << "private to the job's user";
        }
        // Replacing the link must remove the link alone and not the directory it points to.
        EXPECT_TRUE(file_exists(outside.path()));
        release_confinement(plan);
    }
}

// ---- real children, confined as the job runner's ----

struct CHILD_RESULT {
    // The raw wait status, not an exit code: 0 means a normal exit with code 0. The initial -1
    // stays when the pipe or the fork fails, so a child that never ran cannot pass a comparison
    // with 0.
    int status = -1;
    std::string out;
};

// Runs argv in dir with env, stdout read back; with a plan, confined right before exec. The
// child is killed if it has not ended within 60 seconds.
CHILD_RESULT run_child(const std::string& dir, const CONFINE_PLAN* plan, const std::vector<std::string>& args,
                       const std::vector<std::string>& env_entries) {
    CHILD_RESULT result;
    // Both arrays are built before the fork and point into the caller's strings, so the child has
    // no memory to allocate before exec. The casts are needed for execve's signature; the strings
    // are not changed.
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env_entries) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int out[2];
    // Close-on-exec removes the pipe's original descriptors from the program. The copy that dup2
    // makes on standard output does not inherit the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        // The directory change and the opening of /dev/null come before the confinement, so they
        // are not subject to it. Codes 125, 126 and 127 tell a failed chdir, a failed confinement
        // and a failed exec apart. A failed apply must exit here, or the program would run
        // unconfined and the test would judge the wrong thing.
        if (chdir(dir.c_str()) != 0) _exit(125);
        if (plan && confinement_apply(*plan) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held its own write end, read would never report the end of the output.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return result;
    }
    char buf[65536];
    // One deadline covers the whole run, so a child that keeps printing small pieces is stopped as
    // well.
    double deadline = monotonic_seconds() + 60;
    for (;;) {
        double left = deadline - monotonic_seconds();
        struct pollfd p = {out[0], POLLIN, 0};
        // The added millisecond rounds up: with 0.0004 seconds left the cast gives 0, which would
        // make poll return at once, and the sum gives a wait of 1 ms.
        if (left <= 0 || poll(&p, 1, (int)(left * 1000) + 1) == 0) {
            kill(pid, SIGKILL);
            break;
        }
        ssize_t n = read(out[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        // The end of the output comes when the last copy of the write end is closed, including
        // copies held by processes the child started.
        if (n <= 0) break;
        result.out.append(buf, (size_t)n);
    }
    close(out[0]);
    // Reaped on the timeout path too, where the status then shows the SIGKILL and thus differs
    // from 0.
    waitpid(pid, &result.status, 0);
    return result;
}

std::vector<std::string> environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) env.push_back(*e);
    return env;
}

// The kernel refuses with EACCES (files, TCP), EPERM (scopes) or EXDEV (a link across the
// confinement's border).
bool denied(const std::string& line) {
    // The probe reports a failure as "denied " and the errno. Other numbers don't count: a "denied
    // 2" (ENOENT) would mean the file was missing, which says nothing about the confinement.
    for (int e : {EACCES, EPERM, EXDEV}) {
        if (line == "denied " + std::to_string(e)) return true;
    }
    return false;
}

// A slot, a stand-in for the volunteer's home beside it, and processes of the test outside
// the confinement: a TCP listener, an abstract socket, and a process that ignores SIGUSR1.
class ConfinedChild : public ::testing::Test {
protected:
    void SetUp() override {
        abi = landlock_abi();
        // A skip in SetUp also keeps the test body from running, so the tests can rely on abi
        // being at least 1. home_unusable returns its reason as text, and an empty text means the
        // home can be used.
        if (abi < 1) GTEST_SKIP() << "this kernel offers no Landlock: nothing to confine with";
        std::string unusable = outside.home_unusable();
        if (!unusable.empty()) GTEST_SKIP() << unusable;
        ASSERT_TRUE(write_file(outside.home.file("secret.txt"), "the volunteer's key\n"));
        ASSERT_TRUE(write_file(slot.file("input.dat"), "slot data\n"));
    }
    // The probe lives in the build tree, which may lie anywhere (under /tmp, /work, a home);
    // it is granted for reading and execution explicitly, as a job would grant a tool.
    CONFINE_PLAN prepare(CONFINEMENT c, int use_abi = 0) {
        // The confinement is taken by value, so this extra grant does not reach the caller's
        // object.
        c.read_paths.push_back(NUVIX_BIN_DIR);
        EXPECT_EQ(0, complete_confinement(c, CONFINE_ON, slot.path().c_str(), "", false));
        CONFINE_PLAN plan;
        std::string line;
        std::vector<std::string> notes;
        // A use_abi of 0 stands for the kernel's own ABI; another value builds the plan for an
        // older kernel.
        EXPECT_EQ(0, prepare_confinement(c, use_abi ? use_abi : abi, plan, line, notes));
        EXPECT_TRUE(notes.empty());
        EXPECT_GE(plan.ruleset_fd, 0) << line;
        // probe takes the TMPDIR from this member, so prepare must be called before probe, even
        // for an unconfined run. After a second prepare the newer confinement counts.
        confinement = c;
        // The returned plan and the stored one hold the same descriptor. The fixture's destructor
        // releases it, so a test must not release a plan it got from here, and may overwrite its
        // variable with a later plan.
        plans.push_back(plan);
        return plan;
    }

    // The probe's lines for the attempts, run unconfined (plan null) or confined.
    std::vector<std::string> probe(const CONFINE_PLAN* plan, const std::vector<std::string>& attempts) {
        // Attempts are a flat list of pairs, an action and its argument, and the probe prints one
        // line for each pair. Placeholders such as {home} and {port} are replaced by
        // outside.expand before the start.
        std::vector<std::string> args = {PROBE};
        // The last part of the slot's path gives each test its own tag: a slot "/tmp/abc" gives
        // "test_abc".
        std::string tag = "test_" + slot.path().substr(slot.path().rfind('/') + 1);
        for (const std::string& a : attempts) args.push_back(outside.expand(a, tag));
        std::vector<std::string> env = environment();
        set_confined_tmpdir(confinement, env, false);
        CHILD_RESULT r = run_child(slot.path(), plan, args, env);
        // A refused attempt is reported in the output and does not change the exit status. A
        // status other than 0 therefore means that the probe did not start or did not finish.
        EXPECT_EQ(0, r.status) << r.out;
        std::vector<std::string> lines;
        size_t start = 0;
        // Only text ended by a newline becomes a line, so a cut-off last report is missing from
        // the result and shows up in the callers' count.
        for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
            lines.push_back(r.out.substr(start, nl - start));
        }
        return lines;
    }

    int abi = 0;
    TempDir slot;
    nuvix_test::OutsideWorld outside;
    CONFINEMENT confinement;
    std::vector<CONFINE_PLAN> plans;

public:
    ~ConfinedChild() override {
        for (CONFINE_PLAN& p : plans) release_confinement(p);
    }
};

// Beside the attempts every level checks, two that only the child's own rules can show.
std::vector<DENIAL> child_denials() {
    std::vector<DENIAL> all = outside_denials();
    // A link would hand the job runner, which packs the outputs unconfined, a file of the home.
    all.push_back(DENIAL{"HardLinkIntoSlot", 1, "link", "{home}/secret.txt"});
    // Another process's directory, through /proc.
    all.push_back(DENIAL{"ProcCwdOutside", 1, "list", "/proc/{pid}/cwd/"});
    return all;
}

// One test instance per DENIAL, each with its own slot and outside world from ConfinedChild.
class Denial : public ConfinedChild, public ::testing::WithParamInterface<DENIAL> {};

TEST_P(Denial, RefusedConfinedAndDoneUnconfined) {
    const DENIAL& d = GetParam();
    // Below min_abi the kernel would let the attempt through, so a failure would say nothing about
    // the plan.
    if (abi < d.min_abi) {
        GTEST_SKIP() << "this kernel offers Landlock ABI " << abi << "; refusing " << d.name << " needs "
                     << d.min_abi;
    }
    CONFINE_PLAN plan = prepare(CONFINEMENT());
    // The attempt must first succeed without confinement. Otherwise a later refusal could come
    // from file permissions or a broken setup instead of the ruleset.
    EXPECT_EQ(std::vector<std::string>{"ok"}, probe(nullptr, {d.what, d.arg}));
    // The unconfined run may have created these files. They are removed so that the existence
    // checks below speak of the confined run alone; for attempts that made neither, unlink fails
    // harmlessly.
    unlink(outside.home.file("new.txt").c_str());
    unlink(slot.file("linked").c_str());
    std::vector<std::string> lines = probe(&plan, {d.what, d.arg});
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(denied(lines[0])) << lines[0];
    EXPECT_FALSE(file_exists(outside.home.file("new.txt")));
    EXPECT_FALSE(file_exists(slot.file("linked")));
    // Signal 0 checks that the process exists without sending anything. The guard matters because
    // kill takes 0 or a negative number as a process group.
    if (outside.target > 0) {
        EXPECT_EQ(0, kill(outside.target, 0)) << "the outside process must still run";
    }
}

INSTANTIATE_TEST_SUITE_P(Confinement, Denial, ::testing::ValuesIn(child_denials()),
                         [](const ::testing::TestParamInfo<DENIAL>& info) { return info.param.name; });

TEST_F(ConfinedChild, SlotDevicesAndSystemStayUsable) {
    CONFINE_PLAN plan = prepare(CONFINEMENT());
    // Eight pairs, so eight "ok" lines are expected. Writing nuvix_tmp/t works because
    // prepare_confinement made that directory in the slot before the child started.
    const std::vector<std::string> attempts = {
        "read", "input.dat",  "write", "output.dat",          "list", ".",
        "write", "nuvix_tmp/t", "read", "/etc/passwd",        "write", "/dev/null",
        "read", "/dev/urandom", "list", "/proc/self/fd",
    };
    std::vector<std::string> lines = probe(&plan, attempts);
    EXPECT_EQ(std::vector<std::string>(attempts.size() / 2, "ok"), lines);
    EXPECT_EQ("written\n", read_file(slot.file("nuvix_tmp/t")));
}

TEST_F(ConfinedChild, GrantedPathsAndNetworkWork) {
    CONFINEMENT read_only;
    read_only.read_paths.push_back(outside.home.path());
    CONFINE_PLAN plan = prepare(read_only);
    std::vector<std::string> lines =
        probe(&plan, {"read", "{home}/secret.txt", "list", "{home}", "write", "{home}/new.txt"});
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("ok", lines[0]);
    EXPECT_EQ("ok", lines[1]);
    // Creating a new file is tried, so this covers the right to create in the directory as well as
    // the right to write.
    EXPECT_TRUE(denied(lines[2])) << "a read grant must not allow writing";

    CONFINEMENT writable;
    writable.write_paths.push_back(outside.home.path());
    writable.network = true;
    // The new plan confines a new child; the first child's restrictions ended with that process
    // and don't carry over.
    plan = prepare(writable);
    std::vector<std::string> attempts = {"write", "{home}/new.txt", "read", "{home}/secret.txt"};
    // TCP is tried from ABI 4 on, since an older ruleset does not cover it and success would not
    // show that the grant works. The "-" fills the argument's place for bind and keeps the list in
    // pairs, so size / 2 stays the number of lines: 4 entries give 2, 8 give 4.
    if (abi >= 4) attempts.insert(attempts.end(), {"connect", "{port}", "bind", "-"});
    lines = probe(&plan, attempts);
    EXPECT_EQ(std::vector<std::string>(attempts.size() / 2, "ok"), lines);
    EXPECT_EQ("written\n", read_file(outside.home.file("new.txt")));
}

// A grant may name one file: it gives the file's own rights and nothing of its directory.
TEST_F(ConfinedChild, GrantOfAFileGivesThatFileOnly) {
    // A second file beside the granted one, readable for this user, so that its refusal must come
    // from the grant's narrowness.
    ASSERT_TRUE(write_file(outside.home.file("other.txt"), "not granted\n"));
    CONFINEMENT read_one;
    read_one.read_paths.push_back(outside.home.file("secret.txt"));
    CONFINE_PLAN plan = prepare(read_one);
    std::vector<std::string> lines = probe(
        &plan, {"read", "{home}/secret.txt", "read", "{home}/other.txt", "list", "{home}", "write",
                "{home}/secret.txt"});
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("ok", lines[0]);
    for (size_t i = 1; i < lines.size(); i++) {
        EXPECT_TRUE(denied(lines[i])) << i << ": " << lines[i];
    }

    CONFINEMENT write_one;
    write_one.write_paths.push_back(outside.home.file("secret.txt"));
    // A write grant on an existing file lets it be overwritten but gives no right to create
    // another beside it, which would need a grant on the directory.
    plan = prepare(write_one);
    lines = probe(&plan, {"write", "{home}/secret.txt", "write", "{home}/new.txt"});
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("ok", lines[0]);
    EXPECT_TRUE(denied(lines[1])) << lines[1];
    EXPECT_EQ("written\n", read_file(outside.home.file("secret.txt")));
    EXPECT_FALSE(file_exists(outside.home.file("new.txt")));
}

TEST_F(ConfinedChild, AnOlderAbiGivesWhatItHasOnly) {
    // On an ABI 3 kernel TCP would be unconfined anyway, so acting as ABI 3 shows something only
    // where the kernel could do more.
    if (abi < 4) {
        GTEST_SKIP() << "this kernel offers Landlock ABI " << abi << "; the test acts as ABI 3 on 4 or later";
    }
    CONFINE_PLAN plan = prepare(CONFINEMENT(), 3);
    std::vector<std::string> lines = probe(&plan, {"read", "{home}/secret.txt", "connect", "{port}"});
    ASSERT_EQ(2u, lines.size());
    EXPECT_TRUE(denied(lines[0])) << lines[0];
    // The connection succeeds because the ABI 3 plan holds no TCP rule, although this kernel could
    // enforce one. The refused read in the same run shows that the plan itself is in force.
    EXPECT_EQ("ok", lines[1]);
}

TEST_F(ConfinedChild, GrantOfAMissingPathIsNoted) {
    CONFINEMENT c;
    c.read_paths.push_back(outside.home.file("not-there"));
    // The fixture's prepare is not used, as it demands that there are no notes. This plan is
    // therefore not in the fixture's list and is released at the end of the test.
    ASSERT_EQ(0, complete_confinement(c, CONFINE_ON, slot.path().c_str(), "", false));
    CONFINE_PLAN plan;
    std::string line;
    std::vector<std::string> notes;
    // A missing path is not an error: the job still starts, without that grant, and the note is
    // the sole sign of it.
    ASSERT_EQ(0, prepare_confinement(c, abi, plan, line, notes));
    ASSERT_EQ(1u, notes.size());
    EXPECT_EQ("confinement: " + outside.home.file("not-there") + " not granted: No such file or directory", notes[0]);
    release_confinement(plan);
}

// ---- real programs give the same results confined as unconfined ----

// Runs the program once unconfined and once confined, each in a fresh slot holding the same
// input; returns both standard outputs and the named result file of each.
class RealProgram : public ::testing::Test {
protected:
    void SetUp() override {
        abi = landlock_abi();
        if (abi < 1) GTEST_SKIP() << "this kernel offers no Landlock: nothing to confine with";
    }

    struct OUTCOME {
        CHILD_RESULT run;
        std::string result_file;
    };

    OUTCOME run(bool confined, const std::vector<std::string>& args, const std::string& input,
                const std::string& script, const char* result_name) {
        // The slot is deleted when run returns, so the result file has to be read into the outcome
        // before that.
        TempDir slot;
        EXPECT_TRUE(write_file(slot.file("input.dat"), input));
        if (!script.empty()) {
            EXPECT_TRUE(write_file(slot.file("script.py"), script));
        }
        CONFINEMENT c;
        // Both runs see the same TMPDIR (in their slots), so only the confinement differs.
        EXPECT_EQ(0, complete_confinement(c, CONFINE_ON, slot.path().c_str(), "", false));
        CONFINE_PLAN plan;
        std::string line;
        std::vector<std::string> notes;
        // Prepared for the unconfined run as well, because this call creates the directory that
        // TMPDIR names. The plan is then simply not handed to run_child.
        EXPECT_EQ(0, prepare_confinement(c, abi, plan, line, notes));
        // A small fixed environment keeps the tester's own settings and language out of the
        // compared output.
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
        set_confined_tmpdir(c, env, false);
        OUTCOME o;
        o.run = run_child(slot.path(), confined ? &plan : nullptr, args, env);
        release_confinement(plan);
        if (result_name) o.result_file = read_file(slot.file(result_name));
        return o;
    }

    void expect_same(const std::vector<std::string>& args, const std::string& input,
                     const std::string& script = "", const char* result_name = nullptr) {
        if (!file_exists(args[0])) GTEST_SKIP() << args[0] << " is not installed";
        OUTCOME plain = run(false, args, input, script, result_name);
        OUTCOME confined = run(true, args, input, script, result_name);
        EXPECT_EQ(0, plain.run.status) << plain.run.out;
        EXPECT_EQ(0, confined.run.status) << confined.run.out;
        // Two empty results would be equal and prove nothing, so at least one of standard output
        // and result file must have content.
        EXPECT_FALSE(plain.run.out.empty() && plain.result_file.empty());
        EXPECT_EQ(plain.run.out, confined.run.out);
        EXPECT_EQ(plain.result_file, confined.result_file);
    }

    int abi = 0;
};

std::string sample_input() {
    std::string text;
    // The numbers are fixed, so both runs get identical input. They run 0, 7919, 5831 (15838 -
    // 10007) and so on; 10007 is prime, so no value returns within 10007 lines. The largest
    // product, 19999 * 7919, is about 158 million and fits an int.
    for (int i = 0; i < 20000; i++) text += "line " + std::to_string(i * 7919 % 10007) + "\n";
    return text;
}

TEST_F(RealProgram, Sha256sum) { expect_same({"/usr/bin/sha256sum", "input.dat"}, sample_input()); }

TEST_F(RealProgram, XzToFileAndBack) {
    // Compressed into the slot (a file it creates), then decompressed to standard output.
    if (!file_exists("/usr/bin/xz")) GTEST_SKIP() << "/usr/bin/xz is not installed";
    // Standard output is empty here, so the comparison rests on input.dat.xz. One thread and a
    // fixed level keep the compressed bytes the same in both runs.
    expect_same({"/usr/bin/xz", "-6", "-T1", "-k", "input.dat"}, sample_input(), "", "input.dat.xz");
    // With -c the compressed bytes go to standard output, so this call compares what came through
    // the pipe. run_child appends by length, which keeps zero bytes intact.
    expect_same({"/usr/bin/xz", "-6", "-T1", "-c", "input.dat"}, sample_input());
}

TEST_F(RealProgram, PythonScriptWithTemporaryFiles) {
    // The script creates, reads and deletes a temporary file and starts another program, which
    // must work under the inherited confinement. Its JSON holds no paths, since the slot's path
    // and the temporary name differ from run to run; in_tmpdir is stored as a yes or no instead.
    const char* script =
        "import hashlib, json, os, subprocess, tempfile\n"
        "data = open('input.dat', 'rb').read()\n"
        "with tempfile.NamedTemporaryFile(delete=False) as t:\n"
        "    t.write(data[::-1])\n"
        "in_tmpdir = os.path.dirname(t.name) == os.environ['TMPDIR']\n"
        "back = open(t.name, 'rb').read()[::-1]\n"
        "os.unlink(t.name)\n"
        "child = subprocess.run(['/usr/bin/sha256sum', 'input.dat'], capture_output=True, text=True).stdout\n"
        "json.dump({'in_tmpdir': in_tmpdir, 'same': back == data, 'sha': hashlib.sha256(data).hexdigest(),\n"
        "           'child': child.split()[0]}, open('result.json', 'w'), sort_keys=True)\n"
        "print(len(data))\n";
    expect_same({"/usr/bin/python3", "script.py"}, sample_input(), script, "result.json");
    OUTCOME confined = run(true, {"/usr/bin/python3", "script.py"}, sample_input(), script, "result.json");
    // Equal results alone would also be reached if both runs stored false, so the values
    // themselves are checked on a confined run.
    EXPECT_NE(std::string::npos, confined.result_file.find("\"in_tmpdir\": true")) << confined.result_file;
    EXPECT_NE(std::string::npos, confined.result_file.find("\"same\": true")) << confined.result_file;
}

}  // namespace
