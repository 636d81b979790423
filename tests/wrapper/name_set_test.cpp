/*
 * Checks a set of names that keeps insertion order and repeats until it is sorted, and answers
 * membership both before and after. One test looks the same names up unsorted and then sorted. The
 * other fills several storage blocks, compares the names index by index, and moves them into a
 * vector.
 */
#include "name_set.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(NameSet, MembershipIsExactAndCaseSensitive) {
    NAME_SET set;
    for (const char* n : {"out.txt", "Stdout", "", "b", "out.txt", "a"}) set.add(n);
    EXPECT_EQ(set.size(), 6u);
    struct {
        const char* name;
        bool member;
    } cases[] = {{"out.txt", true}, {"Stdout", true}, {"", true},     {"a", true},
                 {"stdout", false}, {"out", false},   {"out.txt ", false}, {"c", false}};
    // The unsorted round must come first, since sort_unique() changes the set for good. Six names
    // were added with out.txt twice, so five remain.
    for (bool sort : {false, true}) {
        if (sort) set.sort_unique();
        for (const auto& c : cases) {
            EXPECT_EQ(set.contains(c.name), c.member) << c.name << (sort ? " sorted" : " unsorted");
        }
    }
    EXPECT_EQ(set.size(), 5u) << "the repeated name is dropped once sorted";
    EXPECT_STREQ(set[0], "");
    EXPECT_STREQ(set[4], "out.txt");
}

TEST(NameSet, ManyBlocksKeepOrderAndMoveOut) {
    NAME_SET set;
    std::vector<std::string> expected;
    // 20,000 names fill several 64 KiB blocks; one name is longer than a block.
    for (int i = 0; i < 20000; i++) {
        expected.push_back("file_" + std::to_string(i) + ".dat");
        if (i == 7000) expected.push_back(std::string(70000, 'x'));
        if (i == 9000) expected.push_back(std::string(255, 'y'));
    }
    for (const std::string& n : expected) set.add(n.c_str());
    ASSERT_EQ(set.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) ASSERT_EQ(expected[i], set[i]) << i;

    std::vector<std::string> out = {"already there"};
    set.move_to(out);
    EXPECT_EQ(set.size(), 0u);
    // move_to() appends: the entry already in the vector stays first and each name shifts by one.
    ASSERT_EQ(out.size(), expected.size() + 1);
    EXPECT_EQ(out[0], "already there");
    for (size_t i = 0; i < expected.size(); i++) ASSERT_EQ(out[i + 1], expected[i]) << i;

    set.add("again");  // usable after being emptied
    set.sort_unique();
    EXPECT_TRUE(set.contains("again"));
    EXPECT_FALSE(set.contains("file_1.dat"));
}

}  // namespace
