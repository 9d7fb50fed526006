/*
 * Finding things in the directory, and the entry writes that both the nine
 * operations (ldap_operations.cpp) and registry-admin's administration
 * writes (ldap_admin.cpp) make, so that both follow the session's mapping
 * (ldap_mapping.h) in the same way (account state, passwords and stored
 * credentials have headers of their own: ldap_account_state.h,
 * ldap_password.h, ldap_credentials.h): users by the mapping's naming attribute
 * below its user base, groups by its classes, stored credentials below
 * their user or below a holder entry in the credential base, suspension by
 * tavrelAccountValid, the password policy's lock, Active Directory's
 * account control or 389 Directory Server's nsAccountLock (a value that
 * cannot be read counts as suspended: the storage fails closed).
 *
 * Conventions
 *  - Every function runs inside a Call on the session (ldap_connection.h):
 *    the caller holds the session's lock.
 *  - Values from callers reach filters and DNs only through ldap_text.h's
 *    escapes; search results are checked again for an exact match, as
 *    names are exact throughout the registry.
 *  - Results are REGSTORE_* statuses with a message from malloc in *error
 *    (set_error), unless a function says it returns an LDAP result code.
 *    Texts handed out come from malloc. Nothing throws.
 */
#ifndef VXADMINAPI_LDAP_LOOKUP_H
#define VXADMINAPI_LDAP_LOOKUP_H

#include <stddef.h>
#include <stdlib.h>

#include <initializer_list>

#include <ldap.h>

#include "ldap_connection.h"
#include "storage.h"

namespace vxadmin {
namespace directory {

/* ------------------------------------------------------------ results */

int no_user(char **error, const char *name);
/* The outcome of an operation on the entry of user `name` or below it: a
 * missing entry means the user is gone. */
int user_result(LdapStorage *session, int rc, const char *name, const char *what,
                const char *secret, char **error);

/* ------------------------------------------------------------ values */

/* The berval holds exactly `text`. */
bool is_value(const struct berval *value, const char *text);
/* True when the attribute holds exactly `text` among its values. */
bool has_value(LDAP *ld, LDAPMessage *entry, const char *attribute, const char *text,
               bool ignore_case = false);

enum class Value { kPresent, kAbsent, kHasNul, kNoMemory };

/* A copy of a berval as a text from malloc. */
Value copy_value(const struct berval *value, char **text);
/* The attribute's first value, copied; `wipe` clears the library's copy. */
Value first_value(LDAP *ld, LDAPMessage *entry, const char *attribute, char **text,
                  bool wipe = false);

/* ------------------------------------------------------------ searches */

/* The answer of a search: one result chain per page. */
struct Pages {
    LDAPMessage **pages = nullptr;
    size_t count = 0;
    Pages() = default;
    Pages(const Pages &) = delete;
    Pages &operator=(const Pages &) = delete;
    ~Pages() {
        for (size_t i = 0; i < count; ++i) ldap_msgfree(pages[i]);
        free(pages);
    }
};

/* Walks the entries of every page. */
struct Entries {
    Entries(LDAP *ld_, const Pages &pages_) : ld(ld_), pages(pages_) { advance_page(0); }
    LDAPMessage *get() const { return entry; }
    void next() {
        entry = ldap_next_entry(ld, entry);
        if (entry == nullptr) advance_page(page + 1);
    }

