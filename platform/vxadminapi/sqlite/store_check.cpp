/*
 * The registry file's self-check: SQLite's integrity check, the foreign
 * keys (memberships, credentials, users, groups and administrators whose
 * owner is gone, as a hand edit with foreign keys off leaves them) and the
 * file's format. It only reads; its SQL lives here rather than in the
 * statement cache because it runs once per check.
 */
#include <stdio.h>
#include <string.h>

#include "store_internal.h"

using namespace regstore_internal;

namespace {

struct Report {
    regstore_report_fn report;
    void *context;
    size_t problems = 0;

    void line(const char *text) {
        ++problems;
        if (report != nullptr) report(context, text);
    }
};

/* Runs `sql` (no parameters) and hands each row to `row`; an SQLite code. */
template <typename Row>
int each_row(sqlite3 *db, const char *sql, Row row) {
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (rc != SQLITE_OK) return rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

const char *column_text(sqlite3_stmt *statement, int column) {
    const unsigned char *text = sqlite3_column_text(statement, column);
    return text != nullptr ? reinterpret_cast<const char *>(text) : "";
}

/* The value of the foreign key `fk` of row `rowid` in `table`, as text, or
 * "?" when it cannot be read. */
void referring_value(sqlite3 *db, const char *table, int64_t rowid, int64_t fk, char *out,
                     size_t size) {
    snprintf(out, size, "?");
    char *sql = sqlite3_mprintf("SELECT \"from\" FROM pragma_foreign_key_list(%Q) WHERE id = %lld",
                                table, static_cast<long long>(fk));
    if (sql == nullptr) return;
    char column[128] = "";
    each_row(db, sql, [&](sqlite3_stmt *row) {
        snprintf(column, sizeof column, "%s", column_text(row, 0));
    });
    sqlite3_free(sql);
    if (column[0] == '\0') return;
    sql = sqlite3_mprintf("SELECT \"%w\" FROM \"%w\" WHERE rowid = %lld", column, table,
                          static_cast<long long>(rowid));
    if (sql == nullptr) return;
    each_row(db, sql,
             [&](sqlite3_stmt *row) { snprintf(out, size, "%s %s", column, column_text(row, 0)); });
    sqlite3_free(sql);
}

int run_checks(regstore *store, Report &report) {
    sqlite3 *db = store->db;
    char line[512];
    int rc = each_row(db, "PRAGMA integrity_check(100)", [&](sqlite3_stmt *row) {
        const char *text = column_text(row, 0);
        if (strcmp(text, "ok") == 0) return;
        snprintf(line, sizeof line, "damaged file: %s", text);
        report.line(line);
    });
    if (rc != SQLITE_OK) return rc;

    rc = each_row(db, "PRAGMA foreign_key_check", [&](sqlite3_stmt *row) {
        char table[128];
        char parent[128];
        snprintf(table, sizeof table, "%s", column_text(row, 0));
        snprintf(parent, sizeof parent, "%s", column_text(row, 2));
        int64_t rowid = sqlite3_column_int64(row, 1);
        char value[192];
        referring_value(db, table, rowid, sqlite3_column_int64(row, 3), value, sizeof value);
        snprintf(line, sizeof line, "orphaned row: %s id %lld (%s) refers to a %s row that is gone",
                 table, static_cast<long long>(rowid), value, parent);
        report.line(line);
    });
    if (rc != SQLITE_OK) return rc;

    return each_row(db, "PRAGMA user_version", [&](sqlite3_stmt *row) {
        if (sqlite3_column_int64(row, 0) >= 2) return;
        report.line(
            "old format 1: the ids of deleted users and groups may be handed out again; "
            "open the file once with write access to bring it up to date");
    });
}

} /* namespace */

extern "C" {

int regstore_check(regstore *store, regstore_report_fn report, void *context, size_t *problems,
                   char **error) {
    if (problems != nullptr) *problems = 0;
    if (store == nullptr) return missing(error, "registry handle");
    if (problems == nullptr) return missing(error, "output");
    Session session(store, false, error);
    int status = session.begin(error);
    if (status != REGSTORE_OK) return status;
    Report found{report, context};
    int rc = run_checks(store, found);
    if (rc != SQLITE_OK) return db_failure(store, rc, error);
    *problems = found.problems;
    return session.commit(error);
}

} /* extern "C" */
