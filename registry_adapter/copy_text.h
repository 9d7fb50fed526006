/*
 * Copies of registry texts that may be absent, for records built field by
 * field: an absent text stays null, and a present one that cannot be copied
 * sets *failed, so the caller checks once after all the fields.
 */
#ifndef TAVREL_COPY_TEXT_H
#define TAVREL_COPY_TEXT_H

#include "alloc.h"

/* A copy of `text` from the adapter's allocator (the caller frees it), or
 * null: when `text` is null, or when memory runs out (then *failed is set). */
inline char *copy_text(const char *text, bool *failed) {
    if (text == nullptr) return nullptr;
    char *copy = adapter_strdup(text);
    if (copy == nullptr) *failed = true;
    return copy;
}

#endif /* TAVREL_COPY_TEXT_H */
