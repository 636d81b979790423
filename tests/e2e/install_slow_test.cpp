// Installs the build into a staging directory and builds a small application against the
// installed runtime, once through pkg-config and once through the CMake package, the two ways an
// application project finds it, and once with the sources added to the application's own build;
// checks the pkg-config file's paths for a plain prefix and for /usr with a multiarch libdir;
// builds the Debian packages, checks what each holds and runs lintian on them where it is there.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// Runs argv (no shell) with extra environment entries; returns the exit status and, in out,
// what the program wrote to standard output and standard error.
int run(const std::vector<std::string>& argv, std::string* out,
        const std::vector<std::string>& env = {}) {
    // Returns -1 when no pipe can be made. Otherwise the child's output flows through this one
    // pipe into out, and the result is the child's exit status.
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // Both streams share the pipe, so a failed assertion that prints out also shows the
        // program's error messages.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        // putenv keeps the pointer instead of copying the string. That works here because the
        // child has its own copy of env, which lives until execvp replaces the process. An entry
        // replaces an inherited variable of the same name.
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // A bare name such as "cmake" is looked up in $PATH, while a name with a slash, such as
        // the built application's path, is run directly.
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit ends the child at once, so it neither flushes
        // output buffers inherited from the test program nor carries on running tests as a second
        // process.
        _exit(127);
    }
    // The parent has to drop its write end, or read would never report end of file and the loop
    // below would hang.
    close(fds[1]);
    char buf[4096];
    // The pipe is drained before waitpid, because a child that writes more than a pipe holds would
    // block and never exit. Output is appended to out, so a caller reusing the string clears it
    // first when earlier text could satisfy its check.
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is mapped above 128, so it can't pass for success: signal 11 gives 139.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether name is an executable in one of the $PATH directories.
bool have_program(const std::string& name) {
    const char* path = getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // Empty $PATH entries are skipped, so the current directory is not searched by way of
        // them.
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Splits on any run of whitespace, so the newline that ends a tool's output adds no empty word.
// Quotes and backslashes get no special treatment.
std::vector<std::string> split_words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

const char* kApp = R"(#include <nuvix/nuvix_api.h>
#include <cstdio>
#include <cstring>
int main() {
    char prefix[64];
    nuvix_msg_prefix(prefix, sizeof prefix);
    std::printf("prefix-ok %d\n", std::strlen(prefix) > 0 ? 1 : 0);
    return 0;
}
)";

// The application is built the way the installed libraries were: a sanitizer build installs
// instrumented libraries, which only link into an instrumented program.
#if defined(__SANITIZE_ADDRESS__)
const char* kSanitizeFlags = "-fsanitize=address,undefined";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const char* kSanitizeFlags = "-fsanitize=address,undefined";
#else
const char* kSanitizeFlags = "";
#endif
#else
const char* kSanitizeFlags = "";
#endif

// A value of the build's CMakeCache.txt ("" when absent).
std::string cache_value(const std::string& build_dir, const std::string& name) {
    // A cache line has the form NAME:TYPE=value. For the name CMAKE_INSTALL_PREFIX, the line
    // "CMAKE_INSTALL_PREFIX:PATH=/usr/local" gives "/usr/local". A file that can't be opened
    // yields no lines and so "" as well.
    std::ifstream in(build_dir + "/CMakeCache.txt");
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        size_t eq = line.find('=');
        // The text before the colon must equal the whole name, so a longer variable that merely
        // starts with it does not match. The value starts after the first equals sign and may
        // contain more of them.
        if (colon != std::string::npos && eq != std::string::npos && line.compare(0, colon, name) == 0 &&
            colon == name.size()) {
            return line.substr(eq + 1);
        }
    }
    return "";
}

std::string build_dir_of_tests() {
    std::string bin = NUVIX_BIN_DIR;
    // Drops the last path component: "/work/build/bin" becomes "/work/build", where CMakeCache.txt
    // is expected.
    return bin.substr(0, bin.rfind('/'));
}

