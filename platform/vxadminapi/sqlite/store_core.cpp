/*
 * The registry store's handle: opening it, the statement cache, error
 * mapping and transactions (the file's format, its schema and migration
 * are in store_schema.cpp).
 *
 * Every SQL text of the registry is in kStatementSql below or in
 * store_schema.cpp; values only ever reach SQLite as bound parameters.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "sqlite_mutex.h"
#include "store_internal.h"

using namespace regstore_internal;

namespace {

/* How often a handle looks its file's path up (StoreLock). */
constexpr int64_t kPathCheckIntervalNs = 100 * 1000000;

/* Moved on by the end of every write transaction of the process, on any
 * handle: a snapshot begun before it is not reused, so a call sees every
 * write made through this library that ended before it began. */
std::atomic<uint64_t> g_write_generation{0};

void note_write() { g_write_generation.fetch_add(1, std::memory_order_release); }

int64_t monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/* The handle's snapshot may serve one more read: within its window, no
 * write of the process since it began, and the window not switched off. */
bool snapshot_fresh(const regstore *store) {
    return store->snapshot_window_ns.load(std::memory_order_relaxed) > 0 &&
           g_write_generation.load(std::memory_order_acquire) == store->snapshot_generation &&
           monotonic_ns() < store->snapshot_until_ns;
}

const char *const kStatementSql[kStatementCount] = {
    /* kBegin */ "BEGIN",
    /* kBeginImmediate */ "BEGIN IMMEDIATE",
    /* kCommit */ "COMMIT",
    /* kRollback */ "ROLLBACK",
    /* kDomainId */ "SELECT id FROM domains WHERE name = ?1",
    /* kAddDomain */ "INSERT INTO domains(name) VALUES(?1)",
    /* kListDomains */ "SELECT name FROM domains ORDER BY id",
    /* kAddAdmin */ "INSERT INTO admins(domain_id, name, password_hash) VALUES(?1, ?2, ?3)",
    /* kAdminHash */ "SELECT password_hash FROM admins WHERE domain_id = ?1 AND name = ?2",
    /* kListAdmins */ "SELECT name FROM admins WHERE domain_id = ?1 ORDER BY id",
    /* kAddUser */
    "INSERT INTO users(domain_id, name, password_hash, valid) VALUES(?1, ?2, ?3, ?4)",
    /* kUserRow */
    "SELECT id FROM users WHERE domain_id = ?1 AND name = ?2",
    /* kDomainUserRow */
    "SELECT u.id, u.valid, u.password_hash FROM users u JOIN domains d ON d.id = u.domain_id"
    " WHERE d.name = ?1 AND u.name = ?2",
    /* kRemoveUser */ "DELETE FROM users WHERE id = ?1",
    /* kSetUserValid */ "UPDATE users SET valid = ?2 WHERE id = ?1",
    /* kSetUserPassword */ "UPDATE users SET password_hash = ?2 WHERE id = ?1",
    /* kListUsers */
    "SELECT name, valid, password_hash IS NOT NULL FROM users WHERE domain_id = ?1 ORDER BY id",
    /* kAddGroup */ "INSERT INTO user_groups(domain_id, name) VALUES(?1, ?2)",
    /* kGroupId */ "SELECT id FROM user_groups WHERE domain_id = ?1 AND name = ?2",
    /* kRemoveGroup */ "DELETE FROM user_groups WHERE id = ?1",
    /* kListGroups */ "SELECT name FROM user_groups WHERE domain_id = ?1 ORDER BY id",
    /* kAddMember */ "INSERT INTO memberships(group_id, user_id) VALUES(?1, ?2)",
    /* kRemoveMember */ "DELETE FROM memberships WHERE group_id = ?1 AND user_id = ?2",
    /* kListMemberships */
    "SELECT g.name FROM memberships m JOIN user_groups g ON g.id = m.group_id"
    " WHERE m.user_id = ?1 ORDER BY m.id",
    /* kUpsertCredential */
    "INSERT INTO credentials(user_id, resource_id, resource_type, sso_user, sso_password)"
    " VALUES(?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(user_id, resource_id, resource_type)"
    " DO UPDATE SET sso_user = excluded.sso_user, sso_password = excluded.sso_password",
    /* kInsertCredential */
    "INSERT INTO credentials(user_id, resource_id, resource_type, sso_user, sso_password)"
    " VALUES(?1, ?2, ?3, ?4, ?5)",
    /* kGetCredential */
    "SELECT sso_user, sso_password FROM credentials"
    " WHERE user_id = ?1 AND resource_id = ?2 AND resource_type = ?3",
    /* kListCredentials */
    "SELECT resource_id, resource_type, sso_user, sso_password FROM credentials"
    " WHERE user_id = ?1 ORDER BY id",
    /* kRemoveCredential */
    "DELETE FROM credentials WHERE user_id = ?1 AND resource_id = ?2 AND resource_type = ?3",
};

