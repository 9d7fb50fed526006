/*
 * Lookups and entry writes shared by the directory storage's operations
 * (ldap_operations.cpp) and its administration writes (ldap_admin.cpp):
 * see ldap_lookup.h.
 */
#include "ldap_lookup.h"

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

/* The attributes that hold a user's suspension under the mapping's lockout
 * (NULL-ended). */
void account_state_attributes(Lockout lockout, const char *list[4]) {
    list[0] = kValidAttribute;
    list[1] = list[2] = list[3] = nullptr;
    switch (lockout) {
        case Lockout::kAttribute:
            list[0] = kValidAttribute;
            break;
        case Lockout::kPpolicy:
            list[0] = kLockedAttribute;
            list[1] = kPolicySubentryAttribute;
            break;
        case Lockout::kActiveDirectory:
            list[0] = kAccountControlAttribute;
            list[1] = kComputedControlAttribute;
            list[2] = kAccountExpiresAttribute;
            break;
        case Lockout::kNsAccountLock:
            list[0] = kNsAccountLockAttribute;
            break;
    }
}

namespace {

/* A decimal integer of the whole text, within [low, high]. */
bool read_integer(const char *text, long long low, long long high, long long *value) {
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    errno = 0;
    long long number = strtoll(text, &end, 10);
    if (*end != '\0' || errno != 0 || number < low || number > high) return false;
    *value = number;
    return true;
}

/* Suspended, with a note on why (NULL when out of memory, which then only
 * loses the note). */
void suspend_with(FoundUser *found, char *note) {
    found->valid = 0;
    if (found->note == nullptr) {
        found->note = note;
    } else {
        free(note);
    }
}

/* The attribute's first value (`what` names the failure), or NULL: then
 * the user is suspended with a note. kNoMemory sets *no_memory. */
char *state_value(LDAP *ld, LDAPMessage *entry, const char *attribute, FoundUser *found,
                  bool *no_memory) {
    char *text = nullptr;
    Value outcome = first_value(ld, entry, attribute, &text);
    if (outcome == Value::kNoMemory) *no_memory = true;
    if (outcome == Value::kPresent) return text;
    free(text);
    suspend_with(
        found, text_printf(outcome == Value::kAbsent ? "%s was not returned (not readable by the "
                                                       "registry's account?): counted as suspended"
                                                     : "%s holds a NUL byte: counted as suspended",
                           attribute));
    return nullptr;
}

/* 100 ns intervals since 1601-01-01 UTC, Active Directory's time. */
long long filetime_now() {
    return static_cast<long long>(time(nullptr)) * 10000000LL + 116444736000000000LL;
}

/* Active Directory: suspended when disabled, locked out (the computed
 * control honours the lockout duration, which lockoutTime alone does not)
 * or expired. Every value must be there and be a number; anything else
 * counts as suspended. The computed control is constructed: servers may
 * return it to a search of the entry alone, so it is asked for again there
 * when the search of the users left it out. */
int read_ad_state(LdapStorage *session, LDAPMessage *entry, FoundUser *found, char **error) {
    LDAP *ld = session->ld;
    bool no_memory = false;
    char *control = state_value(ld, entry, kAccountControlAttribute, found, &no_memory);
    char *expires = state_value(ld, entry, kAccountExpiresAttribute, found, &no_memory);
    char *computed = nullptr;
    if (first_value(ld, entry, kComputedControlAttribute, &computed) == Value::kNoMemory) {
        no_memory = true;
    }
    if (computed == nullptr && !no_memory) {
        const char *const attributes[] = {kComputedControlAttribute, nullptr};
        Pages pages;
        int rc =
            run_search(session, found->dn, LDAP_SCOPE_BASE, "(objectClass=*)", attributes, &pages);
        if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT) {
            free(control);
            free(expires);
            return failure(session, rc, "read the account's lockout", nullptr, error);
        }
        Entries base(ld, pages);
        if (base.get() != nullptr) {
            computed = state_value(ld, base.get(), kComputedControlAttribute, found, &no_memory);
        } else {
            suspend_with(found, text_printf("the user's entry vanished while it was read"));
        }
    }
    long long value = 0;
    if (control != nullptr) {
        /* A signed 32-bit integer; some tools write its unsigned form. */
        if (!read_integer(control, INT32_MIN, UINT32_MAX, &value)) {
            suspend_with(found, text_printf("%s '%s' is not a number: counted as suspended",
                                            kAccountControlAttribute, control));
        } else if ((value & kAccountDisable) != 0) {
            suspend_with(found, text_printf("the account is disabled (%s %s)",
                                            kAccountControlAttribute, control));
        }
    }
    if (computed != nullptr) {
        if (!read_integer(computed, INT32_MIN, UINT32_MAX, &value)) {
            suspend_with(found, text_printf("%s '%s' is not a number: counted as suspended",
                                            kComputedControlAttribute, computed));
        } else if ((value & kLockout) != 0) {
            suspend_with(found, text_printf("the account is locked out"));
        }
    }
    if (expires != nullptr) {
        /* 0 and the largest value both mean never. */
        if (!read_integer(expires, 0, INT64_MAX, &value)) {
            suspend_with(found, text_printf("%s '%s' is not a time: counted as suspended",
                                            kAccountExpiresAttribute, expires));
        } else if (value != 0 && value != INT64_MAX && value <= filetime_now()) {
            suspend_with(found, text_printf("the account expired (%s %s)", kAccountExpiresAttribute,
                                            expires));
        }
    }
    found->account_control = control;
    free(expires);
    free(computed);
    return no_memory ? out_of_memory(error) : REGSTORE_OK;
}

