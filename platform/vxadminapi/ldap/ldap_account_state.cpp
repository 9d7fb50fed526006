/*
 * Account state: whether a user counts as suspended, by the mapping's
 * lockout mode, and suspending or reinstating one (ldap_account_state.h).
 */
#include "ldap_account_state.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <ldap.h>
#include <openssl/crypto.h>

#include "ldap_text.h"

namespace vxadmin {
namespace directory {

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
    } else if (duration != nullptr) {
        if (!read_integer(duration, 0, INT32_MAX, &seconds)) {
            suspend_with(found,
                         text_printf("pwdLockoutDuration '%s' of %s is not a number: the lock "
                                     "counts as lasting",
                                     duration, policy));
        } else if (seconds > 0 && static_cast<long long>(time(nullptr)) >= locked_at + seconds) {
            found->valid = 1; /* the lock has run out */
        }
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

/* A lock attribute set to `locked` (suspend) or removed (reinstate):
 * pwdAccountLockedTime set for good, or nsAccountLock TRUE. */
int set_lock_attribute(LdapStorage *session, const FoundUser &user, const char *name, int valid,
                       const char *attribute, const char *locked, char **error) {
    Change lock(valid != 0 ? LDAP_MOD_DELETE : LDAP_MOD_REPLACE, attribute,
                valid != 0 ? nullptr : locked);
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

} /* namespace */

int set_account_valid(LdapStorage *session, const FoundUser &user, const char *name, int valid,
                      char **error) {
    switch (session->mapping->lockout) {
        case Lockout::kPpolicy:
            return set_lock_attribute(session, user, name, valid, kLockedAttribute, kLockedForGood,
                                      error);
        case Lockout::kActiveDirectory:
            return set_account_control(session, user, name, valid, error);
        case Lockout::kNsAccountLock:
            return set_lock_attribute(session, user, name, valid, kNsAccountLockAttribute, "TRUE",
                                      error);
        case Lockout::kAttribute:
            break;
    }
    Change set_valid(LDAP_MOD_REPLACE, kValidAttribute, valid != 0 ? "TRUE" : "FALSE");
    Change add_class(LDAP_MOD_ADD, "objectClass", "tavrelAccount");
    int rc = modify(session, user.dn, {&set_valid, user.has_account_class ? nullptr : &add_class});
    return user_result(session, rc, name, "set account validity", nullptr, error);
}

} /* namespace directory */
} /* namespace vxadmin */