bool is_unavailable(int rc) {
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FULL:
        case SQLITE_PROTOCOL:
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return true;
        default:
            return false;
    }
}

} /* namespace */

namespace regstore_internal {

int fail(char **error, int status, const char *format, ...) {
    if (error == nullptr) return status;
    free(*error);
    *error = nullptr;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length >= 0) {
        char *text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
        if (text != nullptr) {
            vsnprintf(text, static_cast<size_t>(length) + 1, format, again);
            *error = text;
        }
    }
    va_end(again);
    return status;
}

int db_failure(regstore *store, int rc, char **error) {
    const char *detail = sqlite3_errmsg(store->db);
    if (detail == nullptr || strcmp(detail, "not an error") == 0) detail = sqlite3_errstr(rc);
    if ((rc & 0xff) == SQLITE_NOMEM) return fail(error, REGSTORE_NOMEM, "out of memory");
    if (is_unavailable(rc)) {
        return fail(error, REGSTORE_UNAVAILABLE, "registry unavailable: %s", detail);
    }
    return fail(error, REGSTORE_FAILED, "registry database error: %s", detail);
}

StoreLock::StoreLock(regstore *store, char **error) : guard_(store->lock), status_(REGSTORE_OK) {
    /* SQLite keeps working on a file that was unlinked or replaced under an
     * open connection, so the identity of the file is checked here: a
     * registry whose file is gone is unavailable, like a server that went
     * away. The fstat costs a system call, a sixth of a whole read on one
     * thread: with a snapshot window, which lets what others do to the file
     * go unseen for that long already, it runs once per window. */
    struct timespec clock;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &clock);
    int64_t now_ns = static_cast<int64_t>(clock.tv_sec) * 1000000000 + clock.tv_nsec;
    int64_t window = store->snapshot_window_ns.load(std::memory_order_relaxed);
    if (window == 0 || now_ns >= store->next_identity_check_ns) {
        struct stat now;
        if (fstat(store->identity_fd, &now) != 0 || now.st_nlink == 0) {
            status_ = fail(error, REGSTORE_UNAVAILABLE,
                           "registry unavailable: %s was removed or replaced by another file",
                           store->path);
            return;
        }
        store->next_identity_check_ns = now_ns + window;
    }
    if (now_ns < store->next_path_check_ns) return;
    int other = path_names_other_file(store);
    if (other > 0) {
        status_ = fail(error, REGSTORE_UNAVAILABLE, "registry unavailable: %s: %s", store->path,
                       strerror(other));
    } else if (other < 0) {
        status_ = fail(error, REGSTORE_UNAVAILABLE,
                       "registry unavailable: %s was replaced by another file", store->path);
    } else {
        store->next_path_check_ns = now_ns + kPathCheckIntervalNs;
    }
}

int path_names_other_file(const regstore *store) {
    struct stat now;
    if (stat(store->path, &now) != 0) return errno != 0 ? errno : ENOENT;
    return now.st_dev == store->device && now.st_ino == store->inode ? 0 : -1;
}

Query::Query(regstore *store, StatementId id) {
    sqlite3_stmt *&cached = store->statements[id];
    if (cached == nullptr) {
        rc_ = sqlite3_prepare_v3(store->db, kStatementSql[id], -1, SQLITE_PREPARE_PERSISTENT,
                                 &cached, nullptr);
        if (rc_ != SQLITE_OK) {
            sqlite3_finalize(cached);
            cached = nullptr;
            return;
        }
    }
    statement_ = cached;
}