// The build installed with DESTDIR into a staging directory, as packagers do: the files land
// below stage_ + the configured prefix, and their paths inside still name the prefix.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        build_dir_ = build_dir_of_tests();
        std::string prefix = cache_value(build_dir_, "CMAKE_INSTALL_PREFIX");
        std::string libdir = cache_value(build_dir_, "CMAKE_INSTALL_LIBDIR");
        // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on all
        // paths being set and the install having succeeded.
        ASSERT_FALSE(prefix.empty());
        if (libdir.empty()) libdir = "lib";
        stage_ = tmp_.file("stage");
        root_ = stage_ + prefix;
        // A relative libdir lies below the prefix, an absolute one does not. With prefix
        // /usr/local, "lib" becomes stage_/usr/local/lib, but "/opt/lib" becomes stage_/opt/lib.
        libdir_ = libdir[0] == '/' ? stage_ + libdir : root_ + "/" + libdir;
        std::string out;
        ASSERT_EQ(run({"cmake", "--install", build_dir_}, &out, {"DESTDIR=" + stage_}), 0) << out;
        ASSERT_TRUE(write_file(tmp_.file("app.cpp"), kApp));
    }
    TempDir tmp_;
    std::string build_dir_;
    std::string stage_;    // DESTDIR
    std::string root_;     // stage_ + prefix
    std::string libdir_;   // stage_ + full libdir
};

TEST_F(InstallTest, InstallsProgramsHeadersAndPackageFiles) {
    for (const std::string& f : std::vector<std::string>{root_ + "/bin/nuvix-wrapper", root_ + "/bin/nuvix-slot",
                          root_ + "/include/nuvix/nuvix_api.h", root_ + "/include/nuvix/init_data.h",
                          libdir_ + "/pkgconfig/nuvix-runtime.pc",
                          libdir_ + "/cmake/nuvix/nuvixConfig.cmake", libdir_ + "/libnuvix_runtime.a",
                          root_ + "/share/man/man1/nuvix-slot.1.gz", root_ + "/share/man/man1/nuvix-wrapper.1.gz",
                          root_ + "/share/doc/nuvix/copyright", root_ + "/share/doc/nuvix/job_xml.md",
                          root_ + "/share/doc/nuvix/job_endings.md", root_ + "/share/doc/nuvix/slot_files.md",
                          root_ + "/share/doc/libnuvix-runtime-dev/application_developer.md"}) {
        EXPECT_TRUE(file_exists(f)) << f;
    }
    // Only the public headers; the internal ones stay in the sources.
    for (const char* internal : {"runtime_internal.h", "channel.h", "diagnostics.h", "signal_safe.h"}) {
        EXPECT_FALSE(file_exists(root_ + "/include/nuvix/" + internal)) << internal;
    }
    // The build keeps its own name for the job runner; only the installed copy is renamed.
    EXPECT_FALSE(file_exists(root_ + "/bin/wrapper"));
    EXPECT_TRUE(file_exists(std::string(NUVIX_BIN_DIR) + "/wrapper"));
}

TEST_F(InstallTest, ApplicationBuildsThroughPkgConfig) {
    if (stage_.find_first_of(" \t") != std::string::npos) {
        // pkg-config puts such a sysroot twice before each path, once escaped and once not, so
        // no build could use its flags.
        GTEST_SKIP() << "the staging directory's path holds a blank: " << stage_;
    }
    std::string flags;
    std::vector<std::string> env = {"PKG_CONFIG_PATH=" + libdir_ + "/pkgconfig", "PKG_CONFIG_SYSROOT_DIR=" + stage_};
    ASSERT_EQ(run({"pkg-config", "--cflags", "--libs", "nuvix-runtime"}, &flags, env), 0) << flags;
    std::vector<std::string> cmd = {"g++", "-std=c++17", tmp_.file("app.cpp"), "-o", tmp_.file("app")};
    for (const auto& w : split_words(flags)) cmd.push_back(w);
    if (*kSanitizeFlags) cmd.push_back(kSanitizeFlags);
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
                           "target_link_libraries(app PRIVATE nuvix::runtime)\n"));
    std::string out;
    ASSERT_EQ(run({"cmake", "-S", tmp_.path(), "-B", tmp_.file("b"), "-DCMAKE_PREFIX_PATH=" + root_,
                   std::string("-DCMAKE_CXX_FLAGS=") + kSanitizeFlags},
                  &out), 0) << out;
    ASSERT_EQ(run({"cmake", "--build", tmp_.file("b")}, &out), 0) << out;
    out.clear();
    ASSERT_EQ(run({tmp_.file("b/app")}, &out), 0) << out;
    EXPECT_NE(out.find("prefix-ok 1"), std::string::npos) << out;
}

