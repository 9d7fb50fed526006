/* The registry file's format over time: ids that are never handed out
 * twice, even after rows were deleted by hand with foreign keys off (the
 * sqlite3 shell's default), and the migration of files of the first format,
 * made here with raw SQL as that format's code made them. */
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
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

/* The first format, as its code created it. */
const char kFormat1[] =
    "CREATE TABLE domains(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE admins(id INTEGER PRIMARY KEY,"
    "  domain_id INTEGER NOT NULL REFERENCES domains(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL, password_hash TEXT NOT NULL, UNIQUE(domain_id, name));"
    "CREATE TABLE users(id INTEGER PRIMARY KEY,"
    "  domain_id INTEGER NOT NULL REFERENCES domains(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL, password_hash TEXT,"
    "  valid INTEGER NOT NULL CHECK(valid IN (0, 1)), UNIQUE(domain_id, name));"
    "CREATE TABLE user_groups(id INTEGER PRIMARY KEY,"
    "  domain_id INTEGER NOT NULL REFERENCES domains(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL, UNIQUE(domain_id, name));"
    "CREATE TABLE memberships(id INTEGER PRIMARY KEY,"
    "  group_id INTEGER NOT NULL REFERENCES user_groups(id) ON DELETE CASCADE,"
    "  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
    "  UNIQUE(group_id, user_id));"
    "CREATE INDEX memberships_by_user ON memberships(user_id);"
    "CREATE TABLE credentials(id INTEGER PRIMARY KEY,"
    "  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
    "  resource_id TEXT NOT NULL, resource_type INTEGER NOT NULL,"
    "  sso_user TEXT NOT NULL, sso_password TEXT NOT NULL,"
    "  UNIQUE(user_id, resource_id, resource_type));"
    "PRAGMA application_id = 1515077956;"
    "PRAGMA user_version = 1;"
    "PRAGMA journal_mode = WAL;"
    "INSERT INTO domains(name) VALUES('corp');"
    "INSERT INTO users(domain_id, name, valid) VALUES(1, 'alice', 1), (1, 'bob', 1);"
    "INSERT INTO user_groups(domain_id, name) VALUES(1, 'staff'), (1, 'root');"
    "INSERT INTO memberships(group_id, user_id) VALUES(1, 1), (2, 2);"
    "INSERT INTO credentials(user_id, resource_id, resource_type, sso_user, sso_password)"
    "  VALUES(1, 'SiebelCred-A', 0, 'alice_db', 'a'), (2, 'SiebelCred-A', 0, 'sadmin', 'b');";

/* Runs SQL on the file as the sqlite3 shell would: its own connection,
 * foreign keys off. */
void run_sql(const std::string &path, const char *sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK)
        << (message != nullptr ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

int64_t user_version(const std::string &path) {
    sqlite3 *db = nullptr;
    int64_t version = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            version = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return version;
}

std::string stored_hash(const std::string &path, const char *user) {
    sqlite3 *db = nullptr;
    std::string hash;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT password_hash FROM users WHERE name = ?1", -1,
                               &statement, nullptr) == SQLITE_OK &&
            sqlite3_bind_text(statement, 1, user, -1, SQLITE_STATIC) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            hash = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return hash;
}

std::vector<std::string> sso_users(regstore *store, const char *user) {
    regstore_credential *list = nullptr;
    size_t count = 0;
    EXPECT_EQ(regstore_list_credentials(store, kDomain, user, &list, &count, nullptr), REGSTORE_OK);
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) out.push_back(list[i].sso_user);
    regstore_free_credentials(list, count);
    return out;
}

/* Deletes the last user and the last group by hand, leaving their rows of
 * memberships and credentials, then adds a user and a group: neither may
 * inherit them. */
void expect_no_inheritance(regstore *store, const std::string &path) {
    run_sql(path,
            "DELETE FROM users WHERE name = 'bob'; DELETE FROM user_groups WHERE name = "
            "'root';");
    ASSERT_EQ(regstore_add_user(store, kDomain, "mallory", "pw", 1, nullptr), REGSTORE_OK);
    EXPECT_TRUE(memberships(store, "mallory").empty());
    EXPECT_TRUE(sso_users(store, "mallory").empty());
    ASSERT_EQ(regstore_add_group(store, kDomain, "guests", nullptr), REGSTORE_OK);
    ASSERT_EQ(regstore_add_member(store, kDomain, "staff", "mallory", nullptr), REGSTORE_OK);
    /* Had mallory and guests taken the ids of bob and root, the orphaned
     * membership (root, bob) would make mallory a member of guests. */
    EXPECT_EQ(memberships(store, "mallory"), std::vector<std::string>{"staff"});
    EXPECT_EQ(memberships(store, "alice"), std::vector<std::string>{"staff"});
}

