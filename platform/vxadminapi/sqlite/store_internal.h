/*
 * Internals of the registry store shared by its source files: the handle,
 * the prepared-statement cache, error reporting and transactions.
 *
 * Every public store function takes the handle's mutex for its whole run
 * (StoreLock), so the connection and the statement cache are used by one
 * thread at a time. Statements are prepared on first use and kept until the
 * handle is closed; a Query resets its statement when it goes out of scope,
 * so no statement stays active between calls.
 *
 * A read may leave its transaction open for the next read on the handle
 * (the snapshot window, regstore_set_snapshot_window): then the handle is
 * inside a read transaction between calls, for at most the window, and
 * until any write made through this library in the process.
 */
#ifndef VXADMINAPI_STORE_INTERNAL_H
#define VXADMINAPI_STORE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>

#include <atomic>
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
    kListAdmins,
    kAddUser,
    kUserRow,
    kDomainUserRow,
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

} /* namespace regstore_internal */

struct regstore {
    std::mutex lock;
    sqlite3 *db = nullptr;
    char *path = nullptr; /* resolved path of the file that was opened */
    dev_t device = 0;     /* identity of that file */
    ino_t inode = 0;
    /* An O_PATH descriptor of that file: fstat of it before each call sees
     * a file that was removed or renamed over (no links left) without a
     * lookup of the path, whose directory entry all threads would share.
     * Closing an O_PATH descriptor releases none of SQLite's POSIX locks on
     * the file, as closing any other descriptor of it would. */
    int identity_fd = -1;
    /* The path itself is looked up at most once per kPathCheckInterval (a
     * file moved away under another name, another file put in its place). */
    int64_t next_path_check_ns = 0;
    /* With a snapshot window the descriptor is looked at once per window
     * only (StoreLock), CLOCK_MONOTONIC_COARSE. */
    int64_t next_identity_check_ns = 0;
    /* The snapshot window (regstore_set_snapshot_window): 0, or how long a
     * read transaction may serve the reads that follow it. Set from any
     * thread; read under `lock`. */
    std::atomic<int64_t> snapshot_window_ns{0};
    /* The read transaction left open by the last read, under `lock`: it
     * serves reads until snapshot_until_ns (CLOCK_MONOTONIC) while the
     * process's write generation is still snapshot_generation. */
    bool in_snapshot = false;
    int64_t snapshot_until_ns = 0;
    uint64_t snapshot_generation = 0;
    /* The row id of the user the snapshot last looked up, by domain and
     * name: inside one snapshot it cannot change. Valid while in_snapshot
     * and snapshot_user_id > 0; names longer than the buffers are not kept. */
    int64_t snapshot_user_id = 0;
    char snapshot_domain[64] = "";
    char snapshot_user[128] = "";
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
 * write lock at once (BEGIN IMMEDIATE), waiting up to the busy timeout; it
 * first ends a snapshot the handle kept, and its end (commit or not) moves
 * the process's write generation on, which ends every other handle's
 * snapshot at its next read. A read reuses the handle's snapshot while it
 * is fresh, and with a snapshot window its commit keeps the transaction
 * open instead; a read that fails ends it. */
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

/* Ends the read transaction the handle kept between calls, if any. Under
 * the handle's lock. */
void end_snapshot(regstore *store);

/* 0 when the store's path still names the file it opened (device and
 * inode); else the errno of a failed stat(2), or -1 for another file. */
int path_names_other_file(const regstore *store);

/* Looks a domain's row id up; REGSTORE_NO_DOMAIN when absent. */
int find_domain(regstore *store, const char *domain, int64_t *id, char **error);
/* Looks a user's row id up in a domain; REGSTORE_NO_USER when absent. */
int find_user(regstore *store, int64_t domain_id, const char *name, int64_t *id, char **error);
/* Steps a kDomainUserRow query (id, valid, password_hash) to the row of user
 * `name` of domain `domain`, in one statement: REGSTORE_NO_DOMAIN or
 * REGSTORE_NO_USER when there is none, told apart only then. */
int step_domain_user_row(regstore *store, Query &query, const char *domain, const char *name,
                         char **error);
/* The row id of user `name` of domain `domain` (step_domain_user_row). */
int find_domain_user(regstore *store, const char *domain, const char *name, int64_t *user_id,
                     char **error);

/* strdup that returns NULL on exhaustion. */
char *copy_text(const char *text);

/* The SQL that gives an empty file the registry's schema (store_schema.cpp);
 * `registry-admin check` compares a file with it. */
extern const char kSchema[];

/* Opens a connection to `path` and checks that the file is a registry of a
 * format this library reads, holding no trigger or view it did not make;
 * `initialise` first gives an empty file the schema, and an older format
 * is migrated (store_schema.cpp). REGSTORE_OK with *out, else a status and
 * *error. */
int open_connection(const char *path, bool initialise, sqlite3 **out, char **error);

/* The triggers and views in the file of `db`: the library makes none, and
 * one that a hand edit left runs inside the library's own statements (a
 * trigger that sets `valid` back). Their names ("trigger keep_valid on
 * users, view users") go to `list`, cut to `size`, and their number to
 * *count. One query of sqlite_schema (store_check.cpp); an SQLite code. */
int foreign_schema_objects(sqlite3 *db, char *list, size_t size, int *count);

/* The usual argument failure: REGSTORE_INVALID, "<what> is missing". */
inline int missing(char **error, const char *what) {
    return fail(error, REGSTORE_INVALID, "%s is missing", what);
}

/* Checks the handle, domain and user name that most calls take. */
inline int check_user_args(char **error, const regstore *store, const char *domain,
                           const char *user) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (bad_name(user)) return missing(error, "user name");
    return REGSTORE_OK;
}

