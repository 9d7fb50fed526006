/*
 * Stored single-sign-on credentials of the registry store. A credential is
 * identified by its user, resource id and resource type; its stored password
 * is handed back as it was given, so it is kept as given (the file is
 * private to its owner).
 */
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "store_internal.h"

using namespace regstore_internal;

namespace {

// The shared argument check of the calls that name one credential. It runs before they build a
// Session, which locks the store's mutex and so needs a non-null store. The resource type is not
// checked: each int value is accepted as part of the key.
int check_key(char **error, const regstore *store, const char *domain, const char *user,
              const char *resource_id) {
    int status = check_user_args(error, store, domain, user);
    if (status != REGSTORE_OK) return status;
    if (bad_name(resource_id)) return missing(error, "resource id");
    return REGSTORE_OK;
}

// Shared by get and remove, so that both report an absent credential with the same status and
// wording.
int no_credential(char **error, const char *user, const char *resource_id, int resource_type) {
    return fail(error, REGSTORE_NO_CREDENTIAL, "user '%s' has no stored credential '%s' of type %d",
                user, resource_id, resource_type);
}

/* Creates the credential, or with `replace` updates an existing one. */
int write_credential(regstore *store, const char *domain, const char *user, const char *resource_id,
                     int resource_type, const char *sso_user, const char *sso_password,
                     bool replace, char **error) {
    int status = check_key(error, store, domain, user, resource_id);
    if (status != REGSTORE_OK) return status;
    // Only NULL is refused here; unlike the names in the key, the stored user name and password
    // may be empty strings.
    if (sso_user == nullptr) return missing(error, "stored user name");
    if (sso_password == nullptr) return missing(error, "stored password");
    // Taking the write lock at the start keeps other connections from removing the user between
    // the lookup and the write.
    Session session(store, true, error);
    int64_t user_id = 0;
    status = session.begin_for_user(domain, user, &user_id, error);
    if (status != REGSTORE_OK) return status;
    {
        // Both statements must take the same five parameters in the same order, as the binds below
        // serve either one.
        Query query(store, replace ? kUpsertCredential : kInsertCredential);
        query.bind_int(1, user_id);
        query.bind_text(2, resource_id);
        query.bind_int(3, resource_type);
        query.bind_text(4, sso_user);
        query.bind_text(5, sso_password);
        int rc = query.step();
        // This is SQLite's extended code (2067), not the plain SQLITE_CONSTRAINT (19), so step()
        // has to deliver extended codes for the match. Other constraint failures go on to
        // db_failure.
        if (rc == SQLITE_CONSTRAINT_UNIQUE) {
            // Leaving here resets the statement first, then the Session rolls back and unlocks, so
            // the existing credential stays as it was.
            return fail(error, REGSTORE_DUPLICATE,
                        "user '%s' has a stored credential '%s' of type %d already", user,
                        resource_id, resource_type);
        }
        if (rc != SQLITE_DONE) return db_failure(store, rc, error);
    }
    return session.commit(error);
}

/* Fills a record from the current row of a listing. */
bool fill_record(regstore_credential *record, const char *user, const char *resource_id,
                 int64_t resource_type, const char *sso_user, const char *sso_password) {
    // The record needs its own copies: column text belongs to the statement and is lost at its
    // next step or reset.
    record->user = copy_text(user);
    record->resource_id = copy_text(resource_id);
    record->resource_type = static_cast<int>(resource_type);
    record->sso_user = copy_text(sso_user);
    record->sso_password = copy_text(sso_password);
    // All four copies are tried before this one check, so the free function must cope with fields
    // that are NULL. Freeing here leaves the caller nothing to clean up, which collect_rows relies
    // on.
    if (record->user == nullptr || record->resource_id == nullptr || record->sso_user == nullptr ||
        record->sso_password == nullptr) {
        regstore_free_credential(record);
        return false;
    }
    return true;
}

} /* namespace */

