/*
 * vxadmin_pool: a fixed number of authenticated registry administration
 * contexts, lent to one request at a time.
 *
 * A pool exists only complete: every slot holds a created context and every
 * slot is free when vxadmin_pool_new hands it out. Slot indexes run from 0 to
 * pool_size - 1; -1 means that no context was lent. The pool's mutex (from
 * libvxpthread.so) guards the flags and the queue of waiters and is held
 * only for one scan-and-take or one release, never during a sleep, a
 * registry call or a trace write. pool_size, the slot table's place and
 * the handles are written only while the pool is created and read without
 * the lock afterwards.
 *
 * Waiting is by polling: a release wakes nobody. So that borrowers who give
 * a context back and ask again at once cannot keep the contexts among
 * themselves while others sleep, a borrower that has slept joins the pool's
 * queue, and a release may hold its slot for a queued waiter instead of
 * freeing it; the waiter finds it at its next scan. A held slot stands idle
 * until that scan, so a release holds it for the first queued waiter whose
 * next scan is nearer than the next release is likely to come (twice the
 * time since the last one, at least VXADMIN_POOL_HOLD_AHEAD_NS); otherwise
 * the slot is freed. Holding every slot for the first waiter in line would
 * leave slots idle for half a sleep on average, and with more borrowers
 * than contexts the pool would make a fraction of its calls. So that nobody
 * waits on while others are served, the first waiter in line that has
 * scanned in vain VXADMIN_POOL_AGED_SCANS times is given the next release
 * wherever its scan is (the slot idles for at most one sleep).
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

/* The in_use flags are bits, one per slot (1: lent or held), and those of
 * slots 0 to 63 share the mutex's cache line: while it holds the mutex, an
 * acquire or a release touches no other line that another core has just
 * written. With a flag in each slot, 64 bytes apart, the scan for the
 * lowest free slot fetched one line per slot lent from the core that last
 * wrote it; from eight threads on the mutex was then held so long that its
 * waiters slept in the kernel and releases paid their wake-ups
 * (bench_scaling at 8 threads: about 200k sessions a second, against 550k
 * with the flags beside the mutex). The slot table is written at creation,
 * and `held` only while someone is queued, so its lines stay in every
 * core's cache. */
#define VXADMIN_POOL_LINE_BYTES 64
#define VXADMIN_POOL_FLAG_BITS 64

typedef struct context_slot {
    znadmin_context context; /* owned by the pool */
    int32_t held;            /* 1 while held for a queued waiter; pool_mutex */
} context_slot;

/* A borrower's place in the queue, in the borrower's own storage for the
 * length of one acquire. Initialise with vxadmin_pool_waiter_init; all
 * fields are guarded by the pool's mutex while it is queued. */
typedef struct vxadmin_pool_waiter {
    struct vxadmin_pool_waiter *next; /* the next in the queue */
    int32_t slot;                     /* the slot held for it, or -1 */
    int32_t queued;                   /* 1 while in the queue */
    int64_t scan_at_ns;               /* when it scans next (CLOCK_MONOTONIC) */
    int32_t missed;                   /* scans that found nothing while queued */
} vxadmin_pool_waiter;

/* The record starts a cache line (vxadmin_pool_new allocates it aligned):
 * the mutex, the first 64 flags, the queue's head (which a release looks
 * at) and the size share it. */
typedef struct alignas(VXADMIN_POOL_LINE_BYTES) vxadmin_pool {
    vxpthread_mutex pool_mutex; /* guards every in_use bit, held and the queue */
    /* in_use of slots 0..63, bit i for slot i; pool_mutex. Bits of indexes
     * at or past pool_size are set, as if lent, so that the lowest clear
     * bit is always a slot. */
    uint64_t in_use;
    vxadmin_pool_waiter *queue_head; /* waiters in the order they joined */
    uint32_t pool_size;              /* slots, fixed at creation */
    /* Written at creation only, or only while someone is queued. */
    context_slot *context_pool; /* pool_size slots, owned */
    /* in_use of slots 64 and up, 64 to a word, in context_pool's block after
     * the slots; null when pool_size <= 64. pool_mutex. */
    uint64_t *in_use_more;
    vxadmin_pool_waiter *queue_tail;
    int64_t last_pass_ns; /* the last release seen while someone was queued */
} vxadmin_pool;

