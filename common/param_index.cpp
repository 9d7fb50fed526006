#include "param_index.h"

#include <cstring>

#include "alloc.h"

namespace {

/* The table is kept at most half full, so that a probe sequence is short
 * whatever the names; this bounds the pairs one table can hold. */
const uint32_t kMaxSlots = uint32_t{1} << 31;

/* FNV-1a: cheap for the short setting names the adapters look up, and it
 * spreads names that differ only in a digit ("datasrc17username"). */
uint32_t name_hash(const char *name) {
    uint32_t hash = 2166136261u;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c != '\0'; ++c) {
        hash ^= *c;
        hash *= 16777619u;
    }
    return hash;
}

/* The number of the slot that holds `name`, or of the empty slot where the
 * probe for it ends. Linear probing: the table always has empty slots, so the
 * walk ends. */
uint32_t probe(const ParamIndex *index, const ParamList *list, const char *name, uint32_t hash) {
    for (uint32_t at = hash & index->mask;; at = (at + 1) & index->mask) {
        const ParamIndexSlot &slot = index->slots[at];
        if (slot.position == 0) return at;
        if (slot.hash == hash && std::strcmp(list->pairs[slot.position - 1].name, name) == 0)
            return at;
    }
}

} /* namespace */

void param_index_init(ParamIndex *index) {
    if (index == nullptr) return;
    index->slots = nullptr;
    index->mask = 0;
}

int param_index_build(ParamIndex *index, const ParamList *list) {
    if (index == nullptr) return 1;
    param_index_clear(index);
    if (list == nullptr || list->pair_count <= 0) return 0;

    uint32_t count = static_cast<uint32_t>(list->pair_count);
    if (count > kMaxSlots / 2) return 1;
    uint32_t slot_count = 8;
    while (slot_count < count * 2) slot_count *= 2;
    ParamIndex built;
    built.slots = static_cast<ParamIndexSlot *>(adapter_calloc(slot_count, sizeof(ParamIndexSlot)));
    if (built.slots == nullptr) return 1;
    built.mask = slot_count - 1;

    /* Pairs go in in list order, and a name already present is not entered
     * again: the first pair of a name is the one found, as in the list. */
    for (uint32_t i = 0; i < count; ++i) {
        const char *name = list->pairs[i].name;
        uint32_t hash = name_hash(name);
        ParamIndexSlot *slot = &built.slots[probe(&built, list, name, hash)];
        if (slot->position != 0) continue;
        slot->hash = hash;
        slot->position = i + 1;
    }
    *index = built;
    return 0;
}

const char *param_index_find(const ParamIndex *index, const ParamList *list, const char *name) {
    if (index == nullptr || index->slots == nullptr) return param_list_find(list, name);
    if (list == nullptr || name == nullptr) return nullptr;
    const ParamIndexSlot &slot = index->slots[probe(index, list, name, name_hash(name))];
    return slot.position != 0 ? list->pairs[slot.position - 1].value : nullptr;
}

void param_index_clear(ParamIndex *index) {
    if (index == nullptr) return;
    adapter_free(index->slots);
    param_index_init(index);
}
