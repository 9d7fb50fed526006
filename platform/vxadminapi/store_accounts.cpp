/*
 * Domains, administrators, users, groups and memberships of the registry
 * store. Each function checks its arguments, takes the handle (StoreLock),
 * and runs its lookups and its change in one transaction, so that a change
 * never lands on a row that another connection removed in between.
 */
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "password_hash.h"
#include "store_internal.h"

using namespace regstore_internal;

namespace {

// Runs the registry's account calls as SQL statements chosen by a StatementId. Missing arguments
// are refused before the handle is locked. A call then turns names into row ids (the domain, then
// the group or user in it), and the first step that fails ends it with that step's status. Calls
// that store a password hash it before they lock, and calls that check one copy the stored hash
// out and compare it after unlocking, so the key derivation does not hold up other calls on the
// handle. Lists are built in local arrays and reach the caller only when complete.
int missing(char **error, const char *what) {
    return fail(error, REGSTORE_INVALID, "%s is missing", what);
}

/* Reads the first column of every row into a new array of texts. */
int collect_names(regstore *store, Query &query, char ***names, size_t *count, char **error) {
    // The array grows by doubling: 8 slots at the first row, 16 at the ninth, 32 at the
    // seventeenth. No rows leave it NULL with a count of 0, which is a success. *names and *count
    // are written only at the end, so after a failure they still hold what the caller put there.
    char **list = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    for (;;) {
        int rc = query.step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            regstore_free_names(list, used);
            return db_failure(store, rc, error);
        }
        if (used == capacity) {
            size_t larger = capacity == 0 ? 8 : capacity * 2;
            // realloc of a NULL list allocates, so the first row takes the same path as later
            // ones. The result goes into a variable of its own because a failed realloc leaves the
            // old block alive, and the names in it still have to be freed.
            char **grown = static_cast<char **>(realloc(list, larger * sizeof *grown));
            if (grown == nullptr) {
                regstore_free_names(list, used);
                return fail(error, REGSTORE_NOMEM, "out of memory");
            }
            list = grown;
            capacity = larger;
        }
        // SQLite's column text does not outlast the next step, so each name is copied. used goes
        // up only after the copy has succeeded, which keeps the frees above to filled slots.
        list[used] = copy_text(query.text(0));
        if (list[used] == nullptr) {
            regstore_free_names(list, used);
            return fail(error, REGSTORE_NOMEM, "out of memory");
        }
        ++used;
    }
    *names = list;
    *count = used;
    return REGSTORE_OK;
}

// Looks the group up by domain id and name together, so a group of the same name in another domain
// is not taken for it. *id is set only when a row is found. The caller must use the id in the
// transaction that found it, or the row may be gone by then.
int find_group(regstore *store, int64_t domain_id, const char *group, int64_t *id,
               char **error) {
    Query query(store, kGroupId);
    query.bind_int(1, domain_id);
    query.bind_text(2, group);
    int rc = query.step();
    if (rc == SQLITE_ROW) {
        *id = query.integer(0);
        return REGSTORE_OK;
    }
    if (rc == SQLITE_DONE) return fail(error, REGSTORE_NO_GROUP, "unknown group '%s'", group);
    return db_failure(store, rc, error);
}

/* Runs a statement on one row id that must change exactly that row. */
int change_row(regstore *store, StatementId id, int64_t row, char **error) {
    // Success means that the statement ran to its end; the number of changed rows is not looked
    // at. The caller therefore takes the row id from a lookup in the same write transaction, as
    // regstore_remove_user and regstore_remove_group do.
    Query query(store, id);
    query.bind_int(1, row);
    int rc = query.step();
    return rc == SQLITE_DONE ? REGSTORE_OK : db_failure(store, rc, error);
}

/* Hash of a password, or an empty text for "no password". */
int make_hash(const char *password, char hash[PWHASH_TEXT_MAX], char **error) {
    // The empty text stands for a NULL password only; an empty password is hashed like any other.
    // The caller's buffer must really hold PWHASH_TEXT_MAX bytes: an array parameter is just a
    // pointer, so the size in the declaration is not enforced.
    hash[0] = '\0';
    if (password == nullptr) return REGSTORE_OK;
    if (pwhash_make(password, hash) != 0) {
        return fail(error, REGSTORE_FAILED, "cannot hash the password");
    }
    return REGSTORE_OK;
}

}  // namespace

