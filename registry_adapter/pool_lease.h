/*
 * The current pool and the leases that requests take on it.
 *
 * Every registry call of a request goes through one lease: take a context of
 * the current pool, make the calls, give the context back to the pool that
 * lent it. A request holds at most one lease at a time. The current pool may
 * be replaced (rebuilt) while leases on it are out; the old pool is deleted
 * only after its last lease came back and nobody waits on it.
 *
 * All functions are thread-safe.
 */
#ifndef TAVREL_POOL_LEASE_H
#define TAVREL_POOL_LEASE_H

#include <stdint.h>

#include "vxadminapi.h"

struct PoolHolder;

typedef struct PoolLease {
    znadmin_context context;  /* the lent context; valid until released */
    int32_t index;            /* the slot; -1 when no context is lent */
    struct PoolHolder *holder; /* which pool lent it (private) */
} PoolLease;

/* Takes a context of the current pool, waiting while every context is lent.
 * Returns 0 with the lease filled, or -1 at once when there is no pool (the
 * lease then has index -1). */
int32_t pool_lease_acquire(PoolLease *lease);

/* Gives the lease's context back to the pool that lent it and empties the
 * lease. A lease with index -1 is ignored. */
void pool_lease_release(PoolLease *lease);

/* Non-zero while a current pool exists. */
int pool_current_exists(void);

/* Installs a new pool created from the settings as the current one, when none
 * exists. Returns 0 when a pool exists afterwards, -1 otherwise. Called by the
 * initialisation only. */
int pool_current_create(void);

/* After a request saw a recovery code on the pool that lent `failed`: retires
 * that pool and installs a new one created from the settings, unless another
 * request has already replaced it. The caller has released its lease.
 * Returns 1 when this call made a new pool, 0 when its creation failed (no
 * pool now), 2 when another request had already replaced the pool. */
int pool_current_rebuild(const struct PoolHolder *failed);

#endif /* TAVREL_POOL_LEASE_H */