Query::~Query() {
    if (statement_ != nullptr) {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
}

void Query::bind_text(int index, const char *text) {
    if (statement_ == nullptr || rc_ != SQLITE_OK) return;
    /* SQLITE_STATIC: no copy (a copy is an allocation, and each allocation
     * took SQLite's memory-statistics mutex). Every text bound outlives the
     * Query, whose destructor resets the statement and clears the binds. */
    rc_ = sqlite3_bind_text(statement_, index, text, -1, SQLITE_STATIC);
}

void Query::bind_int(int index, int64_t value) {
    if (statement_ == nullptr || rc_ != SQLITE_OK) return;
    rc_ = sqlite3_bind_int64(statement_, index, value);
}

void Query::bind_null(int index) {
    if (statement_ == nullptr || rc_ != SQLITE_OK) return;
    rc_ = sqlite3_bind_null(statement_, index);
}

int Query::step() {
    if (statement_ == nullptr || rc_ != SQLITE_OK) return rc_ != SQLITE_OK ? rc_ : SQLITE_ERROR;
    return sqlite3_step(statement_);
}

const char *Query::text(int column) {
    const unsigned char *value = sqlite3_column_text(statement_, column);
    return value != nullptr ? reinterpret_cast<const char *>(value) : "";
}

int64_t Query::integer(int column) { return sqlite3_column_int64(statement_, column); }

Transaction::~Transaction() {
    if (active_) {
        /* A failed read ends the snapshot too: the next one begins afresh. */
        Query rollback(store_, kRollback);
        rollback.step();
        store_->in_snapshot = false;
        store_->snapshot_user_id = 0;
    }
    if (write_) note_write();
}

int Transaction::begin(char **error) {
    if (store_->in_snapshot) {
        if (!write_ && snapshot_fresh(store_)) {
            active_ = true;
            return REGSTORE_OK;
        }
        end_snapshot(store_);
    }
    int64_t window = write_ ? 0 : store_->snapshot_window_ns.load(std::memory_order_relaxed);
    /* Read before the snapshot begins: a write that ends after this moves
     * the generation past it, and the snapshot serves no later call. */
    uint64_t generation = g_write_generation.load(std::memory_order_acquire);
    int64_t begun_ns = window > 0 ? monotonic_ns() : 0;
    Query begin(store_, write_ ? kBeginImmediate : kBegin);
    int rc = begin.step();
    if (rc != SQLITE_DONE) return db_failure(store_, rc, error);
    active_ = true;
    if (window > 0) {
        store_->in_snapshot = true;
        store_->snapshot_until_ns = begun_ns + window;
        store_->snapshot_generation = generation;
        store_->snapshot_user_id = 0;
    }
    return REGSTORE_OK;
}

int Transaction::commit(char **error) {
    if (store_->in_snapshot) {
        /* Kept open for the reads that follow, unless the window was
         * switched off meanwhile. */
        if (store_->snapshot_window_ns.load(std::memory_order_relaxed) > 0) {
            active_ = false;
            return REGSTORE_OK;
        }
        store_->in_snapshot = false;
        store_->snapshot_user_id = 0;
    }
    Query commit(store_, kCommit);
    int rc = commit.step();
    if (rc != SQLITE_DONE) return db_failure(store_, rc, error);
    active_ = false;
    return REGSTORE_OK;
}

void end_snapshot(regstore *store) {
    if (!store->in_snapshot) return;
    store->in_snapshot = false;
    store->snapshot_user_id = 0;
    if (sqlite3_get_autocommit(store->db) != 0) return;
    Query commit(store, kCommit);
    if (commit.step() != SQLITE_DONE) {
        Query rollback(store, kRollback);
        rollback.step();
    }
}

int find_domain(regstore *store, const char *domain, int64_t *id, char **error) {
    Query query(store, kDomainId);
    query.bind_text(1, domain);
    int rc = query.step();
    if (rc == SQLITE_ROW) {
        *id = query.integer(0);
        return REGSTORE_OK;
    }
    if (rc == SQLITE_DONE) return fail(error, REGSTORE_NO_DOMAIN, "unknown domain '%s'", domain);
    return db_failure(store, rc, error);
}

int find_user(regstore *store, int64_t domain_id, const char *name, int64_t *id, char **error) {
    Query query(store, kUserRow);
    query.bind_int(1, domain_id);
    query.bind_text(2, name);
    int rc = query.step();
    if (rc == SQLITE_ROW) {
        *id = query.integer(0);
        return REGSTORE_OK;
    }
    if (rc == SQLITE_DONE) return fail(error, REGSTORE_NO_USER, "unknown user '%s'", name);
    return db_failure(store, rc, error);
}

int step_domain_user_row(regstore *store, Query &query, const char *domain, const char *name,
                         char **error) {
    query.bind_text(1, domain);
    query.bind_text(2, name);
    int rc = query.step();
    if (rc == SQLITE_ROW) return REGSTORE_OK;
    if (rc != SQLITE_DONE) return db_failure(store, rc, error);
    /* No such user; or no such domain, which has its own status. */
    int64_t domain_id = 0;
    int status = find_domain(store, domain, &domain_id, error);
    if (status != REGSTORE_OK) return status;
    return fail(error, REGSTORE_NO_USER, "unknown user '%s'", name);
}

int find_domain_user(regstore *store, const char *domain, const char *name, int64_t *user_id,
                     char **error) {
    /* Inside one snapshot a user's row id cannot change: the calls that
     * follow one another for one user (a listing, then a read of each of its
     * credentials) look it up once. */
    bool keep = store->in_snapshot;
    if (keep && store->snapshot_user_id > 0 && strcmp(store->snapshot_user, name) == 0 &&
        strcmp(store->snapshot_domain, domain) == 0) {
        *user_id = store->snapshot_user_id;
        return REGSTORE_OK;
    }
    Query query(store, kDomainUserRow);
    int status = step_domain_user_row(store, query, domain, name, error);
    if (status != REGSTORE_OK) return status;
    *user_id = query.integer(0);
    size_t domain_length = strlen(domain);
    size_t name_length = strlen(name);
    if (keep && domain_length < sizeof store->snapshot_domain &&
        name_length < sizeof store->snapshot_user) {
        memcpy(store->snapshot_domain, domain, domain_length + 1);
        memcpy(store->snapshot_user, name, name_length + 1);
        store->snapshot_user_id = *user_id;
    }
    return status;
}

char *copy_text(const char *text) {
    size_t length = strlen(text) + 1;
    char *copy = static_cast<char *>(malloc(length));
    if (copy != nullptr) memcpy(copy, text, length);
    return copy;
}

} /* namespace regstore_internal */

