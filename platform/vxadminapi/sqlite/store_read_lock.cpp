/* The read lock kept on a registry file (registry_store.h): a connection of
 * its own inside a read transaction that it renews when asked.
 *
 * Why it pays: in WAL mode every read transaction takes a shared lock on a
 * byte of the WAL index, and SQLite counts the connections of the process
 * that hold each byte, calling fcntl(2) only for the first to take it and the
 * last to drop it. A process whose calls seldom overlap (one thread, or a few
 * with work between their transactions) makes two system calls per
 * transaction, about 40 % of what a bare read costs; while this connection
 * holds the byte, none.
 *
 * What it must not do: keep the WAL from starting over. A writer starts the
 * WAL from its beginning only once every frame is copied into the database
 * and no reader holds a read mark on it; a read that is ended and begun
 * again at once always holds one, and the -wal file grew for ever. So a
 * renewal checkpoints in between, with no read of its own in the way
 * (SQLITE_CHECKPOINT_RESTART, which also starts the WAL over when no other
 * reader is inside it). It never waits (no busy timeout): a checkpoint that
 * another connection's lock holds up copies what it can, and the next
 * renewal tries again. After a complete checkpoint the new read begins on
 * the database file alone, which keeps the next writer free to start the
 * WAL over. */
#include <string.h>

#include <new>

#include "store_internal.h"

struct regstore_read_lock {
    sqlite3 *db = nullptr;
};

namespace {

/* Begins a read transaction and reads, so that it holds its snapshot (and
 * the lock) until the COMMIT. A deferred BEGIN alone reads nothing. */
bool begin_read(sqlite3 *db) {
    return sqlite3_exec(db, "BEGIN; SELECT count(*) FROM sqlite_schema", nullptr, nullptr,
                        nullptr) == SQLITE_OK;
}

void end_read(sqlite3 *db) {
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

/* True when the connection's file is in WAL mode. */
bool in_wal_mode(sqlite3 *db) {
    sqlite3_stmt *statement = nullptr;
    bool wal = false;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char *mode = sqlite3_column_text(statement, 0);
        wal = mode != nullptr && strcmp(reinterpret_cast<const char *>(mode), "wal") == 0;
    }
    sqlite3_finalize(statement);
    return wal;
}

} /* namespace */

extern "C" {

regstore_read_lock *regstore_hold_read_lock(const regstore *store) {
    if (store == nullptr || regstore_internal::path_names_other_file(store) != 0) return nullptr;
    regstore_read_lock *lock = new (std::nothrow) regstore_read_lock();
    if (lock == nullptr) return nullptr;
    /* Never waits (no busy timeout): a lock it cannot have at once is
     * tried at the next renewal. The journal mode is known once the file has
     * been read, so it is asked inside the transaction; in any other mode a
     * held read would keep every writer out. The path must still name the
     * store's file afterwards, so that the lock is on that file. */
    /* Read-write so that its renewals may checkpoint; a file this process
     * may only read gets a read-only lock, whose renewals only renew. */
    bool opened =
        sqlite3_open_v2(store->path, &lock->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK;
    if (!opened) {
        sqlite3_close(lock->db);
        lock->db = nullptr;
        opened = sqlite3_open_v2(store->path, &lock->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                 nullptr) == SQLITE_OK;
    }
    bool held = opened && begin_read(lock->db) && in_wal_mode(lock->db) &&
                regstore_internal::path_names_other_file(store) == 0;
    if (!held) {
        regstore_release_read_lock(lock);
        return nullptr;
    }
    return lock;
}

int regstore_renew_read_lock(regstore_read_lock *lock) {
    end_read(lock->db);
    if (sqlite3_db_readonly(lock->db, "main") == 0) {
        sqlite3_wal_checkpoint_v2(lock->db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    }
    if (begin_read(lock->db)) return REGSTORE_OK;
    end_read(lock->db);
    return REGSTORE_UNAVAILABLE;
}

void regstore_pause_read_lock(regstore_read_lock *lock) { end_read(lock->db); }

void regstore_release_read_lock(regstore_read_lock *lock) {
    if (lock == nullptr) return;
    if (lock->db != nullptr) end_read(lock->db);
    sqlite3_close(lock->db);
    delete lock;
}

} /* extern "C" */
