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

#include "storage_records.h"

namespace vxadmin {

struct Storage;

struct StorageOps {
    /* Ends the session and frees the Storage. */
    void (*close)(Storage *storage);
    /* *valid receives 1 (valid) or 0. */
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

/* True when `location` names a directory server (ldap:// or ldaps://). */
bool storage_is_directory(const char *location);

/* The two implementations behind storage_open. */
uint32_t sqlite_storage_open(const char *path, const char *admin_id, const char *admin_pw,
                             const char *domain, Storage **storage, char **message);
uint32_t ldap_storage_open(const char *url, const char *admin_id, const char *admin_pw,
                           const char *domain, Storage **storage, char **message);

} /* namespace vxadmin */

#endif /* VXADMINAPI_STORAGE_H */
