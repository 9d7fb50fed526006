/*
 * A store handle lives as long as its owner (a pool context, a test's
 * registry): no call may leave a transaction open or a statement active on
 * its connection, or in WAL mode the handle keeps its snapshot and serves
 * old rows for ever. Checked after every public call, on success and on
 * failure, and end to end with another process writing in between.
 */
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "program_run.h"
#include "registry_storage.h"
#include "registry_store.h"
#include "store_internal.h"

namespace {

using regtest::kAdmin;
using regtest::kAdminPassword;
using regtest::kDomain;
using regtest::NewUser;
using regtest::Registry;
using regtest::StorageKind;

/* Names a statement of `db` that is still active, or is empty. */
std::string busy_statement(sqlite3 *db) {
    // Passing null gives the connection's first prepared statement. Statements that are merely
    // prepared, or have been reset, are passed over; busy means stepped but neither run to its end
    // nor reset.
    for (sqlite3_stmt *statement = sqlite3_next_stmt(db, nullptr); statement != nullptr;
         statement = sqlite3_next_stmt(db, statement)) {
        // The SQL text belongs to the statement; converting it to std::string makes a copy the
        // caller can keep and print.
        if (sqlite3_stmt_busy(statement)) return sqlite3_sql(statement);
    }
    return std::string();
}

// One row of the table below: a label for failure messages, the status the call must give, and the
// call itself. std::function is needed because the lambdas capture the test's locals.
struct Call {
    const char *what;
    int expected;
    std::function<int(regstore *)> run;
};

// Seeds one user, group, membership and credential, then runs a table of calls against the same
// store and checks the connection after each. Failing calls matter as much as successful ones,
// since an early return is where a rollback or a reset is easily missed.
TEST(RegistryStoreSession, EveryCallLeavesTheConnectionIdle) {
    // Set before the registry is built and removed at the end, so it covers all the store calls
    // here and does not carry over into later tests of this process.
    setenv("ZNADMIN_HASH_COST", "2", 1);
    // SQLite only, because the checks look directly at the sqlite3 connection behind the store.
    Registry registry(StorageKind::kSqlite);
    registry.add_user(NewUser("alice").password("Alice-Pw-1"));
    registry.add_group("staff");
    registry.add_member("staff", "alice");
    registry.set_credential("alice", "Res-1", "ALICE", "res-pass", 0);
    regstore *store = registry.store();

    // Out parameters shared by the rows. The lambdas capture them by reference, so they have to
    // outlive the table.
    char **names = nullptr;
    size_t count = 0;
    regstore_user *users = nullptr;
    regstore_credential *list = nullptr;
    regstore_credential one = {};
    int valid = -1;
    size_t problems = 0;
    // The listing runs first, as this lambda's argument, so names and count are filled by the time
    // they are freed. Clearing names keeps the array from being freed a second time if a later
    // listing fails without setting it.
    auto names_done = [&](int status) {
        regstore_free_names(names, count);
        names = nullptr;
        return status;
    };
    // Rows run from top to bottom on one registry, so their order is part of the test: reads come
    // before the changes, and "alice" is removed last because earlier rows need her.
    const std::vector<Call> calls = {
        {"list domains", REGSTORE_OK,
         [&](regstore *s) {
             return names_done(regstore_list_domains(s, &names, &count, nullptr));
         }},
        {"add domain twice", REGSTORE_DUPLICATE,
         [&](regstore *s) { return regstore_add_domain(s, kDomain, nullptr); }},
        {"verify admin", REGSTORE_OK,
         [&](regstore *s) {
             return regstore_verify_admin(s, kDomain, kAdmin, kAdminPassword, nullptr);
         }},
        {"verify admin, wrong password", REGSTORE_BAD_PASSWORD,
         [&](regstore *s) { return regstore_verify_admin(s, kDomain, kAdmin, "nope", nullptr); }},
        {"verify admin, unknown", REGSTORE_NO_ADMIN,
         [&](regstore *s) { return regstore_verify_admin(s, kDomain, "root", "nope", nullptr); }},
        {"add admin twice", REGSTORE_DUPLICATE,
         [&](regstore *s) { return regstore_add_admin(s, kDomain, kAdmin, "x", nullptr); }},
        {"list admins", REGSTORE_OK,
         [&](regstore *s) {
             return names_done(regstore_list_admins(s, kDomain, &names, &count, nullptr));
         }},
        {"get user", REGSTORE_OK,
         [&](regstore *s) { return regstore_get_user(s, kDomain, "alice", &valid, nullptr); }},
        {"get user, unknown", REGSTORE_NO_USER,
         [&](regstore *s) { return regstore_get_user(s, kDomain, "nobody", &valid, nullptr); }},
        {"get user, unknown domain", REGSTORE_NO_DOMAIN,
         [&](regstore *s) { return regstore_get_user(s, "elsewhere", "alice", &valid, nullptr); }},
        {"check password", REGSTORE_OK,
         [&](regstore *s) {
             // Has to come before the "set password" row, which replaces "Alice-Pw-1".
             return regstore_check_user_password(s, kDomain, "alice", "Alice-Pw-1", nullptr);
         }},
        {"check password, wrong", REGSTORE_BAD_PASSWORD,
         [&](regstore *s) {
             return regstore_check_user_password(s, kDomain, "alice", "bad", nullptr);
         }},
        {"check password, unknown", REGSTORE_NO_USER,
         [&](regstore *s) {
             return regstore_check_user_password(s, kDomain, "nobody", "x", nullptr);
         }},
        {"list users", REGSTORE_OK,
         [&](regstore *s) {
             int status = regstore_list_users(s, kDomain, &users, &count, nullptr);
             // Freed within the row, since users and count are reused variables and nothing looks
             // at the listed entries; only the status is compared.
             regstore_free_users(users, count);
             return status;
         }},
        {"list groups", REGSTORE_OK,
         [&](regstore *s) {
             return names_done(regstore_list_groups(s, kDomain, &names, &count, nullptr));
         }},
        {"list memberships", REGSTORE_OK,
         [&](regstore *s) {
             return names_done(
                 regstore_list_memberships(s, kDomain, "alice", &names, &count, nullptr));
         }},
        {"list memberships, unknown", REGSTORE_NO_USER,
         [&](regstore *s) {
             return names_done(
                 regstore_list_memberships(s, kDomain, "nobody", &names, &count, nullptr));
         }},
        {"list memberships, unknown domain", REGSTORE_NO_DOMAIN,
         [&](regstore *s) {
             return names_done(
                 regstore_list_memberships(s, "elsewhere", "alice", &names, &count, nullptr));
         }},
        {"list credentials", REGSTORE_OK,
         [&](regstore *s) {
             int status = regstore_list_credentials(s, kDomain, "alice", &list, &count, nullptr);
             regstore_free_credentials(list, count);
             return status;
         }},
        {"get credential", REGSTORE_OK,
         [&](regstore *s) {
             int status = regstore_get_credential(s, kDomain, "alice", "Res-1", 0, &one, nullptr);
             regstore_free_credential(&one);
             return status;
         }},
        {"get credential, absent", REGSTORE_NO_CREDENTIAL,
         [&](regstore *s) {
             return regstore_get_credential(s, kDomain, "alice", "Res-2", 0, &one, nullptr);
         }},
        {"create credential twice", REGSTORE_DUPLICATE,
         [&](regstore *s) {
             // Id and type match the seeded credential while user and password differ: creating
             // refuses an existing key instead of replacing its contents.
             return regstore_create_credential(s, kDomain, "alice", "Res-1", 0, "A", "p", nullptr);
         }},
        {"remove credential, absent", REGSTORE_NO_CREDENTIAL,
         [&](regstore *s) {
             return regstore_remove_credential(s, kDomain, "alice", "Res-2", 0, nullptr);
         }},
        {"add user twice", REGSTORE_DUPLICATE,
         [&](regstore *s) { return regstore_add_user(s, kDomain, "alice", nullptr, 1, nullptr); }},
        {"set valid", REGSTORE_OK,
         [&](regstore *s) { return regstore_set_user_valid(s, kDomain, "alice", 0, nullptr); }},
        {"set valid, unknown", REGSTORE_NO_USER,
         [&](regstore *s) { return regstore_set_user_valid(s, kDomain, "nobody", 1, nullptr); }},
        {"set password", REGSTORE_OK,
         [&](regstore *s) {
             return regstore_set_user_password(s, kDomain, "alice", "Alice-Pw-2", nullptr);
         }},
        {"add group twice", REGSTORE_DUPLICATE,
         [&](regstore *s) { return regstore_add_group(s, kDomain, "staff", nullptr); }},
        {"add member twice", REGSTORE_DUPLICATE,
         [&](regstore *s) { return regstore_add_member(s, kDomain, "staff", "alice", nullptr); }},
        {"remove member", REGSTORE_OK,
         [&](regstore *s) {
             return regstore_remove_member(s, kDomain, "staff", "alice", nullptr);
         }},
        {"remove member, not one", REGSTORE_NO_MEMBERSHIP,
         [&](regstore *s) {
             // The same call as in the row above; that one took the membership away, so this one
             // finds none although user and group exist.
             return regstore_remove_member(s, kDomain, "staff", "alice", nullptr);
         }},
        {"remove group, unknown", REGSTORE_NO_GROUP,
         [&](regstore *s) { return regstore_remove_group(s, kDomain, "nope", nullptr); }},
        {"check", REGSTORE_OK,
         [&](regstore *s) { return regstore_check(s, nullptr, nullptr, &problems, nullptr); }},
        {"remove user", REGSTORE_OK,
         [&](regstore *s) { return regstore_remove_user(s, kDomain, "alice", nullptr); }},
    };
    // The checks are EXPECTs, so a failing row is reported by its label and the rest still run.
    for (const Call &call : calls) {
        EXPECT_EQ(call.run(store), call.expected) << call.what;
        // SQLite reports 1 outside an explicit transaction and 0 between BEGIN and its COMMIT or
        // ROLLBACK.
        EXPECT_EQ(sqlite3_get_autocommit(store->db), 1) << call.what << " left a transaction open";
        // Needed besides the autocommit check: a SELECT stepped but not reset keeps its read
        // snapshot while autocommit still reads 1.
        EXPECT_EQ(busy_statement(store->db), "") << call.what << " left a statement active";
    }
    unsetenv("ZNADMIN_HASH_COST");
}

/* Runs store_write_child (a process of its own, not a fork of this one,
 * whose SQLite would share this process's lock records) on the registry,
 * with `input` on its standard input. */
void write_in_child(const std::string &path, std::vector<std::string> args,
                    const std::string &input = "") {
    // The child expects path and domain ahead of the command: {"set-valid", "dora", "1"} becomes
    // path, domain, "set-valid", "dora", "1". That is why args[2] below names the command.
    args.insert(args.begin(), {path, kDomain});
    const tavrel_test::ProgramResult run = tavrel_test::run_program(STORE_WRITE_CHILD, args, input);
    // The exit status counts only if the child exited by itself. A fatal assertion returns from
    // this helper alone; the calling test goes on.
    ASSERT_TRUE(run.exited && run.exit_status == 0) << args[2] << ": " << run.err;
}

/* The sequence on which a long-lived handle once read an old validity:
 * reads, a look at the file's bytes, then two writes by other processes,
 * each the only other connection and so the last one to close. */
TEST(RegistryStoreSession, LongLivedHandleSeesAnotherProcessWrites) {
    setenv("ZNADMIN_HASH_COST", "2", 1);
    Registry registry(StorageKind::kSqlite);
    // Starts suspended so that the later change from 0 to 1 is visible.
    registry.add_user(NewUser("dora").password("Dora-Pw-1").valid(false));
    registry.set_credential("dora", "Res-X", "DORA", "x-pass", 0);
    // These reads all go through the handle that stays open over the child's writes; a statement
    // or transaction left behind by one of them would pin the old snapshot.
    EXPECT_EQ(registry.user_valid("dora"), 0);
    EXPECT_TRUE(registry.password_hashed("dora", "Dora-Pw-1"));
    EXPECT_TRUE(registry.password_matches("dora", "Dora-Pw-1"));
    EXPECT_EQ(registry.credentials("dora").size(), 1u);
    write_in_child(registry.path(), {"set-password", "dora"}, "Dora-Pw-2\n");
    // Still 0: the first child changed only the password.
    EXPECT_EQ(registry.user_valid("dora"), 0);
    write_in_child(registry.path(), {"set-valid", "dora", "1"});
    // A handle stuck on its earlier snapshot would answer 0 here.
    EXPECT_EQ(registry.user_valid("dora"), 1);
    // Both directions are checked: the new password must match and the old one must not, which
    // shows that the first child's write replaced it.
    EXPECT_TRUE(registry.password_matches("dora", "Dora-Pw-2"));
    EXPECT_FALSE(registry.password_matches("dora", "Dora-Pw-1"));
    unsetenv("ZNADMIN_HASH_COST");
}

} /* namespace */

