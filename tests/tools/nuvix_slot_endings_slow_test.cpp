// Endings of nuvix-slot run that take the runtime's full lock wait (35 s) to show.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "slot_runner.h"
#include "test_util.h"

namespace {

// An application linked with the runtime, put into job.xml as a task, finds the slot's lock
// held by the wrapper, waits and makes a temporary exit; the wrapper then "finishes" a job that
// did nothing. The headline says what happened and what to do instead.
TEST(NuvixSlotEndings, ARuntimeApplicationRunAsATaskIsCalledWhatItIs) {
  TempDir dir;
  std::string job = dir.file("job");
  ASSERT_EQ(0, mkdir(job.c_str(), 0755));
  std::string app = read_file(std::string(NUVIX_BIN_DIR) + "/helper_slot_app");
  ASSERT_FALSE(app.empty());
  ASSERT_TRUE(write_file(job + "/slot_app", app));
  ASSERT_EQ(0, chmod((job + "/slot_app").c_str(), 0755));
  ASSERT_TRUE(write_file(job + "/job.xml",
                         "<job_desc><task><application>slot_app</application>"
                         "<command_line>2 0</command_line></task></job_desc>\n"));
  SLOT_RUN r = run_nuvix_slot({"run", job, "--dir", dir.file("w"), "--json", "--restart"}, dir);
  EXPECT_EQ(1, r.exit_status) << r.out << r.err;
  nlohmann::json end = r.first("end");
  ASSERT_FALSE(end.is_null()) << r.out;
  EXPECT_EQ("task_temporary_exit", end.value("outcome", ""));
  EXPECT_NE(std::string::npos, end.value("meaning", "").find("nuvix-slot run-app")) << end.dump();
  // Starting it again would only wait once more.
  EXPECT_EQ(1, end.value("runs", 0));
}

}  // namespace