/* The frame of most store calls: the handle's lock, taken on construction,
 * and a transaction under it that rolls back unless committed. */
class Session {
  public:
    Session(regstore *store, bool write, char **error)
        : lock_(store, error), transaction_(store, write), store_(store) {}

    /* The lock's failure, or begins the transaction. */
    int begin(char **error) {
        if (lock_.status() != REGSTORE_OK) return lock_.status();
        return transaction_.begin(error);
    }
    /* begin(), then looks the domain up, or the domain's user. */
    int begin_in_domain(const char *domain, int64_t *domain_id, char **error) {
        int status = begin(error);
        if (status == REGSTORE_OK) status = find_domain(store_, domain, domain_id, error);
        return status;
    }
    int begin_for_user(const char *domain, const char *user, int64_t *user_id, char **error) {
        int status = begin(error);
        if (status == REGSTORE_OK) status = find_domain_user(store_, domain, user, user_id, error);
        return status;
    }
    int commit(char **error) { return transaction_.commit(error); }

  private:
    StoreLock lock_; /* declared first: released after the transaction ends */
    Transaction transaction_;
    regstore *store_;
};

/* Steps `query` to its end into a new malloc'ed array, one element a row:
 * fill(&element, query) sets it up and returns false when memory runs out
 * (leaving nothing of that element to free). On failure everything read is
 * given back through release(list, used) and *rows is left alone. */
template <typename T, typename Fill>
int collect_rows(regstore *store, Query &query, T **rows, size_t *count, Fill fill,
                 void (*release)(T *, size_t), char **error) {
    T *list = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    for (;;) {
        int rc = query.step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            release(list, used);
            return db_failure(store, rc, error);
        }
        if (used == capacity) {
            size_t larger = capacity == 0 ? 8 : capacity * 2;
            T *grown = static_cast<T *>(realloc(list, larger * sizeof *grown));
            if (grown == nullptr) {
                release(list, used);
                return fail(error, REGSTORE_NOMEM, "out of memory");
            }
            list = grown;
            capacity = larger;
        }
        if (!fill(&list[used], query)) {
            release(list, used);
            return fail(error, REGSTORE_NOMEM, "out of memory");
        }
        ++used;
    }
    *rows = list;
    *count = used;
    return REGSTORE_OK;
}

/* A listing of a domain's rows (`of_user` false) or of one of its user's
 * (`of_user`): checks the arguments and the outputs, empties the outputs,
 * and in one read transaction steps statement `id`, with the domain's or
 * the user's id as parameter 1, through collect_rows. On success the rows
 * go to *rows and *count; on a failure they are released. */
template <typename T, typename Fill>
int list_rows(regstore *store, const char *domain, bool of_user, const char *user, StatementId id,
              T **rows, size_t *count, Fill fill, void (*release)(T *, size_t), char **error) {
    if (store == nullptr) return missing(error, "registry handle");
    if (bad_name(domain)) return missing(error, "domain name");
    if (of_user && bad_name(user)) return missing(error, "user name");
    if (rows == nullptr || count == nullptr) return missing(error, "output");
    *rows = nullptr;
    *count = 0;
    Session session(store, false, error);
    int64_t owner = 0;
    int status = of_user ? session.begin_for_user(domain, user, &owner, error)
                         : session.begin_in_domain(domain, &owner, error);
    if (status != REGSTORE_OK) return status;
    T *list = nullptr;
    size_t used = 0;
    {
        Query query(store, id);
        query.bind_int(1, owner);
        status = collect_rows(store, query, &list, &used, fill, release, error);
    }
    if (status == REGSTORE_OK) status = session.commit(error);
    if (status != REGSTORE_OK) {
        release(list, used);
        return status;
    }
    *rows = list;
    *count = used;
    return REGSTORE_OK;
}

} /* namespace regstore_internal */

#endif /* VXADMINAPI_STORE_INTERNAL_H */