/* Seconds since the epoch of a GeneralizedTime "YYYYMMDDHHMMSS[.f]Z" (UTC);
 * false when it is not one. */
bool generalized_time(const char *text, long long *seconds) {
    int field[6] = {};
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    const char *at = text;
    for (int i = 0; i < 6; ++i) {
        for (int d = 0; d < widths[i]; ++d, ++at) {
            if (*at < '0' || *at > '9') return false;
            field[i] = field[i] * 10 + (*at - '0');
        }
    }
    if (*at == '.' || *at == ',') {
        ++at;
        while (*at >= '0' && *at <= '9') ++at;
    }
    if (at[0] != 'Z' || at[1] != '\0') return false;
    if (field[1] < 1 || field[1] > 12 || field[2] < 1 || field[2] > 31 || field[3] > 23 ||
        field[4] > 59 || field[5] > 60) {
        return false;
    }
    /* Days from the civil date (proleptic Gregorian), as timegm would. */
    long long year = field[0] - (field[1] <= 2 ? 1 : 0);
    long long era = (year >= 0 ? year : year - 399) / 400;
    long long year_of_era = year - era * 400;
    long long month = field[1] > 2 ? field[1] - 3 : field[1] + 9;
    long long day_of_year = (153 * month + 2) / 5 + field[2] - 1;
    long long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    long long days = era * 146097 + day_of_era - 719468;
    *seconds = days * 86400 + field[3] * 3600 + field[4] * 60 + field[5];
    return true;
}

/* The password policy's rule for a lock (slapo-ppolicy): the permanent
 * value locks until an administrator acts; another time locks for the
 * policy's pwdLockoutDuration (0 or absent: until an administrator acts).
 * The policy is the user's pwdPolicySubentry, else the mapping's
 * ppolicy_default; with neither known, or one that cannot be read, a lock
 * counts as lasting. */
int read_lock_rule(LdapStorage *session, LDAPMessage *match, const char *lock, FoundUser *found,
                   char **error) {
    found->valid = 0;
    long long locked_at = 0;
    if (strcmp(lock, kLockedForGood) == 0) return REGSTORE_OK;
    if (!generalized_time(lock, &locked_at)) {
        suspend_with(found, text_printf("%s '%s' is not a time: counted as suspended",
                                        kLockedAttribute, lock));
        return REGSTORE_OK;
    }
    char *policy = nullptr;
    if (first_value(session->ld, match, kPolicySubentryAttribute, &policy) == Value::kNoMemory) {
        return out_of_memory(error);
    }
    if (policy == nullptr && session->mapping->ppolicy_default != nullptr) {
        policy = strdup(session->mapping->ppolicy_default);
        if (policy == nullptr) return out_of_memory(error);
    }
    if (policy == nullptr) return REGSTORE_OK; /* no rule known: the lock lasts */
    const char *const attributes[] = {"pwdLockoutDuration", nullptr};
    Pages pages;
    int rc = run_search(session, policy, LDAP_SCOPE_BASE, "(objectClass=*)", attributes, &pages);
    if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT) {
        free(policy);
        return failure(session, rc, "read the password policy", nullptr, error);
    }
    Entries entry(session->ld, pages);
    char *duration = nullptr;
    bool no_memory =
        entry.get() != nullptr &&
        first_value(session->ld, entry.get(), "pwdLockoutDuration", &duration) == Value::kNoMemory;
    long long seconds = 0;
    if (no_memory) {
        free(policy);
        return out_of_memory(error);
    }
    if (entry.get() == nullptr) {
        suspend_with(found, text_printf("the password policy %s cannot be read: the lock counts "
                                        "as lasting",
                                        policy));
    } else if (duration != nullptr && read_integer(duration, 0, INT32_MAX, &seconds) &&
               seconds > 0 && static_cast<long long>(time(nullptr)) >= locked_at + seconds) {
        found->valid = 1; /* the lock has run out */
    } else if (duration != nullptr && !read_integer(duration, 0, INT32_MAX, &seconds)) {
        suspend_with(found, text_printf("pwdLockoutDuration '%s' of %s is not a number: the lock "
                                        "counts as lasting",
                                        duration, policy));
    }
    free(duration);
    free(policy);
    return REGSTORE_OK;
}

} /* namespace */

