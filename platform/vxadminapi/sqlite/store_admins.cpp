/*
 * The administrators of a domain by name (regstore_list_admins), for tools
 * that carry a registry elsewhere. The statement is prepared for the call
 * and finalised after it, outside the handle's statement cache: it is run
 * once per export, not per request.
 */
#include <string.h>

#include "registry_store.h"
#include "store_internal.h"

using namespace regstore_internal;

namespace {

// Reads the names of one domain's administrators, ordered by row id, into an array that grows as
// rows arrive. The domain lookup and the SELECT share one session, so both see the same state of
// the registry. Statement owns the prepared statement and finalises it on every return; being
// declared after the session, it is destroyed first. During the loop, list and used describe
// exactly the names copied so far, which lets each failure free them, and at the end hand_out_rows
// takes them over.
struct Statement {
    sqlite3_stmt *statement = nullptr;
    ~Statement() { sqlite3_finalize(statement); }
};

} /* namespace */

extern "C" {

int regstore_list_admins(regstore *store, const char *domain, char ***names, size_t *count,
                         char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (names == nullptr || count == nullptr) return missing(error, "output");
    *names = nullptr;
    *count = 0;
    Session session(store, false, error);
    int64_t domain_id = 0;
    int status = session.begin_in_domain(domain, &domain_id, error);
    if (status != REGSTORE_OK) return status;
    Statement query;
    int rc =
        sqlite3_prepare_v2(store->db, "SELECT name FROM admins WHERE domain_id = ?1 ORDER BY id",
                           -1, &query.statement, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(query.statement, 1, domain_id);
    if (rc != SQLITE_OK) return db_failure(store, rc, error);
    char **list = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    for (;;) {
        rc = sqlite3_step(query.statement);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            regstore_free_names(list, used);
            return db_failure(store, rc, error);
        }
        if (used == capacity) {
            // Capacity goes 4, 8, 16 and so on, so the fifth name causes the second allocation.
            size_t larger = capacity == 0 ? 4 : capacity * 2;
            char **grown = static_cast<char **>(realloc(list, larger * sizeof *grown));
            if (grown == nullptr) {
                // A failed realloc leaves the old block valid, so list still has to be freed here.
                regstore_free_names(list, used);
                return fail(error, REGSTORE_NOMEM, "out of memory");
            }
            list = grown;
            capacity = larger;
        }
        const unsigned char *text = sqlite3_column_text(query.statement, 0);
        // The name column is NOT NULL, so a null text means that SQLite ran out of memory.
        list[used] = text != nullptr ? copy_text(reinterpret_cast<const char *>(text)) : nullptr;
        if (list[used] == nullptr) {
            regstore_free_names(list, used);
            return fail(error, REGSTORE_NOMEM, "out of memory");
        }
        ++used;
    }
    return hand_out_rows(session, REGSTORE_OK, list, used, names, count, regstore_free_names,
                         error);
}

} /* extern "C" */
