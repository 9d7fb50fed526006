/*
 * The directory storage's administration writes (ldap_admin.h).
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
 * On Active Directory ("lockout active-directory") users and groups are
 * made and removed with the directory's own tools, which know what a new
 * account there needs (sAMAccountName, userAccountControl, the password
 * rules); these writes refuse it and say so. Members, validity, passwords
 * and stored credentials work as everywhere.
 *   stored credentials
 *             as the operations create them: below the user, or, with
 *             credential_base, below the user's holder entry there.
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
namespace {

/* The gidNumber of the first posixGroup registry-admin makes. */
constexpr long kFirstGid = 10000;

/* The empty DN that stands in for "no members". */
constexpr char kNoMember[] = "";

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

/* ------------------------------------------------------------ users */

int ldap_add_user(Storage *storage, const char *name, const char *password, int valid,
                  char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    const Mapping &mapping = *session->mapping;
    int status = check_open(session, error);
    if (status == REGSTORE_OK)
        status = refuse_on_active_directory(mapping, "users are made", error);
    if (status != REGSTORE_OK) return status;
    if (password != nullptr && *password == '\0') {
        return set_error(error, REGSTORE_INVALID,
                         text_printf("the directory takes no empty password"));
    }
    {
        FoundUser existing;
        char *lookup_error = nullptr;
        status = find_user(session, name, &existing, &lookup_error);
        status = must_be_absent(status, REGSTORE_NO_USER, lookup_error, "user", name, error);
        if (status != REGSTORE_OK) return status;
    }
    FoundUser made;
    made.dn = new_dn(mapping.user_name, name, mapping.user_base_template, mapping.user_scope,
                     mapping.user_base, "ou=users");
    if (made.dn == nullptr) return out_of_memory(error);
    const bool attribute_lockout = mapping.lockout == Lockout::kAttribute;
    const bool person = needs_cn_and_sn(mapping.user_class);
    Change classes(LDAP_MOD_ADD, "objectClass", mapping.user_class,
                   attribute_lockout ? "tavrelAccount" : nullptr);
    Change naming(LDAP_MOD_ADD, mapping.user_name, name);
    Change cn(LDAP_MOD_ADD, "cn", name);
    Change sn(LDAP_MOD_ADD, "sn", name);
    Change validity(LDAP_MOD_ADD, kValidAttribute, valid != 0 ? "TRUE" : "FALSE");
    int rc = add_entry(
        session, made.dn,
        {&classes, &naming, person && strcasecmp(mapping.user_name, "cn") != 0 ? &cn : nullptr,
         person && strcasecmp(mapping.user_name, "sn") != 0 ? &sn : nullptr,
         attribute_lockout ? &validity : nullptr});
    if (rc == LDAP_ALREADY_EXISTS) {
        return set_error(error, REGSTORE_DUPLICATE,
                         text_printf("an entry for user '%s' exists already", name));
    }
    if (rc != LDAP_SUCCESS) return failure(session, rc, "add a user", nullptr, error);
    if (password != nullptr) {
        status = change_password(session, made.dn, false, name, password, error);
    }
    /* The password policy lifts a lock when a password is set: the lock
     * comes after the password. */
    if (status == REGSTORE_OK && !attribute_lockout && valid == 0) {
        status = set_account_valid(session, made, name, 0, error);
    }
    /* A user whose password or lock was refused is taken back out. */
    if (status != REGSTORE_OK) ldap_delete_ext_s(session->ld, made.dn, nullptr, nullptr);
    return status;
}

/* The user's stored credentials and, with a credential_base, its holder
 * entries there; also any entries directly below the user. */
