/*
 * The registry store's handle: opening and creating the file, the schema,
 * the statement cache, error mapping and transactions.
 *
 * Every SQL text of the registry is in kStatementSql below or in kSchema;
 * values only ever reach SQLite as bound parameters.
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

/* 'ZNAD': marks a file as a registry. */
constexpr int kApplicationId = 0x5A4E4144;
constexpr int kSchemaVersion = 2;
/* The oldest format this library still opens (and migrates). */
constexpr int kOldestSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 2000;
/* How often a handle looks its file's path up (StoreLock). */
constexpr int64_t kPathCheckIntervalNs = 100 * 1000000;

/* Users, groups and administrators are per domain; memberships and stored
 * credentials hang off users and go with them. Row ids give the creation
 * order that listings follow.
 *
 * Domains, users and groups are AUTOINCREMENT: their ids are never handed
 * out twice, not even after the highest row was deleted. Without it SQLite
 * reuses the largest id, and a row deleted by hand with foreign keys off
 * (the sqlite3 shell's default) would leave memberships and credentials
 * that the next new user inherits. */
#define REGSTORE_DOMAINS_TABLE(name)          \
    "CREATE TABLE " name                      \
    "("                                       \
    "  id INTEGER PRIMARY KEY AUTOINCREMENT," \
    "  name TEXT NOT NULL UNIQUE);"
#define REGSTORE_USERS_TABLE(name)                                           \
    "CREATE TABLE " name                                                     \
    "("                                                                      \
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"                                \
    "  domain_id INTEGER NOT NULL REFERENCES domains(id) ON DELETE CASCADE," \
    "  name TEXT NOT NULL,"                                                  \
    "  password_hash TEXT,"                                                  \
    "  valid INTEGER NOT NULL CHECK(valid IN (0, 1)),"                       \
    "  UNIQUE(domain_id, name));"
#define REGSTORE_GROUPS_TABLE(name)                                          \
    "CREATE TABLE " name                                                     \
    "("                                                                      \
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"                                \
    "  domain_id INTEGER NOT NULL REFERENCES domains(id) ON DELETE CASCADE," \
    "  name TEXT NOT NULL,"                                                  \
    "  UNIQUE(domain_id, name));"

} /* namespace */

namespace regstore_internal {

const char kSchema[] =
    REGSTORE_DOMAINS_TABLE("domains")
    "CREATE TABLE admins("
    "  id INTEGER PRIMARY KEY,"
    "  domain_id INTEGER NOT NULL REFERENCES domains(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL,"
    "  password_hash TEXT NOT NULL,"
    "  UNIQUE(domain_id, name));"
    REGSTORE_USERS_TABLE("users")
    REGSTORE_GROUPS_TABLE("user_groups")
    "CREATE TABLE memberships("
    "  id INTEGER PRIMARY KEY,"
    "  group_id INTEGER NOT NULL REFERENCES user_groups(id) ON DELETE CASCADE,"
    "  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
    "  UNIQUE(group_id, user_id));"
    "CREATE INDEX memberships_by_user ON memberships(user_id);"
    "CREATE TABLE credentials("
    "  id INTEGER PRIMARY KEY,"
    "  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
    "  resource_id TEXT NOT NULL,"
    "  resource_type INTEGER NOT NULL,"
    "  sso_user TEXT NOT NULL,"
    "  sso_password TEXT NOT NULL,"
    "  UNIQUE(user_id, resource_id, resource_type));"
    "PRAGMA application_id = 1515077956;"
    "PRAGMA user_version = 2;";

} /* namespace regstore_internal */

