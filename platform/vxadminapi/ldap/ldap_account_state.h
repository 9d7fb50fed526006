/*
 * A user's account state in the directory, by the mapping's lockout mode:
 * tavrelAccountValid, the password policy's lock (with its duration),
 * Active Directory's account control, lockout and expiry, or 389 Directory
 * Server's nsAccountLock. A value that cannot be read counts as suspended:
 * the storage fails closed, and says why in the user's note.
 *
 * Conventions: as ldap_lookup.h (inside a Call on the session; REGSTORE_*
 * statuses with a message from malloc; nothing throws).
 */
#ifndef VXADMINAPI_LDAP_ACCOUNT_STATE_H
#define VXADMINAPI_LDAP_ACCOUNT_STATE_H

#include "ldap_lookup.h"

namespace vxadmin {
namespace directory {

/* The attributes that hold a user's suspension under `lockout`, NULL-ended
 * (at most three). */
void account_state_attributes(Lockout lockout, const char *list[4]);
/* Reads the suspension of the user entry `match` (found->dn set) into
 * found->valid, as the mapping's lockout says, with a note in found->note
 * when there is more to say than a flag. A value that cannot be read counts
 * as suspended. May search the entry itself (Active Directory's computed
 * lockout). */
int read_account_state(LdapStorage *session, LDAPMessage *match, FoundUser *found, char **error);

/* Suspends (valid 0) or reinstates the user as the mapping's lockout says:
 * tavrelAccountValid (adding tavrelAccount when the entry lacks it),
 * pwdAccountLockedTime set for good or removed, ACCOUNTDISABLE set or
 * cleared in userAccountControl (every other bit kept; a change made
 * meanwhile by another client is read again, never overwritten), or
 * nsAccountLock set or removed. */
int set_account_valid(LdapStorage *session, const FoundUser &user, const char *name, int valid,
                      char **error);

} /* namespace directory */
} /* namespace vxadmin */

#endif /* VXADMINAPI_LDAP_ACCOUNT_STATE_H */
