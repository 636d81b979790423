// The wrapper's unit tests that start real programs: each runs in a fresh directory of its own
// as the slot, with an empty job description and no project directory.
#ifndef NUVIX_TEST_SLOT_DIR_FIXTURE_H
#define NUVIX_TEST_SLOT_DIR_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "init_data.h"
#include "job_file.h"
#include "test_util.h"

inline std::string task_prog() { return std::string(NUVIX_BIN_DIR) + "/helper_task_prog"; }

class InSlotDir : public ::testing::Test {
public:
    nuvix_test::TempDir dir;
    char saved[4096];
    void SetUp() override {
        ASSERT_TRUE(getcwd(saved, sizeof(saved)));
        ASSERT_EQ(0, chdir(dir.path().c_str()));
        clear_job_description();
        aid.project_dir[0] = 0;
    }
    void TearDown() override {
        clear_job_description();
        ASSERT_EQ(0, chdir(saved));
    }
};

#endif
