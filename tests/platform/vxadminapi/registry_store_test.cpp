/* The registry store's provisioning API: opening and creating files, the
 * error convention, users, passwords, groups, memberships and stored
 * credentials. */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "registry_storage.h"
#include "registry_store.h"
#include "store_lists.h"
#include "temp_dir.h"

namespace {

using regtest::kDomain;
using regtest::memberships;
using regtest::names_of;
using regtest::NewUser;
using regtest::Registry;
using regtest::StorageKind;
using regtest::store_call;

// Returns the user's resource ids in the order the store lists them. An id held under two resource
// types appears twice, since the type is not part of the result. The status check is an EXPECT
// because a fatal ASSERT can only be used in a function that returns void.
std::vector<std::string> credential_ids(regstore *store, const char *user) {
    regstore_credential *list = nullptr;
    size_t count = 0;
    EXPECT_EQ(regstore_list_credentials(store, kDomain, user, &list, &count, nullptr), REGSTORE_OK);
    std::vector<std::string> ids;
    // Each id is copied into a string of its own, as the list is freed before the result is
    // returned.
    for (size_t i = 0; i < count; ++i) ids.push_back(list[i].resource_id);
    regstore_free_credentials(list, count);
    return ids;
}

// Three steps build on one path: exclusive creation, a second exclusive creation that must fail,
// and a plain reopen. A table of refused opens follows.
TEST(RegistryStoreOpen, CreatesAPrivateFileAndRefusesWhatIsNoRegistry) {
    tavrel_test::TempDir dir;
    std::string path = dir.file("new.db");
    regstore *store = nullptr;
    auto created = store_call([&](char **e) {
        return regstore_open(path.c_str(), REGSTORE_OPEN_CREATE | REGSTORE_OPEN_EXCLUSIVE, &store,
                             e);
    });
    ASSERT_EQ(created.status, REGSTORE_OK) << created.message;
    regstore_close(store);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, so the comparison covers the permissions alone: read and
    // write for the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    /* Existing file, exclusive creation. */
    auto again = store_call([&](char **e) {
        return regstore_open(path.c_str(), REGSTORE_OPEN_CREATE | REGSTORE_OPEN_EXCLUSIVE, &store,
                             e);
    });
    EXPECT_EQ(again.status, REGSTORE_DUPLICATE);
    // Closing the store did not reset this variable, so it still held the old address before the
    // call. Null here shows that a failed open clears the caller's pointer.
    EXPECT_EQ(store, nullptr);

    /* Reopening the registry works without CREATE. */
    ASSERT_EQ(regstore_open(path.c_str(), REGSTORE_OPEN_EXISTING, &store, nullptr), REGSTORE_OK);
    regstore_close(store);

    /* Files that are not registries: missing, garbage, another SQLite database. */
    std::string garbage = dir.file("garbage.db");
    // These 4096 bytes lack the header that every SQLite database starts with.
    ASSERT_TRUE(tavrel_test::write_file(garbage, std::string(4096, 'x')));
    std::string foreign = dir.file("foreign.db");
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
    // SQLite creates a file lazily, so a table is needed to get a real database on disk. Its
    // header is valid, so refusing it takes more than a look at the SQLite header.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // One refused open per row: the path, the flags, the expected status and a fragment the
    // message must contain. The garbage file appears twice to show that CREATE does not turn an
    // existing file into a registry. EXCLUSIVE without CREATE is an invalid combination, even on
    // the good registry at path.
    struct Case {
        std::string path;
        int flags;
        int status;
        const char *text;
    } cases[] = {
        {dir.file("missing.db"), REGSTORE_OPEN_EXISTING, REGSTORE_UNAVAILABLE, "missing.db"},
        {dir.file("no/such/dir.db"), REGSTORE_OPEN_CREATE, REGSTORE_UNAVAILABLE, "cannot create"},
        {garbage, REGSTORE_OPEN_EXISTING, REGSTORE_UNAVAILABLE, "is not a registry file"},
        {garbage, REGSTORE_OPEN_CREATE, REGSTORE_UNAVAILABLE, "is not a registry file"},
        {foreign, REGSTORE_OPEN_EXISTING, REGSTORE_UNAVAILABLE, "is not a registry file"},
        {path, REGSTORE_OPEN_EXCLUSIVE, REGSTORE_INVALID, "flags"},
        {"", REGSTORE_OPEN_EXISTING, REGSTORE_INVALID, "missing"},
    };
    for (const Case &c : cases) {
        auto result =
            store_call([&](char **e) { return regstore_open(c.path.c_str(), c.flags, &store, e); });
        EXPECT_EQ(result.status, c.status) << c.path;
        EXPECT_NE(result.message.find(c.text), std::string::npos) << result.message;
        // The first round starts with the stale address from the reopen above, so it tests the
        // clearing again. A call that did open a store would be caught here too.
        EXPECT_EQ(store, nullptr);
    }
    // Opening with EXISTING must not leave an empty file behind, as a plain sqlite3_open followed
    // by a write would.
    EXPECT_EQ(access(dir.file("missing.db").c_str(), F_OK), -1);
}

// One error pointer goes through a failure, another failure and a success. It has to start as
// null, because a later failing call frees whatever it finds there.
TEST(RegistryStoreErrors, ReplaceAnEarlierMessageAndLeaveItOnSuccess) {
    Registry registry(StorageKind::kSqlite);
    char *error = nullptr;
    EXPECT_EQ(regstore_add_domain(registry.store(), kDomain, &error), REGSTORE_DUPLICATE);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "domain 'corp' exists already");
    /* A second failure frees the first message (the leak checker sees it). */
    EXPECT_EQ(regstore_remove_user(registry.store(), kDomain, "nobody", &error), REGSTORE_NO_USER);
    EXPECT_STREQ(error, "unknown user 'nobody'");
    // A success does not touch the old message, so callers must judge by the status and not by
    // whether the pointer is null.
    EXPECT_EQ(regstore_add_domain(registry.store(), "other", &error), REGSTORE_OK);
    EXPECT_STREQ(error, "unknown user 'nobody'");
    // The last message belongs to the caller and is released with plain free.
    free(error);
    EXPECT_STREQ(regstore_status_name(REGSTORE_NO_CREDENTIAL), "unknown credential");
}

