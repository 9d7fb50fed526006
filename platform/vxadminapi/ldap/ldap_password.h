/*
 * A user's new password, set by the password-modify extended operation or
 * Active Directory's unicodePwd; refusals of the directory's password rules
 * named, the password kept out of every message.
 *
 * Conventions: as ldap_lookup.h (inside a Call on the session; REGSTORE_*
 * statuses with a message from malloc; nothing throws).
 */
#ifndef VXADMINAPI_LDAP_PASSWORD_H
#define VXADMINAPI_LDAP_PASSWORD_H

#include "ldap_lookup.h"

namespace vxadmin {
namespace directory {

/* Sets the password of the entry `dn` as the mapping's password_change
 * says: the password-modify extended operation (the server hashes it by its
 * own policy), or Active Directory's unicodePwd, over TLS only. Refusals of
 * the directory's password rules are REGSTORE_POLICY with the rule named;
 * kStale when the entry is gone and `remembered` says its DN came from
 * memory. The password never reaches a message. */
int change_password(LdapStorage *session, const char *dn, bool remembered, const char *name,
                    const char *password, char **error);

} /* namespace directory */
} /* namespace vxadmin */

#endif /* VXADMINAPI_LDAP_PASSWORD_H */