extern "C" {

// A single statement is a transaction of its own in SQLite, so no Transaction is opened here. Nor
// is the name looked up first: the unique constraint decides whether it is taken, which leaves no
// gap between a check and the insert.
int regstore_add_domain(regstore *store, const char *domain, char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    StoreLock lock(store, error);
    if (lock.status() != REGSTORE_OK) return lock.status();
    Query query(store, kAddDomain);
    query.bind_text(1, domain);
    int rc = query.step();
    if (rc == SQLITE_DONE) return REGSTORE_OK;
    // This is an extended result code: 2067, which is 19 (SQLITE_CONSTRAINT) + 8 * 256. The match
    // needs step() to return extended codes; with the primary code 19 a duplicate would fall
    // through to db_failure.
    if (rc == SQLITE_CONSTRAINT_UNIQUE) {
        return fail(error, REGSTORE_DUPLICATE, "domain '%s' exists already", domain);
    }
    return db_failure(store, rc, error);
}

// The caller's pointers go directly to collect_names, since no commit follows that could still
// fail. A failure there leaves the NULL and 0 set here.
int regstore_list_domains(regstore *store, char ***names, size_t *count, char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (names == nullptr || count == nullptr) return missing(error, "output");
    *names = nullptr;
    *count = 0;
    StoreLock lock(store, error);
    if (lock.status() != REGSTORE_OK) return lock.status();
    Query query(store, kListDomains);
    return collect_names(store, query, names, count, error);
}

// Unlike a user, an administrator must have a password: NULL is refused, so the hash bound below
// does not come from the "no password" case of make_hash.
int regstore_add_admin(regstore *store, const char *domain, const char *admin_id,
                       const char *password, char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (bad_name(admin_id)) return missing(error, "administrator name");
    if (password == nullptr) return missing(error, "administrator password");
    char hash[PWHASH_TEXT_MAX];
    // Hashed before the lock is taken, so that other calls on this handle do not wait for the
    // derivation. In return it is spent even when the domain turns out to be unknown or the name
    // taken.
    int status = make_hash(password, hash, error);
    if (status != REGSTORE_OK) return status;

    StoreLock lock(store, error);
    if (lock.status() != REGSTORE_OK) return lock.status();
    // Declared after the lock and so destroyed before it: whatever ends the transaction on an
    // early return happens while the handle is still held. The flag is true in the functions here
    // that write and false in those that only read.
    Transaction transaction(store, true);
    int64_t domain_id = 0;
    // begin() has to come before the lookup; only then do the domain id and the insert that uses
    // it belong to the same transaction.
    if ((status = transaction.begin(error)) != REGSTORE_OK) return status;
    if ((status = find_domain(store, domain, &domain_id, error)) != REGSTORE_OK) return status;
    {
        Query query(store, kAddAdmin);
        query.bind_int(1, domain_id);
        query.bind_text(2, admin_id);
        query.bind_text(3, hash);
        int rc = query.step();
        if (rc == SQLITE_CONSTRAINT_UNIQUE) {
            return fail(error, REGSTORE_DUPLICATE,
                        "administrator '%s' exists already in domain '%s'", admin_id, domain);
        }
        if (rc != SQLITE_DONE) return db_failure(store, rc, error);
    }
    // Only this call commits the new row; each failure above returns before reaching it.
    return transaction.commit(error);
}

// Works in two phases: the inner block copies the stored hash out under the lock, and the
// comparison follows once the block has released it. An unknown domain, an unknown administrator
// and a wrong password come back as three different statuses.
int regstore_verify_admin(regstore *store, const char *domain, const char *admin_id,
                          const char *password, char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (bad_name(admin_id)) return missing(error, "administrator name");
    if (password == nullptr) return missing(error, "administrator password");

    char hash[PWHASH_TEXT_MAX] = "";
    int status = REGSTORE_OK;
    {
        StoreLock lock(store, error);
        if (lock.status() != REGSTORE_OK) return lock.status();
        int64_t domain_id = 0;
        Transaction transaction(store, false);
        if ((status = transaction.begin(error)) != REGSTORE_OK) return status;
        // A failure here does not return at once, as one of begin() does: an unknown domain or
        // administrator has to reach pwhash_burn below, after the block has released the lock.
        status = find_domain(store, domain, &domain_id, error);
        if (status == REGSTORE_OK) {
            Query query(store, kAdminHash);
            query.bind_int(1, domain_id);
            query.bind_text(2, admin_id);
            int rc = query.step();
            if (rc == SQLITE_ROW) {
                const char *stored = query.text(0);
                // The stored text belongs to the query, so it is copied before the block ends. It
                // is taken whole or not at all: with its terminating zero it needs strlen + 1
                // bytes, and a text that does not fit leaves hash empty instead of cut short.
                if (strlen(stored) < sizeof hash) memcpy(hash, stored, strlen(stored) + 1);
            } else if (rc == SQLITE_DONE) {
                status = fail(error, REGSTORE_NO_ADMIN,
                              "unknown administrator '%s' in domain '%s'", admin_id, domain);
            } else {
                status = db_failure(store, rc, error);
            }
        }
        // Skipped after a failed lookup, so that the lookup's own status and message stand.
        if (status == REGSTORE_OK) status = transaction.commit(error);
    }
    /* The key derivation runs outside the handle's lock and costs the same
     * whether or not the name was found. */
    if (status == REGSTORE_NO_DOMAIN || status == REGSTORE_NO_ADMIN) {
        pwhash_burn(password);
        return status;
    }
    if (status != REGSTORE_OK) return status;
    int match = pwhash_verify(password, hash);
    // Wiped ahead of the branch, so that the buffer is cleared for a match and a mismatch alike.
    OPENSSL_cleanse(hash, sizeof hash);
    if (!match) {
        return fail(error, REGSTORE_BAD_PASSWORD, "wrong password for administrator '%s'",
                    admin_id);
    }
    return REGSTORE_OK;
}

// A NULL password creates the user without one, while an empty text is a password and gets hashed.
// valid is taken as a truth value: 5 is stored as 1.
int regstore_add_user(regstore *store, const char *domain, const char *name,
                      const char *password, int valid, char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (bad_name(name)) return missing(error, "user name");
    char hash[PWHASH_TEXT_MAX];
    int status = make_hash(password, hash, error);
    if (status != REGSTORE_OK) return status;

    StoreLock lock(store, error);
    if (lock.status() != REGSTORE_OK) return lock.status();
    Transaction transaction(store, true);
    int64_t domain_id = 0;
    if ((status = transaction.begin(error)) != REGSTORE_OK) return status;
    if ((status = find_domain(store, domain, &domain_id, error)) != REGSTORE_OK) return status;
    {
        Query query(store, kAddUser);
        query.bind_int(1, domain_id);
        query.bind_text(2, name);
        // The test is on password, not on hash: a NULL in the column, not an empty text, records
        // that no password is set.
        if (password != nullptr) {
            query.bind_text(3, hash);
        } else {
            query.bind_null(3);
        }
        query.bind_int(4, valid != 0 ? 1 : 0);
        int rc = query.step();
        if (rc == SQLITE_CONSTRAINT_UNIQUE) {
            return fail(error, REGSTORE_DUPLICATE, "user '%s' exists already", name);
        }
        if (rc != SQLITE_DONE) return db_failure(store, rc, error);
    }
    return transaction.commit(error);
}

// The name is resolved to a row id and the row removed by that id, both in one write transaction.
// A single statement does the removal; there is no separate step here for memberships or stored
// credentials.
int regstore_remove_user(regstore *store, const char *domain, const char *name, char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (bad_name(name)) return missing(error, "user name");
    StoreLock lock(store, error);
    if (lock.status() != REGSTORE_OK) return lock.status();
    Transaction transaction(store, true);
    int64_t user_id = 0;
    int status = transaction.begin(error);
    // Each step runs only if those before it succeeded, so status ends up as the first failure and
    // user_id is not used unless it was found.
    if (status == REGSTORE_OK) status = find_domain_user(store, domain, name, &user_id, error);
    if (status == REGSTORE_OK) status = change_row(store, kRemoveUser, user_id, error);
    if (status == REGSTORE_OK) status = transaction.commit(error);
    return status;
}

// *valid is written before the commit, so it may be relied on only when the status is REGSTORE_OK.
// For an unknown user it stays as the caller left it.
int regstore_get_user(regstore *store, const char *domain, const char *name, int *valid,
                      char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (bad_name(name)) return missing(error, "user name");
    if (valid == nullptr) return missing(error, "output");
    StoreLock lock(store, error);
    if (lock.status() != REGSTORE_OK) return lock.status();
    Transaction transaction(store, false);
    int64_t domain_id = 0;
    int status = transaction.begin(error);
    if (status == REGSTORE_OK) status = find_domain(store, domain, &domain_id, error);
    if (status != REGSTORE_OK) return status;
    {
        // kUserRow also serves regstore_check_user_password: column 1 is the valid flag read here,
        // column 2 the hash read there, so a change to its column order touches both. The step
        // stops on a row, not at the end of the result, and the inner block ends the Query's life
        // before commit() runs.
        Query query(store, kUserRow);
        query.bind_int(1, domain_id);
        query.bind_text(2, name);
        int rc = query.step();
        if (rc == SQLITE_DONE) return fail(error, REGSTORE_NO_USER, "unknown user '%s'", name);
        if (rc != SQLITE_ROW) return db_failure(store, rc, error);
        *valid = query.integer(1) != 0 ? 1 : 0;
    }
    return transaction.commit(error);
}

// Setting the value that the user has already is a success too, since no count of changed rows is
// checked.
int regstore_set_user_valid(regstore *store, const char *domain, const char *name, int valid,
                            char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (bad_name(name)) return missing(error, "user name");
    StoreLock lock(store, error);
    if (lock.status() != REGSTORE_OK) return lock.status();
    Transaction transaction(store, true);
    int64_t user_id = 0;
    int status = transaction.begin(error);
    if (status == REGSTORE_OK) status = find_domain_user(store, domain, name, &user_id, error);
    if (status != REGSTORE_OK) return status;
    {
        Query query(store, kSetUserValid);
        query.bind_int(1, user_id);
        query.bind_int(2, valid != 0 ? 1 : 0);
        int rc = query.step();
        if (rc != SQLITE_DONE) return db_failure(store, rc, error);
    }
    return transaction.commit(error);
}

// NULL takes the password away. The old password is neither asked for nor checked here, so a
// caller that needs proof of it has to call regstore_check_user_password first.
int regstore_set_user_password(regstore *store, const char *domain, const char *name,
                               const char *password, char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (bad_name(name)) return missing(error, "user name");
    char hash[PWHASH_TEXT_MAX];
    // Made before the lock, as in regstore_add_user; an unknown user is noticed only after this
    // work.
    int status = make_hash(password, hash, error);
    if (status != REGSTORE_OK) return status;

    StoreLock lock(store, error);
    if (lock.status() != REGSTORE_OK) return lock.status();
    Transaction transaction(store, true);
    int64_t user_id = 0;
    status = transaction.begin(error);
    if (status == REGSTORE_OK) status = find_domain_user(store, domain, name, &user_id, error);
    if (status != REGSTORE_OK) return status;
    {
        Query query(store, kSetUserPassword);
        query.bind_int(1, user_id);
        // The same choice as in regstore_add_user, so that a password taken away looks in the
        // table like one that was never given.
        if (password != nullptr) {
            query.bind_text(2, hash);
        } else {
            query.bind_null(2);
        }
        int rc = query.step();
        if (rc != SQLITE_DONE) return db_failure(store, rc, error);
    }
    return transaction.commit(error);
}

// The inner block limits the lock and the transaction to reading the hash; both have ended before
// pwhash_verify runs. REGSTORE_OK means a match, and the user's valid flag is not considered: a
// caller that cares about it asks regstore_get_user.
int regstore_check_user_password(regstore *store, const char *domain, const char *name,
                                 const char *password, char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (bad_name(name)) return missing(error, "user name");
    if (password == nullptr) return missing(error, "password");
    char hash[PWHASH_TEXT_MAX] = "";
    {
        StoreLock lock(store, error);
        if (lock.status() != REGSTORE_OK) return lock.status();
        Transaction transaction(store, false);
        int64_t domain_id = 0;
        int status = transaction.begin(error);
        if (status == REGSTORE_OK) status = find_domain(store, domain, &domain_id, error);
        if (status != REGSTORE_OK) return status;
        {
            Query query(store, kUserRow);
            query.bind_int(1, domain_id);
            query.bind_text(2, name);
            int rc = query.step();
            if (rc == SQLITE_DONE) {
                return fail(error, REGSTORE_NO_USER, "unknown user '%s'", name);
            }
            if (rc != SQLITE_ROW) return db_failure(store, rc, error);
            const char *stored = query.text(2);
            // Copied under the same size rule as in regstore_verify_admin, because the query's
            // text does not outlive the block.
            if (strlen(stored) < sizeof hash) memcpy(hash, stored, strlen(stored) + 1);
        }
        status = transaction.commit(error);
        if (status != REGSTORE_OK) return status;
    }
    // An empty hash means that there is nothing to compare with, so any password is refused, an
    // empty one included, and the derivation is skipped. The caller sees this as
    // REGSTORE_BAD_PASSWORD, the same as a wrong password.
    int match = hash[0] != '\0' && pwhash_verify(password, hash);
    OPENSSL_cleanse(hash, sizeof hash);
    if (!match) {
        return fail(error, REGSTORE_BAD_PASSWORD, "wrong password for user '%s'", name);
    }
    return REGSTORE_OK;
}

// Grows its array as collect_names does, but with one record per user. After a failure past the
// argument checks, *users is NULL and *count 0, so the caller has nothing to free.
int regstore_list_users(regstore *store, const char *domain, regstore_user **users,
                        size_t *count, char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (users == nullptr || count == nullptr) return missing(error, "output");
    *users = nullptr;
    *count = 0;
    StoreLock lock(store, error);
    if (lock.status() != REGSTORE_OK) return lock.status();
    Transaction transaction(store, false);
    int64_t domain_id = 0;
    int status = transaction.begin(error);
    if (status == REGSTORE_OK) status = find_domain(store, domain, &domain_id, error);
    if (status != REGSTORE_OK) return status;

    regstore_user *list = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    {
        Query query(store, kListUsers);
        query.bind_int(1, domain_id);
        for (;;) {
            int rc = query.step();
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) {
                regstore_free_users(list, used);
                return db_failure(store, rc, error);
            }
            if (used == capacity) {
                size_t larger = capacity == 0 ? 8 : capacity * 2;
                // As in collect_names, the old array must stay reachable through list until
                // realloc has succeeded.
                regstore_user *grown =
                    static_cast<regstore_user *>(realloc(list, larger * sizeof *grown));
                if (grown == nullptr) {
                    regstore_free_users(list, used);
                    return fail(error, REGSTORE_NOMEM, "out of memory");
                }
                list = grown;
                capacity = larger;
            }
            regstore_user &user = list[used];
            user.name = copy_text(query.text(0));
            user.valid = query.integer(1) != 0 ? 1 : 0;
            // Column 2 is read as a number, not as a text: the listing tells whether a password is
            // set and does not carry the hash.
            user.has_password = query.integer(2) != 0 ? 1 : 0;
            // This record is not counted yet, so the free covers only those before it: if the
            // third name cannot be copied, used is 2 and two names are freed.
            if (user.name == nullptr) {
                regstore_free_users(list, used);
                return fail(error, REGSTORE_NOMEM, "out of memory");
            }
            ++used;
        }
    }
    status = transaction.commit(error);
    // A list that was read completely is still dropped when the commit fails; otherwise the caller
    // would get an error and an array to free at once.
    if (status != REGSTORE_OK) {
        regstore_free_users(list, used);
        return status;
    }
    *users = list;
    *count = used;
    return REGSTORE_OK;
}