int read_account_state(LdapStorage *session, LDAPMessage *match, FoundUser *found, char **error) {
    const Mapping &mapping = *session->mapping;
    LDAP *ld = session->ld;
    if (mapping.lockout == Lockout::kActiveDirectory) {
        return read_ad_state(session, match, found, error);
    }
    const char *attributes[4];
    account_state_attributes(mapping.lockout, attributes);
    char *lock = nullptr;
    Value outcome = first_value(ld, match, attributes[0], &lock);
    if (outcome == Value::kNoMemory) return out_of_memory(error);
    switch (mapping.lockout) {
        case Lockout::kPpolicy: {
            found->valid = 1;
            found->locked_at = lock;
            if (outcome == Value::kAbsent) return REGSTORE_OK;
            if (outcome == Value::kHasNul) {
                suspend_with(found, text_printf("%s holds a NUL byte: counted as suspended",
                                                kLockedAttribute));
                return REGSTORE_OK;
            }
            return read_lock_rule(session, match, lock, found, error);
        }
        case Lockout::kNsAccountLock:
            /* Absent or FALSE: active; TRUE: locked; anything else is
             * unreadable and counts as locked. */
            if (outcome == Value::kPresent && strcasecmp(lock, "TRUE") == 0) {
                found->valid = 0;
            } else if (outcome != Value::kAbsent &&
                       !(outcome == Value::kPresent && strcasecmp(lock, "FALSE") == 0)) {
                suspend_with(found, text_printf("%s '%s' is neither TRUE nor FALSE: counted as "
                                                "suspended",
                                                attributes[0], lock != nullptr ? lock : ""));
            }
            break;
        case Lockout::kAttribute:
        case Lockout::kActiveDirectory:
            found->valid = outcome == Value::kPresent ? (strcasecmp(lock, "TRUE") == 0 ? 1 : 0) : 1;
            found->has_account_class = has_value(ld, match, "objectClass", "tavrelAccount", true);
            break;
    }
    free(lock);
    return REGSTORE_OK;
}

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

/* pwdAccountLockedTime set for good (suspend) or removed (reinstate). */
int set_locked(LdapStorage *session, const FoundUser &user, const char *name, int valid,
               char **error) {
    Change lock(valid != 0 ? LDAP_MOD_DELETE : LDAP_MOD_REPLACE, kLockedAttribute,
                valid != 0 ? nullptr : kLockedForGood);
    int rc = modify(session, user.dn, {&lock});
    /* Reinstating a user that was not locked changes nothing. */
    if (rc == LDAP_NO_SUCH_ATTRIBUTE && valid != 0) rc = LDAP_SUCCESS;
    return user_result(session, rc, name, "set account validity", nullptr, error);
}

