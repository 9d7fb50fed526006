/* The registry file's schema as the library's own: a file that holds a
 * trigger or view of a hand edit is not opened (a trigger that sets `valid`
 * back would make every suspension a silent no-op), one made while a handle
 * is open does nothing, and the check compares a file's tables, columns and
 * indexes with the registry's. Files are spoiled with SQLite directly, as
 * the sqlite3 shell would. */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "registry_storage.h"
#include "registry_store.h"

namespace {

using regtest::kDomain;

// Works through a connection of its own, beside the handle the registry holds, so the library
// learns of the change only from the file. There is no enclosing transaction: when a statement
// fails, those before it stay committed. The ASSERT leaves only this helper, and the calling test
// goes on. Empty SQL succeeds and changes nothing.
void run_sql(const std::string &path, const char *sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK)
        << (message != nullptr ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

// Undoes a suspension within the statement that makes it: an update that sets bob's valid to 0
// fires the trigger, which writes 1 back, and the update still reports success. SQLite's recursive
// triggers are off by default, so the inner UPDATE does not fire it again.
constexpr char kResetValid[] =
    "CREATE TRIGGER keep_valid AFTER UPDATE OF valid ON users"
    " BEGIN UPDATE users SET valid = 1 WHERE id = new.id; END;";

std::vector<std::string> check_lines(regstore *store) {
    std::vector<std::string> lines;
    size_t problems = 0;
    // Captures nothing, so that it converts to the plain function pointer a C interface takes; the
    // vector travels through the context pointer instead. Each text is copied into a string and
    // need not outlive the callback.
    auto collect = [](void *context, const char *problem) {
        static_cast<std::vector<std::string> *>(context)->push_back(problem);
    };
    // Problems found are no failure of the check: the status stays REGSTORE_OK and the findings
    // arrive through the callback and the count, which must agree.
    EXPECT_EQ(regstore_check(store, collect, &lines, &problems, nullptr), REGSTORE_OK);
    EXPECT_EQ(problems, lines.size());
    return lines;
}

TEST(RegistrySchema, AFileWithATriggerOrViewOfAHandEditIsNotOpened) {
    struct Case {
        const char *name;
        const char *sql;
        const char *named; /* in the open's message */
    };
    const Case cases[] = {
        {"a trigger that sets valid back", kResetValid, "trigger keep_valid on users"},
        {"a view in place of the users",
         "ALTER TABLE users RENAME TO users_kept; CREATE VIEW users AS SELECT * FROM users_kept;",
         "view users"},
        {"a view beside the tables", "CREATE VIEW everyone AS SELECT name FROM users;",
         "view everyone"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh registry for each case keeps one case's spoiled schema out of the next.
        regtest::Registry registry(regtest::StorageKind::kSqlite);
        registry.add_user("bob");
        std::string path = registry.path();
        run_sql(path, c.sql);
        regstore *store = nullptr;
        regtest::StoreResult opened = regtest::store_call([&](char **e) {
            return regstore_open(path.c_str(), REGSTORE_OPEN_EXISTING, &store, e);
        });
        EXPECT_EQ(opened.status, REGSTORE_UNAVAILABLE);
        // Only a part of the message is compared, so the text around the object's name may change
        // freely.
        EXPECT_NE(opened.message.find(c.named), std::string::npos) << opened.message;
        EXPECT_EQ(store, nullptr);
        // The checks above do not end the test, so a handle that was opened against expectation is
        // still closed here. In the expected case this passes null.
        regstore_close(store);
    }
}

TEST(RegistrySchema, ATriggerMadeWhileTheFileIsOpenDoesNothing) {
    regtest::Registry registry(regtest::StorageKind::kSqlite);
    registry.add_user("bob");
    regstore *store = registry.store();
    // Made after the handle was opened, so the refusal at open cannot catch it; the open
    // connection itself has to keep the trigger from firing.
    run_sql(registry.path(), kResetValid);
    ASSERT_EQ(regstore_set_user_valid(store, kDomain, "bob", 0, nullptr), REGSTORE_OK);
    EXPECT_EQ(registry.user_valid("bob"), 0) << "the suspension holds";
    /* And the check, on the handle that is open, names it. */
    std::vector<std::string> lines = check_lines(store);
    // Fatal, because the next line reads lines[0], which an empty list does not have.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "schema: trigger keep_valid (on users) is not the registry's");
}

/* With triggers off on the connection, the references' ON DELETE CASCADE
 * (SQLite's own actions, not triggers) still takes a user's rows along. */
TEST(RegistrySchema, ARemovedUserStillTakesItsRowsAlong) {
    regtest::Registry registry(regtest::StorageKind::kSqlite);
    registry.add_user("bob");
    registry.add_group("staff");
    registry.add_member("staff", "bob");
    registry.set_credential("bob", "SiebelCred-X", "bob_db", "pw");
    ASSERT_EQ(regstore_remove_user(registry.store(), kDomain, "bob", nullptr), REGSTORE_OK);
    // A membership or credential left behind by bob would be listed as an orphaned row, so an
    // empty list shows that both went with him.
    EXPECT_EQ(check_lines(registry.store()), std::vector<std::string>{});
}

TEST(RegistrySchema, TheCheckComparesTablesColumnsAndIndexes) {
    struct Case {
        const char *name;
        const char *sql;
        // The complete list in the order reported, since whole vectors are compared: an extra line
        // or a swapped pair fails the case.
        std::vector<std::string> expected;
    };
    // Tables are reported before indexes, and not in the order of the SQL: credentials is dropped
    // first but listed second. Dropping memberships takes its index along, hence that case's third
    // line. The cases that rebuild a table copy its rows and change only what they name; the
    // rebuilt memberships gets its index back, so that just the lost constraint and reference are
    // listed.
    const std::vector<Case> cases = {
        {"a sound file", "", {}},
        {"tables dropped",
         "DROP TABLE credentials; DROP TABLE memberships;",
         {"schema: table memberships is missing", "schema: table credentials is missing",
          "schema: index memberships_by_user is missing"}},
        {"a column added",
         "ALTER TABLE users ADD COLUMN note TEXT DEFAULT 'x';",
         {"schema: table users, column note (TEXT DEFAULT 'x') is not the registry's"}},
        {"a column of another kind",
         "CREATE TABLE admins_new(id INTEGER PRIMARY KEY, domain_id INTEGER NOT NULL"
         " REFERENCES domains(id) ON DELETE CASCADE, name TEXT NOT NULL, password_hash TEXT,"
         " UNIQUE(domain_id, name));"
         "INSERT INTO admins_new SELECT * FROM admins; DROP TABLE admins;"
         "ALTER TABLE admins_new RENAME TO admins;",
         {"schema: table admins, column password_hash is \"TEXT\", the registry's is \"TEXT NOT "
          "NULL\""}},
        {"a unique constraint and a reference lost",
         "CREATE TABLE m(id INTEGER PRIMARY KEY, group_id INTEGER NOT NULL, user_id INTEGER"
         " NOT NULL REFERENCES users(id) ON DELETE CASCADE);"
         "INSERT INTO m SELECT * FROM memberships; DROP TABLE memberships;"
         "ALTER TABLE m RENAME TO memberships;"
         "CREATE INDEX memberships_by_user ON memberships(user_id);",
         {"schema: table memberships, unique (group_id, user_id) is missing",
          "schema: table memberships, reference group_id to user_groups(id) is missing"}},
        {"an index dropped, another added",
         "DROP INDEX memberships_by_user; CREATE INDEX users_by_valid ON users(valid);",
         {"schema: index memberships_by_user is missing",
          "schema: index users_by_valid (on users(valid)) is not the registry's"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        regtest::Registry registry(regtest::StorageKind::kSqlite);
        registry.add_user("bob");
        // The handle is already open when the file is spoiled, so the check has to read the schema
        // as it is now, not as it was at the open. The first case runs no SQL and shows that an
        // untouched registry yields no lines.
        run_sql(registry.path(), c.sql);
        EXPECT_EQ(check_lines(registry.store()), c.expected);
    }
}

} /* namespace */