// Accepts an empty listing as regstore_list_users returns it, NULL and 0. count must be the one
// returned with the array: a larger one would free pointers beyond the filled records, a smaller
// one would leak names.
void regstore_free_users(regstore_user *users, size_t count) {
    if (users == nullptr) return;
    for (size_t i = 0; i < count; ++i) free(users[i].name);
    free(users);
}

int regstore_add_group(regstore *store, const char *domain, const char *group, char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (bad_name(group)) return missing(error, "group name");
    StoreLock lock(store, error);
    if (lock.status() != REGSTORE_OK) return lock.status();
    Transaction transaction(store, true);
    int64_t domain_id = 0;
    int status = transaction.begin(error);
    if (status == REGSTORE_OK) status = find_domain(store, domain, &domain_id, error);
    if (status != REGSTORE_OK) return status;
    {
        Query query(store, kAddGroup);
        query.bind_int(1, domain_id);
        query.bind_text(2, group);
        int rc = query.step();
        // The insert itself finds the duplicate, so two connections that add the same group cannot
        // both succeed.
        if (rc == SQLITE_CONSTRAINT_UNIQUE) {
            return fail(error, REGSTORE_DUPLICATE, "group '%s' exists already", group);
        }
        if (rc != SQLITE_DONE) return db_failure(store, rc, error);
    }
    return transaction.commit(error);
}