namespace {

/* Format 1 had plain INTEGER PRIMARY KEYs, so ids could come back. The
 * three tables are rebuilt as AUTOINCREMENT tables with their rows and ids
 * (SQLite cannot change a column in place), with foreign keys off so that
 * dropping the old table deletes nothing. Each table's sequence then starts
 * above every id that is stored or still referred to, orphans included:
 * such a row stays an orphan and never passes to a new user or group.
 * `registry-admin check` reports them. */
const char kMigrateFrom1[] =
    REGSTORE_DOMAINS_TABLE("domains_v2")
    "INSERT INTO domains_v2(id, name) SELECT id, name FROM domains;"
    "DROP TABLE domains;"
    "ALTER TABLE domains_v2 RENAME TO domains;"
    REGSTORE_USERS_TABLE("users_v2")
    "INSERT INTO users_v2(id, domain_id, name, password_hash, valid)"
    "  SELECT id, domain_id, name, password_hash, valid FROM users;"
    "DROP TABLE users;"
    "ALTER TABLE users_v2 RENAME TO users;"
    REGSTORE_GROUPS_TABLE("user_groups_v2")
    "INSERT INTO user_groups_v2(id, domain_id, name) SELECT id, domain_id, name FROM user_groups;"
    "DROP TABLE user_groups;"
    "ALTER TABLE user_groups_v2 RENAME TO user_groups;"
    "DELETE FROM sqlite_sequence WHERE name IN ('domains', 'users', 'user_groups');"
    "INSERT INTO sqlite_sequence(name, seq) SELECT 'domains', max(coalesce(max(id), 0),"
    "  (SELECT coalesce(max(domain_id), 0) FROM admins),"
    "  (SELECT coalesce(max(domain_id), 0) FROM users),"
    "  (SELECT coalesce(max(domain_id), 0) FROM user_groups)) FROM domains;"
    "INSERT INTO sqlite_sequence(name, seq) SELECT 'users', max(coalesce(max(id), 0),"
    "  (SELECT coalesce(max(user_id), 0) FROM memberships),"
    "  (SELECT coalesce(max(user_id), 0) FROM credentials)) FROM users;"
    "INSERT INTO sqlite_sequence(name, seq) SELECT 'user_groups', max(coalesce(max(id), 0),"
    "  (SELECT coalesce(max(group_id), 0) FROM memberships)) FROM user_groups;"
    "PRAGMA user_version = 2;";

#undef REGSTORE_DOMAINS_TABLE
#undef REGSTORE_USERS_TABLE
#undef REGSTORE_GROUPS_TABLE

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

/* Runs one pragma or statement without parameters and reads one integer. */
int query_integer(sqlite3 *db, const char *sql, int64_t *value) {
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        *value = sqlite3_column_int64(statement, 0);
        rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
        *value = 0;
        rc = SQLITE_OK;
    }
    sqlite3_finalize(statement);
    return rc;
}

int open_failure(char **error, sqlite3 *db, const char *path, int rc) {
    const char *detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if ((rc & 0xff) == SQLITE_NOTADB) {
        return fail(error, REGSTORE_UNAVAILABLE, "%s is not a registry file", path);
    }
    if ((rc & 0xff) == SQLITE_NOMEM) return fail(error, REGSTORE_NOMEM, "out of memory");
    return fail(error, REGSTORE_UNAVAILABLE, "cannot open registry file %s: %s", path, detail);
}

