// Confinement through the real job runner in an emulated slot: a job with <confine> is refused
// what lies outside the slot and the grants, while the same job without it does everything; the
// grants of the job file work; the private temporary directory is the program's TMPDIR and
// never reaches the output archive; a link to an outside file under an output name is not
// packed. Each test skips with a message where the kernel lacks the protection it needs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <sstream>

#include "../zip/zip_builder.h"
#include "confinement.h"
#include "outside_world.h"
#include "wrapper_slot.h"
#include "zip_facade.h"

namespace {

using namespace wrapper_e2e;
using nuvix_test::DENIAL;
using nuvix_test::outside_denials;
using nuvix_test::TempDir;

const std::string PROBE = std::string(NUVIX_BIN_DIR) + "/helper_confine_probe";
const double DEADLINE = 90;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A variable of the test's own environment, which the job runner inherits, set for one test
// and put back after it, so that later tests of the same process see what they always saw.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name(name), had(getenv(name) != nullptr) {
        if (had) saved = getenv(name);
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { had ? setenv(name, saved.c_str(), 1) : unsetenv(name); }

private:
    const char* name;
    bool had;
    std::string saved;
};

class ConfinedSlot : public WrapperSlot {
protected:
    void SetUp() override {
        abi = landlock_abi();
        if (abi < 1) GTEST_SKIP() << "this kernel offers no Landlock: nothing to confine with";
        WrapperSlot::SetUp();
        std::string unusable = outside.home_unusable();
        if (!unusable.empty()) GTEST_SKIP() << unusable;
        ASSERT_TRUE(nuvix_test::write_file(outside.home.file("secret.txt"), "the volunteer's key\n"));
    }
    void TearDown() override {
        WrapperSlot::TearDown();
    }

    // The probe lives in the build tree, which may lie anywhere (a home, a 0700 parent): the
    // job grants it for reading and execution, as a job would grant a tool of its own.
    std::string confine_xml(const std::string& more = "") {
        return "<confine>\n  <read>" + std::string(NUVIX_BIN_DIR) + "</read>\n" + more + "</confine>\n";
    }

    // Runs the probe as the job's one task (confined when confine holds the element) and
    // returns its lines.
    std::vector<std::string> run_probe(const std::string& confine, const std::vector<std::string>& attempts,
                                       const std::string& before_tasks = "") {
        std::string command;
        std::string tag = "slot_" + emu.slot_dir().substr(emu.slot_dir().rfind('/') + 1);
        for (const std::string& a : attempts) command += (command.empty() ? "" : " ") + outside.expand(a, tag);
        // A fresh job in the same slot: no checkpoint of the last one.
        for (const char* name : {"probe.txt", "wrapper_checkpoint.txt", "nuvix_finish_called", "out.zip"}) {
            unlink(path(name).c_str());
        }
        put("job.xml", job_xml(confine + before_tasks +
                               task_xml(command, "<stdout_filename>probe.txt</stdout_filename>", PROBE)));
        int status = run_to_end({}, DEADLINE);
        EXPECT_EQ(0, status) << log();
        return lines_of(slot_file("probe.txt"));
    }

    int abi = 0;
    nuvix_test::OutsideWorld outside;
};

bool denied(const std::string& line) { return line.rfind("denied ", 0) == 0; }


class SlotDenial : public ConfinedSlot, public ::testing::WithParamInterface<DENIAL> {};

TEST_P(SlotDenial, RefusedConfinedAndDoneUnconfined) {
    const DENIAL& d = GetParam();
    if (abi < d.min_abi) {
        GTEST_SKIP() << "this kernel offers Landlock ABI " << abi << "; refusing " << d.name << " needs "
                     << d.min_abi;
    }
    EXPECT_EQ(std::vector<std::string>{"ok"}, run_probe("", {d.what, d.arg})) << log();
    EXPECT_EQ(std::string::npos, log().find("confinement")) << "a job without <confine> runs as before\n" << log();
    unlink(outside.home.file("new.txt").c_str());
    unlink(path("linked").c_str());
    std::vector<std::string> lines = run_probe(confine_xml(), {d.what, d.arg});
    ASSERT_EQ(1u, lines.size()) << log();
    EXPECT_TRUE(denied(lines[0])) << lines[0] << "\n" << log();
    EXPECT_NE(std::string::npos, log().find("confinement in force")) << log();
    EXPECT_FALSE(nuvix_test::file_exists(outside.home.file("new.txt")));
    if (outside.target > 0) {
        EXPECT_EQ(0, kill(outside.target, 0)) << "the outside process must still run";
    }
}