// The group is looked up within the given domain, so naming a group that exists only in another
// domain gives REGSTORE_NO_GROUP and removes nothing. As with users, one statement on the group's
// row is all that runs; memberships have no step of their own here.
int regstore_remove_group(regstore *store, const char *domain, const char *group,
                          char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (bad_name(group)) return missing(error, "group name");
    StoreLock lock(store, error);
    if (lock.status() != REGSTORE_OK) return lock.status();
    Transaction transaction(store, true);
    int64_t domain_id = 0;
    int64_t group_id = 0;
    int status = transaction.begin(error);
    if (status == REGSTORE_OK) status = find_domain(store, domain, &domain_id, error);
    if (status == REGSTORE_OK) status = find_group(store, domain_id, group, &group_id, error);
    if (status == REGSTORE_OK) status = change_row(store, kRemoveGroup, group_id, error);
    if (status == REGSTORE_OK) status = transaction.commit(error);
    return status;
}

int regstore_list_groups(regstore *store, const char *domain, char ***names, size_t *count,
                         char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (names == nullptr || count == nullptr) return missing(error, "output");
    *names = nullptr;
    *count = 0;
    StoreLock lock(store, error);
    if (lock.status() != REGSTORE_OK) return lock.status();
    Transaction transaction(store, false);
    int64_t domain_id = 0;
    int status = transaction.begin(error);
    if (status == REGSTORE_OK) status = find_domain(store, domain, &domain_id, error);
    if (status != REGSTORE_OK) return status;
    // Kept local until the commit has succeeded, unlike in regstore_list_domains, where no commit
    // follows. When collect_names fails it has freed its array itself and list is still NULL, so
    // the free below does nothing.
    char **list = nullptr;
    size_t used = 0;
    {
        Query query(store, kListGroups);
        query.bind_int(1, domain_id);
        status = collect_names(store, query, &list, &used, error);
    }
    if (status == REGSTORE_OK) status = transaction.commit(error);
    if (status != REGSTORE_OK) {
        regstore_free_names(list, used);
        return status;
    }
    *names = list;
    *count = used;
    return REGSTORE_OK;
}

