/*
 * A set of DNs, for following nested groups: each group is followed once,
 * however many ways lead to it, in constant time per group, so that a
 * directory of tens of thousands of nested or cyclic groups costs linear
 * time, not quadratic.
 *
 * Conventions
 *  - Open addressing over a table from malloc that doubles at half load.
 *    DNs are compared without regard to ASCII case, as the directory
 *    compares the attribute types and most values of a DN.
 *  - Owns copies of its texts; dn_set_clear frees them. One user: no lock.
 *  - dn_set_add returns false only when out of memory. Nothing throws.
 */
#ifndef VXADMINAPI_LDAP_DN_SET_H
#define VXADMINAPI_LDAP_DN_SET_H

#include <stddef.h>

namespace vxadmin {
namespace directory {

struct DnSet {
    char **slots = nullptr;
    size_t capacity = 0; /* a power of two, or 0 */
    size_t count = 0;
    DnSet() = default;
    DnSet(const DnSet &) = delete;
    DnSet &operator=(const DnSet &) = delete;
    ~DnSet();
};

/* Adds a copy of `dn`; *added is false when it was there already. */
bool dn_set_add(DnSet *set, const char *dn, bool *added);
void dn_set_clear(DnSet *set);

} /* namespace directory */
} /* namespace vxadmin */

#endif /* VXADMINAPI_LDAP_DN_SET_H */
