/*
 * ParamList: an adapter's own copy of the name/value pairs the host passes
 * to SecurityLogin8, with exact-match lookup.
 *
 * The list owns every stored name and value (copies of the host's texts).
 * Pairs keep their insertion order; duplicate names are kept and lookup finds
 * the first. A list is not synchronised: the adapter that owns one decides who
 * may touch it when.
 */
#ifndef TAVREL_PARAM_LIST_H
#define TAVREL_PARAM_LIST_H

#include <stddef.h>
#include <stdint.h>

#include "adapter_interface.h"

typedef struct ParamPair {
    char *name;
    char *value;
} ParamPair;

typedef struct ParamList {
    int32_t pair_count;
    ParamPair *pairs; /* null while the list is empty */
    int32_t capacity; /* pairs the array has room for */
} ParamList;

/* Makes the list empty without releasing anything it held. Null is ignored. */
void param_list_init(ParamList *list);

/* Appends copies of name and value when all three arguments are present.
 * Returns 0 after a normal add (or when an argument is null, nothing being
 * added) and 1 when memory cannot be had; the list is then unchanged. */
int param_list_add(ParamList *list, const char *name, const char *value);

/* The value of the first pair whose name equals `name` byte for byte, or null.
 * The text belongs to the list. */
const char *param_list_find(const ParamList *list, const char *name);

/* Releases every stored text and the array; the list is empty afterwards. */
void param_list_clear(ParamList *list);

/* Adds the host's pairs in order, up to the first element whose name or value
 * is null. A pair that cannot be stored (no memory) is skipped and copying goes
 * on. Returns how many pairs were skipped, so that a caller that needs the
 * whole configuration can refuse a partial one; 0 when every pair is in the
 * list. A null array or list adds nothing and returns 0. */
size_t param_list_copy_host(ParamList *list, const AdapterParam *params);

#endif /* TAVREL_PARAM_LIST_H */
