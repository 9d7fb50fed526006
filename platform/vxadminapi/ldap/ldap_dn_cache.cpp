/*
 * The session's name -> DN memory (ldap_dn_cache.h).
 */
#include "ldap_dn_cache.h"
#include "ldap_text.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace vxadmin {
namespace directory {
namespace {

/* FNV-1a: names are short, and a poor spread only costs a search. */
size_t slot_of(const char *name) { return static_cast<size_t>(text_hash(name) % DnCache::kSlots); }

long now_seconds() {
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec);
}

// A NULL name marks a slot as free, so a slot can be emptied repeatedly; the old time left in it
// is not read.
void empty(DnCache::Slot *slot) {
    free(slot->name);
    free(slot->dn);
    free(slot->uid);
    slot->name = nullptr;
    slot->dn = nullptr;
    slot->uid = nullptr;
}

} /* namespace */

bool dn_cache_get(const DnCache *cache, const char *name, char **dn, char **uid) {
    *dn = nullptr;
    *uid = nullptr;
    const DnCache::Slot &slot = cache->slots[slot_of(name)];
    // Different names can share a slot, so the index alone proves nothing.
    if (slot.name == nullptr || strcmp(slot.name, name) != 0) return false;
    long age = now_seconds() - slot.since;
    // Put at second 100, an entry is served through 129 and refused from 130; it stays in its slot
    // until replaced, dropped or cleared.
    if (age < 0 || age >= DnCache::kMaxAgeSeconds) return false;
    *dn = strdup(slot.dn);
    *uid = slot.uid != nullptr ? strdup(slot.uid) : nullptr;
    // A unique id that cannot be copied fails the whole lookup, or the caller would take the user
    // to have none.
    if (*dn == nullptr || (slot.uid != nullptr && *uid == nullptr)) {
        free(*dn);
        free(*uid);
        *dn = nullptr;
        *uid = nullptr;
        return false;
    }
    return true;
}

void dn_cache_put(DnCache *cache, const char *name, const char *dn, const char *uid) {
    DnCache::Slot *slot = &cache->slots[slot_of(name)];
    char *name_copy = strdup(name);
    char *dn_copy = strdup(dn);
    char *uid_copy = uid != nullptr ? strdup(uid) : nullptr;
    // Emptied even when a copy failed, so that an outdated DN does not outlive a failed refresh.
    empty(slot);
    if (name_copy == nullptr || dn_copy == nullptr || (uid != nullptr && uid_copy == nullptr)) {
        free(name_copy);
        free(dn_copy);
        free(uid_copy);
        return;
    }
    slot->name = name_copy;
    slot->dn = dn_copy;
    slot->uid = uid_copy;
    slot->since = now_seconds();
}

void dn_cache_drop(DnCache *cache, const char *name) {
    DnCache::Slot *slot = &cache->slots[slot_of(name)];
    // The comparison spares another name that occupies the same slot.
    if (slot->name != nullptr && strcmp(slot->name, name) == 0) empty(slot);
}

void dn_cache_clear(DnCache *cache) {
    // DnCache has no destructor, so the texts leak unless this runs before it goes away.
    for (DnCache::Slot &slot : cache->slots) empty(&slot);
}

} /* namespace directory */
} /* namespace vxadmin */
