/*
 * What the mapping's two files share (ldap_mapping.cpp: resolution, the
 * defaults; ldap_mapping_file.cpp: reading the file). Internal to the
 * directory storage; conventions as ldap_mapping.h.
 */
#ifndef VXADMINAPI_LDAP_MAPPING_PARTS_H
#define VXADMINAPI_LDAP_MAPPING_PARTS_H

#include "ldap_mapping.h"

namespace vxadmin {
namespace directory {

/* A dotted OID, and a name that may go into a filter as it is. */
bool is_oid(const char *text);
bool is_descriptor(const char *text);
/* The escapes a template may use: %d, %b, %n, %%, and %a in the bind DN
 * only; false with the bad one in *bad. */
bool template_ok(const char *text, bool admin, char *bad);
/* The template with its escapes replaced, from malloc (NULL when out of
 * memory); `dns` is %n's value. */
char *substitute(const char *text, const char *admin, const char *domain, const char *base,
                 const char *dns = "example.com");
/* name@domain, as Active Directory takes a bind name. */
bool is_principal(const char *text);
/* Frees the mapping's group classes and leaves none. */
void clear_groups(Mapping *mapping);

} /* namespace directory */
} /* namespace vxadmin */

#endif /* VXADMINAPI_LDAP_MAPPING_PARTS_H */