namespace {

/* How often a change of userAccountControl is tried again when another
 * client changed the value between the read and the write. */
constexpr int kControlRetries = 8;

/* ACCOUNTDISABLE set (suspend) or cleared, every other bit kept. The
 * modify deletes the value read and adds the new one, so the server refuses
 * it (noSuchAttribute) when the value moved meanwhile: then the value is
 * read again and the change made on it. */
int set_account_control(LdapStorage *session, const FoundUser &user, const char *name, int valid,
                        char **error) {
    char *current = user.account_control != nullptr ? strdup(user.account_control) : nullptr;
    if (user.account_control != nullptr && current == nullptr) return out_of_memory(error);
    int status = REGSTORE_OK;
    for (int attempt = 0;; ++attempt) {
        long long value = 0;
        if (current == nullptr || !read_integer(current, INT32_MIN, UINT32_MAX, &value)) {
            status = set_error(error, REGSTORE_FAILED,
                               text_printf("cannot change the account of user '%s': its %s is "
                                           "not a number",
                                           name, kAccountControlAttribute));
            break;
        }
        uint32_t bits = static_cast<uint32_t>(value);
        uint32_t wanted = valid != 0 ? bits & ~static_cast<uint32_t>(kAccountDisable)
                                     : bits | static_cast<uint32_t>(kAccountDisable);
        if (wanted == bits) break; /* already as asked */
        char next[16];
        snprintf(next, sizeof next, "%d", static_cast<int32_t>(wanted));
        Change remove(LDAP_MOD_DELETE, kAccountControlAttribute, current);
        Change add(LDAP_MOD_ADD, kAccountControlAttribute, next);
        int rc = modify(session, user.dn, {&remove, &add});
        if (rc != LDAP_NO_SUCH_ATTRIBUTE || attempt + 1 == kControlRetries) {
            status = user_result(session, rc, name, "set account validity", nullptr, error);
            break;
        }
        /* Changed by someone else since it was read: read it again. */
        free(current);
        current = nullptr;
        const char *const attributes[] = {kAccountControlAttribute, nullptr};
        Pages pages;
        rc = run_search(session, user.dn, LDAP_SCOPE_BASE, "(objectClass=*)", attributes, &pages);
        if (rc != LDAP_SUCCESS) {
            status = user_result(session, rc, name, "set account validity", nullptr, error);
            break;
        }
        Entries entry(session->ld, pages);
        if (entry.get() == nullptr ||
            first_value(session->ld, entry.get(), kAccountControlAttribute, &current) ==
                Value::kNoMemory) {
            status = entry.get() == nullptr ? no_user(error, name) : out_of_memory(error);
            break;
        }
    }
    free(current);
    return status;
}

/* nsAccountLock set (suspend) or removed. */
int set_ns_account_lock(LdapStorage *session, const FoundUser &user, const char *name, int valid,
                        char **error) {
    Change lock(valid != 0 ? LDAP_MOD_DELETE : LDAP_MOD_REPLACE, kNsAccountLockAttribute,
                valid != 0 ? nullptr : "TRUE");
    int rc = modify(session, user.dn, {&lock});
    if (rc == LDAP_NO_SUCH_ATTRIBUTE && valid != 0) rc = LDAP_SUCCESS; /* was not locked */
    return user_result(session, rc, name, "set account validity", nullptr, error);
}

} /* namespace */

int set_account_valid(LdapStorage *session, const FoundUser &user, const char *name, int valid,
                      char **error) {
    switch (session->mapping->lockout) {
        case Lockout::kPpolicy:
            return set_locked(session, user, name, valid, error);
        case Lockout::kActiveDirectory:
            return set_account_control(session, user, name, valid, error);
        case Lockout::kNsAccountLock:
            return set_ns_account_lock(session, user, name, valid, error);
        case Lockout::kAttribute:
            break;
    }
    Change set_valid(LDAP_MOD_REPLACE, kValidAttribute, valid != 0 ? "TRUE" : "FALSE");
    Change add_class(LDAP_MOD_ADD, "objectClass", "tavrelAccount");
    int rc = modify(session, user.dn, {&set_valid, user.has_account_class ? nullptr : &add_class});
    return user_result(session, rc, name, "set account validity", nullptr, error);
}