INSTANTIATE_TEST_SUITE_P(Confinement, SlotDenial, ::testing::ValuesIn(outside_denials()),
                         [](const ::testing::TestParamInfo<DENIAL>& info) { return info.param.name; });

// What the job file grants is reachable, and nothing else becomes so.
TEST_F(ConfinedSlot, GrantedPathAndNetworkWork) {
    if (abi < 4) GTEST_SKIP() << "this kernel offers Landlock ABI " << abi << "; confining TCP needs 4";
    TempDir other;
    ASSERT_TRUE(nuvix_test::write_file(other.file("kept.txt"), "not granted\n"));
    std::string grants = "  <read>" + outside.home.path() + "</read>\n  <write>" + other.path() + "/w</write>\n" +
                         "  <network/>\n";
    ASSERT_EQ(0, mkdir(other.file("w").c_str(), 0700));
    std::vector<std::string> lines =
        run_probe(confine_xml(grants), {"read", "{home}/secret.txt", "connect", "{port}", "bind", "-", "write",
                                        other.path() + "/w/made.txt", "read", other.path() + "/kept.txt"});
    ASSERT_EQ(5u, lines.size()) << log();
    EXPECT_EQ((std::vector<std::string>{"ok", "ok", "ok", "ok"}), std::vector<std::string>(lines.begin(), lines.begin() + 4))
        << log();
    EXPECT_TRUE(denied(lines[4])) << "a path beside the grant stays refused: " << lines[4];
    EXPECT_EQ("written\n", nuvix_test::read_file(other.file("w/made.txt")));
    EXPECT_NE(std::string::npos, log().find("TCP granted by the job")) << log();
}

// A confined program's TMPDIR is the slot's private directory (an inherited one replaced), a
// daemon is confined as well, archives come in and go out, and nothing of the temporary
// directory is packed by a pattern that matches everything.
TEST_F(ConfinedSlot, TmpdirIsPrivateAndNeverPacked) {
    ASSERT_TRUE(nuvix_test::write_file(path("in.zip"), zip_builder::build({{"in.txt", "from the archive\n"}})));
    std::string job = job_xml(
        confine_xml() + "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" + "<zip_output><zipfilename>out.zip</zipfilename><filename>.*</filename></zip_output>\n" +
        task_xml("env daemon_env.txt write " + std::string(CONFINE_TMP_DIR_NAME) + "/scratch x", "<daemon/>") +
        task_xml("wait daemon_env.txt env task_env.txt write " + std::string(CONFINE_TMP_DIR_NAME) +
                 "/scratch2 y write result.txt done stdin copied.txt",
                 "<stdin_filename>in.txt</stdin_filename>"));
    put("job.xml", job);
    // An inherited TMPDIR outside the slot: a confined program could not use it.
    ScopedEnv tmpdir("TMPDIR", outside.home.path());
    int status = run_to_end({}, DEADLINE);
    ASSERT_EQ(0, status) << log();
    std::string want = "TMPDIR=" + emu.slot_dir() + "/" + CONFINE_TMP_DIR_NAME;
    for (const char* env_file : {"task_env.txt", "daemon_env.txt"}) {
        std::vector<std::string> env = lines_of(slot_file(env_file));
        EXPECT_EQ(1, std::count(env.begin(), env.end(), want)) << env_file << ":\n" << slot_file(env_file);
    }
    EXPECT_TRUE(exists(std::string(CONFINE_TMP_DIR_NAME) + "/scratch2"));
    TempDir unpacked;
    ZipFileList dest{unpacked.path()};
    ASSERT_EQ(0, nuvix_zip(ZIP_EXTRACT, path("out.zip"), &dest)) << log();
    EXPECT_TRUE(nuvix_test::file_exists(unpacked.file("result.txt")));
    EXPECT_EQ("from the archive\n", nuvix_test::read_file(unpacked.file("copied.txt")));
    EXPECT_FALSE(nuvix_test::file_exists(unpacked.file(CONFINE_TMP_DIR_NAME)));
}