// Follows two users of corp, and a namesake of one in a second domain, through listing, validity
// and password changes. Later steps depend on the state earlier ones leave.
TEST(RegistryStoreUsers, ListValidityPasswordsAndDomains) {
    Registry registry(StorageKind::kSqlite);
    regstore *store = registry.store();
    registry.add_user(NewUser("alice").password("alice-pw"));
    registry.add_user(NewUser("bob").no_password().suspended());
    EXPECT_EQ(regstore_add_user(store, kDomain, "alice", "x", 1, nullptr), REGSTORE_DUPLICATE);
    EXPECT_EQ(regstore_add_user(store, "nowhere", "carol", "x", 1, nullptr), REGSTORE_NO_DOMAIN);
    // An empty name and a null name are both refused as invalid, before any question of
    // duplicates.
    EXPECT_EQ(regstore_add_user(store, kDomain, "", "x", 1, nullptr), REGSTORE_INVALID);
    EXPECT_EQ(regstore_add_user(store, kDomain, nullptr, "x", 1, nullptr), REGSTORE_INVALID);

    /* The same name in another domain is another user. */
    ASSERT_EQ(regstore_add_domain(store, "lab", nullptr), REGSTORE_OK);
    ASSERT_EQ(regstore_add_user(store, "lab", "alice", nullptr, 0, nullptr), REGSTORE_OK);

    regstore_user *users = nullptr;
    size_t count = 0;
    ASSERT_EQ(regstore_list_users(store, kDomain, &users, &count, nullptr), REGSTORE_OK);
    // Two and not three: alice of the lab domain must not show up in the list for corp.
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(users[0].name, "alice");
    EXPECT_EQ(users[0].valid, 1);
    EXPECT_EQ(users[0].has_password, 1);
    EXPECT_STREQ(users[1].name, "bob");
    EXPECT_EQ(users[1].valid, 0);
    EXPECT_EQ(users[1].has_password, 0);
    regstore_free_users(users, count);

    // The start value of -1 is neither valid state, so the 0 expected below can only have come
    // from the call.
    int valid = -1;
    ASSERT_EQ(regstore_get_user(store, "lab", "alice", &valid, nullptr), REGSTORE_OK);
    EXPECT_EQ(valid, 0);
    ASSERT_EQ(regstore_set_user_valid(store, kDomain, "bob", 1, nullptr), REGSTORE_OK);
    ASSERT_EQ(regstore_get_user(store, kDomain, "bob", &valid, nullptr), REGSTORE_OK);
    EXPECT_EQ(valid, 1);

    EXPECT_EQ(regstore_check_user_password(store, kDomain, "alice", "alice-pw", nullptr),
              REGSTORE_OK);
    // Differs from the right password in the case of one letter only.
    EXPECT_EQ(regstore_check_user_password(store, kDomain, "alice", "Alice-pw", nullptr),
              REGSTORE_BAD_PASSWORD);
    // bob has no password at all, which is not the same as an empty one: even the empty string is
    // refused.
    EXPECT_EQ(regstore_check_user_password(store, kDomain, "bob", "", nullptr),
              REGSTORE_BAD_PASSWORD);
    // Setting an empty string stores a real, empty password, and the same check that failed above
    // now succeeds.
    ASSERT_EQ(regstore_set_user_password(store, kDomain, "bob", "", nullptr), REGSTORE_OK);
    EXPECT_EQ(regstore_check_user_password(store, kDomain, "bob", "", nullptr), REGSTORE_OK);
    // A null password takes the stored one away, so the password that worked a moment ago is
    // refused.
    ASSERT_EQ(regstore_set_user_password(store, kDomain, "alice", nullptr, nullptr), REGSTORE_OK);
    EXPECT_EQ(regstore_check_user_password(store, kDomain, "alice", "alice-pw", nullptr),
              REGSTORE_BAD_PASSWORD);

    EXPECT_EQ(
        regstore_verify_admin(store, kDomain, regtest::kAdmin, regtest::kAdminPassword, nullptr),
        REGSTORE_OK);
    // Administrators belong to a domain: the one of corp is unknown in lab, although the name and
    // password are right.
    EXPECT_EQ(
        regstore_verify_admin(store, "lab", regtest::kAdmin, regtest::kAdminPassword, nullptr),
        REGSTORE_NO_ADMIN);

    char **domains = nullptr;
    ASSERT_EQ(regstore_list_domains(store, &domains, &count, nullptr), REGSTORE_OK);
    EXPECT_EQ(names_of(domains, count), (std::vector<std::string>{"corp", "lab"}));
}

