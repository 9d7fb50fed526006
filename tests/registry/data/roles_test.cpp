/* SecurityGetRoles8 end to end: group memberships in a registry file and in
 * a directory. */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "data_support.h"
#include "vxadminapi_control.h"

namespace {

using tavrel_data::DataTest;
using tavrel_registry::NewUser;
using tavrel_registry::Params;
using tavrel_registry::StorageCaseTest;
using tavrel_registry::StorageTest;
using Lines = std::vector<std::string>;
using Roles = std::vector<std::string>;

// Checks how group memberships become the roles a host receives, and what a failed query gives
// back. A row is turned into groups, memberships and login parameters; alice signs in, get_roles
// runs, and its list and trace are compared with the row. Separate tests cover a refused query and
// a missing pool. Prefix settings travel with the login, so they must be set before sign_in.
struct RoleCase {
    const char *name;
    std::optional<std::string> prefix; /* "rolegroupprefix"; nullopt: absent */
    std::optional<std::string> strip;  /* "striproleprefix"; nullopt: absent */
    bool valid;                        /* the account's validity plays no part */
    std::vector<std::string> groups;   /* alice's groups, in membership order */
    std::optional<Roles> roles;        /* nullopt: null list */
};

void PrintTo(const RoleCase &c, std::ostream *out) { *out << c.name; }

class RoleMappingTest : public StorageCaseTest<RoleCase, DataTest> {};

TEST_P(RoleMappingTest, MapsGroupsToRoles) {
    const RoleCase &c = row();
    registry.add_user(NewUser("alice").valid(c.valid));
    for (const std::string &group : c.groups) {
        registry.add_group(group.c_str());
        registry.add_member(group.c_str(), "alice");
    }
    Params params = default_params();
    // An absent setting is not sent at all, which differs from an empty one: without
    // rolegroupprefix the rows expect SiebelRole- to apply, while an empty prefix turns staff into
    // a role.
    if (c.prefix) params.set("rolegroupprefix", *c.prefix);
    if (c.strip) params.set("striproleprefix", *c.strip);
    AdapterUser *alice = sign_in("alice", params);
    size_t mark = trace_mark();

    auto r = get_roles(alice);
    EXPECT_EQ(r.rc, 0);
    // Both sides go through listed because a directory promises no order. A null list stays
    // nullopt there, so it does not equal an empty vector.
    EXPECT_EQ(listed(r.roles), listed(c.roles));
    EXPECT_EQ(r.error, std::nullopt);
    /* One line per role, in the order the roles were handed out. */
    Lines expected{"SecurityGetRoles8(): entry (alice)"};
    // Built from the roles actually returned, not from the row, so the trace must follow the order
    // of this very list even on a directory. A null list leaves just the entry and exit lines.
    for (const std::string &role : r.roles.value_or(Roles{})) {
        expected.push_back("SecurityGetRoles8(): Role returned (" + role + ")");
    }
    expected.push_back("SecurityGetRoles8(): exit. rc = 0");
    EXPECT_EQ(trace_from(mark), expected);
}

// The prefix must match exactly, case included. By default SiebelRole-Admin gives Admin,
// SiebelRole lacks the hyphen and is skipped, and SiebelRole- leaves an empty string that still
// counts as a role. When no group matches, a null list is expected, not an empty one.
INSTANTIATE_STORAGE_CASES(
    Cases, RoleMappingTest,
    ::testing::Values(
        RoleCase{"DefaultPrefixStripped",
                 std::nullopt,
                 std::nullopt,
                 true,
                 {"SiebelRole-Admin", "staff", "SiebelRole-Sales"},
                 Roles{"Admin", "Sales"}},
        RoleCase{"StrippingOff",
                 std::nullopt,
                 "0",
                 true,
                 {"SiebelRole-Admin", "staff", "SiebelRole-Sales"},
                 Roles{"SiebelRole-Admin", "SiebelRole-Sales"}},
        RoleCase{"SuspendedUserAlike",
                 std::nullopt,
                 std::nullopt,
                 false,
                 {"SiebelRole-Admin"},
                 Roles{"Admin"}},
        RoleCase{"OtherCaseAndShorterNamesAreNoRoles",
                 std::nullopt,
                 std::nullopt,
                 true,
                 {"siebelrole-admin", "SiebelRole", "SiebelRole-Ops"},
                 Roles{"Ops"}},
        RoleCase{"ExactPrefixGivesEmptyRole",
                 std::nullopt,
                 std::nullopt,
                 true,
                 {"SiebelRole-"},
                 Roles{""}},
        RoleCase{"EmptyPrefixMakesEveryGroupARole",
                 std::string(""),
                 std::nullopt,
                 true,
                 {"staff", "SiebelRole-Admin"},
                 Roles{"staff", "SiebelRole-Admin"}},
        RoleCase{"OwnPrefix",
                 std::string("App_"),
                 std::nullopt,
                 true,
                 {"App_Reader", "SiebelRole-Admin", "App_"},
                 Roles{"Reader", ""}},
        RoleCase{
            "NoMatchingGroup", std::nullopt, std::nullopt, true, {"staff", "dev"}, std::nullopt},
        RoleCase{"NoGroups", std::nullopt, std::nullopt, true, {}, std::nullopt}));

class RolesTest : public StorageTest<DataTest> {};

TEST_P(RolesTest, RefusedQueryGivesThreeWithMessageAndCode) {
    registry.add_user("alice");
    registry.add_group("SiebelRole-Admin");
    registry.add_member("SiebelRole-Admin", "alice");
    AdapterUser *alice = sign_in("alice");
    // Armed after the sign-in so that the refused query is the one get_roles makes. The code
    // 0x1354A40A shows up in the trace in decimal, as 324314122.
    znadmin_control_fail_nth("user_getmemberships", 1, 0, 0x1354A40A, "membership query refused");
    size_t mark = trace_mark();

    auto r = get_roles(alice);
    EXPECT_EQ(r.rc, 3);
    EXPECT_EQ(r.roles, std::nullopt);
    EXPECT_EQ(r.error, "membership query refused");
    EXPECT_EQ(trace_from(mark), (Lines{"SecurityGetRoles8(): entry (alice)",
                                       "SecurityGetRoles8(): Cannot get group memberships: "
                                       "membership query refused (324314122)",
                                       "SecurityGetRoles8(): exit. rc = 3"}));

    /* The next query works again. */
    auto again = get_roles(alice);
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(again.roles, Roles{"Admin"});
}

TEST_P(RolesTest, WithoutPoolGivesThreeAndOnlyEntryAndExitLines) {
    registry.add_user("alice");
    registry.add_group("SiebelRole-Admin");
    registry.add_member("SiebelRole-Admin", "alice");
    // Must come before sign_in, which would otherwise mark the baseline with the pool open;
    // drop_pool takes that pool away, so the final counts would not match.
    mark_baseline();
    AdapterUser *alice = sign_in("alice");
    drop_pool();
    size_t mark = trace_mark();

    auto r = get_roles(alice);
    EXPECT_EQ(r.rc, 3);
    EXPECT_EQ(r.roles, std::nullopt);
    // Unlike a refused query, a missing pool leaves no message for the host and no reason in the
    // trace; the return code is 3 in both cases.
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(trace_from(mark),
              (Lines{"SecurityGetRoles8(): entry (alice)", "SecurityGetRoles8(): exit. rc = 3"}));
}

INSTANTIATE_STORAGES(RolesTest);

} /* namespace */
