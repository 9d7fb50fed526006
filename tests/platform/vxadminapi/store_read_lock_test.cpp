/* The read lock kept on a registry file: writers on other connections go on
 * at once and are seen at once, its renewal lets a checkpoint copy every
 * commit into the file, and it is refused where it would keep writers out
 * or would sit on another file than the store's. */
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "registry_storage.h"
#include "registry_store.h"
#include "temp_dir.h"

namespace {

using regtest::kDomain;

regstore *open_registry(const std::string &path, int flags) {
    regstore *store = nullptr;
    EXPECT_EQ(regstore_open(path.c_str(), flags, &store, nullptr), REGSTORE_OK) << path;
    return store;
}

regstore *new_registry(const std::string &path) {
    regstore *store = open_registry(path, REGSTORE_OPEN_CREATE);
    if (store != nullptr) {
        EXPECT_EQ(regstore_add_domain(store, kDomain, nullptr), REGSTORE_OK);
    }
    return store;
}

struct Checkpoint {
    int frames = -1; /* in the WAL */
    int copied = -1; /* of those, copied into the file */
};

Checkpoint passive_checkpoint(sqlite3 *db) {
    Checkpoint result;
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &result.frames,
                                        &result.copied),
              SQLITE_OK);
    return result;
}

TEST(RegistryReadLock, KeepsNoWriterOutAndItsRenewalLetsACheckpointCopyEverything) {
    tavrel_test::TempDir dir;
    const std::string path = dir.file("registry.db");
    regstore *store = new_registry(path);
    ASSERT_NE(store, nullptr);
    regstore_read_lock *lock = regstore_hold_read_lock(store);
    ASSERT_NE(lock, nullptr);

    /* Another handle writes (a writer kept out would fail after the busy
     * timeout), and the first handle sees the write at once. */
    regstore *writer = open_registry(path, REGSTORE_OPEN_EXISTING);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(regstore_add_user(writer, kDomain, "alice", nullptr, 1, nullptr), REGSTORE_OK);
    int valid = -1;
    EXPECT_EQ(regstore_get_user(store, kDomain, "alice", &valid, nullptr), REGSTORE_OK);
    EXPECT_EQ(valid, 1);

    /* The held snapshot keeps a checkpoint from copying the write, until
     * the lock is renewed. */
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    /* A connection learns the journal mode when it first reads. */
    ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr),
              SQLITE_OK);
    Checkpoint pinned = passive_checkpoint(db);
    EXPECT_GT(pinned.frames, 0);
    EXPECT_LT(pinned.copied, pinned.frames);
    EXPECT_EQ(regstore_renew_read_lock(lock), REGSTORE_OK);
    Checkpoint renewed = passive_checkpoint(db);
    EXPECT_GT(renewed.frames, 0);
    EXPECT_EQ(renewed.copied, renewed.frames);

    /* Released, it holds nothing: the journal can be emptied. */
    regstore_release_read_lock(lock);
    regstore_close(writer);
    regstore_close(store);
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

TEST(RegistryReadLock, IsRefusedWhereItWouldKeepWritersOutOrSitOnAnotherFile) {
    struct Case {
        const char *name;
        /* Changes the registry at `path`: before `store` opens it (a journal
         * mode changes only while no connection is open), or after. */
        bool before_open;
        void (*change)(const std::string &path, const std::string &spare);
    } cases[] = {
        {"a file in rollback journal mode", true,
         [](const std::string &path, const std::string &) {
             sqlite3 *db = nullptr;
             ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
             sqlite3_stmt *mode = nullptr;
             ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode = DELETE", -1, &mode, nullptr),
                       SQLITE_OK);
             ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
             EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(mode, 0)), "delete");
             sqlite3_finalize(mode);
             sqlite3_close(db);
         }},
        {"another file renamed over it", false,
         [](const std::string &path, const std::string &spare) {
             regstore_close(new_registry(spare));
             ASSERT_EQ(rename(spare.c_str(), path.c_str()), 0);
         }},
        {"the file removed", false,
         [](const std::string &path, const std::string &) { ASSERT_EQ(unlink(path.c_str()), 0); }},
    };
    for (const Case &c : cases) {
        tavrel_test::TempDir dir;
        const std::string path = dir.file("registry.db");
        regstore_close(new_registry(path));
        if (c.before_open) c.change(path, dir.file("spare.db"));
        regstore *store = open_registry(path, REGSTORE_OPEN_EXISTING);
        ASSERT_NE(store, nullptr) << c.name;
        if (!c.before_open) c.change(path, dir.file("spare.db"));
        regstore_read_lock *lock = regstore_hold_read_lock(store);
        EXPECT_EQ(lock, nullptr) << c.name;
        regstore_release_read_lock(lock);
        regstore_close(store);
    }
    EXPECT_EQ(regstore_hold_read_lock(nullptr), nullptr);
}

} /* namespace */