// The sources added to an application's own build: the same nuvix::runtime and <nuvix/...>
// spelling as installed, and none of nuvix's tests or benchmarks in that build.
TEST(InTreeUse, AnApplicationAddsTheSourcesAndLinksNuvixRuntime) {
    TempDir tmp;
    ASSERT_TRUE(write_file(tmp.file("app.cpp"), kApp));
    ASSERT_TRUE(write_file(tmp.file("CMakeLists.txt"),
                           "cmake_minimum_required(VERSION 3.25)\n"
                           "project(app CXX)\n"
                           "set(CMAKE_CXX_STANDARD 17)\n"
                           "add_subdirectory(\"" + std::string(NUVIX_SOURCE_DIR) + "\" nuvix)\n"
                           "add_executable(app app.cpp)\n"
                           "target_link_libraries(app PRIVATE nuvix::runtime)\n"));
    std::string build = tmp.file("b");
    std::string out;
    ASSERT_EQ(run({"cmake", "-S", tmp.path(), "-B", build, std::string("-DCMAKE_CXX_FLAGS=") + kSanitizeFlags},
                  &out), 0) << out;
    EXPECT_EQ("OFF", cache_value(build, "NUVIX_TESTS"));
    EXPECT_EQ("OFF", cache_value(build, "NUVIX_BENCH"));
    EXPECT_FALSE(file_exists(build + "/nuvix/tests"));
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    ASSERT_EQ(run({"cmake", "--build", build, "--target", "app", "-j", std::to_string(cores > 0 ? cores : 2)},
                  &out), 0) << out;
    out.clear();
    ASSERT_EQ(run({build + "/app"}, &out), 0) << out;
    EXPECT_NE(out.find("prefix-ok 1"), std::string::npos) << out;
}

// The pkg-config file as a build configured with that prefix and libdir writes it.
struct PcCase {
    const char* name;
    const char* prefix;
    const char* libdir;          // "" = GNUInstallDirs' choice
    const char* want_libdir;     // full
    const char* want_includedir;
};

void PrintTo(const PcCase& c, std::ostream* os) { *os << c.name; }

class PkgConfigPaths : public ::testing::TestWithParam<PcCase> {};

