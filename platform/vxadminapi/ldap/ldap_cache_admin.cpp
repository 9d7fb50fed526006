/*
 * registry-admin's writes on a directory (ldap_admin.h), each followed by
 * dropping from the directory cache what it may have changed
 * (ldap_cache.h), so that a host process that writes through the library
 * sees its own writes at once. Same conventions as the writes themselves.
 */
#include "ldap_admin.h"
#include "ldap_cache.h"
#include "storage.h"

namespace vxadmin {
namespace directory {
namespace {

int dropping_add_user(Storage *storage, const char *name, const char *password, int valid,
                      char **error) {
    int status = kLdapAdminOps.add_user(storage, name, password, valid, error);
    cache_drop_user(name);
    return status;
}

int dropping_remove_user(Storage *storage, const char *name, char **error) {
    int status = kLdapAdminOps.remove_user(storage, name, error);
    cache_drop_user(name);
    return status;
}

/* A group or a membership: with nesting it may reach any user's groups. */
int dropping_add_group(Storage *storage, const char *group, char **error) {
    int status = kLdapAdminOps.add_group(storage, group, error);
    cache_drop_groups();
    return status;
}

int dropping_remove_group(Storage *storage, const char *group, char **error) {
    int status = kLdapAdminOps.remove_group(storage, group, error);
    cache_drop_groups();
    return status;
}

int dropping_add_member(Storage *storage, const char *group, const char *user, char **error) {
    int status = kLdapAdminOps.add_member(storage, group, user, error);
    cache_drop_groups();
    return status;
}

int dropping_remove_member(Storage *storage, const char *group, const char *user, char **error) {
    int status = kLdapAdminOps.remove_member(storage, group, user, error);
    cache_drop_groups();
    return status;
}

int dropping_set_credential(Storage *storage, const char *user, const char *resource_id,
                            int resource_type, const char *sso_user, const char *sso_password,
                            char **error) {
    int status = kLdapAdminOps.set_credential(storage, user, resource_id, resource_type, sso_user,
                                              sso_password, error);
    cache_drop_credentials(user);
    return status;
}

int listed_users(Storage *storage, StorageUser **users, size_t *count, char **error) {
    return kLdapAdminOps.list_users(storage, users, count, error);
}

int listed_groups(Storage *storage, char ***names, size_t *count, char **error) {
    return kLdapAdminOps.list_groups(storage, names, count, error);
}

} /* namespace */

const StorageAdminOps kCachedAdminOps = {
    dropping_add_user,   dropping_remove_user,   listed_users,
    dropping_add_group,  dropping_remove_group,  listed_groups,
    dropping_add_member, dropping_remove_member, dropping_set_credential,
};

} /* namespace directory */
} /* namespace vxadmin */