int remove_credentials(LdapStorage *session, const FoundUser &user, const char *name,
                       char **error) {
    const char *const no_attributes[] = {LDAP_NO_ATTRS, nullptr};
    const char *base = session->mapping->credential_base;
    int rc = LDAP_SUCCESS;
    if (base != nullptr) {
        Pages credentials;
        int status =
            search_credentials(session, user, false, name, nullptr, 0, &credentials, error);
        if (status != REGSTORE_OK) return status;
        rc = delete_entries(session, credentials);
        char *owner = ldap_filter_value(user.dn);
        char *filter = owner != nullptr ? text_printf(
                                              "(&(objectClass=tavrelCredentialHolder)"
                                              "(tavrelCredentialOwner=%s))",
                                              owner)
                                        : nullptr;
        free(owner);
        if (filter == nullptr) return out_of_memory(error);
        Pages holders;
        if (rc == LDAP_SUCCESS) {
            rc = run_search(session, base, LDAP_SCOPE_SUBTREE, filter, no_attributes, &holders);
        }
        free(filter);
        if (rc == LDAP_NO_SUCH_OBJECT) rc = LDAP_SUCCESS; /* no credential subtree */
        if (rc == LDAP_SUCCESS) rc = delete_entries(session, holders);
        if (rc != LDAP_SUCCESS) {
            return failure(session, rc, "remove stored credentials", nullptr, error);
        }
    }
    Pages children;
    rc = run_search(session, user.dn, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", no_attributes,
                    &children);
    if (rc == LDAP_SUCCESS) rc = delete_entries(session, children);
    return user_result(session, rc, name, "remove stored credentials", nullptr, error);
}

int ldap_remove_user(Storage *storage, const char *name, char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    const Mapping &mapping = *session->mapping;
    FoundUser user;
    int status = refuse_on_active_directory(mapping, "users are removed", error);
    if (status == REGSTORE_OK) status = open_user(session, name, &user, error);
    if (status == REGSTORE_OK) status = remove_credentials(session, user, name, error);
    if (status != REGSTORE_OK) return status;

    /* Its memberships, found as the operations find them. */
    char *user_dn = user.dn;
    char *filter =
        membership_filter(mapping, all_group_classes(mapping), &user_dn, 1, name, user.unique_id);
    if (filter == nullptr) return out_of_memory(error);
    const char *const attributes[] = {"objectClass", nullptr};
    Pages groups;
    int rc =
        run_search(session, mapping.group_base, mapping.group_scope, filter, attributes, &groups);
    free(filter);
    if (rc == LDAP_NO_SUCH_OBJECT) rc = LDAP_SUCCESS; /* no group subtree */
    LDAP *ld = session->ld;
    for (Entries entry(ld, groups); entry.get() != nullptr && rc == LDAP_SUCCESS; entry.next()) {
        char *dn = ldap_get_dn(ld, entry.get());
        rc = dn != nullptr
                 ? drop_member(session, dn, entry_classes(ld, entry.get(), mapping), user, name)
                 : LDAP_NO_MEMORY;
        if (rc == LDAP_NO_SUCH_ATTRIBUTE) rc = LDAP_SUCCESS; /* matched by the server only */
        ldap_memfree(dn);
    }
    if (rc != LDAP_SUCCESS) return failure(session, rc, "end a membership", nullptr, error);

    rc = ldap_delete_ext_s(ld, user.dn, nullptr, nullptr);
    dn_cache_drop(&session->users, name);
    if (rc == LDAP_NO_SUCH_OBJECT) return no_user(error, name);
    if (rc != LDAP_SUCCESS) return failure(session, rc, "remove a user", nullptr, error);
    return REGSTORE_OK;
}