// A confined program can still make a symbolic link to an outside file under an output name
// (links are made in the slot); the packing refuses links leading out, so nothing of the file
// reaches the archive. A hard link, which would carry the file itself, is refused outright.
TEST_F(ConfinedSlot, LinkToAnOutsideFileUnderAnOutputNameIsNotPacked) {
    std::string zip = "<zip_output><zipfilename>out.zip</zipfilename><filename>^linked</filename>"
                      "<filename>^probe</filename></zip_output>\n";
    std::vector<std::string> lines = run_probe(confine_xml(), {"link", "{home}/secret.txt"}, zip);
    ASSERT_EQ(1u, lines.size()) << log();
    EXPECT_TRUE(denied(lines[0])) << "a hard link to an outside file: " << lines[0];
    lines = run_probe(confine_xml(), {"symlink", "{home}/secret.txt"}, zip);
    EXPECT_EQ(std::vector<std::string>{"ok"}, lines) << log();
    TempDir unpacked;
    ZipFileList dest{unpacked.path()};
    ASSERT_EQ(0, nuvix_zip(ZIP_EXTRACT, path("out.zip"), &dest)) << log();
    EXPECT_TRUE(nuvix_test::file_exists(unpacked.file("probe.txt")));
    EXPECT_FALSE(nuvix_test::file_exists(unpacked.file("linked")));
    EXPECT_NE(std::string::npos, log().find("leads outside the slot; not packed")) << log();
}

// The ruleset's descriptor stays with the job runner and the keepers: a program holding it could
// add rules to the next task's confinement.
TEST_F(ConfinedSlot, TheRulesetNeverReachesTheProgram) {
    put("job.xml", job_xml(confine_xml() + task_xml("-l /proc/self/fd/", "<stdout_filename>fds.txt</stdout_filename>",
                                                    "/usr/bin/ls")));
    ASSERT_EQ(0, run_to_end({}, DEADLINE)) << log();
    std::string fds = slot_file("fds.txt");
    EXPECT_NE(std::string::npos, fds.find("fds.txt")) << fds;
    EXPECT_EQ(std::string::npos, fds.find("landlock")) << fds;
}

// The volunteer's NUVIX_CONFINE alone confines a job whose file does not ask for it (a system
// program, which needs no grant, reads the stand-in home).
TEST_F(ConfinedSlot, VolunteerSettingAloneConfines) {
    put("job.xml", job_xml(task_xml(outside.home.file("secret.txt"), "<stdout_filename>out.txt</stdout_filename>",
                                    "/usr/bin/cat")));
    ASSERT_EQ(0, run_to_end({}, DEADLINE)) << log();
    EXPECT_EQ("the volunteer's key\n", slot_file("out.txt"));
    unlink(path("out.txt").c_str());
    unlink(path("wrapper_checkpoint.txt").c_str());
    unlink(path("nuvix_finish_called").c_str());
    ScopedEnv volunteer("NUVIX_CONFINE", "1");
    EXPECT_NE(0, run_to_end({}, DEADLINE)) << "cat read the home confined\n" << log();
    EXPECT_EQ("", slot_file("out.txt"));
    EXPECT_NE(std::string::npos, log().find("Permission denied")) << log();
    EXPECT_NE(std::string::npos, log().find("confinement in force")) << log();
}

TEST_F(ConfinedSlot, RequiredWithoutEveryProtectionMakesATemporaryExit) {
    if (abi >= 6) {
        GTEST_SKIP() << "this kernel offers Landlock ABI " << abi
                     << ", every protection: a required confinement runs; no older kernel to act as";
    }
    ScopedEnv volunteer("NUVIX_CONFINE", "required");
    put("job.xml", job_xml(task_xml("write ran.txt yes")));
    int status = run_to_end({}, DEADLINE);
    EXPECT_EQ(0, status) << log();
    EXPECT_TRUE(exists("nuvix_temporary_exit")) << log();
    EXPECT_FALSE(exists("ran.txt")) << "nothing may run unconfined";
    EXPECT_NE(std::string::npos, log().find("confinement required but not to be had")) << log();
}

}  // namespace
