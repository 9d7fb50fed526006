/*
 * registry_store: the registry database itself, an SQLite file.
 *
 * This is the one place that knows the schema and holds the SQL. Both
 * libvxadminapi.so and the registry-admin tool are built over it, and test
 * fixtures use it to provision registry files. It is a static library
 * (target `vxadminapi_store`, position independent); it exports nothing from
 * libvxadminapi.so.
 * libvxadminapi.so reaches it only through the storage seam, whose SQLite
 * side is sqlite_storage.cpp in this folder (storage/storage.h).
 *
 * The statuses, the credential record and the functions that release
 * records and arrays are the storage seam's vocabulary (storage_records.h),
 * shared with the directory storage.
 *
 * Conventions
 *  - Every function returns a status, REGSTORE_OK (0) on success.
 *  - `error` may be NULL. Otherwise, on failure, *error receives a message
 *    from malloc that the caller releases with free(); a message already in
 *    *error is freed before it is replaced. On success *error is left alone.
 *    Messages name the object concerned but never contain a password.
 *  - Texts are zero-terminated byte strings, stored and compared exactly as
 *    given (no case folding, no trimming). Names (domain, administrator,
 *    user, group) and resource ids must be non-empty; a NULL or empty one
 *    gives REGSTORE_INVALID. Every value reaches SQLite as a bound parameter.
 *  - Users, groups and administrators belong to one domain; the same name
 *    may exist in several domains. Memberships join a user and a group of the
 *    same domain. A stored credential belongs to one user and is identified
 *    by (resource id, resource type).
 *  - Passwords of administrators and users are stored only as salted
 *    yescrypt hashes in the format of the system's password file
 *    ("$y$j9T$<salt>$<hash>", libxcrypt's crypt_r), at libxcrypt's default
 *    cost unless ZNADMIN_HASH_COST says otherwise (password_hash.h: it may
 *    lower the cost only in a build with the test controls). Hashes of the
 *    two earlier PBKDF2-HMAC-SHA256 forms still verify; setting a password
 *    again stores yescrypt. Stored
 *    credential passwords must be handed back as they were given, so they are
 *    kept as given: the file is created with mode 0600.
 *  - Records and arrays handed out are allocated with malloc and released
 *    with the matching regstore_free_* function (regstore_free_users here,
 *    the others in storage_records.h).
 *  - Ids of domains, users and groups are never handed out twice
 *    (AUTOINCREMENT), so rows that a hand edit left behind never pass to a
 *    new user or group. Opening a file of the first format with write
 *    access migrates it, in one transaction (see store_core.cpp).
 *  - A regstore handle owns one SQLite connection (WAL journal, 2000 ms busy
 *    timeout). Calls on one handle are serialised by the handle; distinct
 *    handles on one file may be used from distinct threads at once. Before
 *    every operation the handle checks that the file it opened still has a
 *    link (a removed file, or one renamed over, is seen at once; with a
 *    snapshot window, within the window), and at most every 100 ms that it
 *    is still the one at its path; a removed or replaced file, an I/O
 *    error, a lock held past the timeout or a damaged file give
 *    REGSTORE_UNAVAILABLE.
 *  - The process's SQLite settings are the host's: only when asked
 *    (ZNADMIN_SQLITE_MEMSTATUS=0, ZNADMIN_SQLITE_SPIN=1) does the first
 *    open switch SQLite's memory statistics off or give SQLite spinning
 *    mutexes (sqlite_mutex.h), and only if SQLite has not started already
 *    (store_core.cpp; doc/registry.md says what the process gives up). libvxadminapi.so keeps a read lock on each file it
 *    has sessions on (regstore_hold_read_lock below, shared_connections.h);
 *    ZNADMIN_SQLITE_READ_LOCK=0 keeps none.
 *  - No function throws.
 */
#ifndef VXADMINAPI_REGISTRY_STORE_H
#define VXADMINAPI_REGISTRY_STORE_H

#include <stddef.h>
#include <stdint.h>

#include "storage_records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct regstore regstore;

/* regstore_open flags. */
enum {
    REGSTORE_OPEN_EXISTING = 0, /* the file must exist and be a registry */
    REGSTORE_OPEN_CREATE = 1,   /* create an empty registry if absent */
    REGSTORE_OPEN_EXCLUSIVE = 2 /* with CREATE: fail with DUPLICATE if present */
};