// Group and user are both looked up under the same domain_id, so a membership cannot join a group
// and a user of different domains. The order is domain, group, user: if neither the group nor the
// user exists, the answer is REGSTORE_NO_GROUP.
int regstore_add_member(regstore *store, const char *domain, const char *group,
                        const char *user, char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (bad_name(group)) return missing(error, "group name");
    if (bad_name(user)) return missing(error, "user name");
    StoreLock lock(store, error);
    if (lock.status() != REGSTORE_OK) return lock.status();
    Transaction transaction(store, true);
    int64_t domain_id = 0;
    int64_t group_id = 0;
    int64_t user_id = 0;
    int status = transaction.begin(error);
    if (status == REGSTORE_OK) status = find_domain(store, domain, &domain_id, error);
    if (status == REGSTORE_OK) status = find_group(store, domain_id, group, &group_id, error);
    if (status == REGSTORE_OK) status = find_user(store, domain_id, user, &user_id, error);
    if (status != REGSTORE_OK) return status;
    {
        Query query(store, kAddMember);
        // The group id is parameter 1 and the user id parameter 2, here and in kRemoveMember. Both
        // are plain integers, so the compiler would not notice a swap.
        query.bind_int(1, group_id);
        query.bind_int(2, user_id);
        int rc = query.step();
        if (rc == SQLITE_CONSTRAINT_UNIQUE) {
            return fail(error, REGSTORE_DUPLICATE, "user '%s' is a member of group '%s' already",
                        user, group);
        }
        if (rc != SQLITE_DONE) return db_failure(store, rc, error);
    }
    return transaction.commit(error);
}

