/*
 * The storage seam: what the C interface (api/) asks of a storage, and the
 * one place that knows both storages.
 *
 * The znadmin_* layer (api/) works on a Storage: an administrator's open,
 * authenticated session with one domain of the registry. Two
 * implementations exist, chosen by the location the context is created with
 * (ZNADMIN_REGISTRY):
 *   - a file path: the SQLite registry file (sqlite/sqlite_storage.cpp, over
 *     sqlite/registry_store.h);
 *   - an ldap:// or ldaps:// URL: a directory server (ldap/).
 * Layers: api -> storage <- sqlite, ldap. The implementations include this
 * header and storage_records.h, never each other's; the C interface sees
 * only this header.
 *
 * Conventions
 *  - Every operation returns a REGSTORE_* status of storage_records.h; the
 *    znadmin layer turns it into a response code (REGSTORE_UNAVAILABLE is
 *    CODE_SERVER_DOWN). On failure *error receives a message from malloc
 *    (the caller frees it), or stays NULL when there is none. Messages never
 *    contain a password.
 *  - Arguments have been checked by the caller: no NULL texts.
 *  - Records and arrays handed out are released with the regstore_free_*
 *    functions of storage_records.h, whichever storage made them.
 *  - A session is used by one thread at a time; each implementation still
 *    serialises the calls on one session, so that a misbehaving caller
 *    cannot corrupt it. Distinct sessions work in parallel.
 *  - Nothing throws.
 */
#ifndef VXADMINAPI_STORAGE_H
#define VXADMINAPI_STORAGE_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <strings.h>

#include "storage_records.h"

namespace vxadmin {

struct Storage;

struct StorageOps {
    /* Ends the session and frees the Storage. */
    void (*close)(Storage *storage);
    /* *valid receives 1 (valid) or 0. With 0, a storage may also leave in
     * *error a note on why the account is suspended (from malloc). */
    int (*get_user)(Storage *storage, const char *name, int *valid, char **error);
    int (*set_user_valid)(Storage *storage, const char *name, int valid, char **error);
    int (*set_user_password)(Storage *storage, const char *name, const char *password,
                             char **error);
    /* No groups: REGSTORE_OK, *count 0, *names NULL. */
    int (*list_memberships)(Storage *storage, const char *name, char ***names, size_t *count,
                            char **error);
    int (*get_credential)(Storage *storage, const char *user, const char *resource_id,
                          int resource_type, regstore_credential *credential, char **error);
    /* No credentials: REGSTORE_OK, *count 0, *credentials NULL. */
    int (*list_credentials)(Storage *storage, const char *user, regstore_credential **credentials,
                            size_t *count, char **error);
    /* REGSTORE_DUPLICATE when (resource id, type) exists for the user. */
    int (*create_credential)(Storage *storage, const char *user, const char *resource_id,
                             int resource_type, const char *sso_user, const char *sso_password,
                             char **error);
    int (*remove_credential)(Storage *storage, const char *user, const char *resource_id,
                             int resource_type, char **error);
    /* What an administration tool writes besides the above (StorageAdminOps
     * below); NULL when this storage offers none. */
    const struct StorageAdminOps *admin;
};

/* A user as a listing shows it; texts from malloc (storage_free_users). */
struct StorageUser {
    char *name;
    int valid;        /* 1 or 0 */
    int has_password; /* 1 or 0 */
};

/* Releases a listing of users with its names; NULL ignored. */
inline void storage_free_users(StorageUser *users, size_t count) {
    for (size_t i = 0; users != nullptr && i < count; ++i) free(users[i].name);
    free(users);
}

/* The administration writes and listings of registry-admin, on the same
 * session and under the same conventions as StorageOps. The library itself
 * never calls them; they exist so that the tool reaches either storage
 * through the code (and, on a directory, the layout) that the library uses.
 * Listings follow the storage's own order: creation order in a file, the
 * server's order on a directory. */
struct StorageAdminOps {
    /* `password` NULL: the user gets none. REGSTORE_DUPLICATE when the
     * name is taken. */
    int (*add_user)(Storage *storage, const char *name, const char *password, int valid,
                    char **error);
    /* Removes the user with its memberships and stored credentials. */
    int (*remove_user)(Storage *storage, const char *name, char **error);
    /* No users: REGSTORE_OK, *count 0, *users NULL. */
    int (*list_users)(Storage *storage, StorageUser **users, size_t *count, char **error);
    int (*add_group)(Storage *storage, const char *group, char **error);
    /* Removes the group with its memberships. */
    int (*remove_group)(Storage *storage, const char *group, char **error);
    /* No groups: REGSTORE_OK, *count 0, *names NULL. */
    int (*list_groups)(Storage *storage, char ***names, size_t *count, char **error);
    /* REGSTORE_DUPLICATE when the user is a member already. */
    int (*add_member)(Storage *storage, const char *group, const char *user, char **error);
    /* REGSTORE_NO_MEMBERSHIP when the user is not a member. */
    int (*remove_member)(Storage *storage, const char *group, const char *user, char **error);
    /* Creates the credential, or replaces the stored user name and password
     * of the one that exists. */
    int (*set_credential)(Storage *storage, const char *user, const char *resource_id,
                          int resource_type, const char *sso_user, const char *sso_password,
                          char **error);
};

/* Every implementation's session record starts with this. */
struct Storage {
    const StorageOps *ops;
};

/* Opens a session at `location` as administrator `admin_id` of `domain`.
 * On success returns ZNADMIN_CODE_OK and stores the session in *storage.
 * Otherwise returns the response code for the failure, leaves *storage NULL
 * and stores a message from malloc in *message (NULL when out of memory). */
uint32_t storage_open(const char *location, const char *admin_id, const char *admin_pw,
                      const char *domain, Storage **storage, char **message);

/* True when `location` names a directory server (an ldap://, ldaps:// or
 * ldapi:// URL, scheme in any case). Inline, so that a tool can tell the
 * two storages apart as the library does without linking either. */
inline bool storage_is_directory(const char *location) {
    return strncasecmp(location, "ldap://", 7) == 0 || strncasecmp(location, "ldaps://", 8) == 0 ||
           strncasecmp(location, "ldapi://", 8) == 0;
}

/* The two implementations behind storage_open. */
uint32_t sqlite_storage_open(const char *path, const char *admin_id, const char *admin_pw,
                             const char *domain, Storage **storage, char **message);
uint32_t ldap_storage_open(const char *url, const char *admin_id, const char *admin_pw,
                           const char *domain, Storage **storage, char **message);

} /* namespace vxadmin */

#endif /* VXADMINAPI_STORAGE_H */
