/*
 * The registry file's self-check: SQLite's integrity check, the schema
 * (tables, columns, unique constraints, references and indexes as the
 * library makes them, and nothing more: no trigger, view, table or index
 * of a hand edit), the foreign keys (memberships, credentials, users,
 * groups and administrators whose owner is gone, as a hand edit with
 * foreign keys off leaves them) and the file's format. It only reads the
 * file; the schema it expects is built in a private in-memory database.
 * Its SQL lives here rather than in the statement cache because it runs
 * once per check.
 *
 * Also the one schema look that every open makes (foreign_schema_objects).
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

/* Each part of the schema of database `main` as a row (key, parent,
 * description): the key names the part ("table users", "table users,
 * column valid", "index memberships_by_user"), parent is the key of its
 * table (null for a table, index, trigger or view) and the description is
 * what must match. SQLite's own objects (sqlite_sequence, the indexes of
 * UNIQUE constraints, which are compared by their columns) are left out.
 * Only pragmas, so a table rebuilt and renamed by the migration compares
 * equal to one created in place. */
const char kDescribeSchema[] =
    "WITH objects AS (SELECT type, name, tbl_name FROM main.sqlite_schema"
    "  WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'),"
    " index_columns AS (SELECT o.name AS index_name, (SELECT group_concat(c.name, ', ') FROM"
    "  (SELECT name FROM pragma_index_info(o.name, 'main') ORDER BY seqno) c) AS columns"
    "  FROM objects o WHERE o.type = 'index')"
    "SELECT type || ' ' || name, NULL,"
    "  CASE WHEN type = 'trigger' THEN 'on ' || tbl_name ELSE '' END"
    "  FROM objects WHERE type <> 'index' "
    "UNION ALL "
    "SELECT 'index ' || o.name, NULL, 'on ' || o.tbl_name || '(' ||"
    "  coalesce((SELECT columns FROM index_columns WHERE index_name = o.name), '') || ')' ||"
    "  coalesce((SELECT CASE WHEN l.\"unique\" THEN ', unique' ELSE '' END ||"
    "  CASE WHEN l.partial THEN ', partial' ELSE '' END"
    "  FROM pragma_index_list(o.tbl_name, 'main') l WHERE l.name = o.name), '')"
    "  FROM objects o WHERE o.type = 'index' "
    "UNION ALL "
    "SELECT 'table ' || o.name || ', column ' || c.name, 'table ' || o.name,"
    "  trim(c.type || CASE WHEN c.\"notnull\" THEN ' NOT NULL' ELSE '' END ||"
    "  CASE WHEN c.pk > 0 THEN ' PRIMARY KEY' ELSE '' END ||"
    "  coalesce(' DEFAULT ' || c.dflt_value, '') || CASE WHEN c.hidden THEN ' HIDDEN' ELSE '' END)"
    "  FROM objects o, pragma_table_xinfo(o.name, 'main') c WHERE o.type = 'table' "
    "UNION ALL "
    "SELECT 'table ' || o.name || ', unique (' || (SELECT group_concat(c.name, ', ') FROM"
    "  (SELECT name FROM pragma_index_info(l.name, 'main') ORDER BY seqno) c) || ')',"
    "  'table ' || o.name, ''"
    "  FROM objects o, pragma_index_list(o.name, 'main') l"
    "  WHERE o.type = 'table' AND l.origin <> 'c' "
    "UNION ALL "
    "SELECT 'table ' || o.name || ', reference ' || f.\"from\" || ' to ' || f.\"table\" || '(' ||"
    "  coalesce(f.\"to\", '') || ')', 'table ' || o.name,"
    "  'on delete ' || f.on_delete || ', on update ' || f.on_update"
    "  FROM objects o, pragma_foreign_key_list(o.name, 'main') f WHERE o.type = 'table'";

/* In the private database: the expected parts (temp.expected) against
 * those found in the file (temp.found). A part of a table that is missing,
 * or not the registry's, is not listed again on its own. */
const char kMissingParts[] =
    "SELECT e.key FROM temp.expected e WHERE NOT EXISTS (SELECT 1 FROM temp.found f"
    "  WHERE f.key = e.key) AND (e.parent IS NULL OR EXISTS (SELECT 1 FROM temp.found f"
    "  WHERE f.key = e.parent)) ORDER BY e.rowid";