TEST_P(PkgConfigPaths, NameTheConfiguredDirectories) {
    const PcCase& c = GetParam();
    TempDir tmp;
    std::string src = std::string(NUVIX_SOURCE_DIR) + "/cmake";
    ASSERT_TRUE(write_file(tmp.file("CMakeLists.txt"),
                           "cmake_minimum_required(VERSION 3.25)\n"
                           "project(nuvix VERSION 1.2.3 LANGUAGES NONE)\n"
                           "include(GNUInstallDirs)\n"
                           "include(\"" + src + "/NuvixPkgConfig.cmake\")\n"
                           "nuvix_write_pkgconfig(\"" + src + "/nuvix-runtime.pc.in\" "
                           "\"${CMAKE_BINARY_DIR}/pc/nuvix-runtime.pc\")\n"));
    std::vector<std::string> cmd = {"cmake", "-S", tmp.path(), "-B", tmp.file("b"),
                                    std::string("-DCMAKE_INSTALL_PREFIX=") + c.prefix};
    if (*c.libdir) cmd.push_back(std::string("-DCMAKE_INSTALL_LIBDIR=") + c.libdir);
    std::string out;
    ASSERT_EQ(run(cmd, &out), 0) << out;
    std::vector<std::string> env = {"PKG_CONFIG_PATH=" + tmp.file("b/pc"), "PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1",
                                    "PKG_CONFIG_ALLOW_SYSTEM_LIBS=1"};
    std::string libdir, includedir, flags;
    ASSERT_EQ(run({"pkg-config", "--variable=libdir", "nuvix-runtime"}, &libdir, env), 0) << libdir;
    ASSERT_EQ(run({"pkg-config", "--variable=includedir", "nuvix-runtime"}, &includedir, env), 0);
    ASSERT_EQ(run({"pkg-config", "--cflags", "--libs", "nuvix-runtime"}, &flags, env), 0) << flags;
    EXPECT_EQ(std::string(c.want_libdir) + "\n", libdir);
    EXPECT_EQ(std::string(c.want_includedir) + "\n", includedir);
    std::vector<std::string> words = split_words(flags);
    EXPECT_NE(std::find(words.begin(), words.end(), std::string("-I") + c.want_includedir), words.end()) << flags;
    EXPECT_NE(std::find(words.begin(), words.end(), std::string("-L") + c.want_libdir), words.end()) << flags;
}

INSTANTIATE_TEST_SUITE_P(Prefixes, PkgConfigPaths, ::testing::Values(
    PcCase{"PlainPrefix", "/opt/nuvix", "lib", "/opt/nuvix/lib", "/opt/nuvix/include"},
    PcCase{"UsrMultiarch", "/usr", "lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/usr/include"}),
    [](const ::testing::TestParamInfo<PcCase>& info) { return std::string(info.param.name); });

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
}

// What dpkg-deb -c lists: the paths, "./usr/..." each.
std::vector<std::string> paths_in(const std::string& deb, std::string& listing) {
    std::vector<std::string> paths;
    if (run({"dpkg-deb", "-c", deb}, &listing) != 0) return paths;
    for (const std::string& l : lines_of(listing)) {
        std::vector<std::string> w = split_words(l);
        if (w.size() >= 6) paths.push_back(w[5]);
    }
    return paths;
}

