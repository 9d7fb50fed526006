/*
 * Lookups and entry writes shared by the directory storage's operations
 * (ldap_operations.cpp) and its administration writes (ldap_admin.cpp):
 * see ldap_lookup.h.
 */
#include "ldap_lookup.h"
#include "ldap_account_state.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include <ldap.h>
#include <openssl/crypto.h>

#include "ldap_text.h"

namespace vxadmin {
namespace directory {
namespace {

/* Entries per page asked for first: large enough that a user's groups come
 * in one page. A server whose page limit is lower refuses the first page
 * (adminLimitExceeded); the size is then halved until the server takes it,
 * and the session keeps the size that worked. */
constexpr int kPageSize = 200;

} /* namespace */

/* ------------------------------------------------------------ results */

int no_user(char **error, const char *name) {
    return set_error(error, REGSTORE_NO_USER, text_printf("unknown user '%s'", name));
}

/* The outcome of an operation on the entry of user `name` or below it: a
 * missing entry means the user is gone. */
int user_result(LdapStorage *session, int rc, const char *name, const char *what,
                const char *secret, char **error) {
    if (rc == LDAP_NO_SUCH_OBJECT) return no_user(error, name);
    if (rc != LDAP_SUCCESS) return failure(session, rc, what, secret, error);
    return REGSTORE_OK;
}

/* ------------------------------------------------------------ values */

bool is_value(const struct berval *value, const char *text) {
    size_t length = strlen(text);
    return value->bv_len == length && memcmp(value->bv_val, text, length) == 0;
}

/* True when the attribute holds exactly `text` among its values. */
bool has_value(LDAP *ld, LDAPMessage *entry, const char *attribute, const char *text,
               bool ignore_case) {
    struct berval **values = ldap_get_values_len(ld, entry, attribute);
    bool found = false;
    for (size_t i = 0; values != nullptr && values[i] != nullptr && !found; ++i) {
        found = ignore_case ? values[i]->bv_len == strlen(text) &&
                                  strncasecmp(values[i]->bv_val, text, values[i]->bv_len) == 0
                            : is_value(values[i], text);
    }
    ldap_value_free_len(values);
    return found;
}

/* A copy of a berval as a text from malloc. */
Value copy_value(const struct berval *value, char **text) {
    *text = nullptr;
    if (memchr(value->bv_val, '\0', value->bv_len) != nullptr) return Value::kHasNul;
    *text = static_cast<char *>(malloc(value->bv_len + 1));
    if (*text == nullptr) return Value::kNoMemory;
    memcpy(*text, value->bv_val, value->bv_len);
    (*text)[value->bv_len] = '\0';
    return Value::kPresent;
}

/* The attribute's first value, copied; `wipe` clears the library's copy. */
Value first_value(LDAP *ld, LDAPMessage *entry, const char *attribute, char **text, bool wipe) {
    *text = nullptr;
    struct berval **values = ldap_get_values_len(ld, entry, attribute);
    Value outcome = Value::kAbsent;
    if (values != nullptr && values[0] != nullptr) outcome = copy_value(values[0], text);
    for (size_t i = 0; wipe && values != nullptr && values[i] != nullptr; ++i) {
        OPENSSL_cleanse(values[i]->bv_val, values[i]->bv_len);
    }
    ldap_value_free_len(values);
    return outcome;
}

/* ------------------------------------------------------------ searches */

size_t count_entries(LDAP *ld, const Pages &pages) {
    size_t total = 0;
    for (size_t i = 0; i < pages.count; ++i) {
        int found = ldap_count_entries(ld, pages.pages[i]);
        if (found > 0) total += static_cast<size_t>(found);
    }
    return total;
}

/* The cookie of a page's result, into *cookie (from the library, freed by
 * the caller); an absent control leaves it empty. */
static int page_cookie(LDAP *ld, LDAPMessage *result, struct berval *cookie) {
    *cookie = {0, nullptr};
    LDAPControl **controls = nullptr;
    int error = LDAP_SUCCESS;
    int rc = ldap_parse_result(ld, result, &error, nullptr, nullptr, nullptr, &controls, 0);
    if (rc != LDAP_SUCCESS) return rc;
    LDAPControl *paged = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr);
    if (paged != nullptr) {
        ber_int_t estimate = 0;
        rc = ldap_parse_pageresponse_control(ld, paged, &estimate, cookie);
    }
    ldap_controls_free(controls);
    return rc;
}

/* Runs a paged search with the session's timeout. The control is not
 * critical: a server without paging answers in one piece. */
int run_search(LdapStorage *session, const char *base, int scope, const char *filter,
               const char *const *attributes, Pages *pages) {
    struct berval cookie = {0, nullptr};
    int rc = LDAP_SUCCESS;
    if (session->page_size <= 0) session->page_size = kPageSize;
    for (;;) {
        LDAPControl *page = nullptr;
        rc = ldap_create_page_control(session->ld, session->page_size, &cookie, 0, &page);
        ber_memfree(cookie.bv_val);
        cookie = {0, nullptr};
        if (rc != LDAP_SUCCESS) break;
        LDAPControl *controls[] = {page, nullptr};
        LDAPMessage *result = nullptr;
        rc = ldap_search_ext_s(session->ld, base, scope, filter, const_cast<char **>(attributes), 0,
                               controls, nullptr, nullptr, LDAP_NO_LIMIT, &result);
        ldap_control_free(page);
        if (rc == LDAP_ADMINLIMIT_EXCEEDED && pages->count == 0 && session->page_size > 1) {
            /* The first page was too large for the server: try half. */
            ldap_msgfree(result);
            session->page_size /= 2;
            continue;
        }
        if (rc != LDAP_SUCCESS) {
            ldap_msgfree(result);
            break;
        }
        LDAPMessage **grown = static_cast<LDAPMessage **>(
            realloc(pages->pages, (pages->count + 1) * sizeof(LDAPMessage *)));
        if (grown == nullptr) {
            ldap_msgfree(result);
            rc = LDAP_NO_MEMORY;
            break;
        }
        pages->pages = grown;
        pages->pages[pages->count++] = result;
        rc = page_cookie(session->ld, result, &cookie);
        if (rc != LDAP_SUCCESS || cookie.bv_len == 0) break;
    }
    ber_memfree(cookie.bv_val);
    return rc;
}

int search_groups(LdapStorage *session, char *filter, const char *what, Pages *pages,
                  char **error) {
    if (filter == nullptr) return out_of_memory(error);
    const Mapping &mapping = *session->mapping;
    const char *const attributes[] = {mapping.group_name, nullptr};
    int rc =
        run_search(session, mapping.group_base, mapping.group_scope, filter, attributes, pages);
    free(filter);
    if (rc == LDAP_NO_SUCH_OBJECT) return REGSTORE_OK; /* no group subtree: no groups */
    if (rc != LDAP_SUCCESS) return failure(session, rc, what, nullptr, error);
    return REGSTORE_OK;
}

/* "(&(objectClass=<class>)(<attribute>=<value>))" with the value escaped
 * here; NULL when out of memory. */
char *class_filter(const char *object_class, const char *attribute, const char *value) {
    char *escaped = ldap_filter_value(value);
    char *filter = escaped != nullptr
                       ? text_printf("(&(objectClass=%s)(%s=%s))", object_class, attribute, escaped)
                       : nullptr;
    free(escaped);
    return filter;
}

/* ------------------------------------------------------------ writes */

Change::Change(int op, const char *attribute, const char *first, const char *second) {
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

/* The changes that are not NULL, as the library's NULL-ended list. */
static void mod_list(std::initializer_list<Change *> changes, LDAPMod **list) {
    size_t used = 0;
    for (Change *change : changes) {
        if (change != nullptr && used < kMaxChanges) list[used++] = &change->mod;
    }
    list[used] = nullptr;
}

int modify(LdapStorage *session, const char *dn, std::initializer_list<Change *> changes) {
    LDAPMod *list[kMaxChanges + 1];
    mod_list(changes, list);
    return ldap_modify_ext_s(session->ld, dn, list, nullptr, nullptr);
}

int add_entry(LdapStorage *session, const char *dn, std::initializer_list<Change *> changes) {
    LDAPMod *list[kMaxChanges + 1];
    mod_list(changes, list);
    return ldap_add_ext_s(session->ld, dn, list, nullptr, nullptr);
}

/* ------------------------------------------------------------ users */

/* Searches the users for `name` (the user_name attribute) and checks the
 * entries found byte for byte: exactly one must match. Refreshes the
 * session's memory of the user's DN, or drops it when there is no user. */
int find_user(LdapStorage *session, const char *name, FoundUser *found, char **error) {
    const Mapping &mapping = *session->mapping;
    /* A uniqueMember may name the user as "<DN>#<x500UniqueIdentifier>". */
    bool unique = false;
    for (size_t i = 0; i < mapping.group_count; ++i) {
        unique = unique || mapping.groups[i].kind == MemberKind::kDnUid;
    }
    const char *locks[4];
    account_state_attributes(mapping.lockout, locks);
    const char *const attributes[] = {mapping.user_name, "objectClass", locks[0], locks[1],
                                      locks[2],          nullptr,       nullptr};
    /* The unique id goes in the first free place of the list. */
    const char *list[7];
    size_t used = 0;
    for (const char *attribute : attributes) {
        if (attribute != nullptr) list[used++] = attribute;
    }
    if (unique) list[used++] = kUniqueIdAttribute;
    list[used] = nullptr;
    char *filter = class_filter(mapping.user_class, mapping.user_name, name);
    if (filter == nullptr) return out_of_memory(error);
    Pages pages;
    int rc = run_search(session, mapping.user_base, mapping.user_scope, filter, list, &pages);
    free(filter);
    if (rc == LDAP_NO_SUCH_OBJECT) {
        dn_cache_drop(&session->users, name);
        return set_error(error, REGSTORE_NO_DOMAIN,
                         text_printf("unknown domain '%s'", session->domain));
    }
    if (rc != LDAP_SUCCESS) return failure(session, rc, "look up a user", nullptr, error);

    LDAP *ld = session->ld;
    LDAPMessage *match = nullptr;
    int matches = 0;
    for (Entries entry(ld, pages); entry.get() != nullptr; entry.next()) {
        if (has_value(ld, entry.get(), mapping.user_name, name)) {
            if (match == nullptr) match = entry.get();
            ++matches;
        }
    }
    if (matches != 1) dn_cache_drop(&session->users, name);
    if (matches == 0) return no_user(error, name);
    if (matches > 1) {
        return set_error(
            error, REGSTORE_FAILED,
            text_printf("several users of domain '%s' are named '%s'", session->domain, name));
    }
    char *dn = ldap_get_dn(ld, match);
    found->dn = dn != nullptr ? strdup(dn) : nullptr;
    ldap_memfree(dn);
    int status = found->dn == nullptr ? out_of_memory(error)
                                      : read_account_state(session, match, found, error);
    if (status == REGSTORE_OK && unique &&
        first_value(ld, match, kUniqueIdAttribute, &found->unique_id) == Value::kNoMemory) {
        status = out_of_memory(error);
    }
    if (status == REGSTORE_OK) dn_cache_put(&session->users, name, found->dn, found->unique_id);
    return status;
}

/* The start of most calls: the session must be usable and the user known. */
int open_user(LdapStorage *session, const char *name, FoundUser *found, char **error) {
    int status = check_open(session, error);
    if (status != REGSTORE_OK) return status;
    return find_user(session, name, found, error);
}

/* The user's DN, from the session's memory when it has it (then *remembered
 * is true), else by a search. */
int locate_user(LdapStorage *session, const char *name, FoundUser *found, bool *remembered,
                char **error) {
    int status = check_open(session, error);
    if (status != REGSTORE_OK) return status;
    *remembered = dn_cache_get(&session->users, name, &found->dn, &found->unique_id);
    if (*remembered) return REGSTORE_OK;
    return find_user(session, name, found, error);
}

/* ------------------------------------------------------------ groups */

/* The group's name: the value of its RDN when that is a single value of the
 * mapping's group_name attribute, else that attribute's first value. */
Value group_name(LDAP *ld, LDAPMessage *entry, const char *attribute, char **name) {
    *name = nullptr;
    Value outcome = Value::kAbsent;
    char *dn = ldap_get_dn(ld, entry);
    LDAPDN parsed = nullptr;
    size_t length = strlen(attribute);
    if (dn != nullptr && ldap_str2dn(dn, &parsed, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS &&
        parsed != nullptr && parsed[0] != nullptr && parsed[0][0] != nullptr &&
        parsed[0][1] == nullptr) {
        const LDAPAVA *ava = parsed[0][0];
        if (ava->la_attr.bv_len == length &&
            strncasecmp(ava->la_attr.bv_val, attribute, length) == 0 &&
            (ava->la_flags & LDAP_AVA_BINARY) == 0) {
            outcome = copy_value(&ava->la_value, name);
        }
    }
    ldap_dnfree(parsed);
    ldap_memfree(dn);
    if (outcome == Value::kAbsent) outcome = first_value(ld, entry, attribute, name);
    return outcome;
}

/* Appends "(&(objectClass=<class>)(<attribute><rule>=<value>))" for every
 * value, escaped, to the text being built in *filter (from malloc). */
static bool append_terms(char **filter, const char *object_class, const char *attribute,
                         const char *rule, char *const *values, size_t count) {
    for (size_t i = 0; i < count && *filter != nullptr; ++i) {
        char *value = ldap_filter_value(values[i]);
        char *joined = value != nullptr ? text_printf("%s(&(objectClass=%s)(%s%s=%s))", *filter,
                                                      object_class, attribute, rule, value)
                                        : nullptr;
        free(value);
        free(*filter);
        *filter = joined;
    }
    return *filter != nullptr;
}

/* Active Directory's LDAP_MATCHING_RULE_IN_CHAIN: a member at any depth. */
constexpr char kInChain[] = ":1.2.840.113556.1.4.1941:";

char *membership_filter(const Mapping &mapping, unsigned classes, char *const *dns, size_t count,
                        const char *user, const char *uid, bool in_chain) {
    char *filter = strdup("(|");
    char *with_uid = nullptr;
    if (user != nullptr && uid != nullptr && count > 0) {
        /* The server matches the DN with its #uid only as a whole. */
        with_uid = text_printf("%s#%s", dns[0], uid);
        if (with_uid == nullptr) {
            free(filter);
            return nullptr;
        }
    }
    for (size_t i = 0; i < mapping.group_count && filter != nullptr; ++i) {
        if ((classes & (1u << i)) == 0) continue;
        const GroupKind &group = mapping.groups[i];
        if (group.kind == MemberKind::kName) {
            if (user == nullptr) continue;
            char *name = const_cast<char *>(user);
            append_terms(&filter, group.object_class, group.attribute, "", &name, 1);
            continue;
        }
        append_terms(&filter, group.object_class, group.attribute, in_chain ? kInChain : "", dns,
                     count);
        if (group.kind == MemberKind::kDnUid && with_uid != nullptr) {
            append_terms(&filter, group.object_class, group.attribute, "", &with_uid, 1);
        }
    }
    free(with_uid);
    char *closed = filter != nullptr ? text_printf("%s)", filter) : nullptr;
    free(filter);
    return closed;
}

} /* namespace directory */
} /* namespace vxadmin */
