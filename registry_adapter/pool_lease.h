/*
 * The current pool and the leases that requests take on it.
 *
 * Every registry call of a request goes through one lease: take a context of
 * the current pool, make the calls, give the context back to the pool that
 * lent it. A request holds at most one lease at a time. The current pool may
 * be replaced (rebuilt) while leases on it are out; the old pool is deleted
 * once its last lease has come back (pool_lease.cpp states the invariant).
 *
 * Cost: taking a lease is one atomic read of the current pool, one atomic
 * reference count update and one lock/unlock of the pool's mutex; giving it
 * back is one lock/unlock and one count update. No process-wide lock is taken
 * on that path.
 *
 * All functions are thread-safe.
 */
#ifndef TAVREL_POOL_LEASE_H
#define TAVREL_POOL_LEASE_H

#include <stdint.h>

#include "vxadminapi.h"

struct PoolHolder;

typedef struct PoolLease {
    znadmin_context context;   /* the lent context; valid until released */
    int32_t index;             /* the slot; -1 when no context is lent */
    struct PoolHolder *holder; /* which pool lent it (private) */
    uint64_t generation;       /* which life of that holder (private) */
    int cancel_state;          /* the thread's cancellation state before acquire (private) */
} PoolLease;

/* Takes a context of the current pool, waiting while every context is lent
 * (100 ms, 200 ms, then 400 ms each; after its first sleep the request is queued,
 * pool.h) and while a rebuild is under way or due. From the moment it
 * holds the context to the release the calling thread cannot be cancelled
 * (a cancel acts at its next cancellation point after the release), so that
 * no cancelled thread keeps a context lent or leaves one inside a registry
 * call; the sleeps between scans before it is queued, when it holds
 * nothing, stay cancellation points if the caller allowed them. Acquire and
 * release on the same thread. A waiter whose pool is
 * replaced moves to the new one at its next scan. Returns 0 with the lease
 * filled, or -1 at once when there is no pool (the lease then has index -1
 * and a null context). */
int32_t pool_lease_acquire(PoolLease *lease);

/* Gives the lease's context back to the pool that lent it; the lease keeps
 * only the record of which pool that was (for pool_current_rebuild). A lease
 * with index -1 is ignored. */
void pool_lease_release(PoolLease *lease);

/* Non-zero while a current pool exists or a rebuild is making one. */
int pool_current_exists(void);

/* Serialise initialisation against rebuilds: the initialisation holds this
 * lock from its check for a pool to its end. Not on any request path. The
 * holder cannot be cancelled while it holds the lock. */
void pool_install_lock(void);
void pool_install_unlock(void);

/* Creates a pool from the settings (size, vxadmin_id, vxadmin_pw,
 * domain_id) and makes it current. The caller holds the install lock and
 * has seen that no pool exists. A pool retired by a failed rebuild whose
 * leases are still out is waited for first, as in pool_current_rebuild.
 * Returns 0 when a pool is current afterwards, -1 when creation failed (its
 * trace lines written). */
int pool_current_create(void);

/* After a request saw the server go away on the pool that lent `lease`
 * (already released), before it waits to rebuild: until that rebuild, or
 * another that replaces the pool, requests wait as during a rebuild rather
 * than being lent that pool's contexts. Nothing is marked when that pool is
 * no longer current. The caller must then call pool_current_rebuild with
 * the same lease, and must not be cancelled in between (requests would
 * wait for a rebuild that never comes). */
void pool_current_rebuild_due(const PoolLease *lease);

/* After a request saw a recovery code on the pool that lent `lease` (already
 * released): retires that pool and makes a new one created from the settings
 * current, unless that pool is no longer current because another request has
 * replaced it (or a failed rebuild has left no pool). The new pool is made
 * only once every retired pool is deleted (its contexts closed, and with them
 * the process's connections to the registry file): the rebuild waits for
 * their leases to come back, at most 10 s (pool_set_retire_wait_ms), while
 * new requests wait as for a busy pool. A lease still out after that fails
 * the rebuild. Returns POOL_REBUILT, POOL_REBUILD_FAILED (no pool now) or
 * POOL_REBUILD_MERGED. The caller holds no lease. */
enum { POOL_REBUILD_FAILED = 0, POOL_REBUILT = 1, POOL_REBUILD_MERGED = 2 };
int pool_current_rebuild(const PoolLease *lease);

/* How long a rebuild or a creation waits for retired pools' leases, in ms
 * (10,000 unless set; for tests). */
void pool_set_retire_wait_ms(int32_t ms);

#endif /* TAVREL_POOL_LEASE_H */
