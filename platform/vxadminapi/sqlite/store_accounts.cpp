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

/* A row's first column as a new text: false when out of memory. */
bool fill_name(char **name, Query &row) {
    *name = copy_text(row.text(0));
    // A null here tells the listing code that copying failed. The slot still holds that null, so
    // whatever cleans up a partial list meets a defined pointer.
    return *name != nullptr;
}

/* A domain's names that `id` gives (its groups, its administrators). */
int list_domain_names(regstore *store, const char *domain, StatementId id, char ***names,
                      size_t *count, char **error) {
    // The `false` and the null stand where regstore_list_memberships passes `true` and a user:
    // these lists depend on the domain alone. The arguments go on unchecked, so a new caller must
    // not rely on a check here.
    return list_rows(store, domain, false, nullptr, id, names, count, fill_name,
                     regstore_free_names, error);
}

// Looks the group up within one domain, so two domains may use the same group name without being
// confused. Call it inside the Session that will use the id; `*id` is written only when the group
// is found.
int find_group(regstore *store, int64_t domain_id, const char *group, int64_t *id, char **error) {
    Query query(store, kGroupId);
    query.bind_int(1, domain_id);
    query.bind_text(2, group);
    int rc = query.step();
    if (rc == SQLITE_ROW) {
        *id = query.integer(0);
        return REGSTORE_OK;
    }
    // SQLITE_DONE at the first step means the query ran and matched no row, which is the caller's
    // mistake. Other codes are failures of the database and are reported as such.
    if (rc == SQLITE_DONE) return fail(error, REGSTORE_NO_GROUP, "unknown group '%s'", group);
    return db_failure(store, rc, error);
}

/* Runs a statement on one row id that must change exactly that row. */
int change_row(regstore *store, StatementId id, int64_t row, char **error) {
    Query query(store, id);
    query.bind_int(1, row);
    int rc = query.step();
    // SQLITE_DONE says the statement ran to its end, not how many rows it touched;
    // regstore_remove_group has found the id in the same transaction just before.
    return rc == SQLITE_DONE ? REGSTORE_OK : db_failure(store, rc, error);
}

/* Checks the arguments of the administrator calls. */
int check_admin_args(char **error, const regstore *store, const char *domain, const char *admin_id,
                     const char *password) {
    // The checks run in this order and the first one that fails decides the message, so a call
    // with several bad arguments reports one of them.
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (bad_name(admin_id)) return missing(error, "administrator name");
    // An administrator must have a password, so null is refused here. For a user null is accepted
    // and means "no password" (make_hash, bind_hash).
    if (password == nullptr) return missing(error, "administrator password");
    return REGSTORE_OK;
}

/* Keeps a stored hash for checking after the lock is given up; one too long
 * to be a hash is left out and so never matches. */
void keep_hash(char hash[PWHASH_TEXT_MAX], const char *stored) {
    // The limit counts the terminator: the longest text kept has PWHASH_TEXT_MAX - 1 characters,
    // and `length + 1` copies its final zero too. A longer one leaves the buffer as the caller set
    // it, so the caller must initialise it first.
    size_t length = strlen(stored);
    if (length < PWHASH_TEXT_MAX) memcpy(hash, stored, length + 1);
}

/* Adds (`add`) or removes a user's membership of a group. */
int change_membership(regstore *store, const char *domain, const char *group, const char *user,
                      bool add, char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (bad_name(group)) return missing(error, "group name");
    if (bad_name(user)) return missing(error, "user name");
    Session session(store, true, error);
    int64_t domain_id = 0;
    int64_t group_id = 0;
    int64_t user_id = 0;
    // The group and the user are both looked up with the same `domain_id`, so a membership cannot
    // join a group of one domain to a user of another. Each lookup runs only if the one before
    // succeeded, and the first failure is the one reported.
    int status = session.begin_in_domain(domain, &domain_id, error);
    if (status == REGSTORE_OK) status = find_group(store, domain_id, group, &group_id, error);
    if (status == REGSTORE_OK) status = find_user(store, domain_id, user, &user_id, error);
    if (status != REGSTORE_OK) return status;
    {
        // Both statements take the group as parameter 1 and the user as parameter 2, which lets
        // them share the binding; a changed statement must keep that order.
        Query query(store, add ? kAddMember : kRemoveMember);
        query.bind_int(1, group_id);
        query.bind_int(2, user_id);
        int rc = query.step();
        // This is an extended result code, 2067, that is 19 (SQLITE_CONSTRAINT) plus 8 * 256. A
        // plain 19, or another kind of constraint such as a foreign key, does not match and goes
        // to db_failure.
        if (add && rc == SQLITE_CONSTRAINT_UNIQUE) {
            return fail(error, REGSTORE_DUPLICATE, "user '%s' is a member of group '%s' already",
                        user, group);
        }
        if (rc != SQLITE_DONE) return db_failure(store, rc, error);
        // A removal that matches no row still ends in SQLITE_DONE, so only the change count tells
        // that there was no membership. Read it before another changing statement runs on this
        // connection, which would replace it.
        if (!add && sqlite3_changes(store->db) == 0) {
            return fail(error, REGSTORE_NO_MEMBERSHIP, "user '%s' is not a member of group '%s'",
                        user, group);
        }
    }
    // The braces above have ended the Query by now, so the statement is no longer in use when the
    // transaction commits. The error returns inside them leave without committing.
    return session.commit(error);
}

