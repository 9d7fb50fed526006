/* The directory layout an export writes: the default layout of the
 * directory storage, or the one a mapping file describes, read and resolved
 * by the library's own mapping code (ldap_mapping.h), so that the export
 * writes exactly where the library will look.
 *
 * The keys that place entries are honoured (doc/ldap.md, "Export"):
 * domain_dn, admin_dn, user_base, user_class, user_name, group_base,
 * group_class (the class listed first is written), group_name, lockout and
 * credential_base. user_scope, group_scope and nested_groups only steer
 * searches: they are checked but change nothing written, except that a
 * default base searched one level deep holds the entries directly. */
#pragma once

#include <memory>
#include <string>

#include "ldap_mapping.h"

namespace registry_admin {

struct MappingFree {
    void operator()(vxadmin::directory::Mapping *mapping) const {
        vxadmin::directory::mapping_free(mapping);
    }
};

struct ExportLayout {
    bool mapped = false; /* a mapping file was read */
    std::unique_ptr<vxadmin::directory::Mapping, MappingFree> mapping;
    /* Resolved for the domain and base by resolve_export_layout. */
    std::string domain_dn;
    std::string user_parent;     /* where user entries are written */
    std::string group_parent;    /* where group entries are written */
    std::string credential_base; /* empty: credentials below their users */

    /* The member attribute of the class written. */
    const char *member_attribute() const;
    const char *group_class() const;
    /* cn and sn, which person and its subclasses require, are written. */
    bool person() const;
};

/* Reads a mapping file (`path` empty: the default layout) into *layout;
 * false with *error naming the file and line. */
bool read_export_layout(const std::string &path, ExportLayout *layout, std::string *error);

/* Resolves the layout for `domain` below `base`; false with *error. */
bool resolve_export_layout(ExportLayout *layout, const std::string &domain, const std::string &base,
                           std::string *error);

/* The administrator's bind DN in the layout, or "" with *error. */
std::string export_admin_dn(ExportLayout *layout, const std::string &admin,
                            const std::string &domain, const std::string &base, std::string *error);

} /* namespace registry_admin */