TEST(RegistryStorePasswords, OnlySaltedHashesReachTheFile) {
    // Set before the registry is made and removed before the password check below, so that check
    // runs without the setting under which the hash was made.
    setenv("ZNADMIN_HASH_COST", "2", 1);
    Registry registry(StorageKind::kSqlite);
    registry.add_user(NewUser("alice").password("Plain-Text-Password-1"));
    registry.add_user(NewUser("bob").password("Plain-Text-Password-1"));
    ASSERT_EQ(regstore_set_user_password(registry.store(), kDomain, "bob", "Plain-Text-Password-2",
                                         nullptr),
              REGSTORE_OK);
    unsetenv("ZNADMIN_HASH_COST");
    /* A hash made at another cost still verifies: the cost is stored. */
    EXPECT_EQ(regstore_check_user_password(registry.store(), kDomain, "bob",
                                           "Plain-Text-Password-2", nullptr),
              REGSTORE_OK);

    std::string bytes = regtest::read_registry_bytes(registry.path());
    // The part the two passwords share is searched for, so one search covers both the first
    // password and the one bob was given later.
    EXPECT_EQ(bytes.find("Plain-Text-Password"), std::string::npos);
    EXPECT_EQ(bytes.find(regtest::kAdminPassword), std::string::npos);
    // Also guards the two searches above, which would pass on empty or unrelated bytes: the hashes
    // must be present in what was read.
    EXPECT_NE(bytes.find("$y$j85$"), std::string::npos);

    /* Equal passwords get different salts, so different hashes. */
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(registry.path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT password_hash FROM users ORDER BY id", -1, &st, nullptr),
        SQLITE_OK);
    std::vector<std::string> hashes;
    while (sqlite3_step(st) == SQLITE_ROW) {
        // The text belongs to SQLite and lasts only until the next step, so it is copied. Both
        // users have a password, so the column is not NULL here.
        hashes.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
    }
    // The statement goes first, because sqlite3_close refuses to close a connection that still has
    // one open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_NE(hashes[0], hashes[1]);
}