const char kForeignParts[] =
    "SELECT f.key, f.description FROM temp.found f WHERE NOT EXISTS (SELECT 1 FROM"
    "  temp.expected e WHERE e.key = f.key) AND (f.parent IS NULL OR EXISTS (SELECT 1 FROM"
    "  temp.expected e WHERE e.key = f.parent)) ORDER BY f.rowid";
const char kChangedParts[] =
    "SELECT f.key, f.description, e.description FROM temp.found f JOIN temp.expected e"
    "  ON e.key = f.key WHERE f.description IS NOT e.description ORDER BY f.rowid";

/* Compares the schema of `db` with the registry's; an SQLite code. */
int check_schema(sqlite3 *db, Report &report) {
    sqlite3 *expected = nullptr;
    int rc = sqlite3_open_v2(":memory:", &expected, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(expected, kSchema, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        char *sql = sqlite3_mprintf(
            "CREATE TEMP TABLE expected(key TEXT, parent TEXT, description TEXT);"
            "INSERT INTO temp.expected %s;"
            "CREATE TEMP TABLE found(key TEXT, parent TEXT, description TEXT);",
            kDescribeSchema);
        rc = sql == nullptr ? SQLITE_NOMEM : sqlite3_exec(expected, sql, nullptr, nullptr, nullptr);
        sqlite3_free(sql);
    }
    sqlite3_stmt *insert = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(expected, "INSERT INTO temp.found VALUES(?1, ?2, ?3)", -1, &insert,
                                nullptr);
    int copy_rc = SQLITE_OK;
    if (rc == SQLITE_OK) {
        rc = each_row(db, kDescribeSchema, [&](sqlite3_stmt *row) {
            for (int column = 0; column < 3; ++column) {
                if (sqlite3_column_type(row, column) == SQLITE_NULL)
                    sqlite3_bind_null(insert, column + 1);
                else
                    sqlite3_bind_text(insert, column + 1, column_text(row, column), -1,
                                      SQLITE_TRANSIENT);
            }
            int step = sqlite3_step(insert);
            if (step != SQLITE_DONE && copy_rc == SQLITE_OK) copy_rc = step;
            sqlite3_reset(insert);
        });
    }
    sqlite3_finalize(insert);
    if (rc == SQLITE_OK) rc = copy_rc;

    char line[512];
    if (rc == SQLITE_OK) {
        rc = each_row(expected, kMissingParts, [&](sqlite3_stmt *row) {
            snprintf(line, sizeof line, "schema: %s is missing", column_text(row, 0));
            report.line(line);
        });
    }
    if (rc == SQLITE_OK) {
        rc = each_row(expected, kForeignParts, [&](sqlite3_stmt *row) {
            const char *description = column_text(row, 1);
            snprintf(line, sizeof line, "schema: %s%s%s%s is not the registry's",
                     column_text(row, 0), description[0] != '\0' ? " (" : "", description,
                     description[0] != '\0' ? ")" : "");
            report.line(line);
        });
    }
    if (rc == SQLITE_OK) {
        rc = each_row(expected, kChangedParts, [&](sqlite3_stmt *row) {
            snprintf(line, sizeof line, "schema: %s is \"%s\", the registry's is \"%s\"",
                     column_text(row, 0), column_text(row, 1), column_text(row, 2));
            report.line(line);
        });
    }
    sqlite3_close(expected);
    /* A failure of the private database is not the file's: only running
     * out of memory is told as such. */
    if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_NOMEM) rc = SQLITE_ERROR;
    return rc;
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

    rc = check_schema(db, report);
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

namespace regstore_internal {

int foreign_schema_objects(sqlite3 *db, char *list, size_t size, int *count) {
    *count = 0;
    if (size > 0) list[0] = '\0';
    size_t used = 0;
    return each_row(db,
                    "SELECT type, name, tbl_name FROM main.sqlite_schema"
                    " WHERE type IN ('trigger', 'view') ORDER BY rowid",
                    [&](sqlite3_stmt *row) {
                        ++*count;
                        if (used >= size) return;
                        bool trigger = strcmp(column_text(row, 0), "trigger") == 0;
                        int wrote = snprintf(list + used, size - used, "%s%s %s%s%s",
                                             *count > 1 ? ", " : "", column_text(row, 0),
                                             column_text(row, 1), trigger ? " on " : "",
                                             trigger ? column_text(row, 2) : "");
                        if (wrote > 0) used += static_cast<size_t>(wrote);
                    });
}

} /* namespace regstore_internal */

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
