/*
 * The adapters' one allocator. Every allocation an adapter makes goes through
 * these functions, so that a test can make the N-th one fail and check the
 * outcome the adapter gives for "cannot be allocated".
 *
 * Blocks come from malloc and are released with free (or adapter_free); the
 * host may therefore release what it is handed with the release exports.
 *
 * The fault seam: when the process that loaded the adapter defines
 *     extern "C" int tavrel_alloc_fault_hook(size_t size);
 * among its global symbols (test programs do), every allocation first asks it
 * and fails when it returns non-zero. A host defines no such symbol, and then
 * allocations are plain malloc calls.
 *
 * Thread-safe.
 */
#ifndef TAVREL_ALLOC_H
#define TAVREL_ALLOC_H

#include <stddef.h>

/* A new block of `size` bytes, or null. */
void *adapter_malloc(size_t size);

/* A new block of `size` bytes whose address is a multiple of `alignment` (a
 * power of two, a multiple of sizeof(void *)), or null; free it like the
 * others. */
void *adapter_aligned_malloc(size_t alignment, size_t size);

/* A new zero-filled block of count * size bytes, or null (also on overflow). */
void *adapter_calloc(size_t count, size_t size);

/* A new copy of `text`; null when `text` is null or no memory can be had. */
char *adapter_strdup(const char *text);

/* A new text of the first `length` bytes of `text` and a terminating zero. */
char *adapter_strndup(const char *text, size_t length);

/* Releases a block of this allocator; null is ignored. */
void adapter_free(void *block);

#endif /* TAVREL_ALLOC_H */
