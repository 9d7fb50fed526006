/*
 * Checks the parameter list through its public calls: pairs are added one by one or copied from a
 * host array that ends in a null pair, then looked up by name. The fixture gives each test an
 * empty list and clears it afterwards. One test also makes chosen allocations fail and checks that
 * the list stays usable. Add returns 0 or 1, while the host copy returns how many pairs it had to
 * skip.
 */
#include "param_list.h"

#include <gtest/gtest.h>

#include "alloc_fault.h"

namespace {

struct ParamListTest : ::testing::Test {
    ParamList list{};
    void SetUp() override { param_list_init(&list); }
    void TearDown() override {
        // Ends allocation failures that a test armed, even when a failed ASSERT made it return
        // early.
        tavrel_test::alloc_reset();
        param_list_clear(&list);
    }
};

TEST_F(ParamListTest, CopyStopsAtFirstNullNameOrValue) {
    struct Case {
        const char *label;
        // Entries left out of an initializer are null, so shorter cases still end in a null pair.
        AdapterParam params[5];
        int32_t expected;
    } cases[] = {
        {"null value third",
         {{"a", "1"}, {"b", "2"}, {"c", nullptr}, {"d", "4"}, {nullptr, nullptr}},
         2},
        {"null name second", {{"a", "1"}, {nullptr, "2"}, {"c", "3"}, {nullptr, nullptr}}, 1},
        {"null value first", {{"a", nullptr}, {"b", "2"}, {nullptr, nullptr}}, 0},
        {"complete", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {nullptr, nullptr}}, 3},
    };
    for (const Case &c : cases) {
        ParamList copy;
        param_list_init(&copy);
        EXPECT_EQ(param_list_copy_host(&copy, c.params), 0u) << c.label;
        EXPECT_EQ(copy.pair_count, c.expected) << c.label;
        // In the first case "d" stands after the null value, so finding it would mean the copy had
        // skipped the bad pair and gone on instead of stopping.
        EXPECT_EQ(param_list_find(&copy, "d"), nullptr) << c.label;
        param_list_clear(&copy);
    }
}

TEST_F(ParamListTest, LookupIsExactAndFindsTheFirstOfDuplicates) {
    ASSERT_EQ(param_list_add(&list, "tracefile", "/first"), 0);
    ASSERT_EQ(param_list_add(&list, "tracefile", "/second"), 0);
    ASSERT_EQ(param_list_add(&list, "empty", ""), 0);
    EXPECT_STREQ(param_list_find(&list, "tracefile"), "/first");
    EXPECT_EQ(param_list_find(&list, "Tracefile"), nullptr);
    EXPECT_EQ(param_list_find(&list, "tracefil"), nullptr);
    // A present but empty value gives "", which callers can tell from the null of an absent name.
    EXPECT_STREQ(param_list_find(&list, "empty"), "");
    EXPECT_EQ(param_list_find(&list, nullptr), nullptr);
    EXPECT_EQ(param_list_find(nullptr, "tracefile"), nullptr);
    EXPECT_EQ(list.pair_count, 3);
}

TEST_F(ParamListTest, EmptyListFindsNothingAndClearEmpties) {
    EXPECT_EQ(param_list_find(&list, "x"), nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(param_list_add(&list, "k", "v"), 0);
    EXPECT_EQ(list.pair_count, 100);
    param_list_clear(&list);
    EXPECT_EQ(list.pair_count, 0);
    // A cleared list is back in its empty state, which lets TearDown clear it a second time.
    EXPECT_EQ(list.pairs, nullptr);
    EXPECT_EQ(param_list_find(&list, "k"), nullptr);
    param_list_clear(nullptr);
    param_list_init(nullptr);
}

/* Whichever of the add's allocations fails, the list keeps its pairs and
 * count, and the next pair of a host array is still copied. */
TEST_F(ParamListTest, FailedAddKeepsTheListIntact) {
    for (int i = 0; i < 8; ++i) ASSERT_EQ(param_list_add(&list, "n", "v"), 0); /* fills the array */
    // The array is full, so this add must also enlarge it; the loop fails its first, second and
    // third allocation in turn.
    for (uint64_t nth = 1; nth <= 3; ++nth) {
        tavrel_test::alloc_fail_at(nth);
        EXPECT_EQ(param_list_add(&list, "new", "value"), 1) << nth;
        EXPECT_EQ(list.pair_count, 8) << nth;
        EXPECT_EQ(param_list_find(&list, "new"), nullptr) << nth;
        EXPECT_STREQ(param_list_find(&list, "n"), "v") << nth;
    }
    const AdapterParam params[] = {{"skipped", "1"}, {"kept", "2"}, {nullptr, nullptr}};
    // Only the first allocation fails, which costs the pair "skipped"; "kept" then makes the count
    // 8 + 1 = 9.
    tavrel_test::alloc_fail_at(1);
    EXPECT_EQ(param_list_copy_host(&list, params), 1u); /* the caller learns of the skipped pair */
    tavrel_test::alloc_reset();
    EXPECT_EQ(param_list_find(&list, "skipped"), nullptr);
    EXPECT_STREQ(param_list_find(&list, "kept"), "2");
    EXPECT_EQ(list.pair_count, 9);
}

// A null argument is no error: add returns 0 as on success, and only the count shows that nothing
// was stored.
TEST_F(ParamListTest, NullArgumentsAddNothing) {
    EXPECT_EQ(param_list_add(&list, nullptr, "v"), 0);
    EXPECT_EQ(param_list_add(&list, "n", nullptr), 0);
    EXPECT_EQ(param_list_add(nullptr, "n", "v"), 0);
    EXPECT_EQ(list.pair_count, 0);
    EXPECT_EQ(param_list_copy_host(&list, nullptr), 0u);
    EXPECT_EQ(list.pair_count, 0);
}

} /* namespace */