/* Hash of a password, or an empty text for "no password". A password the
 * hash cannot take is refused by the rule, not as a failure of hashing. */
int make_hash(const char *password, char hash[PWHASH_TEXT_MAX], char **error) {
    // Set before any return, so that the buffer holds a proper text on the paths that never reach
    // pwhash_make.
    hash[0] = '\0';
    if (password == nullptr) return REGSTORE_OK;
    // The limit is in bytes and inclusive: a password of exactly PWHASH_PASSWORD_MAX bytes passes,
    // and a letter that takes two bytes in UTF-8 counts as two.
    if (strlen(password) > PWHASH_PASSWORD_MAX) {
        return fail(error, REGSTORE_INVALID, "the password is longer than %d bytes",
                    PWHASH_PASSWORD_MAX);
    }
    if (pwhash_make(password, hash) != 0) {
        return fail(error, REGSTORE_FAILED, "cannot hash the password");
    }
    return REGSTORE_OK;
}

/* Checks the arguments of a user call that sets a password, then hashes
 * the password (make_hash). */
int check_user_and_hash(char **error, const regstore *store, const char *domain, const char *name,
                        const char *password, char hash[PWHASH_TEXT_MAX]) {
    // The arguments come first, so that a call with a bad name fails before the costly hashing.
    int status = check_user_args(error, store, domain, name);
    if (status == REGSTORE_OK) status = make_hash(password, hash, error);
    return status;
}

/* A password's hash as parameter `index`, or NULL for "no password". */
void bind_hash(Query &query, int index, const char *password, const char *hash) {
    // The choice rests on `password`, not on the hash: null stores NULL, while an empty but
    // non-null password has gone through pwhash_make like any other and stores its hash.
    if (password != nullptr) {
        query.bind_text(index, hash);
    } else {
        query.bind_null(index);
    }
}

/* Adds a named row of `domain` (an administrator, a user, a group) with
 * statement `id`, in one write transaction: the domain's id is parameter 1,
 * `name` parameter 2, and `bind_rest(query)` binds the others. A name the
 * domain has already fails as `taken(error)` says. */
template <typename BindRest, typename Taken>
int add_in_domain(regstore *store, const char *domain, StatementId id, const char *name,
                  BindRest bind_rest, Taken taken, char **error) {
    Session session(store, true, error);
    int64_t domain_id = 0;
    int status = session.begin_in_domain(domain, &domain_id, error);
    // An unknown domain ends the call here, before the statement is bound, so `bind_rest` and
    // `taken` are not called.
    if (status != REGSTORE_OK) return status;
    {
        Query query(store, id);
        query.bind_int(1, domain_id);
        query.bind_text(2, name);
        // Parameters 1 and 2 are bound already, so `bind_rest` starts at 3: regstore_add_user
        // binds the hash as 3 and the valid flag as 4, regstore_add_group binds nothing.
        bind_rest(query);
        int rc = query.step();
        // The insert itself finds the duplicate, with no lookup beforehand. `taken` supplies both
        // the message and the returned status, since only the caller knows what kind of row it is
        // adding.
        if (rc == SQLITE_CONSTRAINT_UNIQUE) return taken(error);
        if (rc != SQLITE_DONE) return db_failure(store, rc, error);
    }
    return session.commit(error);
}

/* Runs statement `id` on one user of `domain`, in one write transaction:
 * the user's id is parameter 1, and `bind_rest(query)` binds the others. */