int regstore_remove_member(regstore *store, const char *domain, const char *group,
                           const char *user, char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (bad_name(group)) return missing(error, "group name");
    if (bad_name(user)) return missing(error, "user name");
    StoreLock lock(store, error);
    if (lock.status() != REGSTORE_OK) return lock.status();
    Transaction transaction(store, true);
    int64_t domain_id = 0;
    int64_t group_id = 0;
    int64_t user_id = 0;
    int status = transaction.begin(error);
    if (status == REGSTORE_OK) status = find_domain(store, domain, &domain_id, error);
    if (status == REGSTORE_OK) status = find_group(store, domain_id, group, &group_id, error);
    if (status == REGSTORE_OK) status = find_user(store, domain_id, user, &user_id, error);
    if (status != REGSTORE_OK) return status;
    {
        Query query(store, kRemoveMember);
        query.bind_int(1, group_id);
        query.bind_int(2, user_id);
        int rc = query.step();
        if (rc != SQLITE_DONE) return db_failure(store, rc, error);
        // Deleting no row is not an error in SQLite: step() gives SQLITE_DONE either way, and only
        // the change count tells whether the membership existed. The count belongs to the
        // connection's latest change, so it has to be read before another statement writes, while
        // the handle is still locked.
        if (sqlite3_changes(store->db) == 0) {
            return fail(error, REGSTORE_NO_MEMBERSHIP, "user '%s' is not a member of group '%s'",
                        user, group);
        }
    }
    return transaction.commit(error);
}

