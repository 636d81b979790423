// nuvix-slot run-app: an application linked with the runtime as the slot's main program, with
// its own arguments and files, its own exit statuses in the summary, and restarts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "slot_runner.h"
#include "test_util.h"

namespace {

std::string slot_app() { return std::string(NUVIX_BIN_DIR) + "/helper_slot_app"; }

class NuvixSlotApp : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(NuvixSlotApp, RunsTheApplicationWithItsArgumentsAndFiles) {
  ASSERT_TRUE(write_file(dir.file("in.txt"), "the input\n"));
  struct Case {
    const char* links;
    bool soft;
  } cases[] = {{"soft", true}, {"symlink", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.links);
    std::string work = dir.file(std::string("w_") + c.links);
    // Options before the program; everything after it, options too, is the program's.
    SLOT_RUN r = run_nuvix_slot({"run-app", "--dir", work, "--json", "--links", c.links, "--file",
                                 dir.file("in.txt"), slot_app(), "5", "0", "in.txt", "--json"},
                                dir);
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    nlohmann::json end = r.first("end");
    ASSERT_FALSE(end.is_null()) << r.out;
    EXPECT_EQ("finished", end.value("outcome", ""));
    EXPECT_NE(std::string::npos, end.value("meaning", "").find("the application finished"));
    std::string slot = work + "/slot";
    EXPECT_EQ("5\n0\nin.txt\n--json\n", read_file(slot + "/args.txt"));
    EXPECT_EQ("the input\n", read_file(slot + "/input_copy.txt"));
    struct stat sb;
    ASSERT_EQ(0, lstat((slot + "/helper_slot_app").c_str(), &sb));
    EXPECT_TRUE(S_ISLNK(sb.st_mode));
    ASSERT_EQ(0, lstat((slot + "/in.txt").c_str(), &sb));
    EXPECT_EQ(c.soft, S_ISREG(sb.st_mode));
    EXPECT_NE(std::string::npos, read_file(slot + "/init_data.xml").find("<app_name>helper_slot_app<"));
    // No wait for a lock held by someone else, and a status from the application itself.
    EXPECT_EQ(std::string::npos, read_file(slot + "/stderr.txt").find("lockfile"));
    EXPECT_FALSE(r.all("status").empty()) << r.out;
  }
}

TEST_F(NuvixSlotApp, TheSummaryReadsTheApplicationsOwnStatus) {
  SLOT_RUN r = run_nuvix_slot({"run-app", "--dir", dir.file("w"), slot_app(), "1", "3"}, dir);
  EXPECT_EQ(1, r.exit_status) << r.err;
  EXPECT_NE(std::string::npos,
            r.out.find("exit status 3: the application reported a failure of its own (it called "
                       "nuvix_finish(3))"))
      << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("missing")) << r.out;
}

// A crash, then the client's restart in the same slot: the second start gets the lock at once.
TEST_F(NuvixSlotApp, AKilledApplicationIsRestartedInTheSameSlot) {
  SLOT_RUN r = run_nuvix_slot({"run-app", "--dir", dir.file("w"), "--json", "--kill-at", "1",
                               "--restart", slot_app(), "30", "0"},
                              dir);
  EXPECT_EQ(0, r.exit_status) << r.out << r.err;
  std::vector<nlohmann::json> exits = r.all("exit");
  ASSERT_EQ(2u, exits.size()) << r.out;
  EXPECT_EQ("killed", exits[0].value("outcome", ""));
  EXPECT_EQ("finished", exits[1].value("outcome", ""));
}

// A client hands a restarted job the CPU time of its last checkpoint, from which the runtime
// counts on: the second run's reports go on from there instead of falling back to zero.
TEST_F(NuvixSlotApp, ARestartIsHandedTheCpuTimeOfTheLastCheckpoint) {
  std::string work = dir.file("w");
  SLOT_RUN r = run_nuvix_slot({"run-app", "--dir", work, "--json", "--kill-at", "3", "--restart",
                               slot_app(), "40", "0", "-", "checkpoint"},
                              dir);
  EXPECT_EQ(0, r.exit_status) << r.out << r.err;
  double first_checkpoint = -1, second_first_cpu = -1;
  for (const nlohmann::json& e : r.all("status")) {
    if (e.value("run", 0) == 1) first_checkpoint = e.value("checkpoint_cpu_time", -1.0);
    if (e.value("run", 0) == 2 && second_first_cpu < 0) second_first_cpu = e.value("cpu_time", -1.0);
  }
  ASSERT_GT(first_checkpoint, 0) << r.out;
  std::string init = read_file(work + "/slot/init_data.xml");
  size_t at = init.find("<wu_cpu_time>");
  ASSERT_NE(std::string::npos, at) << init;
  EXPECT_NEAR(first_checkpoint, atof(init.c_str() + at + 13), 1e-3) << init;
  EXPECT_GE(second_first_cpu, first_checkpoint) << r.out;
}

// A trickle-up written just before the application finishes is never announced on the channel;
// a client still finds the file when the program has ended, and so does nuvix-slot.
TEST_F(NuvixSlotApp, ATrickleSentJustBeforeTheEndIsCollected) {
  std::string work = dir.file("w");
  SLOT_RUN r = run_nuvix_slot({"run-app", "--dir", work, "--json", slot_app(), "2", "0", "-",
                               "trickle"},
                              dir);
  EXPECT_EQ(0, r.exit_status) << r.out << r.err;
  nlohmann::json end = r.first("end");
  ASSERT_FALSE(end.is_null()) << r.out;
  ASSERT_EQ(1u, end["trickles"].size()) << r.out;
  EXPECT_NE(std::string::npos, end["trickles"][0].get<std::string>().find("last_words"));
  EXPECT_FALSE(file_exists(work + "/slot/trickle_up.xml"));
}

TEST_F(NuvixSlotApp, BadInputIsRefusedWithAMessage) {
  ASSERT_TRUE(write_file(dir.file("plain.txt"), "not a program\n"));
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"run-app"}, "needs the PROGRAM"},
      {{"run-app", "--dir", dir.file("w1"), dir.file("none")}, "does not exist or is not an executable"},
      {{"run-app", "--dir", dir.file("w2"), dir.file("plain.txt")}, "does not exist or is not an executable"},
      {{"run-app", "--dir", dir.file("w3"), "--file", dir.file("none"), slot_app(), "1", "0"},
       "does not exist or is not a regular file"},
  };
  for (const Case& c : cases) {
    SLOT_RUN r = run_nuvix_slot(c.args, dir);
    EXPECT_EQ(2, r.exit_status) << c.message;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
  }
}

}  // namespace