template <typename BindRest>
int change_user(regstore *store, const char *domain, const char *name, StatementId id,
                BindRest bind_rest, char **error) {
    Session session(store, true, error);
    int64_t user_id = 0;
    // Finds the domain's user inside the write transaction, so the id still names that user when
    // the statement below runs.
    int status = session.begin_for_user(domain, name, &user_id, error);
    if (status != REGSTORE_OK) return status;
    {
        Query query(store, id);
        query.bind_int(1, user_id);
        // Parameter 1 is the user's id, so `bind_rest` starts at 2. A statement that needs no more
        // gets an empty lambda, as in regstore_remove_user.
        bind_rest(query);
        int rc = query.step();
        if (rc != SQLITE_DONE) return db_failure(store, rc, error);
    }
    return session.commit(error);
}

/* Reads the row of user `name` of `domain` (kDomainUserRow: id, valid,
 * password_hash) in one read transaction: `read(row)` takes what it needs
 * before the transaction ends. */
template <typename Read>
int read_user_row(regstore *store, const char *domain, const char *name, Read read, char **error) {
    Session session(store, false, error);
    int status = session.begin(error);
    if (status != REGSTORE_OK) return status;
    {
        Query query(store, kDomainUserRow);
        // Leaves the query standing on the user's row when it succeeds; `read` may look at the
        // columns only after that.
        status = step_domain_user_row(store, query, domain, name, error);
        if (status != REGSTORE_OK) return status;
        // `read` has to copy what it keeps: a column's text belongs to the statement, and the
        // Query ends at the next brace. keep_hash copies the text, and regstore_get_user takes a
        // number.
        read(query);
    }
    // `read` has run by now, so a failing commit returns an error although the caller's variable
    // is already written. Results count only with REGSTORE_OK.
    return session.commit(error);
}

} /* namespace */