int ldap_list_users(Storage *storage, StorageUser **users, size_t *count, char **error) {
    *users = nullptr;
    *count = 0;
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    const Mapping &mapping = *session->mapping;
    int status = check_open(session, error);
    if (status != REGSTORE_OK) return status;
    const char *locks[4];
    account_state_attributes(mapping.lockout, locks);
    const char *const attributes[] = {mapping.user_name, "objectClass", "userPassword", locks[0],
                                      locks[1],          locks[2],      nullptr};
    char *filter = text_printf("(objectClass=%s)", mapping.user_class);
    if (filter == nullptr) return out_of_memory(error);
    Pages pages;
    int rc = run_search(session, mapping.user_base, mapping.user_scope, filter, attributes, &pages);
    free(filter);
    if (rc == LDAP_NO_SUCH_OBJECT) {
        return set_error(error, REGSTORE_NO_DOMAIN,
                         text_printf("unknown domain '%s'", session->domain));
    }
    if (rc != LDAP_SUCCESS) return failure(session, rc, "list the users", nullptr, error);

    LDAP *ld = session->ld;
    size_t entries = count_entries(ld, pages);
    StorageUser *list = nullptr;
    size_t made = 0;
    if (entries > 0) {
        list = static_cast<StorageUser *>(calloc(entries, sizeof(StorageUser)));
        if (list == nullptr) status = REGSTORE_NOMEM;
    }
    for (Entries entry(ld, pages);
         entry.get() != nullptr && status == REGSTORE_OK && made < entries; entry.next()) {
        StorageUser &user = list[made];
        Value name = first_value(ld, entry.get(), mapping.user_name, &user.name);
        if (name == Value::kNoMemory) status = REGSTORE_NOMEM;
        if (name != Value::kPresent) continue; /* no usable name: not a user of ours */
        FoundUser state;
        char *dn = ldap_get_dn(ld, entry.get());
        state.dn = dn != nullptr ? strdup(dn) : nullptr;
        ldap_memfree(dn);
        char *state_error = nullptr;
        int read = state.dn != nullptr
                       ? read_account_state(session, entry.get(), &state, &state_error)
                       : REGSTORE_NOMEM;
        if (read != REGSTORE_OK && read != REGSTORE_NOMEM) {
            storage_free_users(list, entries);
            return set_error(error, read, state_error);
        }
        free(state_error);
        if (read == REGSTORE_NOMEM) status = REGSTORE_NOMEM;
        user.valid = state.valid;
        struct berval **hashes = ldap_get_values_len(ld, entry.get(), "userPassword");
        user.has_password = hashes != nullptr && hashes[0] != nullptr ? 1 : 0;
        for (size_t i = 0; hashes != nullptr && hashes[i] != nullptr; ++i) {
            OPENSSL_cleanse(hashes[i]->bv_val, hashes[i]->bv_len);
        }
        ldap_value_free_len(hashes);
        ++made;
    }
    if (status != REGSTORE_OK) {
        /* Every slot past the users made is empty or holds the name of the
         * one that failed (calloc). */
        storage_free_users(list, entries);
        return out_of_memory(error);
    }
    if (made == 0) {
        free(list);
        return REGSTORE_OK;
    }
    *users = list;
    *count = made;
    return REGSTORE_OK;
}

/* ------------------------------------------------------------ groups */

int ldap_add_group(Storage *storage, const char *group, char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    const Mapping &mapping = *session->mapping;
    int status = check_open(session, error);
    if (status == REGSTORE_OK)
        status = refuse_on_active_directory(mapping, "groups are made", error);
    if (status != REGSTORE_OK) return status;
    {
        FoundGroup existing;
        char *lookup_error = nullptr;
        status = find_group(session, group, &existing, &lookup_error);
        status = must_be_absent(status, REGSTORE_NO_GROUP, lookup_error, "group", group, error);
        if (status != REGSTORE_OK) return status;
    }
    const GroupKind &group_class = mapping.groups[0];
    const bool posix = is_posix_group(group_class);
    char gid_text[24] = "";
    if (posix) {
        long gid = 0;
        status = next_gid(session, &gid, error);
        if (status != REGSTORE_OK) return status;
        snprintf(gid_text, sizeof gid_text, "%ld", gid);
    }
    char *dn = new_dn(mapping.group_name, group, mapping.group_base_template, mapping.group_scope,
                      mapping.group_base, "ou=groups");
    if (dn == nullptr) return out_of_memory(error);
    Change classes(LDAP_MOD_ADD, "objectClass", group_class.object_class);
    Change naming(LDAP_MOD_ADD, mapping.group_name, group);
    Change cn(LDAP_MOD_ADD, "cn", group);
    Change placeholder(LDAP_MOD_ADD, group_class.attribute, kNoMember);
    Change gid(LDAP_MOD_ADD, "gidNumber", gid_text);
    int rc = add_entry(
        session, dn,
        {&classes, &naming, strcasecmp(mapping.group_name, "cn") != 0 ? &cn : nullptr,
         needs_placeholder(group_class) ? &placeholder : nullptr, posix ? &gid : nullptr});
    free(dn);
    if (rc == LDAP_ALREADY_EXISTS) {
        return set_error(error, REGSTORE_DUPLICATE,
                         text_printf("an entry for group '%s' exists already", group));
    }
    if (rc != LDAP_SUCCESS) return failure(session, rc, "add a group", nullptr, error);
    return REGSTORE_OK;
}