TEST(RegistryStoreGroups, MembershipsKeepTheirOrderAndGoWithTheirGroupOrUser) {
    Registry registry(StorageKind::kSqlite);
    regstore *store = registry.store();
    registry.add_user("alice");
    registry.add_user("bob");
    // The creation order differs from the order in which alice joins below, and that in turn from
    // the alphabetical one, so the expected list can only match membership order.
    for (const char *group : {"SiebelRole-Sales", "staff", "SiebelRole-Admin"}) {
        registry.add_group(group);
    }
    EXPECT_EQ(regstore_add_group(store, kDomain, "staff", nullptr), REGSTORE_DUPLICATE);
    /* Membership order, not group order. */
    registry.add_member("SiebelRole-Admin", "alice");
    registry.add_member("staff", "alice");
    registry.add_member("SiebelRole-Sales", "alice");
    registry.add_member("staff", "bob");
    EXPECT_EQ(memberships(store, "alice"),
              (std::vector<std::string>{"SiebelRole-Admin", "staff", "SiebelRole-Sales"}));
    EXPECT_EQ(regstore_add_member(store, kDomain, "staff", "alice", nullptr), REGSTORE_DUPLICATE);
    EXPECT_EQ(regstore_add_member(store, kDomain, "nogroup", "alice", nullptr), REGSTORE_NO_GROUP);
    EXPECT_EQ(regstore_add_member(store, kDomain, "staff", "nouser", nullptr), REGSTORE_NO_USER);

    EXPECT_EQ(regstore_remove_member(store, kDomain, "staff", "alice", nullptr), REGSTORE_OK);
    // Removing the same membership again is reported as an error and not silently accepted.
    EXPECT_EQ(regstore_remove_member(store, kDomain, "staff", "alice", nullptr),
              REGSTORE_NO_MEMBERSHIP);
    EXPECT_EQ(regstore_remove_group(store, kDomain, "SiebelRole-Admin", nullptr), REGSTORE_OK);
    // Of the three memberships, staff was removed directly and SiebelRole-Admin went with its
    // group, which leaves one.
    EXPECT_EQ(memberships(store, "alice"), (std::vector<std::string>{"SiebelRole-Sales"}));

    char **groups = nullptr;
    size_t count = 0;
    ASSERT_EQ(regstore_list_groups(store, kDomain, &groups, &count, nullptr), REGSTORE_OK);
    EXPECT_EQ(names_of(groups, count), (std::vector<std::string>{"SiebelRole-Sales", "staff"}));

    /* A removed user takes its memberships and credentials along. */
    registry.set_credential("bob", "SiebelCred-X", "bob_db", "pw");
    ASSERT_EQ(regstore_remove_user(store, kDomain, "bob", nullptr), REGSTORE_OK);
    // The lists are asked for by user name, so a bob has to exist again. That they are empty shows
    // the new user takes over nothing from the removed one.
    registry.add_user("bob");
    EXPECT_TRUE(memberships(store, "bob").empty());
    EXPECT_TRUE(credential_ids(store, "bob").empty());
}

