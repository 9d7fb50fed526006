/*
 * The directory storage's administration writes (ldap_admin.h).
 *
 * New entries go where the default layout keeps them (doc/ldap.md):
 *   uid=<name>,ou=users,<domain>     inetOrgPerson + tavrelAccount; cn and
 *                                     sn, which inetOrgPerson requires, are
 *                                     the name as well
 *   cn=<group>,ou=groups,<domain>    groupOfNames
 *   tavrelResourceId=<id>+tavrelResourceType=<n>,<user's DN>
 *                                     tavrelCredential
 * Existing entries are found as the nine operations find them: users by
 * exact uid and groups by exact cn anywhere below the domain, credentials
 * directly below their user. The layout is named in one place (the
 * "layout" section below), so that a mapping replaces it there.
 *
 * groupOfNames needs at least one member, while a registry group may have
 * none: an empty group holds the empty DN as its only member, which matches
 * no user. It is added with the group and whenever the last member leaves,
 * and dropped when a member joins.
 *
 * Values reach filters and DNs only through ldap_text.h's escapes; search
 * results are checked again for an exact match, as names are exact.
 */
#include "ldap_admin.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include <ldap.h>
#include <openssl/crypto.h>

#include "ldap_connection.h"
#include "ldap_text.h"

namespace vxadmin {
namespace directory {
namespace {

/* ------------------------------------------------------------ layout */

constexpr char kUserClass[] = "inetOrgPerson";
constexpr char kUserName[] = "uid";
constexpr char kGroupClass[] = "groupOfNames";
constexpr char kGroupName[] = "cn";
constexpr char kMember[] = "member";
constexpr char kUsersRdn[] = "ou=users";
constexpr char kGroupsRdn[] = "ou=groups";

/* The DN of a new entry `attribute`=`value` below `container`,<domain>. */
char *new_dn(const LdapStorage *session, const char *attribute, const char *value,
             const char *container) {
    char *escaped = ldap_dn_value(value);
    char *dn = escaped != nullptr
                   ? text_printf("%s=%s,%s,%s", attribute, escaped, container, session->domain_dn)
                   : nullptr;
    free(escaped);
    return dn;
}

/* ------------------------------------------------------------ values */

bool same_text(const struct berval *value, const char *text) {
    size_t length = strlen(text);
    return value->bv_len == length && memcmp(value->bv_val, text, length) == 0;
}

bool has_value(LDAP *ld, LDAPMessage *entry, const char *attribute, const char *text) {
    struct berval **values = ldap_get_values_len(ld, entry, attribute);
    bool found = false;
    for (size_t i = 0; values != nullptr && values[i] != nullptr && !found; ++i) {
        found = same_text(values[i], text);
    }
    ldap_value_free_len(values);
    return found;
}

size_t value_count(LDAP *ld, LDAPMessage *entry, const char *attribute) {
    struct berval **values = ldap_get_values_len(ld, entry, attribute);
    size_t count = 0;
    while (values != nullptr && values[count] != nullptr) ++count;
    ldap_value_free_len(values);
    return count;
}

/* A copy of the attribute's first value without a NUL byte, or NULL. */
char *first_text(LDAP *ld, LDAPMessage *entry, const char *attribute) {
    struct berval **values = ldap_get_values_len(ld, entry, attribute);
    char *text = nullptr;
    if (values != nullptr && values[0] != nullptr &&
        memchr(values[0]->bv_val, '\0', values[0]->bv_len) == nullptr) {
        text = static_cast<char *>(malloc(values[0]->bv_len + 1));
        if (text != nullptr) {
            memcpy(text, values[0]->bv_val, values[0]->bv_len);
            text[values[0]->bv_len] = '\0';
        }
    }
    ldap_value_free_len(values);
    return text;
}

/* The group's name as the operations give it: its RDN's value when that is
 * a single cn, else its first cn. NULL when it has none (or out of memory). */
char *group_name(LDAP *ld, LDAPMessage *entry) {
    char *name = nullptr;
    char *dn = ldap_get_dn(ld, entry);
    LDAPDN parsed = nullptr;
    if (dn != nullptr && ldap_str2dn(dn, &parsed, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS &&
        parsed != nullptr && parsed[0] != nullptr && parsed[0][0] != nullptr &&
        parsed[0][1] == nullptr) {
        const LDAPAVA *ava = parsed[0][0];
        if (ava->la_attr.bv_len == 2 && strncasecmp(ava->la_attr.bv_val, "cn", 2) == 0 &&
            (ava->la_flags & LDAP_AVA_BINARY) == 0 &&
            memchr(ava->la_value.bv_val, '\0', ava->la_value.bv_len) == nullptr) {
            name = static_cast<char *>(malloc(ava->la_value.bv_len + 1));
            if (name != nullptr) {
                memcpy(name, ava->la_value.bv_val, ava->la_value.bv_len);
                name[ava->la_value.bv_len] = '\0';
            }
        }
    }
    ldap_dnfree(parsed);
    ldap_memfree(dn);
    return name != nullptr ? name : first_text(ld, entry, kGroupName);
}

/* ------------------------------------------------------------ searches */

int run_search(LdapStorage *session, const char *base, int scope, const char *filter,
               const char *const *attributes, LDAPMessage **result) {
    *result = nullptr;
    int rc = ldap_search_ext_s(session->ld, base, scope, filter, const_cast<char **>(attributes), 0,
                               nullptr, nullptr, nullptr, LDAP_NO_LIMIT, result);
    if (rc != LDAP_SUCCESS) {
        ldap_msgfree(*result);
        *result = nullptr;
    }
    return rc;
}

/* (&(objectClass=<class>)(<attribute>=<value escaped>)), or NULL. */
char *class_filter(const char *object_class, const char *attribute, const char *value) {
    char *escaped = ldap_filter_value(value);
    char *filter = escaped != nullptr
                       ? text_printf("(&(objectClass=%s)(%s=%s))", object_class, attribute, escaped)
                       : nullptr;
    free(escaped);
    return filter;
}

int unknown_domain(LdapStorage *session, char **error) {
    return set_error(error, REGSTORE_NO_DOMAIN,
                     text_printf("unknown domain '%s'", session->domain));
}

const char *const kNoAttributes[] = {LDAP_NO_ATTRS, nullptr};
const char *const kUserAttributes[] = {kUserName, nullptr};
const char *const kMemberAttributes[] = {kGroupName, kMember, nullptr};

/* What a lookup by name is after, and what it reads of the entry. */
struct Kind {
    const char *object_class;
    const char *attribute;
    const char *const *attributes;
    int missing;      /* status when there is none */
    const char *noun; /* "user", "group" */
};
constexpr Kind kUser = {kUserClass, kUserName, kUserAttributes, REGSTORE_NO_USER, "user"};
constexpr Kind kGroup = {kGroupClass, kGroupName, kMemberAttributes, REGSTORE_NO_GROUP, "group"};

/* An entry found by exact name: its DN (from malloc) and the search result
 * that holds it, for reading its attributes. */
struct Found {
    char *dn = nullptr;
    LDAPMessage *result = nullptr;
    LDAPMessage *entry = nullptr;
    ~Found() {
        free(dn);
        ldap_msgfree(result);
    }
};

/* Finds the one entry of `kind` below the domain named exactly `name`.
 * kind.missing when there is none, FAILED when there are several. */
int find(LdapStorage *session, const Kind &kind, const char *name, Found *found, char **error) {
    char *filter = class_filter(kind.object_class, kind.attribute, name);
    if (filter == nullptr) return out_of_memory(error);
    int rc = run_search(session, session->domain_dn, LDAP_SCOPE_SUBTREE, filter, kind.attributes,
                        &found->result);
    free(filter);
    if (rc == LDAP_NO_SUCH_OBJECT) return unknown_domain(session, error);
    if (rc != LDAP_SUCCESS) return failure(session, rc, "look up an entry", nullptr, error);
    LDAP *ld = session->ld;
    int matches = 0;
    for (LDAPMessage *entry = ldap_first_entry(ld, found->result); entry != nullptr;
         entry = ldap_next_entry(ld, entry)) {
        if (!has_value(ld, entry, kind.attribute, name)) continue;
        if (found->entry == nullptr) found->entry = entry;
        ++matches;
    }
    if (matches == 0) {
        return set_error(error, kind.missing, text_printf("unknown %s '%s'", kind.noun, name));
    }
    if (matches > 1) {
        return set_error(error, REGSTORE_FAILED,
                         text_printf("several %ss of domain '%s' are named '%s'", kind.noun,
                                     session->domain, name));
    }
    char *dn = ldap_get_dn(ld, found->entry);
    found->dn = dn != nullptr ? strdup(dn) : nullptr;
    ldap_memfree(dn);
    return found->dn != nullptr ? REGSTORE_OK : out_of_memory(error);
}

/* REGSTORE_DUPLICATE when an entry of `kind` is named `name` already. */
int check_absent(LdapStorage *session, const Kind &kind, const char *name, char **error) {
    Found found;
    char *lookup_error = nullptr;
    int status = find(session, kind, name, &found, &lookup_error);
    if (status == kind.missing) {
        free(lookup_error);
        return REGSTORE_OK;
    }
    if (status == REGSTORE_OK || status == REGSTORE_FAILED) {
        free(lookup_error);
        return set_error(error, REGSTORE_DUPLICATE,
                         text_printf("%s '%s' exists already", kind.noun, name));
    }
    *error = lookup_error;
    return status;
}

/* The start of every call: the session usable. */
int begin(LdapStorage *session, char **error) { return check_open(session, error); }

/* ------------------------------------------------------------ modifications */

/* One attribute change of a modify or add, with up to two values. */
struct Change {
    LDAPMod mod = {};
    struct berval values[2] = {};
    struct berval *pointers[3] = {};
    Change(int op, const char *attribute, const char *first, const char *second = nullptr) {
        mod.mod_op = op | LDAP_MOD_BVALUES;
        mod.mod_type = const_cast<char *>(attribute);
        size_t used = 0;
        for (const char *text : {first, second}) {
            if (text == nullptr) continue;
            values[used] = {strlen(text), const_cast<char *>(text)};
            pointers[used] = &values[used];
            ++used;
        }
        mod.mod_bvalues = pointers;
    }
    /* mod points into the object itself: never copied. */
    Change(const Change &) = delete;
    Change &operator=(const Change &) = delete;
};

int modify(LdapStorage *session, const char *dn, std::initializer_list<Change *> changes) {
    LDAPMod *list[8] = {};
    size_t used = 0;
    for (Change *change : changes) {
        if (change != nullptr && used < 7) list[used++] = &change->mod;
    }
    return ldap_modify_ext_s(session->ld, dn, list, nullptr, nullptr);
}

int add_entry(LdapStorage *session, const char *dn, std::initializer_list<Change *> changes) {
    LDAPMod *list[8] = {};
    size_t used = 0;
    for (Change *change : changes) {
        if (change != nullptr && used < 7) list[used++] = &change->mod;
    }
    return ldap_add_ext_s(session->ld, dn, list, nullptr, nullptr);
}

/* The empty DN that stands in for "no members". */
constexpr char kNoMember[] = "";

/* Takes `member` out of a group's entry; the last member leaves the
 * placeholder behind. LDAP_NO_SUCH_ATTRIBUTE when it is no member. */
int drop_member(LdapStorage *session, LDAPMessage *group, const char *group_dn,
                const char *member) {
    LDAP *ld = session->ld;
    if (value_count(ld, group, kMember) == 1 && has_value(ld, group, kMember, member)) {
        Change placeholder(LDAP_MOD_REPLACE, kMember, kNoMember);
        return modify(session, group_dn, {&placeholder});
    }
    Change remove(LDAP_MOD_DELETE, kMember, member);
    int rc = modify(session, group_dn, {&remove});
    if (rc == LDAP_OBJECT_CLASS_VIOLATION) {
        /* The last member after all, written in another form of its DN
         * that the server matched: leave the placeholder in its place. */
        Change placeholder(LDAP_MOD_ADD, kMember, kNoMember);
        rc = modify(session, group_dn, {&remove, &placeholder});
    }
    return rc;
}

/* Sets the user's password with the password-modify operation, so that the
 * server hashes it by its own policy. */
int set_password(LdapStorage *session, const char *dn, const char *name, const char *password,
                 char **error) {
    if (*password == '\0') {
        return set_error(error, REGSTORE_INVALID,
                         text_printf("the directory takes no empty password"));
    }
    struct berval identity = {strlen(dn), const_cast<char *>(dn)};
    struct berval new_password = {strlen(password), const_cast<char *>(password)};
    struct berval generated = {0, nullptr};
    int rc =
        ldap_passwd_s(session->ld, &identity, nullptr, &new_password, &generated, nullptr, nullptr);
    if (generated.bv_val != nullptr) {
        OPENSSL_cleanse(generated.bv_val, generated.bv_len);
        ber_memfree(generated.bv_val);
    }
    if (rc == LDAP_NO_SUCH_OBJECT) {
        return set_error(error, REGSTORE_NO_USER, text_printf("unknown user '%s'", name));
    }
    if (rc != LDAP_SUCCESS) return failure(session, rc, "set a password", password, error);
    return REGSTORE_OK;
}

/* ------------------------------------------------------------ users */

int ldap_add_user(Storage *storage, const char *name, const char *password, int valid,
                  char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    int status = begin(session, error);
    if (status == REGSTORE_OK) status = check_absent(session, kUser, name, error);
    if (status != REGSTORE_OK) return status;
    char *dn = new_dn(session, kUserName, name, kUsersRdn);
    if (dn == nullptr) return out_of_memory(error);
    Change classes(LDAP_MOD_ADD, "objectClass", kUserClass, "tavrelAccount");
    Change uid(LDAP_MOD_ADD, kUserName, name);
    Change cn(LDAP_MOD_ADD, "cn", name);
    Change sn(LDAP_MOD_ADD, "sn", name);
    Change validity(LDAP_MOD_ADD, "tavrelAccountValid", valid != 0 ? "TRUE" : "FALSE");
    int rc = add_entry(session, dn, {&classes, &uid, &cn, &sn, &validity});
    if (rc == LDAP_ALREADY_EXISTS) {
        status = set_error(error, REGSTORE_DUPLICATE,
                           text_printf("an entry for user '%s' exists already", name));
    } else if (rc != LDAP_SUCCESS) {
        status = failure(session, rc, "add a user", nullptr, error);
    } else if (password != nullptr) {
        status = set_password(session, dn, name, password, error);
        /* A user whose password was refused is taken back out. */
        if (status != REGSTORE_OK) ldap_delete_ext_s(session->ld, dn, nullptr, nullptr);
    }
    free(dn);
    return status;
}

int ldap_remove_user(Storage *storage, const char *name, char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    int status = begin(session, error);
    Found user;
    if (status == REGSTORE_OK) status = find(session, kUser, name, &user, error);
    if (status != REGSTORE_OK) return status;

    /* Its stored credentials, directly below it. */
    LDAPMessage *children = nullptr;
    int rc = run_search(session, user.dn, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", kNoAttributes,
                        &children);
    if (rc != LDAP_SUCCESS) return failure(session, rc, "list a user's entries", nullptr, error);
    for (LDAPMessage *entry = ldap_first_entry(session->ld, children);
         entry != nullptr && rc == LDAP_SUCCESS; entry = ldap_next_entry(session->ld, entry)) {
        char *dn = ldap_get_dn(session->ld, entry);
        rc = dn != nullptr ? ldap_delete_ext_s(session->ld, dn, nullptr, nullptr) : LDAP_NO_MEMORY;
        ldap_memfree(dn);
    }
    ldap_msgfree(children);
    if (rc != LDAP_SUCCESS) return failure(session, rc, "remove a credential", nullptr, error);

    /* Its memberships. */
    char *filter = class_filter(kGroupClass, kMember, user.dn);
    if (filter == nullptr) return out_of_memory(error);
    LDAPMessage *groups = nullptr;
    rc = run_search(session, session->domain_dn, LDAP_SCOPE_SUBTREE, filter, kMemberAttributes,
                    &groups);
    free(filter);
    if (rc != LDAP_SUCCESS) return failure(session, rc, "list memberships", nullptr, error);
    for (LDAPMessage *entry = ldap_first_entry(session->ld, groups);
         entry != nullptr && rc == LDAP_SUCCESS; entry = ldap_next_entry(session->ld, entry)) {
        char *dn = ldap_get_dn(session->ld, entry);
        rc = dn != nullptr ? drop_member(session, entry, dn, user.dn) : LDAP_NO_MEMORY;
        if (rc == LDAP_NO_SUCH_ATTRIBUTE) rc = LDAP_SUCCESS; /* matched by the server only */
        ldap_memfree(dn);
    }
    ldap_msgfree(groups);
    if (rc != LDAP_SUCCESS) return failure(session, rc, "end a membership", nullptr, error);

    rc = ldap_delete_ext_s(session->ld, user.dn, nullptr, nullptr);
    if (rc == LDAP_NO_SUCH_OBJECT) {
        return set_error(error, REGSTORE_NO_USER, text_printf("unknown user '%s'", name));
    }
    if (rc != LDAP_SUCCESS) return failure(session, rc, "remove a user", nullptr, error);
    return REGSTORE_OK;
}

int ldap_list_users(Storage *storage, StorageUser **users, size_t *count, char **error) {
    *users = nullptr;
    *count = 0;
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    int status = begin(session, error);
    if (status != REGSTORE_OK) return status;
    static const char *const attributes[] = {kUserName, "tavrelAccountValid", "userPassword",
                                             nullptr};
    char *filter = text_printf("(objectClass=%s)", kUserClass);
    if (filter == nullptr) return out_of_memory(error);
    LDAPMessage *result = nullptr;
    int rc =
        run_search(session, session->domain_dn, LDAP_SCOPE_SUBTREE, filter, attributes, &result);
    free(filter);
    if (rc == LDAP_NO_SUCH_OBJECT) return unknown_domain(session, error);
    if (rc != LDAP_SUCCESS) return failure(session, rc, "list the users", nullptr, error);

    LDAP *ld = session->ld;
    int entries = ldap_count_entries(ld, result);
    StorageUser *list = nullptr;
    size_t made = 0;
    if (entries > 0) {
        list =
            static_cast<StorageUser *>(calloc(static_cast<size_t>(entries), sizeof(StorageUser)));
        if (list == nullptr) status = REGSTORE_NOMEM;
    }
    for (LDAPMessage *entry = ldap_first_entry(ld, result);
         entry != nullptr && status == REGSTORE_OK && made < static_cast<size_t>(entries);
         entry = ldap_next_entry(ld, entry)) {
        StorageUser &user = list[made];
        user.name = first_text(ld, entry, kUserName);
        if (user.name == nullptr) continue; /* no usable name: not a user of ours */
        char *valid = first_text(ld, entry, "tavrelAccountValid");
        user.valid = valid == nullptr || strcasecmp(valid, "TRUE") == 0 ? 1 : 0;
        free(valid);
        struct berval **hashes = ldap_get_values_len(ld, entry, "userPassword");
        user.has_password = hashes != nullptr && hashes[0] != nullptr ? 1 : 0;
        for (size_t i = 0; hashes != nullptr && hashes[i] != nullptr; ++i) {
            OPENSSL_cleanse(hashes[i]->bv_val, hashes[i]->bv_len);
        }
        ldap_value_free_len(hashes);
        ++made;
    }
    ldap_msgfree(result);
    if (status != REGSTORE_OK) {
        storage_free_users(list, made);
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
    int status = begin(session, error);
    if (status == REGSTORE_OK) status = check_absent(session, kGroup, group, error);
    if (status != REGSTORE_OK) return status;
    char *dn = new_dn(session, kGroupName, group, kGroupsRdn);
    if (dn == nullptr) return out_of_memory(error);
    Change classes(LDAP_MOD_ADD, "objectClass", kGroupClass);
    Change cn(LDAP_MOD_ADD, kGroupName, group);
    Change member(LDAP_MOD_ADD, kMember, kNoMember);
    int rc = add_entry(session, dn, {&classes, &cn, &member});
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
    int status = begin(session, error);
    Found found;
    if (status == REGSTORE_OK) status = find(session, kGroup, group, &found, error);
    if (status != REGSTORE_OK) return status;
    int rc = ldap_delete_ext_s(session->ld, found.dn, nullptr, nullptr);
    if (rc == LDAP_NO_SUCH_OBJECT) {
        return set_error(error, REGSTORE_NO_GROUP, text_printf("unknown group '%s'", group));
    }
    if (rc != LDAP_SUCCESS) return failure(session, rc, "remove a group", nullptr, error);
    return REGSTORE_OK;
}

int ldap_list_groups(Storage *storage, char ***names, size_t *count, char **error) {
    *names = nullptr;
    *count = 0;
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    int status = begin(session, error);
    if (status != REGSTORE_OK) return status;
    static const char *const attributes[] = {kGroupName, nullptr};
    char *filter = text_printf("(objectClass=%s)", kGroupClass);
    if (filter == nullptr) return out_of_memory(error);
    LDAPMessage *result = nullptr;
    int rc =
        run_search(session, session->domain_dn, LDAP_SCOPE_SUBTREE, filter, attributes, &result);
    free(filter);
    if (rc == LDAP_NO_SUCH_OBJECT) return unknown_domain(session, error);
    if (rc != LDAP_SUCCESS) return failure(session, rc, "list the groups", nullptr, error);
    LDAP *ld = session->ld;
    int entries = ldap_count_entries(ld, result);
    char **list = nullptr;
    size_t made = 0;
    if (entries > 0) {
        list = static_cast<char **>(calloc(static_cast<size_t>(entries), sizeof(char *)));
        if (list == nullptr) status = REGSTORE_NOMEM;
    }
    for (LDAPMessage *entry = ldap_first_entry(ld, result);
         entry != nullptr && status == REGSTORE_OK && made < static_cast<size_t>(entries);
         entry = ldap_next_entry(ld, entry)) {
        list[made] = group_name(ld, entry);
        if (list[made] != nullptr) ++made; /* a group without a usable name is skipped */
    }
    ldap_msgfree(result);
    if (status != REGSTORE_OK) return out_of_memory(error);
    if (made == 0) {
        free(list);
        return REGSTORE_OK;
    }
    *names = list;
    *count = made;
    return REGSTORE_OK;
}

/* The group and the user of a membership call. */
int open_membership(LdapStorage *session, const char *group, const char *user, Found *group_entry,
                    Found *user_entry, char **error) {
    int status = begin(session, error);
    if (status == REGSTORE_OK) {
        status = find(session, kGroup, group, group_entry, error);
    }
    if (status == REGSTORE_OK) status = find(session, kUser, user, user_entry, error);
    return status;
}

int ldap_add_member(Storage *storage, const char *group, const char *user, char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    Found group_entry, user_entry;
    int status = open_membership(session, group, user, &group_entry, &user_entry, error);
    if (status != REGSTORE_OK) return status;
    LDAP *ld = session->ld;
    if (has_value(ld, group_entry.entry, kMember, user_entry.dn)) {
        return set_error(error, REGSTORE_DUPLICATE,
                         text_printf("user '%s' is a member of group '%s' already", user, group));
    }
    Change add(LDAP_MOD_ADD, kMember, user_entry.dn);
    Change placeholder(LDAP_MOD_DELETE, kMember, kNoMember);
    bool empty = has_value(ld, group_entry.entry, kMember, kNoMember);
    int rc = modify(session, group_entry.dn, {&add, empty ? &placeholder : nullptr});
    if (rc == LDAP_TYPE_OR_VALUE_EXISTS) {
        return set_error(error, REGSTORE_DUPLICATE,
                         text_printf("user '%s' is a member of group '%s' already", user, group));
    }
    if (rc != LDAP_SUCCESS) return failure(session, rc, "add a member", nullptr, error);
    return REGSTORE_OK;
}

int ldap_remove_member(Storage *storage, const char *group, const char *user, char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    Found group_entry, user_entry;
    int status = open_membership(session, group, user, &group_entry, &user_entry, error);
    if (status != REGSTORE_OK) return status;
    int rc = drop_member(session, group_entry.entry, group_entry.dn, user_entry.dn);
    if (rc == LDAP_NO_SUCH_ATTRIBUTE) {
        return set_error(error, REGSTORE_NO_MEMBERSHIP,
                         text_printf("user '%s' is not a member of group '%s'", user, group));
    }
    if (rc != LDAP_SUCCESS) return failure(session, rc, "end a membership", nullptr, error);
    return REGSTORE_OK;
}

/* ------------------------------------------------------------ credentials */

int ldap_set_credential(Storage *storage, const char *user, const char *resource_id,
                        int resource_type, const char *sso_user, const char *sso_password,
                        char **error) {
    LdapStorage *session = as_ldap(storage);
    Call call(session);
    int status = begin(session, error);
    Found owner;
    if (status == REGSTORE_OK) status = find(session, kUser, user, &owner, error);
    if (status != REGSTORE_OK) return status;

    char *id_filter = ldap_filter_value(resource_id);
    char *filter = id_filter != nullptr
                       ? text_printf(
                             "(&(objectClass=tavrelCredential)(tavrelResourceId=%s)"
                             "(tavrelResourceType=%d))",
                             id_filter, resource_type)
                       : nullptr;
    free(id_filter);
    char *type_text = text_printf("%d", resource_type);
    char *id_value = ldap_dn_value(resource_id);
    char *dn = id_value != nullptr ? text_printf("tavrelResourceId=%s+tavrelResourceType=%d,%s",
                                                 id_value, resource_type, owner.dn)
                                   : nullptr;
    free(id_value);
    if (filter == nullptr || type_text == nullptr || dn == nullptr) {
        free(filter);
        free(type_text);
        free(dn);
        return out_of_memory(error);
    }
    static const char *const attributes[] = {"tavrelResourceId", nullptr};
    LDAPMessage *result = nullptr;
    int rc = run_search(session, owner.dn, LDAP_SCOPE_ONELEVEL, filter, attributes, &result);
    free(filter);
    LDAPMessage *existing = nullptr;
    for (LDAPMessage *entry = rc == LDAP_SUCCESS ? ldap_first_entry(session->ld, result) : nullptr;
         entry != nullptr && existing == nullptr; entry = ldap_next_entry(session->ld, entry)) {
        if (has_value(session->ld, entry, "tavrelResourceId", resource_id)) existing = entry;
    }
    /* Empty stored texts are left out: the directory keeps no empty values. */
    const char *user_value = *sso_user != '\0' ? sso_user : nullptr;
    const char *password_value = *sso_password != '\0' ? sso_password : nullptr;
    if (rc == LDAP_SUCCESS && existing != nullptr) {
        char *found_dn = ldap_get_dn(session->ld, existing);
        Change stored_user(LDAP_MOD_REPLACE, "tavrelStoredUser", user_value);
        Change stored_password(LDAP_MOD_REPLACE, "tavrelStoredPassword", password_value);
        rc = found_dn != nullptr ? modify(session, found_dn, {&stored_user, &stored_password})
                                 : LDAP_NO_MEMORY;
        ldap_memfree(found_dn);
    } else if (rc == LDAP_SUCCESS) {
        Change classes(LDAP_MOD_ADD, "objectClass", "tavrelCredential");
        Change id(LDAP_MOD_ADD, "tavrelResourceId", resource_id);
        Change type(LDAP_MOD_ADD, "tavrelResourceType", type_text);
        Change stored_user(LDAP_MOD_ADD, "tavrelStoredUser", user_value);
        Change stored_password(LDAP_MOD_ADD, "tavrelStoredPassword", password_value);
        rc = add_entry(session, dn,
                       {&classes, &id, &type, user_value != nullptr ? &stored_user : nullptr,
                        password_value != nullptr ? &stored_password : nullptr});
    }
    ldap_msgfree(result);
    free(type_text);
    free(dn);
    if (rc == LDAP_NO_SUCH_OBJECT) {
        return set_error(error, REGSTORE_NO_USER, text_printf("unknown user '%s'", user));
    }
    if (rc != LDAP_SUCCESS) return failure(session, rc, "store a credential", sso_password, error);
    return REGSTORE_OK;
}

} /* namespace */

const StorageAdminOps kLdapAdminOps = {
    ldap_add_user,    ldap_remove_user, ldap_list_users,    ldap_add_group,      ldap_remove_group,
    ldap_list_groups, ldap_add_member,  ldap_remove_member, ldap_set_credential,
};

} /* namespace directory */
} /* namespace vxadmin */
