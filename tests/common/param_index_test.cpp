/* The parameter index must answer exactly as the list's own scan does, with
 * or without its table. */
#include "param_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_fault.h"

namespace {

struct ParamIndexTest : ::testing::Test {
    ParamList list{};
    ParamIndex index{};
    void SetUp() override {
        param_list_init(&list);
        param_index_init(&index);
    }
    void TearDown() override {
        tavrel_test::alloc_reset();
        param_index_clear(&index);
        param_list_clear(&list);
    }
    void add(const std::string &name, const std::string &value) {
        ASSERT_EQ(param_list_add(&list, name.c_str(), value.c_str()), 0);
    }
    /* Every name asked gives what the scan gives, through the index. */
    void expect_same_as_scan(const std::vector<std::string> &names) {
        for (const std::string &name : names) {
            const char *scanned = param_list_find(&list, name.c_str());
            const char *indexed = param_index_find(&index, &list, name.c_str());
            EXPECT_EQ(indexed, scanned) << "name \"" << name << "\"";
        }
    }
};

/* Names that must be told apart: duplicates (the first wins), case, leading
 * parts, the empty name, bytes above 127. */
TEST_F(ParamIndexTest, FindsWhatTheScanFinds) {
    add("tracefile", "/first");
    add("Tracefile", "/capital");
    add("tracefile", "/second");
    add("", "empty name");
    add("serverdatasrcusername", "dbuser");
    add("serverdatasrcusername", "shadowed");
    add("n\xc3\xa9", "high bytes");
    ASSERT_EQ(param_index_build(&index, &list), 0);
    ASSERT_NE(index.slots, nullptr);
    EXPECT_STREQ(param_index_find(&index, &list, "tracefile"), "/first");
    EXPECT_STREQ(param_index_find(&index, &list, "Tracefile"), "/capital");
    EXPECT_STREQ(param_index_find(&index, &list, "serverdatasrcusername"), "dbuser");
    EXPECT_STREQ(param_index_find(&index, &list, ""), "empty name");
    expect_same_as_scan({"tracefile", "TRACEFILE", "tracefil", "tracefile2", "", "n\xc3\xa9",
                         "N\xc3\xa9", "serverdatasrcpassword", "missing"});
    EXPECT_EQ(param_index_find(&index, &list, nullptr), nullptr);
}

/* Thousands of names, many of them sharing a probe sequence, every tenth one
 * repeated later with another value: each is found with its first value. */
TEST_F(ParamIndexTest, ManyNamesWithDuplicates) {
    const int count = 5000;
    for (int i = 0; i < count; ++i)
        add("datasrc" + std::to_string(i) + "username", "first" + std::to_string(i));
    for (int i = 0; i < count; i += 10) add("datasrc" + std::to_string(i) + "username", "later");
    ASSERT_EQ(param_index_build(&index, &list), 0);
    std::vector<std::string> names;
    for (int i = 0; i < count + 100; ++i)
        names.push_back("datasrc" + std::to_string(i) + "username");
    for (int i = 0; i < count; ++i) {
        ASSERT_STREQ(param_index_find(&index, &list, names[static_cast<size_t>(i)].c_str()),
                     ("first" + std::to_string(i)).c_str());
    }
    expect_same_as_scan(names);
    expect_same_as_scan({"datasrc1password", "datasrc", "username"});
}

/* Without memory for the table the build reports it, the index stays empty
 * and lookups still give the scan's answers, first pair of a name included. */
TEST_F(ParamIndexTest, TableThatCannotBeAllocatedFallsBackToTheScan) {
    add("administrators", "opsuser");
    add("administrators", "shadowed");
    add("gatewaydatasrcusername", "gwuser");
    tavrel_test::alloc_fail_at(1);
    EXPECT_EQ(param_index_build(&index, &list), 1);
    EXPECT_TRUE(tavrel_test::alloc_failure_happened());
    tavrel_test::alloc_reset();
    EXPECT_EQ(index.slots, nullptr);
    EXPECT_STREQ(param_index_find(&index, &list, "administrators"), "opsuser");
    expect_same_as_scan({"administrators", "gatewaydatasrcusername", "Administrators", "missing"});

    /* A later build succeeds, and clearing empties the index again. */
    ASSERT_EQ(param_index_build(&index, &list), 0);
    EXPECT_NE(index.slots, nullptr);
    expect_same_as_scan({"administrators", "gatewaydatasrcusername", "missing"});
    param_index_clear(&index);
    EXPECT_EQ(index.slots, nullptr);
    param_index_clear(nullptr);
}

TEST_F(ParamIndexTest, EmptyOrNullListsFindNothing) {
    EXPECT_EQ(param_index_build(&index, &list), 0);
    EXPECT_EQ(index.slots, nullptr);
    EXPECT_EQ(param_index_find(&index, &list, "tracefile"), nullptr);
    EXPECT_EQ(param_index_build(&index, nullptr), 0);
    EXPECT_EQ(param_index_find(&index, nullptr, "tracefile"), nullptr);
    EXPECT_EQ(param_index_find(nullptr, nullptr, "tracefile"), nullptr);
    EXPECT_EQ(param_index_build(nullptr, &list), 1);
}

} /* namespace */