  private:
    void advance_page(size_t from) {
        entry = nullptr;
        for (page = from; page < pages.count && entry == nullptr; ++page) {
            entry = ldap_first_entry(ld, pages.pages[page]);
        }
        if (entry != nullptr) --page;
    }
    LDAP *ld;
    const Pages &pages;
    size_t page = 0;
    LDAPMessage *entry = nullptr;
};

size_t count_entries(LDAP *ld, const Pages &pages);

/* Runs a paged search (RFC 2696) with the session's timeout; returns the
 * LDAP result code. The control is not critical: a server without paging
 * answers in one piece. */
int run_search(LdapStorage *session, const char *base, int scope, const char *filter,
               const char *const *attributes, Pages *pages);

/* The groups that `filter` finds in the mapping's group subtree, with
 * their name attribute. `filter` (from malloc) is freed here; NULL counts
 * as out of memory. No group subtree finds no group (REGSTORE_OK, *pages
 * empty); another failure is reported as failing to `what`. */
int search_groups(LdapStorage *session, char *filter, const char *what, Pages *pages, char **error);

/* "(&(objectClass=<class>)(<attribute>=<value>))" with the value escaped
 * here; NULL when out of memory. */
char *class_filter(const char *object_class, const char *attribute, const char *value);

/* ------------------------------------------------------------ writes */

/* One attribute change of a modify or add, with up to two values (NULL ones
 * left out; none at all, for a delete or replace, means the whole
 * attribute). Points at the texts, which must outlive it. */
struct Change {
    LDAPMod mod = {};
    struct berval values[2] = {};
    struct berval *pointers[3] = {};
    Change(int op, const char *attribute, const char *first, const char *second = nullptr);
    /* mod points into the object itself: never copied. */
    Change(const Change &) = delete;
    Change &operator=(const Change &) = delete;
};

/* Modifies or adds the entry `dn` with the changes that are not NULL (at
 * most kMaxChanges); returns the LDAP result. */
constexpr size_t kMaxChanges = 8;
int modify(LdapStorage *session, const char *dn, std::initializer_list<Change *> changes);
int add_entry(LdapStorage *session, const char *dn, std::initializer_list<Change *> changes);

/* ------------------------------------------------------------ users */

constexpr char kValidAttribute[] = "tavrelAccountValid";
constexpr char kLockedAttribute[] = "pwdAccountLockedTime";
constexpr char kPolicySubentryAttribute[] = "pwdPolicySubentry";
constexpr char kUniqueIdAttribute[] = "x500UniqueIdentifier";
/* The password policy's "locked until an administrator unlocks it". */
constexpr char kLockedForGood[] = "000001010000Z";

constexpr char kAccountControlAttribute[] = "userAccountControl";
constexpr char kComputedControlAttribute[] = "msDS-User-Account-Control-Computed";
constexpr char kAccountExpiresAttribute[] = "accountExpires";
constexpr char kNsAccountLockAttribute[] = "nsAccountLock";
/* userAccountControl's ACCOUNTDISABLE, and the computed control's
 * UF_LOCKOUT (set while a lockout lasts). */
constexpr long long kAccountDisable = 0x2;
constexpr long long kLockout = 0x10;

struct FoundUser {
    char *dn = nullptr; /* from malloc */
    int valid = 1;
    bool has_account_class = false;
    char *locked_at = nullptr;       /* pwdAccountLockedTime as found (ppolicy), from malloc */
    char *unique_id = nullptr;       /* x500UniqueIdentifier, for uniqueMember; from malloc */
    char *account_control = nullptr; /* userAccountControl as found (AD), from malloc */
    /* Why the account counts as suspended, when the entry says more than a
     * flag: locked out, expired, or a value that cannot be read. */
    char *note = nullptr;
    FoundUser() = default;
    FoundUser(const FoundUser &) = delete;
    FoundUser &operator=(const FoundUser &) = delete;
    ~FoundUser() {
        free(dn);
        free(locked_at);
        free(unique_id);
        free(account_control);
        free(note);
    }
};

/* Searches the users for `name` (the user_name attribute) and checks the
 * entries found byte for byte: exactly one must match (REGSTORE_NO_USER
 * for none, REGSTORE_FAILED for several; REGSTORE_NO_DOMAIN when the user
 * base is missing). Refreshes the session's memory of the user's DN, or
 * drops it when there is no user. */
int find_user(LdapStorage *session, const char *name, FoundUser *found, char **error);
/* check_open, then find_user. */
int open_user(LdapStorage *session, const char *name, FoundUser *found, char **error);
/* The user's DN, from the session's memory when it has it (then *remembered
 * is true), else by a search. */
int locate_user(LdapStorage *session, const char *name, FoundUser *found, bool *remembered,
                char **error);

/* Runs `work` on the user's DN. When the DN came from memory and `work`
 * reports the entry gone (kStale), the DN is forgotten, the user looked up
 * again and `work` run once more on what the search gives. */
constexpr int kStale = -1;

template <typename Work>
int with_user(LdapStorage *session, const char *name, char **error, Work work) {
    FoundUser found;
    bool remembered = false;
    int status = locate_user(session, name, &found, &remembered, error);
    if (status != REGSTORE_OK) return status;
    status = work(found, remembered);
    if (status != kStale) return status;
    dn_cache_drop(&session->users, name);
    FoundUser fresh;
    status = find_user(session, name, &fresh, error);
    if (status != REGSTORE_OK) return status;
    status = work(fresh, false);
    return status == kStale ? no_user(error, name) : status;
}

/* ------------------------------------------------------------ groups */

/* The group's name: the value of its RDN when that is a single value of
 * `attribute` (the mapping's group_name), else that attribute's first
 * value. */
Value group_name(LDAP *ld, LDAPMessage *entry, const char *attribute, char **name);

/* A filter for the groups of `classes` (a set over mapping.groups) with
 * one of `dns` as a member (the DN classes), or, when `user` is not NULL,
 * also the groups of name classes with `user` as a member and the dn-uid
 * groups that name the user (dns[0]) with its unique id `uid`, when it has
 * one. With `in_chain`, the DN classes match through any depth of nesting
 * (Active Directory's matching rule 1.2.840.113556.1.4.1941). NULL when out
 * of memory. */
char *membership_filter(const Mapping &mapping, unsigned classes, char *const *dns, size_t count,
                        const char *user, const char *uid, bool in_chain = false);

} /* namespace directory */
} /* namespace vxadmin */

#endif /* VXADMINAPI_LDAP_LOOKUP_H */
