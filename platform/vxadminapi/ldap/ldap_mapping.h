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
 *    they are, so mapping_read accepts only attribute descriptors (letters,
 *    digits, '-', or a dotted OID) for them.
 *  - Failures return ZNADMIN_CODE_REGISTRY_UNAVAILABLE (or OUT_OF_MEMORY)
 *    and a message from malloc naming the file and line, or the key.
 *  - Nothing throws.
 */
#ifndef VXADMINAPI_LDAP_MAPPING_H
#define VXADMINAPI_LDAP_MAPPING_H

#include <stdint.h>

namespace vxadmin {
namespace directory {

/* The group classes a mapping may search, as bits. */
enum GroupClass : unsigned {
    kGroupOfNames = 1u,       /* member: DNs */
    kGroupOfUniqueNames = 2u, /* uniqueMember: DNs, with an optional #uid */
    kPosixGroup = 4u,         /* memberUid: user names */
};

enum class Lockout {
    kAttribute, /* tavrelAccountValid of the auxiliary class tavrelAccount */
    kPpolicy,   /* the password policy's pwdAccountLockedTime: set means suspended */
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

    int user_scope;  /* LDAP_SCOPE_SUBTREE or LDAP_SCOPE_ONELEVEL */
    int group_scope; /* likewise */
    char *user_class = nullptr;
    char *user_name = nullptr; /* the users' naming attribute */
    char *group_name = nullptr;
    unsigned group_classes = kGroupOfNames;
    /* The class listed first: the one registry-admin gives a new group. */
    GroupClass first_group_class = kGroupOfNames;
    int nested_groups = 0;
    Lockout lockout = Lockout::kAttribute;

    /* Resolved by mapping_resolve. credential_base stays NULL when the
     * credentials live below their users. */
    char *admin_dn = nullptr;
    char *domain_dn = nullptr;
    char *user_base = nullptr;
    char *group_base = nullptr;
    char *credential_base = nullptr;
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

/* True when the resolved bind DN lies below the domain's entry, so that a
 * successful bind shows that the domain exists. */
bool mapping_admin_in_domain(const Mapping *mapping);

/* True when `dn` is `base` or lies below it (types and values compared
 * without regard to ASCII case); false for a DN that does not parse. */
bool dn_within(const char *dn, const char *base);

} /* namespace directory */
} /* namespace vxadmin */

#endif /* VXADMINAPI_LDAP_MAPPING_H */