namespace {

/* Two process-wide settings of SQLite, made only when the host asks for
 * them: SQLite is the host's too, and what a library loaded into it sets
 * for the whole process outlives the library. Mutex methods of ours stay
 * installed after dlclose unmaps them, so the host's next sqlite3_open
 * jumps into freed code; turning memory statistics off takes away the
 * host's sqlite3_memory_used and heap limits. SQLite takes both only
 * before it starts: when anything in the process started it first,
 * sqlite3_config refuses with SQLITE_MISUSE and nothing changes.
 *
 * ZNADMIN_SQLITE_MEMSTATUS=0 turns memory statistics off (every SQLite
 * allocation in the process takes one global mutex, which a registry call
 * meets some 170 times; with several threads that mutex is where they
 * wait). ZNADMIN_SQLITE_SPIN=1 installs mutexes that spin before they
 * sleep (sqlite_mutex.h says why that pays). Both are for a host that uses
 * no SQLite of its own and never unloads the library. */
bool setting_is(const char *name, const char *value) {
    const char *set = getenv(name);
    return set != nullptr && strcmp(set, value) == 0;
}

void configure_sqlite() {
    if (setting_is("ZNADMIN_SQLITE_MEMSTATUS", "0") &&
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_MISUSE)
        return; /* started already */
    if (setting_is("ZNADMIN_SQLITE_SPIN", "1"))
        sqlite3_config(SQLITE_CONFIG_MUTEX, sqlite_mutex_methods());
}

std::once_flag sqlite_configured;

} /* namespace */

