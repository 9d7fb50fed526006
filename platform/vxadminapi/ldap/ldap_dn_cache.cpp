/*
 * The session's name -> DN memory (ldap_dn_cache.h).
 */
#include "ldap_dn_cache.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace vxadmin {
namespace directory {
namespace {

/* FNV-1a: names are short, and a poor spread only costs a search. */
size_t slot_of(const char *name) {
    uint64_t hash = 1469598103934665603ull;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c != '\0'; ++c) {
        hash = (hash ^ *c) * 1099511628211ull;
    }
    return static_cast<size_t>(hash % DnCache::kSlots);
}

void empty(DnCache::Slot *slot) {
    free(slot->name);
    free(slot->dn);
    slot->name = nullptr;
    slot->dn = nullptr;
}

} /* namespace */

char *dn_cache_get(const DnCache *cache, const char *name) {
    const DnCache::Slot &slot = cache->slots[slot_of(name)];
    if (slot.name == nullptr || strcmp(slot.name, name) != 0) return nullptr;
    return strdup(slot.dn);
}

void dn_cache_put(DnCache *cache, const char *name, const char *dn) {
    DnCache::Slot *slot = &cache->slots[slot_of(name)];
    char *name_copy = strdup(name);
    char *dn_copy = strdup(dn);
    empty(slot);
    if (name_copy == nullptr || dn_copy == nullptr) {
        free(name_copy);
        free(dn_copy);
        return;
    }
    slot->name = name_copy;
    slot->dn = dn_copy;
}

void dn_cache_drop(DnCache *cache, const char *name) {
    DnCache::Slot *slot = &cache->slots[slot_of(name)];
    if (slot->name != nullptr && strcmp(slot->name, name) == 0) empty(slot);
}

void dn_cache_clear(DnCache *cache) {
    for (DnCache::Slot &slot : cache->slots) empty(&slot);
}

} /* namespace directory */
} /* namespace vxadmin */
