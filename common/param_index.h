/*
 * ParamIndex: a hash table over a ParamList, so that a lookup costs the same
 * with ten pairs as with thousands.
 *
 * The index holds positions in one list, not copies: it answers for the list
 * it was built from, and only while that list is not changed (no add, no
 * clear). It gives exactly what param_list_find gives for the same name:
 * names match byte for byte, case-sensitively, and of pairs with the same name
 * the first one added wins.
 *
 * Memory: the table is one block from the adapter allocator, owned by the
 * index and released with param_index_clear. When it cannot be had, the index
 * stays empty and param_index_find falls back to scanning the list, so the
 * answers never depend on whether the table exists; only their speed does.
 *
 * Threading: building and clearing write the index; finds only read it and
 * the list, so any number of them may run at once between a build and the
 * next clear. The owner orders the two, as it does for the list.
 */
#ifndef TAVREL_PARAM_INDEX_H
#define TAVREL_PARAM_INDEX_H

#include <stdint.h>

#include "param_list.h"

typedef struct ParamIndexSlot {
    uint32_t hash;     /* hash of the pair's name */
    uint32_t position; /* the pair's position in the list plus one; 0: empty slot */
} ParamIndexSlot;

typedef struct ParamIndex {
    ParamIndexSlot *slots; /* null: no table, lookups scan the list */
    uint32_t mask;         /* slot count minus one (the count is a power of two) */
} ParamIndex;

/* Makes the index empty without releasing anything it held. Null is ignored. */
void param_index_init(ParamIndex *index);

/* Builds the table for `list` into an initialised index, releasing any table
 * it held. Returns 0 when the table was built, or when none is needed (an
 * empty or null list); 1 when memory cannot be had (or the list is too long
 * for one table), the index then being empty. */
int param_index_build(ParamIndex *index, const ParamList *list);

/* The value param_list_find(list, name) gives, found through the table when
 * the index has one for `list`, else by scanning. The text belongs to the list. */
const char *param_index_find(const ParamIndex *index, const ParamList *list, const char *name);

/* Releases the table; the index is empty afterwards. Null is ignored. */
void param_index_clear(ParamIndex *index);

#endif /* TAVREL_PARAM_INDEX_H */
