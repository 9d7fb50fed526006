/*
 * vxadmin_pool: a fixed number of authenticated registry administration
 * contexts, lent to one request at a time.
 *
 * A pool exists only complete: every slot holds a created context and every
 * slot is free when vxadmin_pool_new hands it out. Slot indexes run from 0 to
 * pool_size - 1; -1 means that no context was lent. The pool's mutex (from
 * libvxpthread.so) guards the in_use flags and is held only for one
 * scan-and-take or one flag clear, never during a sleep, a registry call or a
 * trace write. pool_size, the slot table and the handles are written only
 * while the pool is created and read without the lock afterwards.
 *
 * The pool knows nothing of which pool is current or of rebuilds: that is
 * pool_lease.h, which also guarantees that a pool is deleted only once nobody
 * holds one of its contexts.
 */
#ifndef TAVREL_POOL_H
#define TAVREL_POOL_H

#include <stdint.h>

#include "vxadminapi.h"
#include "vxpthread.h"

/* 64 bytes a slot, so that the fields of two slots never share a cache line
 * (malloc's 16-byte alignment is enough for that): the flag a borrower sets
 * and the handle it reads are not on a line that another core keeps taking
 * away to write a neighbour's flag. */
#define VXADMIN_POOL_SLOT_BYTES 64

typedef struct context_slot {
    znadmin_context context; /* owned by the pool */
    int32_t in_use;          /* 1 while lent; guarded by pool_mutex */
    char apart[VXADMIN_POOL_SLOT_BYTES - sizeof(znadmin_context) - sizeof(int32_t)];
} context_slot;

typedef struct vxadmin_pool {
    uint32_t pool_size;         /* slots, fixed at creation */
    context_slot *context_pool; /* pool_size slots, owned */
    vxpthread_mutex pool_mutex; /* guards every in_use */
} vxadmin_pool;

/* The first wait of a borrower that finds every context lent, in ms, and
 * the longest: the wait doubles up to it. Without a ceiling a borrower that
 * had slept 6.3 s slept 6.4 s more while contexts were free again (a
 * partitioned server made a login take 12.7 s). */
#define VXADMIN_POOL_FIRST_WAIT_MS 100
#define VXADMIN_POOL_MAX_WAIT_MS 1000

/* A new pool of `size` contexts, each created with the three texts, or null
 * (with trace lines saying why). A size of 0, or above 2,147,483,647, fails
 * like a slot table that cannot be allocated. Writes nothing on success. */
vxadmin_pool *vxadmin_pool_new(uint32_t size, const char *vxadmin_id, const char *vxadmin_pw,
                               const char *domain_id);

/* Deletes every context, lent or free, and frees the pool. Null is ignored.
 * Takes no lock: the caller guarantees that nobody uses the pool any more. */
void vxadmin_pool_delete(vxadmin_pool *pool);

/* Lends the free context with the lowest index, waiting (100 ms, doubling
 * up to 1 s, through _pthread_delay_np) while none is free; stores it in *context and
 * returns its index. A null pool gives -1 at once and leaves *context
 * untouched; an existing pool never gives -1. */
int32_t vxadmin_pool_acquire(vxadmin_pool *pool, znadmin_context *context);

/* Marks the slot free. A null pool or an index outside 0..pool_size-1 is
 * ignored. */
void vxadmin_pool_release(vxadmin_pool *pool, int32_t index);

/* The number of slots (0 for a null pool). */
uint32_t vxadmin_pool_size(const vxadmin_pool *pool);

/* One scan-and-take of acquire without waiting: the lowest free index with
 * its context in *context, or -1 when every context is lent (or the pool is
 * null), *context then untouched. For borrowers that wait in a loop of their
 * own (pool_lease.cpp). */
int32_t vxadmin_pool_try_acquire(vxadmin_pool *pool, znadmin_context *context);

/* Sleeps *wait_ms milliseconds (at most VXADMIN_POOL_MAX_WAIT_MS) with
 * _pthread_delay_np, then doubles *wait_ms up to VXADMIN_POOL_MAX_WAIT_MS. */
void vxadmin_pool_wait(int32_t *wait_ms);

#endif /* TAVREL_POOL_H */