extern "C" {

int regstore_add_domain(regstore *store, const char *domain, char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    // A single statement with no lookup before it needs no Session: SQLite runs it as a
    // transaction of its own, and the lock keeps the handle to this call meanwhile.
    StoreLock lock(store, error);
    if (lock.status() != REGSTORE_OK) return lock.status();
    Query query(store, kAddDomain);
    query.bind_text(1, domain);
    int rc = query.step();
    if (rc == SQLITE_DONE) return REGSTORE_OK;
    if (rc == SQLITE_CONSTRAINT_UNIQUE) {
        return fail(error, REGSTORE_DUPLICATE, "domain '%s' exists already", domain);
    }
    return db_failure(store, rc, error);
}

int regstore_list_domains(regstore *store, char ***names, size_t *count, char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    // Both outputs are checked before either is written, then cleared before the lock is taken, so
    // a failure to lock leaves a null list and a count of 0.
    if (names == nullptr || count == nullptr) return missing(error, "output");
    *names = nullptr;
    *count = 0;
    StoreLock lock(store, error);
    if (lock.status() != REGSTORE_OK) return lock.status();
    Query query(store, kListDomains);
    // Domains belong to no other domain, so there is none to look up first; the rows are collected
    // directly, where the other lists go through list_rows.
    return collect_rows(store, query, names, count, fill_name, regstore_free_names, error);
}

int regstore_add_admin(regstore *store, const char *domain, const char *admin_id,
                       const char *password, char **error) {
    int status = check_admin_args(error, store, domain, admin_id, password);
    if (status != REGSTORE_OK) return status;
    char hash[PWHASH_TEXT_MAX];
    // Hashing is slow by design, so it happens before add_in_domain opens its Session and other
    // users of the handle do not wait for it. The price is a wasted hash when the name turns out
    // to be taken.
    status = make_hash(password, hash, error);
    if (status != REGSTORE_OK) return status;
    // The lambdas refer to this function's locals, which works because add_in_domain calls them
    // before it returns; they must not be stored for later.
    return add_in_domain(
        store, domain, kAddAdmin, admin_id, [&](Query &query) { query.bind_text(3, hash); },
        [&](char **message) {
            return fail(message, REGSTORE_DUPLICATE,
                        "administrator '%s' exists already in domain '%s'", admin_id, domain);
        },
        error);
}

int regstore_verify_admin(regstore *store, const char *domain, const char *admin_id,
                          const char *password, char **error) {
    int status = check_admin_args(error, store, domain, admin_id, password);
    if (status != REGSTORE_OK) return status;

    char hash[PWHASH_TEXT_MAX] = "";
    {
        // This block limits the Session to the lookup: the stored hash is copied out, and the
        // Session ends at the closing brace, before any key derivation.
        Session session(store, false, error);
        int64_t domain_id = 0;
        status = session.begin_in_domain(domain, &domain_id, error);
        if (status == REGSTORE_OK) {
            Query query(store, kAdminHash);
            query.bind_int(1, domain_id);
            query.bind_text(2, admin_id);
            int rc = query.step();
            if (rc == SQLITE_ROW) {
                keep_hash(hash, query.text(0));
            } else if (rc == SQLITE_DONE) {
                // Sets the status instead of returning, so that control reaches pwhash_burn below.
                // An early return here would make an unknown name answer faster than a wrong
                // password.
                status = fail(error, REGSTORE_NO_ADMIN, "unknown administrator '%s' in domain '%s'",
                              admin_id, domain);
            } else {
                status = db_failure(store, rc, error);
            }
        }
        // Commits only after a successful read. If the commit fails, its status replaces
        // REGSTORE_OK and the password is not compared.
        if (status == REGSTORE_OK) status = session.commit(error);
    }
    /* The key derivation runs outside the handle's lock and costs the same
     * whether or not the name was found. */
    if (status == REGSTORE_NO_DOMAIN || status == REGSTORE_NO_ADMIN) {
        pwhash_burn(password);
        return status;
    }
    // What remains here are failures of the store, which say nothing about the name or the
    // password.
    if (status != REGSTORE_OK) return status;
    int match = pwhash_verify(password, hash);
    // The result is kept in `match` first, because the hash is gone after this. OPENSSL_cleanse is
    // used since a compiler may drop a plain memset of a buffer that is not read again.
    OPENSSL_cleanse(hash, sizeof hash);
    if (!match) {
        return fail(error, REGSTORE_BAD_PASSWORD, "wrong password for administrator '%s'",
                    admin_id);
    }
    return REGSTORE_OK;
}

int regstore_list_admins(regstore *store, const char *domain, char ***names, size_t *count,
                         char **error) {
    return list_domain_names(store, domain, kListAdmins, names, count, error);
}

int regstore_add_user(regstore *store, const char *domain, const char *name, const char *password,
                      int valid, char **error) {
    char hash[PWHASH_TEXT_MAX];
    // A null `password` passes and leaves the hash empty; bind_hash then stores NULL, and the user
    // exists without a password.
    int status = check_user_and_hash(error, store, domain, name, password, hash);
    if (status != REGSTORE_OK) return status;
    return add_in_domain(
        store, domain, kAddUser, name,
        [&](Query &query) {
            bind_hash(query, 3, password, hash);
            // Stores any non-zero value as 1, so a caller's 7 is kept as 1 and the column holds 0
            // or 1.
            query.bind_int(4, valid != 0 ? 1 : 0);
        },
        [&](char **message) {
            return fail(message, REGSTORE_DUPLICATE, "user '%s' exists already", name);
        },
        error);
}

int regstore_remove_user(regstore *store, const char *domain, const char *name, char **error) {
    int status = check_user_args(error, store, domain, name);
    if (status != REGSTORE_OK) return status;
    return change_user(
        store, domain, name, kRemoveUser, [](Query &) {}, error);
}

int regstore_get_user(regstore *store, const char *domain, const char *name, int *valid,
                      char **error) {
    int status = check_user_args(error, store, domain, name);
    if (status != REGSTORE_OK) return status;
    if (valid == nullptr) return missing(error, "output");
    // Column 1 of kDomainUserRow is the valid flag, reduced to 0 or 1 again on the way out. An
    // unknown user fails before the lambda runs and leaves `*valid` untouched.
    return read_user_row(
        store, domain, name, [&](Query &row) { *valid = row.integer(1) != 0 ? 1 : 0; }, error);
}

int regstore_set_user_valid(regstore *store, const char *domain, const char *name, int valid,
                            char **error) {
    int status = check_user_args(error, store, domain, name);
    if (status != REGSTORE_OK) return status;
    return change_user(
        store, domain, name, kSetUserValid,
        [&](Query &query) { query.bind_int(2, valid != 0 ? 1 : 0); }, error);
}

int regstore_set_user_password(regstore *store, const char *domain, const char *name,
                               const char *password, char **error) {
    char hash[PWHASH_TEXT_MAX];
    // A null password is not an error: it replaces the stored hash with NULL and so takes the
    // user's password away. The hash is made before change_user looks the user up.
    int status = check_user_and_hash(error, store, domain, name, password, hash);
    if (status != REGSTORE_OK) return status;
    return change_user(
        store, domain, name, kSetUserPassword,
        [&](Query &query) { bind_hash(query, 2, password, hash); }, error);
}

int regstore_check_user_password(regstore *store, const char *domain, const char *name,
                                 const char *password, char **error) {
    int status = check_user_args(error, store, domain, name);
    if (status != REGSTORE_OK) return status;
    // Null means "no password" when setting one, but here there must be something to compare, so
    // it is refused.
    if (password == nullptr) return missing(error, "password");
    char hash[PWHASH_TEXT_MAX] = "";
    // Copies column 2, the stored hash, while the row is still readable; the comparison follows
    // once read_user_row has returned and its Session has ended.
    status = read_user_row(
        store, domain, name, [&](Query &row) { keep_hash(hash, row.text(2)); }, error);
    if (status != REGSTORE_OK) return status;
    // An empty hash fails the first test, so pwhash_verify is not called and the answer is a wrong
    // password: a user without one cannot be matched, not even by an empty password.
    int match = hash[0] != '\0' && pwhash_verify(password, hash);
    OPENSSL_cleanse(hash, sizeof hash);
    if (!match) {
        return fail(error, REGSTORE_BAD_PASSWORD, "wrong password for user '%s'", name);
    }
    return REGSTORE_OK;
}

int regstore_list_users(regstore *store, const char *domain, regstore_user **users, size_t *count,
                        char **error) {
    // The lambda fills one entry per row and returns false when the name could not be copied. All
    // three fields are set before that return, so even the failed entry is fit for
    // regstore_free_users.
    return list_rows(
        store, domain, false, nullptr, kListUsers, users, count,
        [](regstore_user *user, Query &row) {
            user->name = copy_text(row.text(0));
            user->valid = row.integer(1) != 0 ? 1 : 0;
            user->has_password = row.integer(2) != 0 ? 1 : 0;
            return user->name != nullptr;
        },
        regstore_free_users, error);
}

void regstore_free_users(regstore_user *users, size_t count) {
    if (users == nullptr) return;
    // The names go before the array that holds their pointers. free accepts null, so an entry
    // whose name was not copied does no harm; the names come from copy_text, which must therefore
    // allocate with malloc.
    for (size_t i = 0; i < count; ++i) free(users[i].name);
    free(users);
}

int regstore_add_group(regstore *store, const char *domain, const char *group, char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (bad_name(group)) return missing(error, "group name");
    return add_in_domain(
        store, domain, kAddGroup, group, [](Query &) {},
        [&](char **message) {
            return fail(message, REGSTORE_DUPLICATE, "group '%s' exists already", group);
        },
        error);
}

int regstore_remove_group(regstore *store, const char *domain, const char *group, char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (bad_name(group)) return missing(error, "group name");
    Session session(store, true, error);
    int64_t domain_id = 0;
    int64_t group_id = 0;
    int status = session.begin_in_domain(domain, &domain_id, error);
    // Finds the group and removes it in one write transaction. Each step runs only if the last one
    // succeeded, so the commit is reached only after the removal, and an unknown group is reported
    // without running kRemoveGroup.
    if (status == REGSTORE_OK) status = find_group(store, domain_id, group, &group_id, error);
    if (status == REGSTORE_OK) status = change_row(store, kRemoveGroup, group_id, error);
    if (status == REGSTORE_OK) status = session.commit(error);
    return status;
}

int regstore_list_groups(regstore *store, const char *domain, char ***names, size_t *count,
                         char **error) {
    return list_domain_names(store, domain, kListGroups, names, count, error);
}

int regstore_add_member(regstore *store, const char *domain, const char *group, const char *user,
                        char **error) {
    // Adding and removing share change_membership, so both check and look up in the same order;
    // they differ in the statement and in the failure they name: a duplicate here, a missing
    // membership in regstore_remove_member.
    return change_membership(store, domain, group, user, true, error);
}

int regstore_remove_member(regstore *store, const char *domain, const char *group, const char *user,
                           char **error) {
    return change_membership(store, domain, group, user, false, error);
}

int regstore_list_memberships(regstore *store, const char *domain, const char *user, char ***names,
                              size_t *count, char **error) {
    // `true` says that the list concerns a user, whose name follows; the other lists in this file
    // pass `false` and null.
    return list_rows(store, domain, true, user, kListMemberships, names, count, fill_name,
                     regstore_free_names, error);
}

} /* extern "C" */
