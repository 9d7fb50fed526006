/*
 * The registry file's format: the schema a new file gets, the migration of
 * an older format, and the opening of a connection that checks the file is
 * a registry of a format this library reads (and holds nothing it did not
 * make). store_internal.h has the contract.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "store_internal.h"

using namespace regstore_internal;

namespace {

/* 'ZNAD': marks a file as a registry. */
constexpr int kApplicationId = 0x5A4E4144;
constexpr int kSchemaVersion = 2;
/* The oldest format this library still opens (and migrates). */
constexpr int kOldestSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 2000;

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
    /* SQLite names a failed read or write only "disk I/O error"; the
     * system's reason says which (a full disk cannot give the file the
     * shared-memory index that a first opener makes). */
    int system_error = db != nullptr ? sqlite3_system_errno(db) : 0;
    if ((rc & 0xff) == SQLITE_IOERR && system_error != 0) {
        return fail(error, REGSTORE_UNAVAILABLE, "cannot open registry file %s: %s (%s)", path,
                    detail, strerror(system_error));
    }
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

} /* namespace */

namespace regstore_internal {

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
    /* Per-connection settings. FULL syncs the WAL at every commit, so a
     * write that was acknowledged survives a power cut; NORMAL would never
     * damage the file either, but could lose the last commits. */
    rc = sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL", nullptr, nullptr,
                      nullptr);
    if (rc != SQLITE_OK) {
        int status = open_failure(error, db, path, rc);
        sqlite3_close(db);
        return status;
    }
    *out = db;
    return REGSTORE_OK;
}

} /* namespace regstore_internal */