// Configures a build of its own under /usr (as a Debian package is made), packs it with cpack
// and looks into the two .deb files with dpkg-deb: the programs in one, the development files in
// the other, each with its own copyright and changelog. Where lintian is installed, it finds no
// error and no warning in either.
TEST(DebianPackage, ProgramsAndDevelopmentFilesAreSplitAndLintianClean) {
    if (!have_program("dpkg-deb") || !have_program("cpack")) GTEST_SKIP() << "dpkg-deb or cpack missing";
    TempDir tmp;
    std::string build = tmp.file("b");
    std::string out;
    ASSERT_EQ(run({"cmake", "-S", NUVIX_SOURCE_DIR, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                   "-DCMAKE_INSTALL_PREFIX=/usr", "-DNUVIX_TESTS=OFF", "-DNUVIX_BENCH=OFF"}, &out), 0) << out;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    ASSERT_EQ(run({"cmake", "--build", build, "-j", std::to_string(cores > 0 ? cores : 2)}, &out), 0) << out;
    out.clear();
    ASSERT_EQ(run({"cpack", "--config", build + "/CPackConfig.cmake", "-G", "DEB", "-B", tmp.file("pkg")}, &out), 0)
        << out;
    std::string programs, development;
    if (DIR* d = opendir(tmp.file("pkg").c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("nuvix_", 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".deb") == 0) {
                programs = tmp.file("pkg/" + n);
            }
            if (n.rfind("libnuvix-runtime-dev_", 0) == 0) development = tmp.file("pkg/" + n);
        }
        closedir(d);
    }
    ASSERT_FALSE(programs.empty()) << out;
    ASSERT_FALSE(development.empty()) << out;

    std::string listing, dev_listing;
    std::vector<std::string> paths = paths_in(programs, listing);
    std::vector<std::string> dev_paths = paths_in(development, dev_listing);
    auto has = [](const std::vector<std::string>& in, const std::string& p) {
        return std::find(in.begin(), in.end(), p) != in.end();
    };
    std::string libdir;
    for (const std::string& p : dev_paths) {
        if (p.size() > 19 && p.compare(p.size() - 19, 19, "/libnuvix_runtime.a") == 0) libdir = p.substr(1, p.size() - 20);
    }
    EXPECT_EQ("/usr/" + cache_value(build, "CMAKE_INSTALL_LIBDIR"), libdir) << dev_listing;
    struct utsname machine;
    if (uname(&machine) == 0 && std::string(machine.machine) == "x86_64" &&
        file_exists("/usr/lib/x86_64-linux-gnu")) {
        EXPECT_EQ("/usr/lib/x86_64-linux-gnu", libdir) << dev_listing;
    }
    for (const std::string& p : std::vector<std::string>{"./usr/bin/nuvix-wrapper", "./usr/bin/nuvix-slot",
                          "./usr/share/man/man1/nuvix-slot.1.gz", "./usr/share/man/man1/nuvix-wrapper.1.gz",
                          "./usr/share/doc/nuvix/copyright", "./usr/share/doc/nuvix/changelog.Debian.gz",
                          "./usr/share/doc/nuvix/job_xml.md"}) {
        EXPECT_TRUE(has(paths, p)) << p << "\n" << listing;
    }
    for (const std::string& p : std::vector<std::string>{"./usr/include/nuvix/nuvix_api.h",
                          "./usr/share/doc/libnuvix-runtime-dev/copyright",
                          "./usr/share/doc/libnuvix-runtime-dev/changelog.Debian.gz",
                          "." + libdir + "/pkgconfig/nuvix-runtime.pc", "." + libdir + "/cmake/nuvix/nuvixConfig.cmake"}) {
        EXPECT_TRUE(has(dev_paths, p)) << p << "\n" << dev_listing;
    }
    EXPECT_FALSE(has(paths, "./usr/bin/wrapper")) << listing;
    for (const std::string& p : paths) EXPECT_EQ(std::string::npos, p.find("/include/")) << p;
    for (const std::string& p : dev_paths) EXPECT_EQ(std::string::npos, p.find("/bin/")) << p;
    for (const std::string& p : paths) EXPECT_EQ(0u, p.rfind("./usr/", 0)) << p;
    for (const std::string& p : dev_paths) EXPECT_EQ(0u, p.rfind("./usr/", 0)) << p;

    std::string depends;
    ASSERT_EQ(run({"dpkg-deb", "-f", programs, "Depends"}, &depends), 0) << depends;
    EXPECT_NE(std::string::npos, depends.find("libzip4")) << depends;
    std::string version;
    ASSERT_EQ(run({"dpkg-deb", "-f", programs, "Version"}, &version), 0);
    EXPECT_EQ(0u, version.rfind(cache_value(build, "CMAKE_PROJECT_VERSION") + "-", 0)) << version;

    ASSERT_EQ(run({"dpkg-deb", "-x", development, tmp.file("x")}, &out), 0) << out;
    std::string pc = read_file(tmp.file("x") + libdir + "/pkgconfig/nuvix-runtime.pc");
    EXPECT_NE(std::string::npos, pc.find("libdir=" + libdir + "\n")) << pc;
    EXPECT_NE(std::string::npos, pc.find("includedir=/usr/include\n")) << pc;
    std::string copyright = read_file(tmp.file("x") + "/usr/share/doc/libnuvix-runtime-dev/copyright");
    EXPECT_NE(std::string::npos, copyright.find("License: Apache-2.0")) << copyright;

    if (!have_program("lintian")) {
        GTEST_SKIP() << "lintian missing: the packages' contents were checked, not their policy";
    }
    std::string report;
    run({"lintian", "--no-tag-display-limit", programs, development}, &report);
    for (const std::string& l : lines_of(report)) {
        EXPECT_FALSE(l.rfind("E: ", 0) == 0 || l.rfind("W: ", 0) == 0) << l;
    }
}

}  // namespace
