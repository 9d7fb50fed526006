/*
 * The directory storage's administration writes (ldap_admin.h): the layout
 * and the group lookups they share, and their table; the writes themselves
 * are in ldap_admin_users.cpp and ldap_admin_groups.cpp.
 *
 * Everything follows the session's mapping (ldap_mapping.h), and existing
 * entries are found with the operations' own lookups (ldap_lookup.h), so
 * that what registry-admin writes is what the library reads:
 *   users     <user_name>=<name> below user_base, of user_class; with
 *             "lockout attribute" also tavrelAccount and tavrelAccountValid,
 *             with "lockout ppolicy" a suspended user gets
 *             pwdAccountLockedTime (after its password, which would lift
 *             the lock). cn and sn, which person and its subclasses
 *             require, are the name as well for those classes.
 *   groups    <group_name>=<group> below group_base, of the class the
 *             mapping lists first (cn too, which the standard classes
 *             need); members by the class's membership attribute (the
 *             user's DN, or its name for a name class such as memberUid);
 *             a new posixGroup gets the gidNumber after the highest one
 *             below group_base (kFirstGid when there is none).
 *   stored credentials
 *             as the operations create them: below the user, or, with
 *             credential_base, below the user's holder entry there.
 * On Active Directory ("lockout active-directory") users and groups are
 * made and removed with the directory's own tools, which know what a new
 * account there needs (sAMAccountName, userAccountControl, the password
 * rules); these writes refuse it and say so. Members, validity, passwords
 * and stored credentials work as everywhere.
 * Without user_base (or group_base) in the mapping, new entries go to
 * ou=users (ou=groups) below the domain's entry, as in the default layout,
 * where the subtree search below the domain finds them.
 *
 * groupOfNames and groupOfUniqueNames need at least one member, while a
 * registry group may have none: an empty group holds the empty DN as its
 * only member, which matches no user. It is added with the group and
 * whenever the last member leaves, and dropped when a member joins.
 */
#include "ldap_admin.h"
#include "ldap_admin_parts.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include <ldap.h>
#include <openssl/crypto.h>

#include "ldap_account_state.h"
#include "ldap_connection.h"
#include "ldap_credentials.h"
#include "ldap_lookup.h"
#include "ldap_password.h"
#include "ldap_text.h"

