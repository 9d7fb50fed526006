/*
 * vxadmin_pool: a fixed number of authenticated registry administration
 * contexts, lent to one request at a time.
 *
 * A pool exists only complete: every slot holds a created context and every
 * slot is free when vxadmin_pool_new hands it out. Slot indexes run from 0 to
 * pool_size - 1; -1 means that no context was lent. The pool's mutex guards the
 * in_use flags and is held only for one scan-and-take or one flag clear.
 */
#ifndef TAVREL_POOL_H
#define TAVREL_POOL_H

#include <stdint.h>

#include "vxadminapi.h"
#include "vxpthread.h"

typedef struct context_slot {
    znadmin_context context; /* owned by the pool */
    int32_t in_use;          /* 1 while lent */
} context_slot;

typedef struct vxadmin_pool vxadmin_pool;

/* A new pool of `size` contexts, each created with the three texts, or null
 * (with trace lines saying why). */
vxadmin_pool *vxadmin_pool_new(uint32_t size, const char *vxadmin_id, const char *vxadmin_pw,
                               const char *domain_id);

/* Deletes every context, lent or free, and frees the pool. Null is ignored.
 * The caller guarantees that nobody uses the pool any more. */
void vxadmin_pool_delete(vxadmin_pool *pool);

/* Lends the free context with the lowest index, waiting (100 ms, doubling)
 * while none is free; stores it in *context and returns its index. A null pool
 * gives -1 at once and leaves *context untouched. */
int32_t vxadmin_pool_acquire(vxadmin_pool *pool, znadmin_context *context);

/* Marks the slot free. A null pool or an index outside 0..pool_size-1 is
 * ignored. */
void vxadmin_pool_release(vxadmin_pool *pool, int32_t index);

/* The number of slots. */
uint32_t vxadmin_pool_size(const vxadmin_pool *pool);

#endif /* TAVREL_POOL_H */