// A user in no group gives REGSTORE_OK with NULL and 0. The user is looked up separately because
// an empty result alone could not tell that case from an unknown user.
int regstore_list_memberships(regstore *store, const char *domain, const char *user,
                              char ***names, size_t *count, char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (bad_name(user)) return missing(error, "user name");
    if (names == nullptr || count == nullptr) return missing(error, "output");
    *names = nullptr;
    *count = 0;
    StoreLock lock(store, error);
    if (lock.status() != REGSTORE_OK) return lock.status();
    Transaction transaction(store, false);
    int64_t user_id = 0;
    int status = transaction.begin(error);
    if (status == REGSTORE_OK) status = find_domain_user(store, domain, user, &user_id, error);
    if (status != REGSTORE_OK) return status;
    char **list = nullptr;
    size_t used = 0;
    {
        Query query(store, kListMemberships);
        query.bind_int(1, user_id);
        status = collect_names(store, query, &list, &used, error);
    }
    if (status == REGSTORE_OK) status = transaction.commit(error);
    // Reached with list NULL when collect_names failed and with the full array when the commit
    // did; in both cases *names and *count keep their NULL and 0.
    if (status != REGSTORE_OK) {
        regstore_free_names(list, used);
        return status;
    }
    *names = list;
    *count = used;
    return REGSTORE_OK;
}

}  // extern "C"