extern "C" {

int regstore_set_credential(regstore *store, const char *domain, const char *user,
                            const char *resource_id, int resource_type, const char *sso_user,
                            const char *sso_password, char **error) {
    // With `true` an existing credential is updated; no separate lookup is needed first.
    return write_credential(store, domain, user, resource_id, resource_type, sso_user, sso_password,
                            true, error);
}

int regstore_create_credential(regstore *store, const char *domain, const char *user,
                               const char *resource_id, int resource_type, const char *sso_user,
                               const char *sso_password, char **error) {
    // With `false` an existing credential makes the call fail with REGSTORE_DUPLICATE.
    return write_credential(store, domain, user, resource_id, resource_type, sso_user, sso_password,
                            false, error);
}

int regstore_get_credential(regstore *store, const char *domain, const char *user,
                            const char *resource_id, int resource_type,
                            regstore_credential *credential, char **error) {
    int status = check_key(error, store, domain, user, resource_id);
    if (status != REGSTORE_OK) return status;
    if (credential == nullptr) return missing(error, "output");
    // Failures from here on leave a zeroed record, while the argument failures above leave it
    // untouched. Old contents are overwritten without being freed, so a caller reusing a record
    // must free it first.
    memset(credential, 0, sizeof *credential);
    Session session(store, false, error);
    int64_t user_id = 0;
    status = session.begin_for_user(domain, user, &user_id, error);
    if (status != REGSTORE_OK) return status;
    regstore_credential record = {};
    {
        // The query stops on its row without reaching SQLITE_DONE; ending this block resets it
        // before the commit.
        Query query(store, kGetCredential);
        query.bind_int(1, user_id);
        query.bind_text(2, resource_id);
        query.bind_int(3, resource_type);
        int rc = query.step();
        if (rc == SQLITE_DONE) return no_credential(error, user, resource_id, resource_type);
        if (rc != SQLITE_ROW) return db_failure(store, rc, error);
        // The key fields come from the arguments; the row supplies just the stored user name and
        // password. On failure fill_record has already freed its copies.
        if (!fill_record(&record, user, resource_id, resource_type, query.text(0), query.text(1))) {
            return fail(error, REGSTORE_NOMEM, "out of memory");
        }
    }
    status = session.commit(error);
    if (status != REGSTORE_OK) {
        // The copies have not reached the caller yet, so they are freed here.
        regstore_free_credential(&record);
        return status;
    }
    *credential = record;
    return REGSTORE_OK;
}

int regstore_list_credentials(regstore *store, const char *domain, const char *user,
                              regstore_credential **credentials, size_t *count, char **error) {
    return list_rows(
        store, domain, true, user, kListCredentials, credentials, count,
        [user](regstore_credential *record, Query &row) {
            return fill_record(record, user, row.text(0), row.integer(1), row.text(2), row.text(3));
        },
        regstore_free_credentials, error);
}

int regstore_remove_credential(regstore *store, const char *domain, const char *user,
                               const char *resource_id, int resource_type, char **error) {
    int status = check_key(error, store, domain, user, resource_id);
    if (status != REGSTORE_OK) return status;
    Session session(store, true, error);
    int64_t user_id = 0;
    status = session.begin_for_user(domain, user, &user_id, error);
    if (status != REGSTORE_OK) return status;
    {
        Query query(store, kRemoveCredential);
        query.bind_int(1, user_id);
        query.bind_text(2, resource_id);
        query.bind_int(3, resource_type);
        int rc = query.step();
        if (rc != SQLITE_DONE) return db_failure(store, rc, error);
        // A delete that matches nothing also ends in SQLITE_DONE, so the change count tells the
        // cases apart. It describes the connection's latest write, so it must be read before
        // another statement runs; the held lock keeps other threads out.
        if (sqlite3_changes(store->db) == 0) {
            return no_credential(error, user, resource_id, resource_type);
        }
    }
    return session.commit(error);
}

} /* extern "C" */