/* Whether slot `index` is lent or held (its in_use flag), 0 or 1. The
 * caller holds pool_mutex, or knows that nobody else uses the pool. */
int32_t vxadmin_pool_in_use(const vxadmin_pool *pool, uint32_t index);

/* How long before a queued waiter's next scan a release holds its slot for
 * it at least, in ns: about the lateness of a sleep's end under load. */
#define VXADMIN_POOL_HOLD_AHEAD_NS 2000000

/* Vain scans after which the first queued waiter is given the next
 * release, wherever its scan is. */
#define VXADMIN_POOL_AGED_SCANS 4

/* The first wait of a borrower that finds every context lent, in ms, and
 * the longest: the wait doubles up to it. Without a ceiling a borrower that
 * had slept 6.3 s slept 6.4 s more while contexts were free again (a
 * partitioned server made a login take 12.7 s); the ceiling is also the
 * longest a slot held for an aged waiter stands idle. */
#define VXADMIN_POOL_FIRST_WAIT_MS 100
#define VXADMIN_POOL_MAX_WAIT_MS 400

/* A new pool of `size` contexts, each created with the three texts, or null
 * (with trace lines saying why). A size of 0, or above 2,147,483,647, fails
 * like a slot table that cannot be allocated. Writes nothing on success. */
vxadmin_pool *vxadmin_pool_new(uint32_t size, const char *vxadmin_id, const char *vxadmin_pw,
                               const char *domain_id);

/* Deletes every context, lent or free, and frees the pool. Null is ignored.
 * Takes no lock: the caller guarantees that nobody uses the pool any more. */
void vxadmin_pool_delete(vxadmin_pool *pool);

/* Lends the free context with the lowest index, waiting (100 ms, 200 ms,
 * then 400 ms each time, through _pthread_delay_np) while none is free; stores it in
 * *context and returns its index. After its first sleep the caller is queued
 * and then takes the slot held for it, whichever index that is. A null pool
 * gives -1 at once and leaves *context untouched; an existing pool never
 * gives -1. Once queued the caller cannot be cancelled until it returns
 * (a cancel then acts at its next cancellation point). */
int32_t vxadmin_pool_acquire(vxadmin_pool *pool, znadmin_context *context);

/* Marks the slot free, or holds it for a queued waiter without one. A null pool, an index outside 0..pool_size-1, or a slot held for a
 * waiter (nobody has it to give back) is ignored. */
void vxadmin_pool_release(vxadmin_pool *pool, int32_t index);

/* The number of slots (0 for a null pool). */
uint32_t vxadmin_pool_size(const vxadmin_pool *pool);

/* One scan-and-take of acquire without waiting, for a borrower that has not
 * waited: the lowest free index with its context in *context, or -1 when
 * no slot is free (or the pool is null), *context then untouched. */
int32_t vxadmin_pool_try_acquire(vxadmin_pool *pool, znadmin_context *context);

void vxadmin_pool_waiter_init(vxadmin_pool_waiter *waiter);

/* One scan of a borrower that waits in a loop of its own (pool_lease.cpp):
 * the slot held for `waiter` if there is one, else the lowest free slot;
 * its index, with its context in *context and the waiter out of the queue.
 * Otherwise -1: a waiter not yet queued joins the queue when `join` is
 * non-zero, and a queued one is known to scan again after `next_wait_ms`.
 * A queued waiter must come back to the same pool, or leave it. */
int32_t vxadmin_pool_take(vxadmin_pool *pool, znadmin_context *context, vxadmin_pool_waiter *waiter,
                          int join, int32_t next_wait_ms);

/* Takes a queued waiter out of the queue; a slot held for it goes to the
 * next waiter without one, or is freed. A waiter not queued is ignored. */
void vxadmin_pool_leave(vxadmin_pool *pool, vxadmin_pool_waiter *waiter);

/* The sleep that vxadmin_pool_wait(&wait_ms) would make, in ms. */
int32_t vxadmin_pool_next_wait_ms(int32_t wait_ms);

/* Sleeps *wait_ms milliseconds (at most VXADMIN_POOL_MAX_WAIT_MS) with
 * _pthread_delay_np, then doubles *wait_ms up to VXADMIN_POOL_MAX_WAIT_MS. */
void vxadmin_pool_wait(int32_t *wait_ms);

#endif /* TAVREL_POOL_H */
