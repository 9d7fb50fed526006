/*
 * The administration writes of the directory storage (StorageAdminOps of
 * storage.h), for registry-admin: users, groups, memberships and stored
 * credentials created and removed in the layout the nine operations read
 * (ldap_operations.cpp), so that what the tool writes is what the library
 * finds. Same sessions, lock, outage and message rules as
 * ldap_connection.h.
 */
#ifndef VXADMINAPI_LDAP_ADMIN_H
#define VXADMINAPI_LDAP_ADMIN_H

#include "storage.h"

namespace vxadmin {
namespace directory {

extern const StorageAdminOps kLdapAdminOps;

} /* namespace directory */
} /* namespace vxadmin */

#endif /* VXADMINAPI_LDAP_ADMIN_H */
