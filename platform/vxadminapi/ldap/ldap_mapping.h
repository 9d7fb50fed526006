/*
 * Where the directory storage finds things: the mapping of the registry onto
 * a directory's layout, read from the file that ZNADMIN_LDAP_CONFIG names
 * when a context is created (doc/ldap.md lists the keys).
 *
 * A mapping is made in two steps. mapping_read parses the file into
 * templates and settings (a key left out keeps the built-in layout's value);
 * mapping_resolve then substitutes the context's administrator (%a), domain
 * (%d) and the URL's base DN (%b) into the templates, giving the DNs the
 * operations use. Every substituted id or domain is DN-escaped, and every
 * resolved base must lie at or below the base DN.
 *
 * Conventions
 *  - A Mapping belongs to one session; it is not shared and needs no lock.
 *    All its texts come from malloc and are freed by mapping_free.
 *  - The attribute and class names of a mapping go into search filters as
 *    they are, so mapping_read accepts only names (letters, digits, '-')
 *    for them; not OIDs, as answers name attributes and classes by name.
 *  - Failures return ZNADMIN_CODE_REGISTRY_UNAVAILABLE (or OUT_OF_MEMORY)
 *    and a message from malloc naming the file and line, or the key.
 *  - Nothing throws.
 */
#ifndef VXADMINAPI_LDAP_MAPPING_H
#define VXADMINAPI_LDAP_MAPPING_H

#include <stddef.h>
#include <stdint.h>

namespace vxadmin {
namespace directory {

/* How a group class names its members. */
enum class MemberKind {
    kDn,    /* the members' DNs (member) */
    kDnUid, /* DNs with an optional "#<x500UniqueIdentifier>" (uniqueMember) */
    kName,  /* the users' names (memberUid); such groups have no groups of their own */
};

/* One group class the mapping searches, with its membership attribute. */
struct GroupKind {
    char *object_class = nullptr; /* from malloc */
    char *attribute = nullptr;    /* from malloc */
    MemberKind kind = MemberKind::kDn;
};

/* At most this many group classes; a set of them is a bit mask over the
 * mapping's `groups` by index. */
constexpr size_t kMaxGroupClasses = 8;

enum class Lockout {
    kAttribute,       /* tavrelAccountValid of the auxiliary class tavrelAccount */
    kPpolicy,         /* the password policy's pwdAccountLockedTime: set means suspended */
    kActiveDirectory, /* userAccountControl, the computed lockout and accountExpires */
    kNsAccountLock,   /* 389 Directory Server's nsAccountLock: TRUE means suspended */
};

/* How a new stored credential's entry is named. */
enum class CredentialRdn {
    kAttributes, /* tavrelResourceId=<id>+tavrelResourceType=<type> */
    kCn,         /* cn=<id> <type>: Active Directory takes no other */
};

enum class PasswordChange {
    kExtended,   /* the password-modify extended operation (RFC 3062) */
    kUnicodePwd, /* Active Directory: unicodePwd replaced, over TLS only */
};

/* The deepest group nesting a mapping may ask to follow. */
constexpr int kMaxNestedGroups = 64;

struct Mapping {
    /* Templates as read; NULL means the built-in default. */
    char *admin_dn_template = nullptr;
    char *domain_dn_template = nullptr;
    char *user_base_template = nullptr;
    char *group_base_template = nullptr;
    char *credential_base_template = nullptr;
    char *ppolicy_default_template = nullptr;

    int user_scope;  /* LDAP_SCOPE_SUBTREE or LDAP_SCOPE_ONELEVEL */
    int group_scope; /* likewise */
    char *user_class = nullptr;
    char *user_name = nullptr; /* the users' naming attribute */
    char *group_name = nullptr;
    /* The group classes searched, in the order group_class lists them: the
     * first is the one registry-admin gives a new group. */
    GroupKind groups[kMaxGroupClasses];
    size_t group_count = 0;
    int nested_groups = 0;
    /* "nested_groups in_chain": one search with Active Directory's
     * transitive matching rule instead of one search per level. */
    bool nested_in_chain = false;
    Lockout lockout = Lockout::kAttribute;
    PasswordChange password_change = PasswordChange::kExtended;
    CredentialRdn credential_rdn = CredentialRdn::kAttributes;

    /* Resolved by mapping_resolve. credential_base stays NULL when the
     * credentials live below their users. */
    char *admin_dn = nullptr;
    char *domain_dn = nullptr;
    char *user_base = nullptr;
    char *group_base = nullptr;
    char *credential_base = nullptr;
    /* The password policy that applies to users without a
     * pwdPolicySubentry (slapd's ppolicy_default), or NULL. */
    char *ppolicy_default = nullptr;
};

/* A mapping with the built-in layout's settings, or NULL when out of
 * memory. */
Mapping *mapping_new();
void mapping_free(Mapping *mapping);

/* Reads the mapping file at `path` into `mapping`: "key value" lines, '#'
 * starts a comment line, blank lines are skipped. An unknown key, a key
 * given twice or a bad value fails with a message naming the line. */
uint32_t mapping_read(const char *path, Mapping *mapping, char **message);

/* Resolves the templates for administrator `admin_id` of `domain` below
 * `base_dn` (the URL's). */
uint32_t mapping_resolve(Mapping *mapping, const char *admin_id, const char *domain,
                         const char *base_dn, char **message);

/* Every class of the mapping, as a set. */
inline unsigned all_group_classes(const Mapping &mapping) {
    return (1u << mapping.group_count) - 1u;
}
/* The classes of `classes` whose members are DNs, i.e. that can hold
 * groups. */
unsigned dn_group_classes(const Mapping &mapping, unsigned classes);

/* True when the bind name is a DN (not a user principal name such as
 * admin@corp.example.com). */
bool mapping_admin_is_dn(const Mapping *mapping);

/* True when the resolved bind DN lies below the domain's entry, so that a
 * successful bind shows that the domain exists. */
bool mapping_admin_in_domain(const Mapping *mapping);

/* True when `dn` is `base` or lies below it (types and values compared
 * without regard to ASCII case); false for a DN that does not parse. */
bool dn_within(const char *dn, const char *base);

} /* namespace directory */
} /* namespace vxadmin */

#endif /* VXADMINAPI_LDAP_MAPPING_H */
