/* Allocation failures in the credential, role and account exports: every
 * allocation the adapter makes during one call is failed in turn. Each
 * outcome must be one the call can give (a shorter but ordered answer, or the
 * export's failure result), with nothing leaked (LeakSanitizer in the asan
 * build), every registry object released and every context given back
 * (checked at the end of each test). */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "data_support.h"
#include "vxadminapi_control.h"

namespace {

using tavrel_data::cred;
using tavrel_data::Credential;
using tavrel_data::DataTest;
using tavrel_data::HostUserInfo;
using tavrel_registry::NewUser;
using tavrel_registry::Params;

/* Fails the 1st, 2nd, ... allocation of `call` until a run completes without
 * reaching the failing allocation. Returns the number of runs with a failure. */
int sweep(const std::function<void(uint64_t)> &call) {
    int failures = 0;
    for (uint64_t n = 1; n < 10000; ++n) {
        tavrel_test::alloc_fail_at(n);
        call(n);
        bool happened = tavrel_test::alloc_failure_happened();
        tavrel_test::alloc_reset();
        if (!happened) break;
        ++failures;
    }
    return failures;
}

template <typename T>
bool ordered_part_of(const std::vector<T> &part, const std::vector<T> &whole) {
    size_t next = 0;
    for (const T &item : whole) {
        if (next < part.size() && part[next] == item) ++next;
    }
    return next == part.size();
}

class AllocationTest : public tavrel_registry::StorageTest<DataTest> {};

TEST_P(AllocationTest, GetCredentialsGivesTheWholeRecordOrSeven) {
    registry.add_user("alice");
    registry.set_credential("alice", "SiebelCred-ServerDataSrc", "ALICE_DB", "db-pw");
    AdapterUser *alice = sign_in("alice");
    const Credential whole = cred("ALICE_DB", "db-pw", "ServerDataSrc");

    int failures = sweep([&](uint64_t n) {
        auto r = get_credentials(alice, "ServerDataSrc");
        EXPECT_EQ(r.error, std::nullopt) << n;
        if (r.rc == 0) {
            EXPECT_EQ(r.credential, whole) << n;
        } else {
            EXPECT_EQ(r.rc, 7) << n;
            EXPECT_EQ(r.credential, std::nullopt) << n;
        }
    });
    /* Resource id, record and three texts at least. */
    EXPECT_GE(failures, 5);
}

TEST_P(AllocationTest, GetUserInfoKeepsTheRecordsItCouldFetch) {
    registry.add_user("alice");
    registry.set_credential("alice", "SiebelCred-A", "UA", "pa");
    registry.set_credential("alice", "SiebelCred-B", "UB", "pb");
    registry.set_credential("alice", "SiebelCred-C", "UC", "pc");
    AdapterUser *alice = sign_in("alice");
    const std::vector<Credential> whole{cred("UA", "pa", "A"), cred("UB", "pb", "B"),
                                        cred("UC", "pc", "C")};

    bool saw_array_failure = false;
    int failures = sweep([&](uint64_t n) {
        auto r = get_user_info(alice);
        EXPECT_EQ(r.error, std::nullopt) << n;
        if (!r.has_record) {
            EXPECT_EQ(r.rc, 5) << n;
            return;
        }
        EXPECT_EQ(r.rc, 0) << n;
        EXPECT_EQ(r.status, ACCOUNT_ACTIVE) << n;
        EXPECT_EQ(r.credentials_null, r.credentials.empty()) << n;
        EXPECT_TRUE(ordered_part_of(r.credentials, whole)) << n;
        /* Only the array's failure loses all three at once. */
        if (r.credentials.empty()) saw_array_failure = true;
    });
    EXPECT_GE(failures, 3 * 5 + 2);
    EXPECT_TRUE(saw_array_failure);
}

TEST_P(AllocationTest, GetRolesLeavesOutWhatItCannotCopy) {
    registry.add_user("alice");
    for (const char *group : {"SiebelRole-Admin", "staff", "SiebelRole-Sales", "SiebelRole-Ops"}) {
        registry.add_group(group);
        registry.add_member(group, "alice");
    }
    AdapterUser *alice = sign_in("alice");
    /* The whole answer, in the order the registry lists the memberships. */
    const std::vector<std::string> whole =
        get_roles(alice).roles.value_or(std::vector<std::string>{});
    EXPECT_EQ(listed(whole), listed(std::vector<std::string>{"Admin", "Sales", "Ops"}));

    int failures = sweep([&](uint64_t n) {
        auto r = get_roles(alice);
        EXPECT_EQ(r.rc, 0) << n;
        EXPECT_EQ(r.error, std::nullopt) << n;
        if (r.roles) {
            EXPECT_FALSE(r.roles->empty()) << n;
            EXPECT_TRUE(ordered_part_of(*r.roles, whole)) << n;
        }
    });
    EXPECT_GE(failures, 4);
}

TEST_P(AllocationTest, RegistryMessagesThatCannotBeCopiedLeaveNull) {
    registry.add_user(NewUser("alice").password("old-Pw1"));
    registry.add_group("SiebelRole-Admin");
    registry.add_member("SiebelRole-Admin", "alice");
    AdapterUser *alice = sign_in("alice");

    sweep([&](uint64_t n) {
        znadmin_control_fail_nth("user_setpassword", 1, 0, 0x42, "password refused");
        auto r = change_password(alice, "new-Pw1", nullptr);
        EXPECT_EQ(r.rc, 4) << n;
        EXPECT_TRUE(!r.error || *r.error == "password refused") << n;
    });
    sweep([&](uint64_t n) {
        znadmin_control_fail_nth("user_getmemberships", 1, 0, 0x43, "query refused");
        auto r = get_roles(alice);
        EXPECT_EQ(r.rc, 3) << n;
        EXPECT_EQ(r.roles, std::nullopt) << n;
        EXPECT_TRUE(!r.error || *r.error == "query refused") << n;
    });
    sweep([&](uint64_t n) {
        znadmin_control_fail_nth("ssocred_get", 1, 0, 0x44, "fetch refused");
        auto r = get_credentials(alice, "ServerDataSrc");
        EXPECT_EQ(r.rc, 7) << n;
        EXPECT_TRUE(!r.error || *r.error == "fetch refused") << n;
    });
    EXPECT_TRUE(password_is("alice", "old-Pw1"));
}

/* Whichever allocation fails, the user's logins end either replaced whole
 * (0) or as they were (5, no registry message): the copies the undo needs are
 * made before the first deletion, and an entry whose resource id cannot be
 * built fails the set like a refused creation. */
TEST_P(AllocationTest, SetUserInfoReplacesTheWholeSetOrNothing) {
    registry.add_user("alice");
    registry.set_credential("alice", "Mail", "alice@mail", "mail-pw");
    registry.set_credential("alice", "SiebelCred-A", "UA", "pa");
    registry.set_credential("alice", "SiebelCred-B", "UB", "pb");
    AdapterUser *alice = sign_in("alice");
    const std::vector<Credential> wanted{cred("NA", "na", "A"), cred("NE", "ne", "E")};
    HostUserInfo info(ACCOUNT_SUSPENDED, wanted);
    using Stored = std::vector<std::vector<std::string>>;
    auto sorted = [](Stored items) {
        std::sort(items.begin(), items.end());
        return items;
    };
    const Stored before = sorted(registry.credentials("alice"));
    const Stored whole = sorted(Stored{{"Mail", "alice@mail", "mail-pw"},
                                       {"SiebelCred-A", "NA", "na"},
                                       {"SiebelCred-E", "NE", "ne"}});

    bool saw_undo = false;
    int failures = sweep([&](uint64_t n) {
        auto r = set_user_info(alice, info.get());
        EXPECT_EQ(r.error, std::nullopt) << n;
        const Stored stored = sorted(registry.credentials("alice"));
        if (r.rc == 0) {
            /* Only the run that reaches no failing allocation, the last. */
            EXPECT_FALSE(tavrel_test::alloc_failure_happened()) << n;
            EXPECT_EQ(stored, whole) << n;
        } else {
            EXPECT_EQ(r.rc, 5) << n;
            EXPECT_EQ(stored, before) << n;
            saw_undo = true;
        }
    });
    EXPECT_TRUE(saw_undo);
    /* The copies of two credentials (three texts each), their array, the
     * array of created ids, two resource ids. */
    EXPECT_GE(failures, 6 + 1 + 1 + 2);
    EXPECT_EQ(alice->account_status, ACCOUNT_SUSPENDED);
}

INSTANTIATE_STORAGES(AllocationTest);

} /* namespace */
