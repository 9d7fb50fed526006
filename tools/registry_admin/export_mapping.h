/* The directory layout an export writes: the default layout of the
 * directory storage, or the one a mapping file describes.
 *
 * A mapping file holds `key value` lines (blank lines and `#` comments
 * skipped), the format of ZNADMIN_LDAP_CONFIG. The keys that place entries
 * are honoured: domain_dn, admin_dn, user_base, user_class, user_name,
 * group_base, group_class (groupOfNames or groupOfUniqueNames), group_name
 * and lockout (attribute or ppolicy). user_scope, group_scope and
 * nested_groups only steer searches and are checked but change nothing
 * written. An unknown key, a bad value, and what an export cannot write
 * yet (credential_base, posixGroup groups, which need numbers the registry
 * does not keep) are refused with a message naming the line.
 *
 * Patterns: %d is the domain and %a the administrator id (both escaped as
 * DN values), %b the base DN; %% is a percent sign. */
#pragma once

#include <string>

namespace registry_admin {

struct ExportLayout {
    bool mapped = false; /* a mapping file was read */
    std::string domain_dn = "ou=%d,%b";
    std::string admin_dn = "cn=%a,ou=admins,ou=%d,%b";
    std::string user_base;  /* empty: ou=users below the domain */
    std::string group_base; /* empty: ou=groups below the domain */
    std::string user_class = "inetOrgPerson";
    std::string user_name = "uid";
    std::string group_class = "groupOfNames";
    std::string group_name = "cn";
    bool ppolicy = false; /* lockout ppolicy: suspension is pwdAccountLockedTime */

    /* The member attribute of group_class. */
    const char *member_attribute() const;
};

/* Reads a mapping file into *layout; false with *error naming the line. */
bool read_export_mapping(const std::string &path, ExportLayout *layout, std::string *error);

/* `pattern` with %d, %a, %b and %% replaced; false for another % sequence. */
bool expand_pattern(const std::string &pattern, const std::string &domain, const std::string &admin,
                    const std::string &base, std::string *out);

} /* namespace registry_admin */
