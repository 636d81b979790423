// The job runner's --help, -h and --version: printed on standard output, exit 0, and nothing
// in the working directory touched (a client's slot, or wherever a user typed the command).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nuvix_version.h"
#include "test_util.h"

namespace {

struct RESULT {
    int status = -1;
    std::string out, err;
};

// Runs program with args in dir, standard output and error to files outside dir.
RESULT run_in(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
              const TempDir& scratch) {
    RESULT r;
    std::string out = scratch.file("out"), err = scratch.file("err");
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<std::string> full{program};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : full) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int ws = 0;
    if (pid > 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

TEST(WrapperUsage, PrintsAndExitsWithoutTouchingTheDirectory) {
    const std::string wrapper = std::string(NUVIX_BIN_DIR) + "/wrapper";
    struct Case {
        const char* arg;
        const char* expected;
    } cases[] = {
        {"--help", "usage: nuvix-wrapper"},
        {"-h", "usage: nuvix-wrapper"},
        {"--version", "nuvix-wrapper " NUVIX_VERSION "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        TempDir scratch;
        std::string dir = scratch.file("slot dir");
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        RESULT r = run_in(dir, wrapper, {c.arg}, scratch);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.out.find(c.expected)) << r.out;
        EXPECT_EQ("", r.err);
        EXPECT_TRUE(entries_of(dir).empty()) << "stderr.txt or another file was made";
    }
}

// The version text names the platform's numbers of the start-up line beside the package's own.
TEST(WrapperUsage, VersionRelatesPackageAndStartUpLine) {
    TempDir scratch;
    RESULT r = run_in(scratch.path(), std::string(NUVIX_BIN_DIR) + "/wrapper", {"--version"}, scratch);
    EXPECT_NE(std::string::npos, r.out.find("job runner 7.5.26012")) << r.out;
    RESULT slot = run_in(scratch.path(), std::string(NUVIX_BIN_DIR) + "/nuvix-slot", {"--version"}, scratch);
    EXPECT_EQ(0, slot.status);
    EXPECT_EQ("nuvix-slot " NUVIX_VERSION "\n", slot.out);
}

}  // namespace
