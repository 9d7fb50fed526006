/*
 * Keeps name/value texts in one growing array of pairs, each text a separate heap copy. The host
 * copy runs through the same add as single pairs, and lookup scans from the front. A list must be
 * initialised before its first use, because add and clear trust the count and pointers they find.
 */
#include "param_list.h"

#include <cstring>

#include "alloc.h"

void param_list_init(ParamList *list) {
    if (list == nullptr) return;
    list->pair_count = 0;
    list->pairs = nullptr;
    list->capacity = 0;
}

int param_list_add(ParamList *list, const char *name, const char *value) {
    if (list == nullptr || name == nullptr || value == nullptr) return 0;
    if (list->pair_count == INT32_MAX) return 1;

    /* Everything the new pair needs is obtained before the list is touched, so
     * that a failure at any step leaves the list exactly as it was. */
    size_t count = static_cast<size_t>(list->pair_count);
    ParamPair *grown = nullptr;
    size_t grown_capacity = 0;
    if (list->pair_count == list->capacity) {
        // Room goes 0, 8, 16, 32 and so on, so repeated adds seldom reallocate; the cap below
        // keeps the result within the int32_t capacity field.
        grown_capacity = count < 8 ? 8 : count * 2;
        if (grown_capacity > INT32_MAX) grown_capacity = INT32_MAX;
        grown = static_cast<ParamPair *>(adapter_calloc(grown_capacity, sizeof(ParamPair)));
        if (grown == nullptr) return 1;
    }
    char *name_copy = adapter_strdup(name);
    char *value_copy = name_copy != nullptr ? adapter_strdup(value) : nullptr;
    // Covers both failures: without a name copy the value is never tried, and freeing a null block
    // does nothing.
    if (value_copy == nullptr) {
        adapter_free(grown);
        adapter_free(name_copy);
        return 1;
    }
    if (grown != nullptr) {
        // Only the pointers move; the texts stay where they are, so the old array is freed without
        // them.
        if (count > 0) std::memcpy(grown, list->pairs, count * sizeof(ParamPair));
        adapter_free(list->pairs);
        list->pairs = grown;
        list->capacity = static_cast<int32_t>(grown_capacity);
    }
    list->pairs[count].name = name_copy;
    list->pairs[count].value = value_copy;
    list->pair_count += 1;
    return 0;
}

const char *param_list_find(const ParamList *list, const char *name) {
    if (list == nullptr || name == nullptr) return nullptr;
    for (int32_t i = 0; i < list->pair_count; ++i) {
        if (std::strcmp(list->pairs[i].name, name) == 0) return list->pairs[i].value;
    }
    return nullptr;
}

void param_list_clear(ParamList *list) {
    if (list == nullptr) return;
    for (int32_t i = 0; i < list->pair_count; ++i) {
        adapter_free(list->pairs[i].name);
        adapter_free(list->pairs[i].value);
    }
    adapter_free(list->pairs);
    // Nulls the freed pointer, so a second clear is harmless and the list can be filled again.
    param_list_init(list);
}

size_t param_list_copy_host(ParamList *list, const AdapterParam *params) {
    if (list == nullptr || params == nullptr) return 0;
    size_t skipped = 0;
    for (const AdapterParam *p = params; p->name != nullptr && p->value != nullptr; ++p) {
        if (param_list_add(list, p->name, p->value) != 0) ++skipped;
    }
    return skipped;
}