namespace {

/* The user's validity as the handle reads it, or -1. */
int valid_of(regstore *store, const char *user) {
    int valid = -1;
    return regstore_get_user(store, kDomain, user, &valid, nullptr) == REGSTORE_OK ? valid : -1;
}

/* A handle with a snapshot window: the reads that follow one another share
 * one read transaction, a write of this process (on any handle) ends it at
 * once, another writer is seen once the window is over, and the idle
 * snapshot, once ended, holds no checkpoint up. */
TEST(RegistryStoreSession, ASnapshotWindowSeesThisProcesssWritesAtOnceAndOthersAfterIt) {
    setenv("ZNADMIN_HASH_COST", "2", 1);
    Registry registry(StorageKind::kSqlite);
    registry.add_user(NewUser("alice"));
    regstore *reader = nullptr;
    ASSERT_EQ(regstore_open(registry.path().c_str(), REGSTORE_OPEN_EXISTING, &reader, nullptr),
              REGSTORE_OK);
    constexpr int64_t kWindowNs = 100 * 1000000LL;
    regstore_set_snapshot_window(reader, kWindowNs);
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(registry.path().c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 2000);

    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(valid_of(reader, "alice"), 1);
    EXPECT_FALSE(sqlite3_get_autocommit(reader->db)) << "the read's transaction stays open";
    EXPECT_EQ(busy_statement(reader->db), "");
    /* Another writer: unseen inside the window (when this thread got to
     * look in time), seen after it. */
    ASSERT_EQ(sqlite3_exec(other, "UPDATE users SET valid = 0", nullptr, nullptr, nullptr),
              SQLITE_OK);
    int seen = valid_of(reader, "alice");
    if (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(80)) {
        EXPECT_EQ(seen, 1) << "inside the window";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(valid_of(reader, "alice"), 0) << "after the window";

    /* This process's writes, on this handle and on another: the next read
     * sees each, whatever the window. */
    for (int round = 0; round < 4; ++round) {
        regstore *writer = round % 2 == 0 ? registry.store() : reader;
        int want = round % 2;
        ASSERT_EQ(regstore_set_user_valid(writer, kDomain, "alice", want, nullptr), REGSTORE_OK);
        EXPECT_EQ(valid_of(reader, "alice"), want) << "round " << round;
    }
    /* A failed read ends the snapshot, and the next read starts afresh. */
    EXPECT_EQ(valid_of(reader, "nobody"), -1);
    EXPECT_TRUE(sqlite3_get_autocommit(reader->db));
    EXPECT_EQ(valid_of(reader, "alice"), 1);

    /* Idle: ended only once the window is over; then a truncating
     * checkpoint, which waits for no reader here, goes through. */
    EXPECT_EQ(regstore_end_idle_snapshot(reader), 1);
    EXPECT_FALSE(sqlite3_get_autocommit(reader->db)) << "still inside the window";
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(regstore_end_idle_snapshot(reader), 0);
    EXPECT_TRUE(sqlite3_get_autocommit(reader->db));
    EXPECT_EQ(regstore_end_idle_snapshot(reader), 0);
    EXPECT_EQ(
        sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
        SQLITE_OK);

    /* Switched off: the next read commits, and so does every one after. */
    EXPECT_EQ(valid_of(reader, "alice"), 1);
    regstore_set_snapshot_window(reader, 0);
    EXPECT_EQ(valid_of(reader, "alice"), 1);
    EXPECT_TRUE(sqlite3_get_autocommit(reader->db));
    sqlite3_close(other);
    regstore_close(reader);
}

/* With a snapshot window the handle looks at its file once per window: a
 * removed file is seen within it, not at once. */
TEST(RegistryStoreSession, WithASnapshotWindowARemovedFileIsSeenWithinTheWindow) {
    setenv("ZNADMIN_HASH_COST", "2", 1);
    Registry registry(StorageKind::kSqlite);
    registry.add_user(NewUser("alice"));
    regstore *reader = nullptr;
    ASSERT_EQ(regstore_open(registry.path().c_str(), REGSTORE_OPEN_EXISTING, &reader, nullptr),
              REGSTORE_OK);
    regstore_set_snapshot_window(reader, 20 * 1000000LL);
    EXPECT_EQ(valid_of(reader, "alice"), 1);
    ASSERT_EQ(unlink(registry.path().c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    int valid = -1;
    EXPECT_EQ(regstore_get_user(reader, kDomain, "alice", &valid, nullptr), REGSTORE_UNAVAILABLE);
    regstore_close(reader);
}

} /* namespace */
