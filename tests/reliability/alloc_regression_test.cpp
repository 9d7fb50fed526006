/* Faults that the allocation-failure sweep found in libTavrel.so, each pinned
 * down by a test of its own: an allocation that fails must never leave the
 * adapter reporting success for something it did not do. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_fault.h"
#include "registry_fixture.h"

namespace {

using tavrel_registry::LoginResult;
using tavrel_registry::Params;

class AllocRegression : public tavrel_registry::AdapterTest {
  protected:
    /* The administrator settings without a trace file, so that no trace line
     * takes an allocation of its own. */
    Params untraced() {
        Params params = default_params();
        params.remove("tracefile");
        return params;
    }
};

/* A parameter pair that cannot be copied must not leave its setting at the
 * default: here the switch that turns password changes off. The first
 * allocations of an initialisation copy the first pair (the pair array, its
 * name, its value); whichever of them fails, the call gets no pool, and the
 * next call with parameters initialises with every setting. */
class ParameterCopy : public AllocRegression, public ::testing::WithParamInterface<int> {};

TEST_P(ParameterCopy, FailsTheInitialisationInsteadOfDroppingTheSetting) {
    registry.add_user("alice");
    Params with_switch{{"disablechangepassword", "1"},
                       {"adminname", tavrel_registry::kAdmin},
                       {"adminpassword", tavrel_registry::kAdminPassword},
                       {"domain", tavrel_registry::kDomain}};
    tavrel_test::alloc_fail_at(static_cast<uint64_t>(GetParam()));
    LoginResult first = login("alice", with_switch);
    ASSERT_TRUE(tavrel_test::alloc_failure_happened());
    tavrel_test::alloc_reset();
    EXPECT_EQ(first.rc, 3);
    EXPECT_FALSE(first.user_written);
    EXPECT_EQ(tavrel_registry::live_contexts(), 0)
        << "no pool may be made from part of the settings";

    LoginResult second = login("alice", with_switch);
    ASSERT_EQ(second.rc, 0);
    char *error = nullptr;
    EXPECT_EQ(api.ChangePassword(second.user, "new-pw", &error), 9)
        << "the switch must be in force";
    EXPECT_EQ(error, nullptr);
}

INSTANTIATE_TEST_SUITE_P(FirstPair, ParameterCopy, ::testing::Values(1, 2, 3));

/* SecuritySetUserInfo8 deletes the user's prefixed logins before it writes the
 * new ones: a new login that cannot be written, here for want of memory, must
 * neither pass for success nor cost the user the old logins. Whichever
 * allocation of the call fails, the call says 5 and the user keeps the login
 * it had (the sweep of the account tests goes through each one). */
TEST_F(AllocRegression, SetUserInfoReportsALoginItCouldNotWrite) {
    registry.add_user("alice");
    registry.set_credential("alice", "SiebelCred-Old", "old", "old-secret");
    Params params = untraced();
    LoginResult alice = login("alice", params);
    ASSERT_EQ(alice.rc, 0);

    AdapterCredential first = {const_cast<char *>("a-secret"), const_cast<char *>("First"),
                               const_cast<char *>("a")};
    AdapterCredential second = {const_cast<char *>("b-secret"), const_cast<char *>("Second"),
                                const_cast<char *>("b")};
    AdapterCredential *entries[] = {&first, &second, nullptr};
    AdapterUserInfo info = {0, nullptr, entries, nullptr, nullptr};
    for (uint64_t n = 1;; ++n) {
        char *error = nullptr;
        tavrel_test::alloc_fail_at(n);
        int32_t rc = api.SetUserInfo(alice.user, nullptr, &info, &error);
        const bool failed = tavrel_test::alloc_failure_happened();
        tavrel_test::alloc_reset();
        EXPECT_EQ(error, nullptr) << n << ": the registry gave no message for it";
        api.FreeErrMessage(error);
        if (!failed) break;
        EXPECT_EQ(rc, 5) << n;
        EXPECT_EQ(registry.credentials("alice"),
                  (std::vector<std::vector<std::string>>{{"SiebelCred-Old", "old", "old-secret"}}))
            << n;
    }
}

} /* namespace */
