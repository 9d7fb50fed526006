/*
 * What the files of the directory storage's administration writes share
 * (ldap_admin.cpp: the layout and the group lookups, and the table of the
 * writes; ldap_admin_users.cpp: users and stored credentials;
 * ldap_admin_groups.cpp: groups and memberships). Internal; conventions as
 * ldap_lookup.h: inside a Call on the session, REGSTORE_* statuses with a
 * message from malloc, nothing throws.
 */
#ifndef VXADMINAPI_LDAP_ADMIN_PARTS_H
#define VXADMINAPI_LDAP_ADMIN_PARTS_H

#include <stddef.h>
#include <stdlib.h>

#include <ldap.h>

#include "ldap_connection.h"
#include "ldap_lookup.h"
#include "storage.h"

namespace vxadmin {
namespace directory {
namespace admin {

/* The gidNumber of the first posixGroup registry-admin makes. */
constexpr long kFirstGid = 10000;

/* The empty DN that stands in for "no members". */
constexpr char kNoMember[] = "";

/* A group found by its exact name. */
struct FoundGroup {
    char *dn = nullptr; /* from malloc */
    unsigned classes = 0;
    bool empty = false; /* holds the placeholder */
    FoundGroup() = default;
    FoundGroup(const FoundGroup &) = delete;
    FoundGroup &operator=(const FoundGroup &) = delete;
    ~FoundGroup() { free(dn); }
};

/* Where a new entry of a kind goes: the mapping's base, or the default
 * layout's container below the domain. */
char *new_dn(const char *attribute, const char *value, const char *base_template, int scope,
             const char *base, const char *container);
/* The standard classes that must hold a member, and posixGroup. */
bool needs_placeholder(const GroupKind &group);
bool is_posix_group(const GroupKind &group);
/* Users and groups are made on Active Directory by its own tools. */
int refuse_on_active_directory(const Mapping &mapping, const char *what, char **error);
bool needs_cn_and_sn(const char *user_class);
/* Deletes every entry of a result; LDAP result. */
int delete_entries(LdapStorage *session, const Pages &pages);
/* A filter for the mapped group classes, or the groups named `name`. */
char *group_filter(const Mapping &mapping, const char *name);
/* The mapped classes a group entry has, as a set over mapping.groups. */
unsigned entry_classes(LDAP *ld, LDAPMessage *entry, const Mapping &mapping);
int no_group(char **error, const char *name);
int find_group(LdapStorage *session, const char *name, FoundGroup *found, char **error);
/* Takes the user out of the group under each of its classes; LDAP result. */
int drop_member(LdapStorage *session, const char *group_dn, unsigned classes, const FoundUser &user,
                const char *name);
int next_gid(LdapStorage *session, long *gid, char **error);
/* The lookup before an add: OK when it came back `absent`. */
int must_be_absent(int status, int absent, char *lookup_error, const char *kind, const char *name,
                   char **error);

/* The writes (StorageAdminOps). */
int ldap_add_user(Storage *storage, const char *name, const char *password, int valid,
                  char **error);
int ldap_remove_user(Storage *storage, const char *name, char **error);
int ldap_list_users(Storage *storage, StorageUser **users, size_t *count, char **error);
int ldap_set_credential(Storage *storage, const char *user, const char *resource_id,
                        int resource_type, const char *sso_user, const char *sso_password,
                        char **error);
int ldap_add_group(Storage *storage, const char *group, char **error);
int ldap_remove_group(Storage *storage, const char *group, char **error);
int ldap_list_groups(Storage *storage, char ***names, size_t *count, char **error);
int ldap_add_member(Storage *storage, const char *group, const char *user, char **error);
int ldap_remove_member(Storage *storage, const char *group, const char *user, char **error);

} /* namespace admin */
} /* namespace directory */
} /* namespace vxadmin */

#endif /* VXADMINAPI_LDAP_ADMIN_PARTS_H */