/* Creates the schema in a file that is still empty. */
int create_schema(sqlite3 *db) {
    int rc = sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    int64_t objects = 0;
    rc = query_integer(db, "SELECT count(*) FROM sqlite_schema", &objects);
    if (rc == SQLITE_OK && objects == 0) {
        rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
}

/* Brings a format-1 file to the current format, in one write transaction.
 * Several openers may find version 1 at once: the first takes the write
 * lock, the others wait for it (busy timeout) and find the work done when
 * they read the version again under the lock. A connection that cannot
 * write (a read-only file) leaves the file as it is and reads it in its old
 * format, which holds the same rows; only new ids depend on the format, and
 * such a connection makes none. */
int migrate(sqlite3 *db, int64_t *version) {
    if (sqlite3_db_readonly(db, "main") == 1) return SQLITE_OK;
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if ((rc & 0xff) == SQLITE_READONLY) return SQLITE_OK;
    if (rc != SQLITE_OK) return rc;
    rc = query_integer(db, "PRAGMA user_version", version);
    if (rc == SQLITE_OK && *version == 1) {
        rc = sqlite3_exec(db, kMigrateFrom1, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) *version = 2;
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        if ((rc & 0xff) == SQLITE_READONLY) return SQLITE_OK;
    }
    return rc;
}

/* Opens the connection and checks that the file is a registry of our
 * format; `initialise` first gives an empty file the schema. An older
 * format is migrated here, before foreign keys are switched on: the
 * migration drops and renames tables that others refer to. */
int open_connection(const char *path, bool initialise, sqlite3 **out, char **error) {
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        int status = open_failure(error, db, path, rc);
        sqlite3_close(db);
        return status;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (initialise) rc = create_schema(db);
    int64_t application_id = 0;
    int64_t version = 0;
    if (rc == SQLITE_OK) rc = query_integer(db, "PRAGMA application_id", &application_id);
    if (rc == SQLITE_OK) rc = query_integer(db, "PRAGMA user_version", &version);
    if (rc != SQLITE_OK) {
        int status = open_failure(error, db, path, rc);
        sqlite3_close(db);
        return status;
    }
    if (application_id != kApplicationId) {
        sqlite3_close(db);
        return fail(error, REGSTORE_UNAVAILABLE, "%s is not a registry file", path);
    }
    if (version < kOldestSchemaVersion || version > kSchemaVersion) {
        sqlite3_close(db);
        return fail(error, REGSTORE_UNAVAILABLE,
                    "registry file %s has format version %lld, this library reads versions %d to "
                    "%d",
                    path, static_cast<long long>(version), kOldestSchemaVersion, kSchemaVersion);
    }
    /* Before anything runs on the tables (the migration included): a
     * trigger or view of a hand edit would run inside the library's own
     * statements. Triggers and views stay off on the connection as well, so
     * that one made while it is open does nothing either. */
    char foreign[256];
    int foreign_count = 0;
    rc = foreign_schema_objects(db, foreign, sizeof foreign, &foreign_count);
    if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    if (rc != SQLITE_OK) {
        int status = open_failure(error, db, path, rc);
        sqlite3_close(db);
        return status;
    }
    if (foreign_count > 0) {
        sqlite3_close(db);
        return fail(error, REGSTORE_UNAVAILABLE,
                    "registry file %s holds %s that this library did not make (%s): remove %s",
                    path, foreign_count == 1 ? "an object" : "objects", foreign,
                    foreign_count == 1 ? "it" : "them");
    }
    if (version < kSchemaVersion) {
        rc = migrate(db, &version);
        if (rc != SQLITE_OK) {
            int status = open_failure(error, db, path, rc);
            sqlite3_close(db);
            return status;
        }
    }
    /* Per-connection settings. NORMAL is durable enough in WAL mode: a
     * power loss may drop the last commits but never damages the file. */
    rc = sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL", nullptr, nullptr,
                      nullptr);
    if (rc != SQLITE_OK) {
        int status = open_failure(error, db, path, rc);
        sqlite3_close(db);
        return status;
    }
    *out = db;
    return REGSTORE_OK;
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
     * away. */
    struct stat now;
    if (fstat(store->identity_fd, &now) != 0 || now.st_nlink == 0) {
        status_ =
            fail(error, REGSTORE_UNAVAILABLE,
                 "registry unavailable: %s was removed or replaced by another file", store->path);
        return;
    }
    struct timespec clock;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &clock);
    int64_t now_ns = static_cast<int64_t>(clock.tv_sec) * 1000000000 + clock.tv_nsec;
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
        Query rollback(store_, kRollback);
        rollback.step();
    }
}

int Transaction::begin(char **error) {
    Query begin(store_, write_ ? kBeginImmediate : kBegin);
    int rc = begin.step();
    if (rc != SQLITE_DONE) return db_failure(store_, rc, error);
    active_ = true;
    return REGSTORE_OK;
}

int Transaction::commit(char **error) {
    Query commit(store_, kCommit);
    int rc = commit.step();
    if (rc != SQLITE_DONE) return db_failure(store_, rc, error);
    active_ = false;
    return REGSTORE_OK;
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
    Query query(store, kDomainUserRow);
    int status = step_domain_user_row(store, query, domain, name, error);
    if (status == REGSTORE_OK) *user_id = query.integer(0);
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

int regstore_same_file(const regstore *a, const regstore *b) {
    return a->device == b->device && a->inode == b->inode && strcmp(a->path, b->path) == 0;
}

void regstore_close(regstore *store) {
    if (store == nullptr) return;
    /* A file that another was renamed over keeps its journal under the
     * path: SQLite leaves the -wal of a file that has moved when its last
     * connection closes, and the next connection to the path, on the new
     * file, would take the old file's commits in it for its own. Emptied
     * here (each of the old file's connections tries, the first that can
     * does it), nothing is left in it to take. */
    if (store->db != nullptr && store->path != nullptr && path_names_other_file(store) != 0) {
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