namespace vxadmin {
namespace directory {
namespace admin {

/* ------------------------------------------------------------ layout */

/* Where new entries of a kind go: the mapping's base, or, when the mapping
 * leaves it at the domain's entry and searches its subtree, the default
 * layout's container below it. */
char *new_dn(const char *attribute, const char *value, const char *base_template, int scope,
             const char *base, const char *container) {
    char *escaped = ldap_dn_value(value);
    char *dn = nullptr;
    if (escaped != nullptr) {
        dn = base_template == nullptr && scope == LDAP_SCOPE_SUBTREE
                 ? text_printf("%s=%s,%s,%s", attribute, escaped, container, base)
                 : text_printf("%s=%s,%s", attribute, escaped, base);
    }
    free(escaped);
    return dn;
}

/* The standard classes that must hold a member: an empty one holds the
 * placeholder. */
bool needs_placeholder(const GroupKind &group) {
    return group.kind != MemberKind::kName &&
           (strcasecmp(group.object_class, "groupOfNames") == 0 ||
            strcasecmp(group.object_class, "groupOfUniqueNames") == 0);
}

bool is_posix_group(const GroupKind &group) {
    return strcasecmp(group.object_class, "posixGroup") == 0;
}

/* Users and groups are made on Active Directory by its own tools. */
int refuse_on_active_directory(const Mapping &mapping, const char *what, char **error) {
    if (mapping.lockout != Lockout::kActiveDirectory) return REGSTORE_OK;
    return set_error(error, REGSTORE_INVALID,
                     text_printf("on Active Directory, %s with the directory's own tools "
                                 "(samba-tool, Active Directory Users and Computers)",
                                 what));
}

/* person and its subclasses in the standard schemas must have cn and sn. */
bool needs_cn_and_sn(const char *user_class) {
    for (const char *name : {"person", "organizationalPerson", "inetOrgPerson"}) {
        if (strcasecmp(user_class, name) == 0) return true;
    }
    return false;
}

/* ------------------------------------------------------------ modifications */

/* Deletes every entry of a search result; LDAP result. An entry gone
 * meanwhile is no failure. */
int delete_entries(LdapStorage *session, const Pages &pages) {
    int rc = LDAP_SUCCESS;
    for (Entries entry(session->ld, pages); entry.get() != nullptr && rc == LDAP_SUCCESS;
         entry.next()) {
        char *dn = ldap_get_dn(session->ld, entry.get());
        rc = dn != nullptr ? ldap_delete_ext_s(session->ld, dn, nullptr, nullptr) : LDAP_NO_MEMORY;
        if (rc == LDAP_NO_SUCH_OBJECT) rc = LDAP_SUCCESS;
        ldap_memfree(dn);
    }
    return rc;
}

/* ------------------------------------------------------------ groups */

/* "(|(objectClass=<each mapped class>))", or with `name` the groups whose
 * group_name attribute holds it; NULL when out of memory. */
char *group_filter(const Mapping &mapping, const char *name) {
    char *classes = strdup("(|");
    for (size_t i = 0; i < mapping.group_count; ++i) {
        if (classes == nullptr) break;
        char *joined = text_printf("%s(objectClass=%s)", classes, mapping.groups[i].object_class);
        free(classes);
        classes = joined;
    }
    if (classes == nullptr) return nullptr;
    char *filter = nullptr;
    if (name == nullptr) {
        filter = text_printf("%s)", classes);
    } else {
        char *value = ldap_filter_value(name);
        filter = value != nullptr ? text_printf("(&%s)(%s=%s))", classes, mapping.group_name, value)
                                  : nullptr;
        free(value);
    }
    free(classes);
    return filter;
}

/* The mapped classes a group entry has, as a set over mapping.groups. */
unsigned entry_classes(LDAP *ld, LDAPMessage *entry, const Mapping &mapping) {
    unsigned classes = 0;
    for (size_t i = 0; i < mapping.group_count; ++i) {
        if (has_value(ld, entry, "objectClass", mapping.groups[i].object_class, true)) {
            classes |= 1u << i;
        }
    }
    return classes;
}

int no_group(char **error, const char *name) {
    return set_error(error, REGSTORE_NO_GROUP, text_printf("unknown group '%s'", name));
}

/* Finds the one group named exactly `name` (its name as the operations
 * give it). REGSTORE_NO_GROUP when there is none, FAILED for several. */
int find_group(LdapStorage *session, const char *name, FoundGroup *found, char **error) {
    const Mapping &mapping = *session->mapping;
    char *filter = group_filter(mapping, name);
    if (filter == nullptr) return out_of_memory(error);
    /* The placeholder's attributes, for `empty`; other classes' member
     * values are never read (a large group's would come in ranges). */
    const char *attributes[kMaxGroupClasses + 3] = {mapping.group_name, "objectClass"};
    size_t used = 2;
    for (size_t i = 0; i < mapping.group_count; ++i) {
        if (needs_placeholder(mapping.groups[i])) attributes[used++] = mapping.groups[i].attribute;
    }
    attributes[used] = nullptr;
    Pages pages;
    int rc =
        run_search(session, mapping.group_base, mapping.group_scope, filter, attributes, &pages);
    free(filter);
    if (rc == LDAP_NO_SUCH_OBJECT) return no_group(error, name); /* no group subtree */
    if (rc != LDAP_SUCCESS) return failure(session, rc, "look up a group", nullptr, error);
    LDAP *ld = session->ld;
    LDAPMessage *match = nullptr;
    int matches = 0;
    for (Entries entry(ld, pages); entry.get() != nullptr; entry.next()) {
        char *found_name = nullptr;
        Value outcome = group_name(ld, entry.get(), mapping.group_name, &found_name);
        if (outcome == Value::kNoMemory) return out_of_memory(error);
        bool same = outcome == Value::kPresent && strcmp(found_name, name) == 0;
        free(found_name);
        if (!same) continue;
        if (match == nullptr) match = entry.get();
        ++matches;
    }
    if (matches == 0) return no_group(error, name);
    if (matches > 1) {
        return set_error(
            error, REGSTORE_FAILED,
            text_printf("several groups of domain '%s' are named '%s'", session->domain, name));
    }
    char *dn = ldap_get_dn(ld, match);
    found->dn = dn != nullptr ? strdup(dn) : nullptr;
    ldap_memfree(dn);
    if (found->dn == nullptr) return out_of_memory(error);
    found->classes = entry_classes(ld, match, mapping);
    for (size_t i = 0; i < mapping.group_count && !found->empty; ++i) {
        const GroupKind &group = mapping.groups[i];
        found->empty = needs_placeholder(group) && (found->classes & (1u << i)) != 0 &&
                       has_value(ld, match, group.attribute, kNoMember);
    }
    return REGSTORE_OK;
}

/* Takes one value out of a DN member attribute; the last member leaves the
 * placeholder behind. LDAP_NO_SUCH_ATTRIBUTE when it is not there. */
int drop_value(LdapStorage *session, const char *group_dn, const char *attribute,
               const char *value) {
    Change remove(LDAP_MOD_DELETE, attribute, value);
    int rc = modify(session, group_dn, {&remove});
    if (rc == LDAP_OBJECT_CLASS_VIOLATION) {
        /* The last member: the class needs one, so the placeholder takes
         * its place. */
        Change placeholder(LDAP_MOD_ADD, attribute, kNoMember);
        rc = modify(session, group_dn, {&remove, &placeholder});
    }
    return rc;
}

/* Takes the user out of the group under each of its classes: the DN (and
 * the DN with the user's #uid for uniqueMember), or the name for
 * memberUid. LDAP_NO_SUCH_ATTRIBUTE when the user was no member. */
int drop_member(LdapStorage *session, const char *group_dn, unsigned classes, const FoundUser &user,
                const char *name) {
    const Mapping &mapping = *session->mapping;
    char *with_uid =
        user.unique_id != nullptr ? text_printf("%s#%s", user.dn, user.unique_id) : nullptr;
    if (user.unique_id != nullptr && with_uid == nullptr) return LDAP_NO_MEMORY;
    bool removed = false;
    int rc = LDAP_SUCCESS;
    for (size_t i = 0; i < mapping.group_count; ++i) {
        if ((classes & (1u << i)) == 0) continue;
        const GroupKind &group = mapping.groups[i];
        const char *values[] = {group.kind == MemberKind::kName ? name : user.dn,
                                group.kind == MemberKind::kDnUid ? with_uid : nullptr};
        for (const char *value : values) {
            if (value == nullptr) continue;
            rc = drop_value(session, group_dn, group.attribute, value);
            if (rc == LDAP_SUCCESS) removed = true;
            if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_ATTRIBUTE) break;
        }
        if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_ATTRIBUTE) break;
    }
    free(with_uid);
    if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_ATTRIBUTE) return rc;
    return removed ? LDAP_SUCCESS : LDAP_NO_SUCH_ATTRIBUTE;
}