int ldap_remove_group(Storage *storage, const char *group, char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    int status = check_open(session, error);
    if (status == REGSTORE_OK) {
        status = refuse_on_active_directory(*session->mapping, "groups are removed", error);
    }
    FoundGroup found;
    if (status == REGSTORE_OK) status = find_group(session, group, &found, error);
    if (status != REGSTORE_OK) return status;
    int rc = ldap_delete_ext_s(session->ld, found.dn, nullptr, nullptr);
    if (rc == LDAP_NO_SUCH_OBJECT) return no_group(error, group);
    if (rc != LDAP_SUCCESS) return failure(session, rc, "remove a group", nullptr, error);
    return REGSTORE_OK;
}

int ldap_list_groups(Storage *storage, char ***names, size_t *count, char **error) {
    *names = nullptr;
    *count = 0;
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    const Mapping &mapping = *session->mapping;
    int status = check_open(session, error);
    if (status != REGSTORE_OK) return status;
    const char *const attributes[] = {mapping.group_name, nullptr};
    char *filter = group_filter(mapping, nullptr);
    if (filter == nullptr) return out_of_memory(error);
    Pages pages;
    int rc =
        run_search(session, mapping.group_base, mapping.group_scope, filter, attributes, &pages);
    free(filter);
    if (rc == LDAP_NO_SUCH_OBJECT) return REGSTORE_OK; /* no group subtree: no groups */
    if (rc != LDAP_SUCCESS) return failure(session, rc, "list the groups", nullptr, error);
    LDAP *ld = session->ld;
    size_t entries = count_entries(ld, pages);
    char **list = nullptr;
    size_t made = 0;
    if (entries > 0) {
        list = static_cast<char **>(calloc(entries, sizeof(char *)));
        if (list == nullptr) status = REGSTORE_NOMEM;
    }
    for (Entries entry(ld, pages);
         entry.get() != nullptr && status == REGSTORE_OK && made < entries; entry.next()) {
        Value outcome = group_name(ld, entry.get(), mapping.group_name, &list[made]);
        if (outcome == Value::kNoMemory) status = REGSTORE_NOMEM;
        if (outcome == Value::kPresent) {
            ++made;
        } else {
            free(list[made]); /* a group without a usable name is skipped */
            list[made] = nullptr;
        }
    }
    if (status != REGSTORE_OK) {
        regstore_free_names(list, made);
        return out_of_memory(error);
    }
    if (made == 0) {
        free(list);
        return REGSTORE_OK;
    }
    *names = list;
    *count = made;
    return REGSTORE_OK;
}

/* The group and the user of a membership call. */
int open_membership(LdapStorage *session, const char *group, const char *user, FoundGroup *found,
                    FoundUser *member, char **error) {
    int status = check_open(session, error);
    if (status == REGSTORE_OK) status = find_group(session, group, found, error);
    if (status == REGSTORE_OK) status = find_user(session, user, member, error);
    return status;
}

int already_member(char **error, const char *user, const char *group) {
    return set_error(error, REGSTORE_DUPLICATE,
                     text_printf("user '%s' is a member of group '%s' already", user, group));
}