/* Opens the registry file at `path` and stores a new handle in *store (NULL
 * on failure). A new file is created with mode 0600 and an empty schema. A
 * missing file (without CREATE), a file that is not a registry, or one that
 * holds a trigger or view (the library makes none; the message names them)
 * gives REGSTORE_UNAVAILABLE. Triggers and views stay off on the handle's
 * connection, so one made while it is open does nothing. */
int regstore_open(const char *path, int flags, regstore **store, char **error);

/* Closes the connection and frees the handle. NULL is ignored. */
void regstore_close(regstore *store);
/* 1 when both handles were opened on one file: the same resolved path and
 * the same file (device and inode), else 0. */
int regstore_same_file(const regstore *a, const regstore *b);

/* A read lock kept on the file of `store` for the whole process
 * (store_read_lock.cpp): a connection of its own inside a read transaction.
 * In WAL mode SQLite takes and drops the WAL index's read lock with fcntl(2)
 * at each read transaction unless another connection of the process holds
 * it at that moment; while this one holds it, the process's other
 * connections to the file make no such call. The held snapshot stays where
 * it began, and no checkpoint copies what was written after it into the
 * file, nor does the WAL start over: renew it regularly (every renewal
 * checkpoints), or pause it. Readers and writers on other connections are
 * never held up by it, and always see the latest commit.
 *
 * NULL when the file is not in WAL mode (there a held read would keep every
 * writer out), when it cannot be opened or read at once, or when its path no
 * longer names the file `store` opened. One thread at a time per lock; it
 * outlives `store` and is released on its own. */
typedef struct regstore_read_lock regstore_read_lock;
regstore_read_lock *regstore_hold_read_lock(const regstore *store);
/* Ends the held read (if any), checkpoints the file without waiting (and
 * starts its WAL over when no other reader is inside it), and begins a new
 * read on the file as it is now. REGSTORE_OK, or REGSTORE_UNAVAILABLE when
 * the new one could not begin at once: the lock then holds nothing until a
 * later renewal succeeds. */
int regstore_renew_read_lock(regstore_read_lock *lock);
/* Ends the held read and holds nothing until the next renewal, keeping the
 * connection: for a process that makes no calls for a while. */
void regstore_pause_read_lock(regstore_read_lock *lock);
/* Ends the read and closes the connection. NULL is ignored. */
void regstore_release_read_lock(regstore_read_lock *lock);

/* The snapshot window of a handle, 0 (the default: every read is a read
 * transaction of its own) or a time in ns: a read's transaction then stays
 * open after the call and serves the handle's later reads until that time
 * has passed since it began, unless a write transaction of this process
 * ended meanwhile (on any handle: the next read sees it). What another
 * process commits can therefore stay unseen for up to the window, and so
 * can a removal of the file or a rename over it (the handle then looks at
 * its file once per window, not at every call). Only for
 * a file in WAL mode, where an open read holds no writer up; the handle is
 * inside a read transaction between calls, so something must end a
 * snapshot that no call follows (regstore_end_idle_snapshot). Any thread. */
void regstore_set_snapshot_window(regstore *store, int64_t window_ns);
/* Ends the handle's snapshot when its window is over or switched off, and
 * the handle is not in a call (it never waits for one): 0 when the handle
 * is then outside any snapshot, 1 when it may still be inside one (a call
 * runs on it, or its window is not over). Any thread. */
int regstore_end_idle_snapshot(regstore *store);

/* Domains and administrators. */
int regstore_add_domain(regstore *store, const char *domain, char **error);
/* All domain names in creation order; *count of them in *names. */
int regstore_list_domains(regstore *store, char ***names, size_t *count, char **error);
int regstore_add_admin(regstore *store, const char *domain, const char *admin_id,
                       const char *password, char **error);
/* REGSTORE_OK when the administrator exists in the domain and the password
 * matches; otherwise NO_DOMAIN, NO_ADMIN or BAD_PASSWORD. */
int regstore_verify_admin(regstore *store, const char *domain, const char *admin_id,
                          const char *password, char **error);
/* The domain's administrators in creation order. */
int regstore_list_admins(regstore *store, const char *domain, char ***names, size_t *count,
                         char **error);

/* Users. `password` NULL means the user has no password (no password check
 * can succeed). `valid` non-zero: the account is valid (active). Removing a
 * user removes its memberships and stored credentials. */