extern "C" {

int regstore_open(const char *path, int flags, regstore **store, char **error) {
    if (store == nullptr) return fail(error, REGSTORE_INVALID, "store output is missing");
    *store = nullptr;
    if (bad_name(path)) return fail(error, REGSTORE_INVALID, "registry file name is missing");
    if ((flags & ~(REGSTORE_OPEN_CREATE | REGSTORE_OPEN_EXCLUSIVE)) != 0 ||
        ((flags & REGSTORE_OPEN_EXCLUSIVE) != 0 && (flags & REGSTORE_OPEN_CREATE) == 0)) {
        return fail(error, REGSTORE_INVALID, "bad open flags %d", flags);
    }

    std::call_once(sqlite_configured, configure_sqlite);

    bool created = false;
    if ((flags & REGSTORE_OPEN_CREATE) != 0) {
        /* Made here, not by SQLite, so that the file is private (0600) from
         * its first moment: it holds stored credential passwords. */
        int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            created = true;
        } else if (errno == EEXIST) {
            if ((flags & REGSTORE_OPEN_EXCLUSIVE) != 0) {
                return fail(error, REGSTORE_DUPLICATE, "registry file %s exists already", path);
            }
        } else {
            return fail(error, REGSTORE_UNAVAILABLE, "cannot create registry file %s: %s", path,
                        strerror(errno));
        }
    }

    struct stat before;
    if (stat(path, &before) != 0) {
        return fail(error, REGSTORE_UNAVAILABLE, "cannot open registry file %s: %s", path,
                    strerror(errno));
    }
    if (!S_ISREG(before.st_mode)) {
        return fail(error, REGSTORE_UNAVAILABLE, "%s is not a registry file", path);
    }
    bool initialise = (flags & REGSTORE_OPEN_CREATE) != 0 && before.st_size == 0;

    regstore *handle = new (std::nothrow) regstore();
    char *resolved = realpath(path, nullptr);
    if (handle == nullptr || resolved == nullptr) {
        int status = handle == nullptr || errno == ENOMEM
                         ? fail(error, REGSTORE_NOMEM, "out of memory")
                         : fail(error, REGSTORE_UNAVAILABLE, "cannot open registry file %s: %s",
                                path, strerror(errno));
        free(resolved);
        delete handle;
        if (created) unlink(path);
        return status;
    }
    handle->path = resolved;

    int status = open_connection(resolved, initialise, &handle->db, error);
    struct stat after;
    if (status == REGSTORE_OK && stat(resolved, &after) != 0) {
        status = fail(error, REGSTORE_UNAVAILABLE, "cannot open registry file %s: %s", path,
                      strerror(errno));
    }
    if (status != REGSTORE_OK) {
        if (created) {
            /* Nothing of ours is in it yet; leave no half-made file behind. */
            unlink(resolved);
        }
        regstore_close(handle);
        return status;
    }
    handle->device = after.st_dev;
    handle->inode = after.st_ino;
    handle->identity_fd = open(resolved, O_PATH | O_CLOEXEC);
    struct stat held;
    if (handle->identity_fd < 0 || fstat(handle->identity_fd, &held) != 0 ||
        held.st_dev != after.st_dev || held.st_ino != after.st_ino) {
        status = fail(error, REGSTORE_UNAVAILABLE, "cannot open registry file %s: %s", path,
                      handle->identity_fd < 0 ? strerror(errno) : "it was replaced while opening");
        regstore_close(handle);
        return status;
    }
    *store = handle;
    return REGSTORE_OK;
}

void regstore_set_snapshot_window(regstore *store, int64_t window_ns) {
    store->snapshot_window_ns.store(window_ns > 0 ? window_ns : 0, std::memory_order_relaxed);
}

int regstore_end_idle_snapshot(regstore *store) {
    std::unique_lock<std::mutex> guard(store->lock, std::try_to_lock);
    if (!guard.owns_lock()) return 1;
    if (!store->in_snapshot) return 0;
    if (snapshot_fresh(store)) return 1;
    end_snapshot(store);
    return 0;
}

int regstore_same_file(const regstore *a, const regstore *b) {
    return a->device == b->device && a->inode == b->inode && strcmp(a->path, b->path) == 0;
}

void regstore_close(regstore *store) {
    if (store == nullptr) return;
    if (store->db != nullptr) end_snapshot(store);
    /* A file that another was renamed over keeps its journal under the
     * path: SQLite leaves the -wal of a file that has moved when its last
     * connection closes, and the next connection to the path, on the new
     * file, would take the old file's commits in it for its own. Emptied
     * here (each of the old file's connections tries, the first that can
     * does it), nothing is left in it to take. */
    if (store->db != nullptr && store->path != nullptr && path_names_other_file(store) != 0) {
        /* Tried by each closer, waited for by none: a closer runs inside a
         * pool's teardown, and a busy journal is left to the next one. */
        sqlite3_busy_timeout(store->db, 0);
        sqlite3_wal_checkpoint_v2(store->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    for (sqlite3_stmt *&statement : store->statements) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
    sqlite3_close(store->db);
    if (store->identity_fd >= 0) close(store->identity_fd);
    free(store->path);
    delete store;
}

} /* extern "C" */
