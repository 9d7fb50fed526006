/*
 * Internals of the registry store shared by its source files: the handle,
 * the prepared-statement cache, error reporting and transactions.
 *
 * Every public store function takes the handle's mutex for its whole run
 * (StoreLock), so the connection and the statement cache are used by one
 * thread at a time. Statements are prepared on first use and kept until the
 * handle is closed; a Query resets its statement when it goes out of scope,
 * so no statement stays active between calls.
 */
#ifndef VXADMINAPI_STORE_INTERNAL_H
#define VXADMINAPI_STORE_INTERNAL_H

#include <stdint.h>
#include <sys/types.h>

#include <mutex>

#include <sqlite3.h>

#include "registry_store.h"

namespace regstore_internal {

enum StatementId {
    kBegin,
    kBeginImmediate,
    kCommit,
    kRollback,
    kDomainId,
    kAddDomain,
    kListDomains,
    kAddAdmin,
    kAdminHash,
    kAddUser,
    kUserRow,
    kRemoveUser,
    kSetUserValid,
    kSetUserPassword,
    kListUsers,
    kAddGroup,
    kGroupId,
    kRemoveGroup,
    kListGroups,
    kAddMember,
    kRemoveMember,
    kListMemberships,
    kUpsertCredential,
    kInsertCredential,
    kGetCredential,
    kListCredentials,
    kRemoveCredential,
    kStatementCount
};

}  // namespace regstore_internal

struct regstore {
    std::mutex lock;
    sqlite3 *db = nullptr;
    char *path = nullptr;  // resolved path of the file that was opened
    dev_t device = 0;      // identity of that file, checked before each call
    ino_t inode = 0;
    sqlite3_stmt *statements[regstore_internal::kStatementCount] = {};
};

namespace regstore_internal {

/* Stores a formatted message in *error (freeing an earlier one) and returns
 * `status`. A NULL `error` only returns the status. */
int fail(char **error, int status, const char *format, ...) __attribute__((format(printf, 3, 4)));

/* Turns an SQLite result into a status and a message: I/O errors, locks held
 * past the timeout, damaged or vanished files become REGSTORE_UNAVAILABLE. */
int db_failure(regstore *store, int rc, char **error);

/* True for NULL or empty names. */
inline bool bad_name(const char *name) { return name == nullptr || *name == '\0'; }

/* Takes the handle's mutex and checks that the registry file is still the
 * one that was opened; `status` is REGSTORE_OK or the failure. */
class StoreLock {
public:
    StoreLock(regstore *store, char **error);
    int status() const { return status_; }

private:
    std::lock_guard<std::mutex> guard_;
    int status_;
};

/* One use of a cached statement: bind, step, read columns. Bind failures are
 * remembered and returned by the next step(). */
class Query {
public:
    Query(regstore *store, StatementId id);
    ~Query();
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;

    void bind_text(int index, const char *text);
    void bind_int(int index, int64_t value);
    void bind_null(int index);
    /* SQLITE_ROW, SQLITE_DONE or an error code. */
    int step();
    const char *text(int column);
    int64_t integer(int column);

private:
    sqlite3_stmt *statement_ = nullptr;
    int rc_ = SQLITE_OK;
};

/* A transaction that rolls back unless committed. write=true takes the
 * write lock at once (BEGIN IMMEDIATE), waiting up to the busy timeout. */
class Transaction {
public:
    Transaction(regstore *store, bool write) : store_(store), write_(write) {}
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    int begin(char **error);
    int commit(char **error);

private:
    regstore *store_;
    bool write_;
    bool active_ = false;
};

/* Looks a domain's row id up; REGSTORE_NO_DOMAIN when absent. */
int find_domain(regstore *store, const char *domain, int64_t *id, char **error);
/* Looks a user's row id up in a domain; REGSTORE_NO_USER when absent. */
int find_user(regstore *store, int64_t domain_id, const char *name, int64_t *id, char **error);
/* Both of the above. */
int find_domain_user(regstore *store, const char *domain, const char *name, int64_t *user_id,
                     char **error);

/* strdup that returns NULL on exhaustion. */
char *copy_text(const char *text);

}  // namespace regstore_internal

#endif /* VXADMINAPI_STORE_INTERNAL_H */
