/* The layout of an export, over the library's mapping reader
 * (export_mapping.h). */
#include "export_mapping.h"

#include <stdlib.h>
#include <strings.h>

#include <ldap.h>

#include "vxadminapi_codes.h"

namespace registry_admin {
namespace {

using vxadmin::directory::Mapping;

/* A message of the mapping code (from malloc), taken over. */
std::string take_message(char *message, const char *fallback) {
    // The mapping code may leave no message, for which the fallback stands in; free() accepts the
    // null pointer. The caller must not use the message afterwards.
    std::string text = message != nullptr ? message : fallback;
    free(message);
    return text;
}

/* Where new entries of a kind go, as registry-admin writes them on a
 * directory: the mapping's base, or, when the mapping leaves it at the
 * domain's entry and searches its subtree, the default layout's container
 * below it. */
std::string parent(const char *base_template, int scope, const char *base, const char *container) {
    // For users below dc=x with no template and a subtree search, entries go to ou=users,dc=x,
    // which the search still reaches. A one-level search would miss them there, so the base itself
    // is used, as it is for a base the mapping names.
    if (base_template == nullptr && scope == LDAP_SCOPE_SUBTREE) {
        return std::string(container) + "," + base;
    }
    return base;
}

} /* namespace */

const char *ExportLayout::member_attribute() const { return mapping->groups[0].attribute; }

const char *ExportLayout::group_class() const { return mapping->groups[0].object_class; }

// Compares without regard to case, as class names are in LDAP: inetorgperson counts as a person,
// account does not.
bool ExportLayout::person() const {
    for (const char *name : {"person", "organizationalPerson", "inetOrgPerson"}) {
        if (strcasecmp(mapping->user_class, name) == 0) return true;
    }
    return false;
}

// Has to run first, as the other functions use the mapping allocated here. With an empty path it
// stays as mapping_new() made it and mapped remains false.
bool read_export_layout(const std::string &path, ExportLayout *layout, std::string *error) {
    layout->mapping.reset(vxadmin::directory::mapping_new());
    if (layout->mapping == nullptr) {
        *error = "out of memory";
        return false;
    }
    if (path.empty()) return true;
    layout->mapped = true;
    char *message = nullptr;
    uint32_t code = vxadmin::directory::mapping_read(path.c_str(), layout->mapping.get(), &message);
    if (code == ZNADMIN_CODE_OK) return true;
    *error = take_message(message, "out of memory");
    return false;
}

bool resolve_export_layout(ExportLayout *layout, const std::string &domain, const std::string &base,
                           std::string *error) {
    Mapping *mapping = layout->mapping.get();
    char *message = nullptr;
    /* The administrator id matters for admin_dn alone (export_admin_dn). */
    uint32_t code = vxadmin::directory::mapping_resolve(mapping, "admin", domain.c_str(),
                                                        base.c_str(), &message);
    if (code != ZNADMIN_CODE_OK) {
        *error = take_message(message, "out of memory");
        return false;
    }
    // Copies are kept because export_admin_dn resolves the same mapping again for each
    // administrator; the layout's own strings do not depend on what that call replaces.
    layout->domain_dn = mapping->domain_dn;
    layout->user_parent =
        parent(mapping->user_base_template, mapping->user_scope, mapping->user_base, "ou=users");
    layout->group_parent = parent(mapping->group_base_template, mapping->group_scope,
                                  mapping->group_base, "ou=groups");
    // A mapping without a credential base becomes an empty string, which export_ldif takes as the
    // sign to put credentials below their users.
    layout->credential_base = mapping->credential_base != nullptr ? mapping->credential_base : "";
    return true;
}

// Resolves the whole mapping again, this time with the real administrator id, and returns a copy
// of the DN, so results for earlier administrators stay valid. An empty result means failure, with
// *error set from the mapping code's message.
std::string export_admin_dn(ExportLayout *layout, const std::string &admin,
                            const std::string &domain, const std::string &base,
                            std::string *error) {
    char *message = nullptr;
    uint32_t code = vxadmin::directory::mapping_resolve(layout->mapping.get(), admin.c_str(),
                                                        domain.c_str(), base.c_str(), &message);
    if (code != ZNADMIN_CODE_OK) {
        *error = take_message(message, "out of memory");
        return "";
    }
    return layout->mapping->admin_dn;
}

} /* namespace registry_admin */
