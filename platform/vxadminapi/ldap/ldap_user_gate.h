/*
 * Gates that keep a password change and a suspension of one user apart,
 * under the password policy's lockout.
 *
 * slapo-ppolicy lifts a user's lock whenever the password changes, even when
 * the same modify sets the lock again, and takes no assertion with the
 * password-modify operation: a change therefore reads the lock, changes the
 * password, and puts the lock back. A suspension landing between the read
 * and the change would be erased, and a lookup landing between the change
 * and the relock would see a suspended user active. Within one process the
 * gates close both: a password change holds its user's gate exclusively
 * from the read to the relock, a suspension or reinstatement exclusively
 * around its write, and a lookup shared around its search. Other
 * processes (other hosts, registry-admin) are not covered: the directory
 * offers nothing to make the three steps one.
 *
 * Conventions
 *  - Process-wide: kGates reader/writer locks, a user's gate chosen by a
 *    hash of its name, so unrelated users rarely share one. Held only
 *    around the directory calls of one operation, never across two.
 *  - Used only with "lockout ppolicy"; nothing allocates or throws.
 */
#ifndef VXADMINAPI_LDAP_USER_GATE_H
#define VXADMINAPI_LDAP_USER_GATE_H

#include <shared_mutex>

namespace vxadmin {
namespace directory {

/* Holds the gate of user `name` while it lives: exclusively or shared;
 * `use` false holds nothing (another lockout mode). */
class UserGate {
  public:
    UserGate(const char *name, bool exclusive, bool use);
    ~UserGate();
    UserGate(const UserGate &) = delete;
    UserGate &operator=(const UserGate &) = delete;

  private:
    std::shared_mutex *gate_ = nullptr;
    bool exclusive_ = false;
};

} /* namespace directory */
} /* namespace vxadmin */

#endif /* VXADMINAPI_LDAP_USER_GATE_H */