namespace {

/* The password-modify extended operation on the user's entry: the server
 * hashes the new password by its own policy before it stores it. */
int modify_password(LdapStorage *session, const char *dn, const char *password) {
    struct berval identity = {strlen(dn), const_cast<char *>(dn)};
    struct berval new_password = {strlen(password), const_cast<char *>(password)};
    struct berval generated = {0, nullptr};
    int rc =
        ldap_passwd_s(session->ld, &identity, nullptr, &new_password, &generated, nullptr, nullptr);
    if (generated.bv_val != nullptr) {
        OPENSSL_cleanse(generated.bv_val, generated.bv_len);
        ber_memfree(generated.bv_val);
    }
    return rc;
}

/* The password in double quotes as UTF-16LE, as unicodePwd takes it; false
 * when the text is not UTF-8 (or out of memory: *out NULL then). */
bool quoted_utf16(const char *password, struct berval *out) {
    size_t length = strlen(password);
    /* At most one UTF-16 unit per byte, plus the quotes. */
    size_t capacity = (length + 2) * 2;
    unsigned char *buffer = static_cast<unsigned char *>(malloc(capacity));
    *out = {0, nullptr};
    if (buffer == nullptr) return true;
    size_t used = 0;
    auto put = [&](uint32_t unit) {
        buffer[used++] = static_cast<unsigned char>(unit & 0xff);
        buffer[used++] = static_cast<unsigned char>(unit >> 8);
    };
    put('"');
    const unsigned char *at = reinterpret_cast<const unsigned char *>(password);
    bool ok = true;
    while (*at != 0 && ok) {
        uint32_t code = 0;
        size_t extra = 0;
        if (*at < 0x80) {
            code = *at;
        } else if ((*at & 0xe0) == 0xc0) {
            code = *at & 0x1f;
            extra = 1;
        } else if ((*at & 0xf0) == 0xe0) {
            code = *at & 0x0f;
            extra = 2;
        } else if ((*at & 0xf8) == 0xf0) {
            code = *at & 0x07;
            extra = 3;
        } else {
            ok = false;
            break;
        }
        ++at;
        for (size_t i = 0; i < extra && ok; ++i, ++at) {
            ok = (*at & 0xc0) == 0x80;
            code = (code << 6) | (*at & 0x3f);
        }
        /* Overlong forms, surrogates and values past U+10FFFF are not
         * UTF-8. */
        static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        ok = ok && code >= kLeast[extra] && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
        if (!ok) break;
        if (code >= 0x10000) {
            code -= 0x10000;
            put(0xd800 + (code >> 10));
            put(0xdc00 + (code & 0x3ff));
        } else {
            put(code);
        }
    }
    put('"');
    if (!ok) {
        OPENSSL_cleanse(buffer, capacity);
        free(buffer);
        return false;
    }
    *out = {used, reinterpret_cast<char *>(buffer)};
    return true;
}

/* Active Directory's rule behind a refused password, from the server's
 * diagnostic text (Active Directory and Samba name the check there). */
const char *password_rule(const char *diagnostic) {
    struct {
        const char *hint;
        const char *rule;
    } const rules[] = {
        {"complexity", "it does not meet the complexity rules"},
        {"history", "it was used before (password history)"},
        {"too young", "the password was changed too recently (minimum password age)"},
        {"too short", "it is too short (minimum password length)"},
    };
    for (const auto &rule : rules) {
        if (diagnostic != nullptr && strcasestr(diagnostic, rule.hint) != nullptr) return rule.rule;
    }
    return nullptr;
}

/* unicodePwd replaced: an administrator's reset, which Active Directory
 * accepts only over an encrypted connection. */
int set_unicode_password(LdapStorage *session, const char *dn, const char *name,
                         const char *password, int *rc, char **error) {
    if (!session->tls) {
        return set_error(error, REGSTORE_FAILED,
                         text_printf("the directory takes a new password only over TLS: use an "
                                     "ldaps:// URL or ZNADMIN_LDAP_STARTTLS=1"));
    }
    struct berval value = {0, nullptr};
    if (!quoted_utf16(password, &value)) {
        return set_error(error, REGSTORE_INVALID,
                         text_printf("the new password of user '%s' is not UTF-8", name));
    }
    if (value.bv_val == nullptr) return out_of_memory(error);
    struct berval *values[] = {&value, nullptr};
    LDAPMod mod = {};
    mod.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
    mod.mod_type = const_cast<char *>("unicodePwd");
    mod.mod_bvalues = values;
    LDAPMod *mods[] = {&mod, nullptr};
    *rc = ldap_modify_ext_s(session->ld, dn, mods, nullptr, nullptr);
    OPENSSL_cleanse(value.bv_val, value.bv_len);
    free(value.bv_val);
    return REGSTORE_OK;
}

} /* namespace */