// A credential is identified by user, resource id and resource type together. The four calls below
// therefore leave three entries: A, B of type 0 and B of type 7. The second call for A changes its
// values but keeps its place at the front.
TEST(RegistryStoreCredentials, SetReplacesInPlaceCreateRefusesDuplicates) {
    Registry registry(StorageKind::kSqlite);
    regstore *store = registry.store();
    registry.add_user("alice");
    registry.set_credential("alice", "SiebelCred-A", "a_user", "a_pw");
    registry.set_credential("alice", "SiebelCred-B", "b_user", "b_pw");
    registry.set_credential("alice", "SiebelCred-B", "b_user", "b_pw", 7); /* another type */
    registry.set_credential("alice", "SiebelCred-A", "a_user2", "");       /* replaced */
    EXPECT_EQ(credential_ids(store, "alice"),
              (std::vector<std::string>{"SiebelCred-A", "SiebelCred-B", "SiebelCred-B"}));

    // Filled by a successful get, which allocates its contents; regstore_free_credential releases
    // those, while the struct itself stays on the stack. The failing calls further down reuse it
    // and need no further release.
    regstore_credential credential;
    ASSERT_EQ(
        regstore_get_credential(store, kDomain, "alice", "SiebelCred-A", 0, &credential, nullptr),
        REGSTORE_OK);
    EXPECT_STREQ(credential.user, "alice");
    EXPECT_STREQ(credential.sso_user, "a_user2");
    // An empty password is a legal value and replaces the earlier one.
    EXPECT_STREQ(credential.sso_password, "");
    EXPECT_EQ(credential.resource_type, 0);
    regstore_free_credential(&credential);

    // The same key passed to set would replace the entry; create refuses it.
    auto duplicate = store_call([&](char **e) {
        return regstore_create_credential(store, kDomain, "alice", "SiebelCred-B", 7, "u", "p", e);
    });
    EXPECT_EQ(duplicate.status, REGSTORE_DUPLICATE);
    // The id exists with types 0 and 7, but type 1 matches neither, so there is no fallback to
    // another type.
    EXPECT_EQ(
        regstore_get_credential(store, kDomain, "alice", "SiebelCred-B", 1, &credential, nullptr),
        REGSTORE_NO_CREDENTIAL);
    // A missing user is reported as such, not as a missing credential.
    EXPECT_EQ(
        regstore_get_credential(store, kDomain, "nobody", "SiebelCred-B", 0, &credential, nullptr),
        REGSTORE_NO_USER);
    // A null sign-on user and, below, an empty resource id are invalid, unlike the empty password
    // accepted above.
    EXPECT_EQ(regstore_set_credential(store, kDomain, "alice", "R", 0, nullptr, "p", nullptr),
              REGSTORE_INVALID);
    EXPECT_EQ(regstore_set_credential(store, kDomain, "alice", "", 0, "u", "p", nullptr),
              REGSTORE_INVALID);
    EXPECT_EQ(regstore_remove_credential(store, kDomain, "alice", "SiebelCred-B", 7, nullptr),
              REGSTORE_OK);
    EXPECT_EQ(regstore_remove_credential(store, kDomain, "alice", "SiebelCred-B", 7, nullptr),
              REGSTORE_NO_CREDENTIAL);
    // Only the entry of type 7 was removed; the B that is left is the one of type 0.
    EXPECT_EQ(credential_ids(store, "alice"),
              (std::vector<std::string>{"SiebelCred-A", "SiebelCred-B"}));
}

} /* namespace */