int ldap_add_member(Storage *storage, const char *group, const char *user, char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    FoundGroup found;
    FoundUser member;
    int status = open_membership(session, group, user, &found, &member, error);
    if (status != REGSTORE_OK) return status;
    if (found.classes == 0) {
        return set_error(error, REGSTORE_FAILED,
                         text_printf("group '%s' has none of the mapped group classes", group));
    }
    /* A member already, in any form the operations accept: the server's
     * matching decides, on the group's entry alone. */
    char *user_dn = member.dn;
    char *filter =
        membership_filter(*session->mapping, found.classes, &user_dn, 1, user, member.unique_id);
    if (filter == nullptr) return out_of_memory(error);
    const char *const no_attributes[] = {LDAP_NO_ATTRS, nullptr};
    Pages pages;
    int rc = run_search(session, found.dn, LDAP_SCOPE_BASE, filter, no_attributes, &pages);
    free(filter);
    if (rc == LDAP_NO_SUCH_OBJECT) return no_group(error, group);
    if (rc != LDAP_SUCCESS) return failure(session, rc, "look up a member", nullptr, error);
    if (count_entries(session->ld, pages) > 0) return already_member(error, user, group);

    /* The group's first mapped class says how it names the member. */
    const GroupKind *group_class = nullptr;
    for (size_t i = 0; i < session->mapping->group_count && group_class == nullptr; ++i) {
        if ((found.classes & (1u << i)) != 0) group_class = &session->mapping->groups[i];
    }
    if (group_class == nullptr) { /* not reached: found.classes is not empty */
        return set_error(error, REGSTORE_FAILED,
                         text_printf("group '%s' has no mapped class", group));
    }
    const bool by_name = group_class->kind == MemberKind::kName;
    const char *attribute = group_class->attribute;
    Change add(LDAP_MOD_ADD, attribute, by_name ? user : member.dn);
    Change placeholder(LDAP_MOD_DELETE, attribute, kNoMember);
    bool drop_placeholder = !by_name && found.empty;
    rc = modify(session, found.dn, {&add, drop_placeholder ? &placeholder : nullptr});
    if (rc == LDAP_NO_SUCH_ATTRIBUTE && drop_placeholder) {
        /* The placeholder was under the group's other class. */
        rc = modify(session, found.dn, {&add});
    }
    if (rc == LDAP_TYPE_OR_VALUE_EXISTS) return already_member(error, user, group);
    if (rc == LDAP_NO_SUCH_OBJECT) return no_group(error, group);
    if (rc != LDAP_SUCCESS) return failure(session, rc, "add a member", nullptr, error);
    return REGSTORE_OK;
}

int ldap_remove_member(Storage *storage, const char *group, const char *user, char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    FoundGroup found;
    FoundUser member;
    int status = open_membership(session, group, user, &found, &member, error);
    if (status != REGSTORE_OK) return status;
    int rc = drop_member(session, found.dn, found.classes, member, user);
    if (rc == LDAP_NO_SUCH_ATTRIBUTE) {
        return set_error(error, REGSTORE_NO_MEMBERSHIP,
                         text_printf("user '%s' is not a member of group '%s'", user, group));
    }
    if (rc == LDAP_NO_SUCH_OBJECT) return no_group(error, group);
    if (rc != LDAP_SUCCESS) return failure(session, rc, "end a membership", nullptr, error);
    return REGSTORE_OK;
}

/* ------------------------------------------------------------ credentials */

int ldap_set_credential(Storage *storage, const char *user, const char *resource_id,
                        int resource_type, const char *sso_user, const char *sso_password,
                        char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    return with_credentials(
        session, user, resource_id, resource_type, error,
        [&](const FoundUser &found, const Pages &pages) -> int {
            LDAPMessage *existing =
                exact_credential(session->ld, pages, resource_id, resource_type);
            if (existing == nullptr) {
                return create_credential(session, found, user, resource_id, resource_type, sso_user,
                                         sso_password, error);
            }
            /* Empty stored texts are left out: the directory keeps no empty
             * values, and a replace without values removes the attribute. */
            char *dn = ldap_get_dn(session->ld, existing);
            if (dn == nullptr) return out_of_memory(error);
            Change stored_user(LDAP_MOD_REPLACE, "tavrelStoredUser",
                               *sso_user != '\0' ? sso_user : nullptr);
            Change stored_password(LDAP_MOD_REPLACE, "tavrelStoredPassword",
                                   *sso_password != '\0' ? sso_password : nullptr);
            int rc = modify(session, dn, {&stored_user, &stored_password});
            ldap_memfree(dn);
            if (rc == LDAP_NO_SUCH_OBJECT) {
                return no_credential(error, user, resource_id, resource_type);
            }
            return user_result(session, rc, user, "store a credential", sso_password, error);
        });
}

} /* namespace */

const StorageAdminOps kLdapAdminOps = {
    ldap_add_user,    ldap_remove_user, ldap_list_users,    ldap_add_group,      ldap_remove_group,
    ldap_list_groups, ldap_add_member,  ldap_remove_member, ldap_set_credential,
};

} /* namespace directory */
} /* namespace vxadmin */