int change_password(LdapStorage *session, const char *dn, bool remembered, const char *name,
                    const char *password, char **error) {
    int rc = LDAP_SUCCESS;
    if (session->mapping->password_change == PasswordChange::kUnicodePwd) {
        int status = set_unicode_password(session, dn, name, password, &rc, error);
        if (status != REGSTORE_OK) return status;
    } else {
        rc = modify_password(session, dn, password);
    }
    if (rc == LDAP_NO_SUCH_OBJECT && remembered) return kStale;
    char *diagnostic = nullptr;
    if (rc == LDAP_CONSTRAINT_VIOLATION || rc == LDAP_UNWILLING_TO_PERFORM) {
        ldap_get_option(session->ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic);
    }
    const char *rule = password_rule(diagnostic);
    /* The directory's password rules (complexity, history, age): a
     * constraint violation, or an unwilling server that names the rule. */
    if (rc == LDAP_CONSTRAINT_VIOLATION || rule != nullptr) {
        char *reason = ldap_reason(session->ld, rc);
        char *message =
            rule != nullptr
                ? text_printf("the directory refused the new password of user '%s': %s", name, rule)
                : text_printf("the directory refused the new password of user '%s': %s", name,
                              reason != nullptr ? reason : "out of memory");
        ldap_memfree(diagnostic);
        free(reason);
        return set_error(error, REGSTORE_POLICY, text_without_secret(message, password));
    }
    ldap_memfree(diagnostic);
    return user_result(session, rc, name, "set a password", password, error);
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

/* ------------------------------------------------------------ credentials */

const char *const kCredentialAttributes[] = {"tavrelResourceId", "tavrelResourceType",
                                             "tavrelStoredUser", "tavrelStoredPassword", nullptr};

/* The resource type of a credential entry; false when absent or not a
 * number of int range. */
bool entry_type(LDAP *ld, LDAPMessage *entry, int *type) {
    char *text = nullptr;
    if (first_value(ld, entry, "tavrelResourceType", &text) != Value::kPresent) {
        free(text);
        return false;
    }
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    bool ok = end != text && *end == '\0' && errno == 0 && value >= INT32_MIN && value <= INT32_MAX;
    free(text);
    if (ok) *type = static_cast<int>(value);
    return ok;
}

/* Fills a record from a credential entry. REGSTORE_NO_CREDENTIAL when the
 * entry lacks its id or type (the server hides them, say). */
int read_credential(LDAP *ld, LDAPMessage *entry, const char *user, regstore_credential *record,
                    char **error) {
    *record = regstore_credential{};
    if (!entry_type(ld, entry, &record->resource_type)) return REGSTORE_NO_CREDENTIAL;
    Value id = first_value(ld, entry, "tavrelResourceId", &record->resource_id);
    if (id == Value::kAbsent) return REGSTORE_NO_CREDENTIAL;
    Value stored_user = first_value(ld, entry, "tavrelStoredUser", &record->sso_user);
    Value stored_password =
        first_value(ld, entry, "tavrelStoredPassword", &record->sso_password, true);
    /* Absent stored texts are empty ones: the directory keeps no empty
     * values. */
    if (stored_user == Value::kAbsent) record->sso_user = strdup("");
    if (stored_password == Value::kAbsent) record->sso_password = strdup("");
    record->user = strdup(user);
    int status = REGSTORE_OK;
    for (Value outcome : {id, stored_user, stored_password}) {
        if (outcome == Value::kHasNul && status == REGSTORE_OK) {
            status =
                set_error(error, REGSTORE_FAILED,
                          text_printf("a stored credential of user '%s' holds a NUL byte", user));
        }
    }
    if (status == REGSTORE_OK && (record->user == nullptr || record->resource_id == nullptr ||
                                  record->sso_user == nullptr || record->sso_password == nullptr)) {
        status = out_of_memory(error);
    }
    if (status != REGSTORE_OK) regstore_free_credential(record);
    return status;
}

/* Searches the user's credentials: directly below the user's entry, or,
 * with a credential_base, the entries in that subtree that point back to
 * the user. `resource_id` NULL lists them all. kStale when the user's entry
 * is gone and `remembered` says its DN came from memory. */
int search_credentials(LdapStorage *session, const FoundUser &user, bool remembered,
                       const char *name, const char *resource_id, int resource_type, Pages *pages,
                       char **error) {
    const char *base = session->mapping->credential_base;
    char *owner = nullptr;
    if (base != nullptr) {
        char *value = ldap_filter_value(user.dn);
        owner = value != nullptr ? text_printf("(tavrelCredentialOwner=%s)", value) : nullptr;
        free(value);
        if (owner == nullptr) return out_of_memory(error);
    }
    char *filter = nullptr;
    if (resource_id != nullptr) {
        char *value = ldap_filter_value(resource_id);
        filter = value != nullptr ? text_printf(
                                        "(&(objectClass=tavrelCredential)%s(tavrelResourceId=%s)"
                                        "(tavrelResourceType=%d))",
                                        owner != nullptr ? owner : "", value, resource_type)
                                  : nullptr;
        free(value);
    } else {
        filter = text_printf("(&(objectClass=tavrelCredential)%s)", owner != nullptr ? owner : "");
    }
    free(owner);
    if (filter == nullptr) return out_of_memory(error);
    int rc = base != nullptr ? run_search(session, base, LDAP_SCOPE_SUBTREE, filter,
                                          kCredentialAttributes, pages)
                             : run_search(session, user.dn, LDAP_SCOPE_ONELEVEL, filter,
                                          kCredentialAttributes, pages);
    free(filter);
    if (rc == LDAP_NO_SUCH_OBJECT && base == nullptr && remembered) return kStale;
    if (rc == LDAP_NO_SUCH_OBJECT && base != nullptr) return REGSTORE_OK; /* none stored yet */
    return user_result(session, rc, name, "look up stored credentials", nullptr, error);
}

/* The entry, in a search result, of exactly (resource id, type), or NULL. */
LDAPMessage *exact_credential(LDAP *ld, const Pages &pages, const char *resource_id,
                              int resource_type) {
    for (Entries entry(ld, pages); entry.get() != nullptr; entry.next()) {
        int type = 0;
        if (has_value(ld, entry.get(), "tavrelResourceId", resource_id) &&
            entry_type(ld, entry.get(), &type) && type == resource_type) {
            return entry.get();
        }
    }
    return nullptr;
}

int no_credential(char **error, const char *user, const char *resource_id, int resource_type) {
    return set_error(error, REGSTORE_NO_CREDENTIAL,
                     text_printf("user '%s' has no stored credential '%s' of type %d", user,
                                 resource_id, resource_type));
}

int duplicate_credential(char **error, const char *user, const char *resource_id,
                         int resource_type) {
    return set_error(error, REGSTORE_DUPLICATE,
                     text_printf("user '%s' has a stored credential '%s' of type %d already", user,
                                 resource_id, resource_type));
}

namespace {

/* Adds the credential entry below `parent` (the user's entry, or with
 * `holder` the user's holder entry, when the entry names its owner too). */
int add_credential(LdapStorage *session, const FoundUser &found, const char *parent, bool holder,
                   const char *user, const char *resource_id, int resource_type,
                   const char *sso_user, const char *sso_password, char **error) {
    /* The name carries no meaning: credentials are found by their values.
     * Active Directory takes only a single-valued cn as the name of an
     * object of a class of its schema extension. */
    char *id_value = ldap_dn_value(resource_id);
    const bool by_cn = session->mapping->credential_rdn == CredentialRdn::kCn;
    char *dn = id_value == nullptr ? nullptr
               : by_cn             ? text_printf("cn=%s %d,%s", id_value, resource_type, parent)
                       : text_printf("tavrelResourceId=%s+tavrelResourceType=%d,%s", id_value,
                                     resource_type, parent);
    free(id_value);
    char *type_text = text_printf("%d", resource_type);
    if (dn == nullptr || type_text == nullptr) {
        free(dn);
        free(type_text);
        return out_of_memory(error);
    }

    /* Empty texts (and the owner without a holder) are left out: the
     * directory keeps no empty values. */
    Change classes(LDAP_MOD_ADD, "objectClass", "tavrelCredential");
    Change id(LDAP_MOD_ADD, "tavrelResourceId", resource_id);
    Change type(LDAP_MOD_ADD, "tavrelResourceType", type_text);
    Change stored_user(LDAP_MOD_ADD, "tavrelStoredUser", sso_user);
    Change stored_password(LDAP_MOD_ADD, "tavrelStoredPassword", sso_password);
    Change owner(LDAP_MOD_ADD, "tavrelCredentialOwner", found.dn);
    int rc =
        add_entry(session, dn,
                  {&classes, *resource_id != '\0' ? &id : nullptr, &type,
                   *sso_user != '\0' ? &stored_user : nullptr,
                   *sso_password != '\0' ? &stored_password : nullptr, holder ? &owner : nullptr});
    free(dn);
    free(type_text);
    if (rc == LDAP_ALREADY_EXISTS) {
        return duplicate_credential(error, user, resource_id, resource_type);
    }
    return user_result(session, rc, user, "store a credential", sso_password, error);
}

/* With a credential_base: the user's holder entry below it, made when
 * missing; *holder receives its DN (from malloc). A holder is found by the
 * owner it names, not by its name: domains that share a credential base
 * may each have a user of the same name, whose holders must not be one.
 * A new holder is "cn=<name>" when that name is free, else
 * "cn=<name> <16 hex digits of a hash of the owner's DN>". */
int credential_holder(LdapStorage *session, const FoundUser &found, const char *user, char **holder,
                      char **error) {
    *holder = nullptr;
    const char *base = session->mapping->credential_base;
    char *owner = ldap_filter_value(found.dn);
    char *filter = owner != nullptr ? text_printf(
                                          "(&(objectClass=tavrelCredentialHolder)"
                                          "(tavrelCredentialOwner=%s))",
                                          owner)
                                    : nullptr;
    free(owner);
    if (filter == nullptr) return out_of_memory(error);
    const char *const no_attributes[] = {LDAP_NO_ATTRS, nullptr};
    Pages pages;
    int rc = run_search(session, base, LDAP_SCOPE_SUBTREE, filter, no_attributes, &pages);
    free(filter);
    if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT) {
        return failure(session, rc, "store a credential", nullptr, error);
    }
    Entries existing(session->ld, pages);
    if (existing.get() != nullptr) {
        char *dn = ldap_get_dn(session->ld, existing.get());
        *holder = dn != nullptr ? strdup(dn) : nullptr;
        ldap_memfree(dn);
        return *holder != nullptr ? REGSTORE_OK : out_of_memory(error);
    }

    char *name = ldap_dn_value(user);
    uint64_t hash = 14695981039346656037ull; /* FNV-1a of the owner's DN */
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(found.dn); *c != 0; ++c) {
        hash = (hash ^ static_cast<unsigned char>(*c >= 'A' && *c <= 'Z' ? *c + 32 : *c)) *
               1099511628211ull;
    }
    Change classes(LDAP_MOD_ADD, "objectClass", "tavrelCredentialHolder");
    Change cn(LDAP_MOD_ADD, "cn", user);
    Change owner_value(LDAP_MOD_ADD, "tavrelCredentialOwner", found.dn);
    rc = LDAP_ALREADY_EXISTS;
    for (int attempt = 0; attempt < 2 && rc == LDAP_ALREADY_EXISTS && name != nullptr; ++attempt) {
        free(*holder);
        *holder = attempt == 0 ? text_printf("cn=%s,%s", name, base)
                               : text_printf("cn=%s %016llx,%s", name,
                                             static_cast<unsigned long long>(hash), base);
        if (*holder == nullptr) break;
        /* The second name's cn value is its RDN's, as every class needs. */
        char *suffixed =
            attempt == 0 ? nullptr
                         : text_printf("%s %016llx", user, static_cast<unsigned long long>(hash));
        if (attempt == 1 && suffixed == nullptr) break;
        Change second_cn(LDAP_MOD_ADD, "cn", suffixed);
        rc = add_entry(session, *holder, {&classes, attempt == 0 ? &cn : &second_cn, &owner_value});
        free(suffixed);
    }
    free(name);
    if (*holder == nullptr) return out_of_memory(error);
    if (rc != LDAP_SUCCESS) {
        free(*holder);
        *holder = nullptr;
        return failure(session, rc, "store a credential", nullptr, error);
    }
    return REGSTORE_OK;
}

} /* namespace */

int create_credential(LdapStorage *session, const FoundUser &found, const char *user,
                      const char *resource_id, int resource_type, const char *sso_user,
                      const char *sso_password, char **error) {
    char *holder = nullptr;
    if (session->mapping->credential_base != nullptr) {
        int status = credential_holder(session, found, user, &holder, error);
        if (status != REGSTORE_OK) return status;
    }
    int status =
        add_credential(session, found, holder != nullptr ? holder : found.dn, holder != nullptr,
                       user, resource_id, resource_type, sso_user, sso_password, error);
    free(holder);
    return status;
}

} /* namespace directory */
} /* namespace vxadmin */
