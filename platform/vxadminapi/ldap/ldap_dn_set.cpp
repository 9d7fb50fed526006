/*
 * The set of DNs that nesting has followed (ldap_dn_set.h).
 */
#include "ldap_dn_set.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "ldap_text.h"

namespace vxadmin {
namespace directory {
namespace {

/* The slot of `dn` in `slots`: where it is, or the empty one where it
 * goes. */
size_t slot_of(char **slots, size_t capacity, const char *dn) {
    size_t at = static_cast<size_t>(text_hash(dn, true)) & (capacity - 1);
    while (slots[at] != nullptr && strcasecmp(slots[at], dn) != 0) at = (at + 1) & (capacity - 1);
    return at;
}

bool grow(DnSet *set) {
    size_t capacity = set->capacity == 0 ? 64 : set->capacity * 2;
    char **slots = static_cast<char **>(calloc(capacity, sizeof(char *)));
    if (slots == nullptr) return false;
    for (size_t i = 0; i < set->capacity; ++i) {
        if (set->slots[i] != nullptr)
            slots[slot_of(slots, capacity, set->slots[i])] = set->slots[i];
    }
    free(set->slots);
    set->slots = slots;
    set->capacity = capacity;
    return true;
}

} /* namespace */

DnSet::~DnSet() { dn_set_clear(this); }

bool dn_set_add(DnSet *set, const char *dn, bool *added) {
    *added = false;
    if ((set->count + 1) * 2 > set->capacity && !grow(set)) return false;
    size_t at = slot_of(set->slots, set->capacity, dn);
    if (set->slots[at] != nullptr) return true;
    char *copy = strdup(dn);
    if (copy == nullptr) return false;
    set->slots[at] = copy;
    ++set->count;
    *added = true;
    return true;
}

void dn_set_clear(DnSet *set) {
    for (size_t i = 0; i < set->capacity; ++i) free(set->slots[i]);
    free(set->slots);
    set->slots = nullptr;
    set->capacity = 0;
    set->count = 0;
}

} /* namespace directory */
} /* namespace vxadmin */