TEST(RegistryIds, AHandDeletedUserOrGroupPassesNothingOn) {
    regtest::Registry registry(regtest::StorageKind::kSqlite);
    regstore *store = registry.store();
    registry.add_user("alice");
    registry.add_user("bob");
    registry.add_group("staff");
    registry.add_group("root");
    registry.add_member("staff", "alice");
    registry.add_member("root", "bob");
    registry.set_credential("bob", "SiebelCred-A", "sadmin", "b");
    expect_no_inheritance(store, registry.path());
}

TEST(RegistryIds, AFileOfTheFirstFormatIsMigratedWithItsRowsAndOrphans) {
    tavrel_test::TempDir dir;
    std::string path = dir.file("old.db");
    run_sql(path, kFormat1);
    /* Deleted by hand before the migration: bob held the highest user id
     * and root the highest group id, so only the orphans remember them. */
    run_sql(path,
            "DELETE FROM users WHERE name = 'bob'; DELETE FROM user_groups WHERE name = "
            "'root';");
    regstore *store = nullptr;
    auto opened = regtest::store_call(
        [&](char **e) { return regstore_open(path.c_str(), REGSTORE_OPEN_EXISTING, &store, e); });
    ASSERT_EQ(opened.status, REGSTORE_OK) << opened.message;
    EXPECT_EQ(user_version(path), 2);

    /* The rows and their order are kept. */
    EXPECT_EQ(memberships(store, "alice"), std::vector<std::string>{"staff"});
    EXPECT_EQ(sso_users(store, "alice"), std::vector<std::string>{"alice_db"});
    ASSERT_EQ(regstore_add_user(store, kDomain, "mallory", "pw", 1, nullptr), REGSTORE_OK);
    ASSERT_EQ(regstore_add_group(store, kDomain, "guests", nullptr), REGSTORE_OK);
    EXPECT_TRUE(memberships(store, "mallory").empty());
    EXPECT_TRUE(sso_users(store, "mallory").empty());
    ASSERT_EQ(regstore_add_member(store, kDomain, "guests", "alice", nullptr), REGSTORE_OK);
    EXPECT_EQ(memberships(store, "alice"), (std::vector<std::string>{"staff", "guests"}));
    regstore_close(store);

    /* Opening again finds the current format and changes nothing. */
    ASSERT_EQ(regstore_open(path.c_str(), REGSTORE_OPEN_EXISTING, &store, nullptr), REGSTORE_OK);
    EXPECT_EQ(memberships(store, "alice"), (std::vector<std::string>{"staff", "guests"}));
    /* The rebuilt tables have the registry's schema: the check finds only
     * the orphans. */
    std::vector<std::string> problems;
    size_t count = 0;
    auto collect = [](void *context, const char *problem) {
        static_cast<std::vector<std::string> *>(context)->push_back(problem);
    };
    ASSERT_EQ(regstore_check(store, collect, &problems, &count, nullptr), REGSTORE_OK);
    EXPECT_FALSE(problems.empty());
    for (const std::string &problem : problems)
        EXPECT_EQ(problem.rfind("orphaned row: ", 0), 0u) << problem;
    regstore_close(store);
}

TEST(RegistryIds, MigratedFileKeepsIdsUniqueAfterLaterHandDeletions) {
    tavrel_test::TempDir dir;
    std::string path = dir.file("old.db");
    run_sql(path, kFormat1);
    regstore *store = nullptr;
    ASSERT_EQ(regstore_open(path.c_str(), REGSTORE_OPEN_EXISTING, &store, nullptr), REGSTORE_OK);
    expect_no_inheritance(store, path);
    regstore_close(store);
}

