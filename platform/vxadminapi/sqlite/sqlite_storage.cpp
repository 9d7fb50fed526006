/*
 * Storage over an SQLite registry file: each session opens one regstore
 * handle (an SQLite connection) and keeps the name of its domain. The handle
 * goes to the connections that all sessions on the file share
 * (shared_connections.h), and each call runs on one of those; a session
 * keeps its handle to itself only when they cannot take it. The store
 * serialises the calls on one handle and checks before each of them that
 * the file is still the one it opened.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "registry_store.h"
#include "shared_connections.h"
#include "storage.h"
#include "vxadminapi_codes.h"

namespace vxadmin {
namespace {

// One malloc block holds this struct and the domain name behind it, so a single free releases
// both. The fields are set once in sqlite_storage_open and only read afterwards, which lets
// several threads make calls on one session.
struct SqliteStorage {
    Storage base;     /* first: a Storage * is a SqliteStorage * */
    SharedFile *file; /* the shared connections, or NULL: `store` is ours */
    // Used directly only while `file` is NULL. Once the group has taken the handle, calls of other
    // sessions may run on it, and it stays open after this session leaves if others remain.
    regstore *store;  /* the handle this session opened */
    uint32_t slot;    /* its place among the shared ones */
    char *domain;     /* points into the same block */
};

// Valid only for a Storage that sqlite_storage_open made, and only while `base` stays the first
// member.
SqliteStorage *as_sqlite(Storage *storage) { return reinterpret_cast<SqliteStorage *>(storage); }

/* The connection of one call, given back when it goes out of scope. */
class Connection {
  public:
    // Two calls in a row on one session may get different connections, so nothing may be left on a
    // connection for the next call to find. With a group, borrowing also fills token_, which must
    // go back unchanged.
    explicit Connection(Storage *storage) : session_(as_sqlite(storage)) {
        store_ = session_->file == nullptr
                     ? session_->store
                     : shared_file_borrow(session_->file, session_->slot, &token_);
    }
    ~Connection() {
        // Needed even when the borrow found every connection busy: the token then clears no mark,
        // but giving back still takes or renews the group's read lock when it is due.
        if (session_->file != nullptr) shared_file_give_back(session_->file, token_);
    }
    // A copy would give the same token back twice, and the second time could clear the busy mark
    // of another thread's borrow.
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    regstore *store() const { return store_; }
    // Each operation passes this name to the store, so a session works only in the domain its
    // administrator was verified for.
    const char *domain() const { return session_->domain; }

  private:
    SqliteStorage *session_;
    regstore *store_;
    // The 0 is never used as a slot: without a group the token is not read, and with one the
    // borrow has overwritten it.
    uint32_t token_ = 0;
};

void sqlite_close(Storage *storage) {
    SqliteStorage *session = as_sqlite(storage);
    // A handle handed to the group must not be closed here, since another session's call may be
    // running on it. The group closes it when its last session leaves.
    if (session->file != nullptr) {
        shared_file_leave(session->file);
    } else {
        regstore_close(session->store);
    }
    // Also frees the domain name, so no call may still be running on this session.
    free(session);
}

int sqlite_get_user(Storage *storage, const char *name, int *valid, char **error) {
    Connection on(storage);
    // The store's call finishes and its status is saved before `on` is destroyed, so the
    // connection is held for the whole call. The other one-line operations rely on the same order.
    return regstore_get_user(on.store(), on.domain(), name, valid, error);
}

int sqlite_set_user_valid(Storage *storage, const char *name, int valid, char **error) {
    Connection on(storage);
    return regstore_set_user_valid(on.store(), on.domain(), name, valid, error);
}

int sqlite_set_user_password(Storage *storage, const char *name, const char *password,
                             char **error) {
    Connection on(storage);
    return regstore_set_user_password(on.store(), on.domain(), name, password, error);
}

int sqlite_list_memberships(Storage *storage, const char *name, char ***names, size_t *count,
                            char **error) {
    Connection on(storage);
    return regstore_list_memberships(on.store(), on.domain(), name, names, count, error);
}

int sqlite_get_credential(Storage *storage, const char *user, const char *resource_id,
                          int resource_type, regstore_credential *credential, char **error) {
    Connection on(storage);
    return regstore_get_credential(on.store(), on.domain(), user, resource_id, resource_type,
                                   credential, error);
}