/* The gidNumber for a new posixGroup: one above the highest below the
 * group base, kFirstGid when there is none. */
int next_gid(LdapStorage *session, long *gid, char **error) {
    const char *const attributes[] = {"gidNumber", nullptr};
    Pages pages;
    int rc = run_search(session, session->mapping->group_base, LDAP_SCOPE_SUBTREE,
                        "(objectClass=posixGroup)", attributes, &pages);
    *gid = kFirstGid;
    if (rc == LDAP_NO_SUCH_OBJECT) return REGSTORE_OK;
    if (rc != LDAP_SUCCESS) return failure(session, rc, "look up group numbers", nullptr, error);
    for (Entries entry(session->ld, pages); entry.get() != nullptr; entry.next()) {
        char *text = nullptr;
        if (first_value(session->ld, entry.get(), "gidNumber", &text) == Value::kNoMemory) {
            return out_of_memory(error);
        }
        char *end = nullptr;
        errno = 0;
        long number = text != nullptr ? strtol(text, &end, 10) : 0;
        if (text != nullptr && end != text && *end == '\0' && errno == 0 && number >= *gid &&
            number < INT32_MAX) {
            *gid = number + 1;
        }
        free(text);
    }
    return REGSTORE_OK;
}

/* The lookup before an add: REGSTORE_OK when it came back `absent`; a
 * duplicate when the name is taken (also when taken more than once); else
 * the lookup's own status and message. Takes `lookup_error` over. */
int must_be_absent(int status, int absent, char *lookup_error, const char *kind, const char *name,
                   char **error) {
    if (status == absent) {
        free(lookup_error);
        return REGSTORE_OK;
    }
    if (status == REGSTORE_OK || status == REGSTORE_FAILED) {
        free(lookup_error);
        return set_error(error, REGSTORE_DUPLICATE,
                         text_printf("%s '%s' exists already", kind, name));
    }
    return set_error(error, status, lookup_error);
}

} /* namespace admin */

const StorageAdminOps kLdapAdminOps = {
    admin::ldap_add_user,   admin::ldap_remove_user,   admin::ldap_list_users,
    admin::ldap_add_group,  admin::ldap_remove_group,  admin::ldap_list_groups,
    admin::ldap_add_member, admin::ldap_remove_member, admin::ldap_set_credential,
};

} /* namespace directory */
} /* namespace vxadmin */