int regstore_add_user(regstore *store, const char *domain, const char *name, const char *password,
                      int valid, char **error);
int regstore_remove_user(regstore *store, const char *domain, const char *name, char **error);
/* *valid receives 1 or 0. */
int regstore_get_user(regstore *store, const char *domain, const char *name, int *valid,
                      char **error);
int regstore_set_user_valid(regstore *store, const char *domain, const char *name, int valid,
                            char **error);
/* Stores a new salted hash; `password` NULL removes the password. */
int regstore_set_user_password(regstore *store, const char *domain, const char *name,
                               const char *password, char **error);
/* REGSTORE_OK when the password matches; BAD_PASSWORD otherwise. */
int regstore_check_user_password(regstore *store, const char *domain, const char *name,
                                 const char *password, char **error);

typedef struct regstore_user {
    char *name;
    int valid;        /* 1 or 0 */
    int has_password; /* 1 or 0 */
} regstore_user;
/* The domain's users in creation order. */
int regstore_list_users(regstore *store, const char *domain, regstore_user **users, size_t *count,
                        char **error);
void regstore_free_users(regstore_user *users, size_t count);

/* Groups and memberships. Removing a group removes its memberships. */
int regstore_add_group(regstore *store, const char *domain, const char *group, char **error);
int regstore_remove_group(regstore *store, const char *domain, const char *group, char **error);
/* The domain's groups in creation order. */
int regstore_list_groups(regstore *store, const char *domain, char ***names, size_t *count,
                         char **error);
/* DUPLICATE when the user is a member already. */
int regstore_add_member(regstore *store, const char *domain, const char *group, const char *user,
                        char **error);
int regstore_remove_member(regstore *store, const char *domain, const char *group, const char *user,
                           char **error);
/* The names of the user's groups, in the order the memberships were added.
 * A user without groups gives REGSTORE_OK, *count 0 and *names NULL. */
int regstore_list_memberships(regstore *store, const char *domain, const char *user, char ***names,
                              size_t *count, char **error);

/* Stored single-sign-on credentials (regstore_credential, storage_records.h). */

/* Creates the credential, or replaces the stored user name and password of an
 * existing one (which keeps its place in the listing). `sso_user` and
 * `sso_password` must not be NULL; they may be empty. */
int regstore_set_credential(regstore *store, const char *domain, const char *user,
                            const char *resource_id, int resource_type, const char *sso_user,
                            const char *sso_password, char **error);
/* Like regstore_set_credential, but DUPLICATE when it exists already. */
int regstore_create_credential(regstore *store, const char *domain, const char *user,
                               const char *resource_id, int resource_type, const char *sso_user,
                               const char *sso_password, char **error);
/* Fills *credential (release its texts with regstore_free_credential). */
int regstore_get_credential(regstore *store, const char *domain, const char *user,
                            const char *resource_id, int resource_type,
                            regstore_credential *credential, char **error);
/* The user's credentials in creation order. A user without credentials
 * gives REGSTORE_OK, *count 0 and *credentials NULL. */
int regstore_list_credentials(regstore *store, const char *domain, const char *user,
                              regstore_credential **credentials, size_t *count, char **error);
int regstore_remove_credential(regstore *store, const char *domain, const char *user,
                               const char *resource_id, int resource_type, char **error);

/* Checks the file (store_check.cpp): SQLite's integrity check, the schema
 * against the registry's (tables, columns, unique constraints, references,
 * indexes; anything more, a trigger or view among them, is a problem), rows whose
 * owner is gone (memberships, credentials, users, groups, administrators;
 * a hand edit with foreign keys off leaves them), and an old format that a
 * read-only opener could not bring up to date. Calls report(context, line)
 * for each problem, one line of text without a line feed that names tables
 * and row ids but no stored value; `report` may be NULL. REGSTORE_OK when
 * the check ran, with *problems the number of problems found (0: all is
 * well); a file too damaged to read gives REGSTORE_UNAVAILABLE. The file's
 * mode is the caller's to look at. */
typedef void (*regstore_report_fn)(void *context, const char *problem);
int regstore_check(regstore *store, regstore_report_fn report, void *context, size_t *problems,
                   char **error);

#ifdef __cplusplus
}
#endif

#endif /* VXADMINAPI_REGISTRY_STORE_H */