// The store's array goes to the caller as it is, unlike the user list, which sqlite_list_users
// converts to StorageUser.
int sqlite_list_credentials(Storage *storage, const char *user, regstore_credential **credentials,
                            size_t *count, char **error) {
    Connection on(storage);
    return regstore_list_credentials(on.store(), on.domain(), user, credentials, count, error);
}

int sqlite_create_credential(Storage *storage, const char *user, const char *resource_id,
                             int resource_type, const char *sso_user, const char *sso_password,
                             char **error) {
    Connection on(storage);
    return regstore_create_credential(on.store(), on.domain(), user, resource_id, resource_type,
                                      sso_user, sso_password, error);
}

int sqlite_remove_credential(Storage *storage, const char *user, const char *resource_id,
                             int resource_type, char **error) {
    Connection on(storage);
    return regstore_remove_credential(on.store(), on.domain(), user, resource_id, resource_type,
                                      error);
}

/* ------------------------------------------------ administration (tools) */

int sqlite_add_user(Storage *storage, const char *name, const char *password, int valid,
                    char **error) {
    Connection on(storage);
    return regstore_add_user(on.store(), on.domain(), name, password, valid, error);
}

int sqlite_remove_user(Storage *storage, const char *name, char **error) {
    Connection on(storage);
    return regstore_remove_user(on.store(), on.domain(), name, error);
}

int sqlite_list_users(Storage *storage, StorageUser **users, size_t *count, char **error) {
    *users = nullptr;
    *count = 0;
    regstore_user *found = nullptr;
    size_t found_count = 0;
    int status;
    {
        // The inner block gives the connection back before the list is converted, so other calls
        // can have it during the allocation and copying.
        Connection on(storage);
        status = regstore_list_users(on.store(), on.domain(), &found, &found_count, error);
    }
    // A failure and an empty domain both leave the outputs at NULL and 0; only the status tells
    // them apart.
    if (status != REGSTORE_OK || found_count == 0) {
        regstore_free_users(found, found_count);
        return status;
    }
    StorageUser *list = static_cast<StorageUser *>(calloc(found_count, sizeof(StorageUser)));
    // When calloc failed the loop does nothing, the names stay in `found`, and the one free below
    // releases them too.
    for (size_t i = 0; list != nullptr && i < found_count; ++i) {
        list[i].name = found[i].name; /* the name moves over */
        // Cleared so that regstore_free_users does not release a name the new list now owns.
        found[i].name = nullptr;
        list[i].valid = found[i].valid;
        list[i].has_password = found[i].has_password;
    }
    regstore_free_users(found, found_count);
    if (list == nullptr) return REGSTORE_NOMEM;
    *users = list;
    *count = found_count;
    return REGSTORE_OK;
}

int sqlite_add_group(Storage *storage, const char *group, char **error) {
    Connection on(storage);
    return regstore_add_group(on.store(), on.domain(), group, error);
}

int sqlite_remove_group(Storage *storage, const char *group, char **error) {
    Connection on(storage);
    return regstore_remove_group(on.store(), on.domain(), group, error);
}

int sqlite_list_groups(Storage *storage, char ***names, size_t *count, char **error) {
    Connection on(storage);
    return regstore_list_groups(on.store(), on.domain(), names, count, error);
}

// Group comes before user; both are plain strings, so the compiler would not notice a swap.
int sqlite_add_member(Storage *storage, const char *group, const char *user, char **error) {
    Connection on(storage);
    return regstore_add_member(on.store(), on.domain(), group, user, error);
}

int sqlite_remove_member(Storage *storage, const char *group, const char *user, char **error) {
    Connection on(storage);
    return regstore_remove_member(on.store(), on.domain(), group, user, error);
}

int sqlite_set_credential(Storage *storage, const char *user, const char *resource_id,
                          int resource_type, const char *sso_user, const char *sso_password,
                          char **error) {
    Connection on(storage);
    return regstore_set_credential(on.store(), on.domain(), user, resource_id, resource_type,
                                   sso_user, sso_password, error);
}

