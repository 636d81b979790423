// Installs the build into a temporary prefix and builds a small application against the
// installed runtime, once through pkg-config and once through the CMake package, the two ways an
// application project finds it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// Runs argv (no shell) with extra environment entries; returns the exit status and, in out,
// what the program wrote to standard output and standard error.
int run(const std::vector<std::string>& argv, std::string* out,
        const std::vector<std::string>& env = {}) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> split_words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

const char* kApp = R"(#include "nuvix_api.h"
#include <cstdio>
#include <cstring>
int main() {
    char prefix[64];
    nuvix_msg_prefix(prefix, sizeof prefix);
    std::printf("prefix-ok %d\n", std::strlen(prefix) > 0 ? 1 : 0);
    return 0;
}
)";

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string bin = NUVIX_BIN_DIR;
        build_dir_ = bin.substr(0, bin.rfind('/'));
        prefix_ = tmp_.file("prefix");
        std::string out;
        ASSERT_EQ(run({"cmake", "--install", build_dir_, "--prefix", prefix_}, &out), 0) << out;
        ASSERT_TRUE(write_file(tmp_.file("app.cpp"), kApp));
    }
    TempDir tmp_;
    std::string build_dir_;
    std::string prefix_;
};

TEST_F(InstallTest, InstallsProgramsHeadersAndPackageFiles) {
    for (const char* f : {"bin/wrapper", "include/nuvix/nuvix_api.h",
                          "lib/pkgconfig/nuvix-runtime.pc", "lib/cmake/nuvix/nuvixConfig.cmake"}) {
        EXPECT_TRUE(file_exists(prefix_ + "/" + f)) << f;
    }
}

TEST_F(InstallTest, ApplicationBuildsThroughPkgConfig) {
    std::string flags;
    std::string pc_path = "PKG_CONFIG_PATH=" + prefix_ + "/lib/pkgconfig";
    ASSERT_EQ(run({"pkg-config", "--cflags", "--libs", "nuvix-runtime"}, &flags, {pc_path}), 0)
        << flags;
    std::vector<std::string> cmd = {"g++", "-std=c++17", tmp_.file("app.cpp"), "-o",
                                    tmp_.file("app")};
    for (const auto& w : split_words(flags)) cmd.push_back(w);
    std::string out;
    ASSERT_EQ(run(cmd, &out), 0) << out;
    out.clear();
    ASSERT_EQ(run({tmp_.file("app")}, &out), 0) << out;
    EXPECT_NE(out.find("prefix-ok 1"), std::string::npos) << out;
}

TEST_F(InstallTest, ApplicationBuildsThroughCMakePackage) {
    ASSERT_TRUE(write_file(tmp_.file("CMakeLists.txt"),
                           "cmake_minimum_required(VERSION 3.25)\n"
                           "project(app CXX)\n"
                           "set(CMAKE_CXX_STANDARD 17)\n"
                           "find_package(nuvix REQUIRED)\n"
                           "add_executable(app app.cpp)\n"
                           "target_link_libraries(app PRIVATE nuvix::nuvix_runtime)\n"));
    std::string out;
    ASSERT_EQ(run({"cmake", "-S", tmp_.path(), "-B", tmp_.file("b"),
                   "-DCMAKE_PREFIX_PATH=" + prefix_}, &out), 0) << out;
    ASSERT_EQ(run({"cmake", "--build", tmp_.file("b")}, &out), 0) << out;
    out.clear();
    ASSERT_EQ(run({tmp_.file("b/app")}, &out), 0) << out;
    EXPECT_NE(out.find("prefix-ok 1"), std::string::npos) << out;
}

}  // namespace