TEST(RegistryIds, OpenersRacingOnAFirstFormatFileMigrateItOnce) {
    tavrel_test::TempDir dir;
    std::string path = dir.file("old.db");
    run_sql(path, kFormat1);
    constexpr int kOpeners = 8;
    regstore *stores[kOpeners] = {};
    int statuses[kOpeners] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kOpeners; ++i) {
        threads.emplace_back([&, i] {
            statuses[i] = regstore_open(path.c_str(), REGSTORE_OPEN_EXISTING, &stores[i], nullptr);
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (int i = 0; i < kOpeners; ++i) {
        ASSERT_EQ(statuses[i], REGSTORE_OK) << "opener " << i;
        EXPECT_EQ(memberships(stores[i], "bob"), std::vector<std::string>{"root"});
        regstore_close(stores[i]);
    }
    EXPECT_EQ(user_version(path), 2);
}

TEST(RegistryPasswords, HashesOfTheEarlierFormsVerifyUntilThePasswordIsSetAgain) {
    /* "Correct-Horse-1", 1000 iterations, as the earlier code stored it:
     * the first hex form and PBKDF2 in the PHC string format. */
    const char *const earlier[] = {
        "pbkdf2-sha256$1000$000102030405060708090a0b0c0d0e0f$"
        "09930afc0b552f785aa71d1e768372dda60da9b45da78dd4a24613e77ad32c24",
        "$pbkdf2-sha256$i=1000$AAECAwQFBgcICQoLDA0ODw$CZMK/AtVL3hapx0edoNy3aYNqbRdp43UokYT53rTLCQ",
    };
    for (const char *hash : earlier) {
        regtest::Registry registry(regtest::StorageKind::kSqlite);
        regstore *store = registry.store();
        registry.add_user("alice");
        run_sql(registry.path(),
                (std::string("UPDATE users SET password_hash = '") + hash + "'").c_str());
        EXPECT_EQ(regstore_check_user_password(store, kDomain, "alice", "Correct-Horse-1", nullptr),
                  REGSTORE_OK)
            << hash;
        EXPECT_EQ(regstore_check_user_password(store, kDomain, "alice", "Correct-Horse-2", nullptr),
                  REGSTORE_BAD_PASSWORD);
        ASSERT_EQ(regstore_set_user_password(store, kDomain, "alice", "Correct-Horse-2", nullptr),
                  REGSTORE_OK);
        EXPECT_EQ(regstore_check_user_password(store, kDomain, "alice", "Correct-Horse-2", nullptr),
                  REGSTORE_OK);
        EXPECT_EQ(stored_hash(registry.path(), "alice").rfind("$y$", 0), 0u);
    }
}

/* Closing any ordinary descriptor of a file drops every POSIX lock the
 * process holds on it, SQLite's included (SQLite itself keeps its own
 * descriptors open while a connection of the process holds a lock). The
 * handle's descriptor for its identity check must not: a write lock that
 * another connection of this process holds survives a handle opened and
 * closed on the file, as a child process sees. */
TEST(RegistryHandles, ClosingAHandleLeavesTheLocksOfOtherConnections) {
    tavrel_test::TempDir dir;
    std::string path = dir.file("registry.db");
    regstore *store = nullptr;
    ASSERT_EQ(regstore_open(path.c_str(), REGSTORE_OPEN_CREATE, &store, nullptr), REGSTORE_OK);
    regstore_close(store);
    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
    /* A rollback journal puts the write lock on the file itself. */
    ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode = DELETE; BEGIN IMMEDIATE", nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(writer);
    ASSERT_EQ(regstore_open(path.c_str(), REGSTORE_OPEN_EXISTING, &store, nullptr), REGSTORE_OK);
    regstore_close(store);

    /* The child asks the kernel (a forked child must not use SQLite, whose
     * lock bookkeeping it inherits): is the reserved byte of the unix VFS
     * (just after the pending byte at 1 GiB) still locked by the parent? */
    pid_t child = fork();
    if (child == 0) {
        int fd = open(path.c_str(), O_RDWR);
        struct flock probe = {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = 0x40000001;
        probe.l_len = 1;
        _exit(fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the write lock of the other connection was dropped";
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
}

/* Opens the registry at `path` and reads alice's groups: 0 when they are
 * exactly "staff". */
int read_old_memberships(const std::string &path) {
    regstore *store = nullptr;
    if (regstore_open(path.c_str(), REGSTORE_OPEN_EXISTING, &store, nullptr) != REGSTORE_OK) {
        return 1;
    }
    char **names = nullptr;
    size_t count = 0;
    int rc = regstore_list_memberships(store, kDomain, "alice", &names, &count, nullptr);
    bool staff =
        rc == REGSTORE_OK && regtest::names_of(names, count) == std::vector<std::string>{"staff"};
    regstore_close(store);
    return staff ? 0 : 2;
}

TEST(RegistryIds, AFirstFormatFileOpenedReadOnlyIsReadAsItIs) {
    tavrel_test::TempDir dir;
    std::string path = dir.file("old.db");
    run_sql(path, kFormat1);
    /* A process that may not write the file reads it in the old format. */
    ASSERT_EQ(chmod(path.c_str(), 0400), 0);
    if (geteuid() != 0) {
        EXPECT_EQ(read_old_memberships(path), 0);
    } else {
        /* Root writes a 0400 file anyway: the reader is a child that has
         * become an ordinary user, the owner of the folder and the file
         * (no SQLite connection is open across the fork). */
        const uid_t nobody = 65534;
        ASSERT_EQ(chown(dir.path().c_str(), nobody, nobody), 0);
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
        pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) {
                _exit(3);
            }
            _exit(read_old_memberships(path));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not opened, 2: not alice's groups, 3: no user";
    }
    EXPECT_EQ(user_version(path), 1);
}

} /* namespace */