// Filled by position, so the order must follow StorageAdminOps. Several entries share a signature,
// such as adding and removing a member, and would compile if swapped.
const StorageAdminOps kSqliteAdminOps = {
    sqlite_add_user,   sqlite_remove_user,   sqlite_list_users,
    sqlite_add_group,  sqlite_remove_group,  sqlite_list_groups,
    sqlite_add_member, sqlite_remove_member, sqlite_set_credential,
};

const StorageOps kSqliteOps = {
    sqlite_close,
    sqlite_get_user,
    sqlite_set_user_valid,
    sqlite_set_user_password,
    sqlite_list_memberships,
    sqlite_get_credential,
    sqlite_list_credentials,
    sqlite_create_credential,
    sqlite_remove_credential,
    &kSqliteAdminOps,
};

/* The response code of a failed authentication or open. */
uint32_t code_of(int status) {
    switch (status) {
        case REGSTORE_INVALID:
            return ZNADMIN_CODE_BAD_ARGUMENT;
        case REGSTORE_NO_DOMAIN:
            return ZNADMIN_CODE_UNKNOWN_DOMAIN;
        case REGSTORE_NO_ADMIN:
            return ZNADMIN_CODE_UNKNOWN_ADMIN;
        case REGSTORE_BAD_PASSWORD:
            return ZNADMIN_CODE_WRONG_PASSWORD;
        case REGSTORE_UNAVAILABLE:
            return ZNADMIN_CODE_SERVER_DOWN;
        case REGSTORE_NOMEM:
            return ZNADMIN_CODE_OUT_OF_MEMORY;
        // Any status not listed ends here, REGSTORE_OK included, so call this only after a
        // failure.
        default:
            return ZNADMIN_CODE_DATABASE_ERROR;
    }
}

/* *message becomes `error` when there is one, else a copy of the status
 * name (NULL when out of memory). */
void take_message(int status, char *error, char **message) {
    *message = error != nullptr ? error : strdup(regstore_status_name(status));
}

} /* namespace */

uint32_t sqlite_storage_open(const char *path, const char *admin_id, const char *admin_pw,
                             const char *domain, Storage **storage, char **message) {
    *storage = nullptr;
    *message = nullptr;
    regstore *store = nullptr;
    char *error = nullptr;
    int status = regstore_open(path, REGSTORE_OPEN_EXISTING, &store, &error);
    if (status != REGSTORE_OK) {
        if (status == REGSTORE_NOMEM) {
            take_message(status, error, message);
            return ZNADMIN_CODE_OUT_OF_MEMORY;
        }
        // The fixed text takes 51 characters and the terminator one, which the 64 covers. A path
        // of 10 and an error of 20 get 94 bytes and need 82.
        size_t length = strlen(path) + (error != nullptr ? strlen(error) : 0) + 64;
        *message = static_cast<char *>(malloc(length));
        if (*message != nullptr) {
            snprintf(*message, length, "registry named by ZNADMIN_REGISTRY (%s) is unusable: %s",
                     path, error != nullptr ? error : regstore_status_name(status));
        }
        // The text was copied into the message, whereas take_message hands over the string itself.
        free(error);
        return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    }

    // Verified before the handle is shared, so a failed login never joins a group and can simply
    // close its own handle.
    status = regstore_verify_admin(store, domain, admin_id, admin_pw, &error);
    if (status != REGSTORE_OK) {
        regstore_close(store);
        take_message(status, error, message);
        return code_of(status);
    }

    // Counts the terminator: "corp" adds 5 bytes after the struct.
    size_t domain_length = strlen(domain) + 1;
    SqliteStorage *session =
        static_cast<SqliteStorage *>(malloc(sizeof(SqliteStorage) + domain_length));
    if (session == nullptr) {
        regstore_close(store);
        take_message(REGSTORE_NOMEM, nullptr, message);
        return ZNADMIN_CODE_OUT_OF_MEMORY;
    }
    session->base.ops = &kSqliteOps;
    session->store = store;
    session->slot = 0;
    // Comes after the last step that can fail, so no error path has to leave the group again. On
    // NULL the slot keeps its 0 and the session goes on owning `store`.
    session->file = shared_file_join(store, &session->slot);
    session->domain = reinterpret_cast<char *>(session + 1);
    memcpy(session->domain, domain, domain_length);
    *storage = &session->base;
    return ZNADMIN_CODE_OK;
}

} /* namespace vxadmin */
