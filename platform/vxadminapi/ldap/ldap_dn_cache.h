/*
 * A session's memory of where its users' entries are: user name -> DN (with
 * the entry's x500UniqueIdentifier, which a uniqueMember may carry after the
 * DN).
 *
 * Finding a user's entry takes a search; the calls that only need the
 * entry's place (credentials, group memberships, a password change) take the
 * DN from here instead. Only the DN is kept, never validity, groups or
 * credentials, so nothing that a directory administrator changes about a user
 * is answered from this memory (the opt-in answer cache that does keep them,
 * for a time the operator sets, is ldap_cache.h). A DN that proves wrong (the server says
 * noSuchObject) is dropped and the user searched again; every full lookup of
 * a user (the user's validity) refreshes or drops the entry.
 *
 * A remembered DN is used for kMaxAgeSeconds at most. Within a session the
 * user's DN is found once; past that age it is searched again, so that a
 * user removed and made again elsewhere under the same name is seen at its
 * new place by a context that never looks the user up in full (its groups
 * are found by the DN, which the server never reports as gone).
 *
 * Conventions
 *  - Direct-mapped and bounded (kSlots entries): a name that hashes to a
 *    taken slot replaces what was there, so memory stays flat whatever the
 *    number of users.
 *  - Belongs to one session and is used under the session's lock; it has no
 *    lock of its own.
 *  - Texts are copied in and out with malloc; out of memory simply means
 *    "not remembered". Nothing throws.
 */
#ifndef VXADMINAPI_LDAP_DN_CACHE_H
#define VXADMINAPI_LDAP_DN_CACHE_H

#include <stddef.h>

namespace vxadmin {
namespace directory {

struct DnCache {
    static constexpr size_t kSlots = 512;
    static constexpr long kMaxAgeSeconds = 30;
    struct Slot {
        char *name = nullptr;
        char *dn = nullptr;
        char *uid = nullptr; /* may stay NULL */
        long since = 0;      /* CLOCK_MONOTONIC seconds when it was put */
    };
    Slot slots[kSlots];
};

/* Copies (from malloc) of the DN and unique id remembered for `name` within
 * the last kMaxAgeSeconds; false (both NULL) when there are none. */
bool dn_cache_get(const DnCache *cache, const char *name, char **dn, char **uid);
/* Remembers `dn` and `uid` (may be NULL) for `name`, replacing what the
 * slot held. */
void dn_cache_put(DnCache *cache, const char *name, const char *dn, const char *uid);
/* Forgets `name`. */
void dn_cache_drop(DnCache *cache, const char *name);
/* Forgets everything and frees the texts. */
void dn_cache_clear(DnCache *cache);

} /* namespace directory */
} /* namespace vxadmin */

#endif /* VXADMINAPI_LDAP_DN_CACHE_H */
