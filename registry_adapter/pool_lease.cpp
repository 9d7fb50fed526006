/*
 * The current pool, leases on it, and its replacement by a rebuild.
 *
 * A pool is reached only through a PoolHolder. Holders are never freed (a
 * holder whose pool is gone is reused for a later pool), so a request may
 * always touch a holder it read a moment ago, even a stale one.
 *
 * THE INVARIANT. holder->refs counts the leases out on the holder's pool,
 * plus one while the holder is current. Hence:
 *  - refs > 0 exactly while the pool exists. A request takes a reference only
 *    with a compare-and-swap that increments a count above zero, and reads
 *    holder->pool only after that, so it never reaches a deleted pool.
 *  - The thread whose decrement brings refs to 0 deletes the pool (every
 *    context deleted and freed) and marks the holder free. That happens
 *    exactly once per pool: at the rebuild that retires it when no lease is
 *    out, or else in the pool_lease_release of its last lease.
 *  - A lease records its holder and that holder's generation, and gives its
 *    index back to that pool, which its own reference keeps alive.
 *  - A waiting request holds no reference while it sleeps: at every scan it
 *    reads the current pool afresh, so a request that waited on a pool that
 *    has been retired moves to the current one, and nobody waits on a pool
 *    that may be deleted. A request queued in a pool (pool.h) records the
 *    holder and generation; before it scans another pool or gives up, it
 *    leaves that queue if the pool still lives (its queue entry is on the
 *    request's stack), and it cannot be cancelled while queued.
 *  - Pools are made current, and retired, only under install_mutex: by the
 *    initialisation (which holds it from its check for a pool to its end) and
 *    by pool_current_rebuild. A rebuild goes ahead only when the pool that
 *    lent the failing lease is still current in the same generation, so
 *    requests that see a recovery code together rebuild once.
 *  - While a rebuild makes the new pool, `rebuilding` is set and there is no
 *    current pool: requests wait (as for a busy pool) rather than fail. With
 *    neither a current pool nor a rebuild, a request gets -1 at once.
 *  - A request that saw the server go away marks the current pool
 *    `rebuild_due` (under install_mutex, only while that pool is current in
 *    the lease's generation) before it sleeps the retry timeout, and rebuilds
 *    after it. Meanwhile new requests wait as during a rebuild instead of
 *    being lent contexts whose server is gone, each of which would fail
 *    once more. The mark goes with the pool: whichever rebuild retires the
 *    pool ends it, and a holder reused for a new pool starts unmarked.
 *  - No pool is made while a retired one still lives: a rebuild (and an
 *    initialisation after a failed one) first waits for the retired pools'
 *    last leases, which delete them. Their contexts hold the process's
 *    connections to the registry file, and SQLite names a file's journal
 *    after its path: a connection opened on a file renamed over the old one
 *    while a connection to the old one is still open reads the old file's
 *    journal as the new one's (doc/registry.md). The wait is bounded
 *    (retire_wait_ms); a lease that outlasts it fails the rebuild, so the
 *    pool stays absent, requests get -1, and the next initialisation waits
 *    again.
 * The request path takes no process-wide lock: an atomic read of `current`,
 * one count update each way, and the pool's own mutex.
 *
 * CANCELLATION. A host thread cancelled while it held a lease would keep
 * its context lent for ever (the pool would shrink by one, and the last
 * one lost leave every request waiting for ever), and one cancelled inside
 * SQLite would leave its connection locked in the middle of a call. So a
 * lease disables cancellation from its acquire to its release; a cancel
 * that comes meanwhile acts at the thread's next cancellation point after
 * the release. Only the sleep between two scans of a busy pool, when the
 * request holds nothing and is not queued (pool.h), is left as the caller
 * had it. The rebuild and the
 * install lock disable it for as long as they hold install_mutex.
 */
#include "pool_lease.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <new>

#include "alloc.h"
#include "pool.h"
#include "settings.h"
#include "trace.h"

/* Every lease reads pool, retired and generation, and writes refs twice: the
 * count lives 64 bytes away from them (padding, not alignas: the holder comes
 * from adapter_malloc), so that reading the fields that change only at an
 * install or a rebuild does not wait for the line that the other threads'
 * count updates keep moving between cores. */
struct PoolHolder {
    std::atomic<vxadmin_pool *> pool{nullptr}; /* set while refs > 0 */
    std::atomic<int> retired{0};               /* 1 once no longer current */
    std::atomic<uint64_t> generation{0};       /* bumped at every reuse */
    std::atomic<int> in_service{0};            /* 1 from install until its pool is deleted */
    std::atomic<int> rebuild_due{0};           /* 1 once its server is seen gone */
    PoolHolder *next = nullptr;                /* all holders ever made; install_mutex */
    char apart[64];
    std::atomic<int64_t> refs{0}; /* see the invariant above */
};

namespace {

std::atomic<PoolHolder *> current{nullptr};
std::atomic<int> rebuilding{0};
std::mutex install_mutex;
int install_cancel_state = PTHREAD_CANCEL_ENABLE; /* its holder's, from before it took it */
PoolHolder *all_holders = nullptr;                /* guarded by install_mutex */

/* How long a rebuild waits for the leases of the pools it retired. A lease
 * lasts a few registry calls, each bounded by the store's busy timeout of
 * 2 s; ten seconds is far beyond any of them. */
constexpr int32_t kRetireWaitMs = 10000;
std::atomic<int32_t> retire_wait_ms{kRetireWaitMs};

/* Told whenever a pool has been deleted; taken only then, and by the one
 * thread that waits for it (under install_mutex), never on a request's path.
 * Plain pthread objects: they need no destructor, so none runs at exit
 * under a rebuild that waits. */
pthread_mutex_t deleted_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t pool_deleted = PTHREAD_COND_INITIALIZER;

/* Drops one reference; the last one deletes the pool. */
void holder_unref(PoolHolder *holder) {
    if (holder->refs.fetch_sub(1) != 1) return;
    vxadmin_pool *pool = holder->pool.exchange(nullptr);
    vxadmin_pool_delete(pool);
    holder->in_service.store(0);
    /* Taken so that a waiter between its check and its sleep cannot miss
     * the news. */
    pthread_mutex_lock(&deleted_mutex);
    pthread_cond_broadcast(&pool_deleted);
    pthread_mutex_unlock(&deleted_mutex);
}

/* Waits until no retired pool lives any more, at most retire_wait_ms; true
 * when none does, false (trace line written) when a lease is still out.
 * Caller holds install_mutex, so no holder is added or put in service. */
bool retired_pools_deleted() {
    auto none_left = [] {
        for (PoolHolder *holder = all_holders; holder != nullptr; holder = holder->next) {
            if (holder->in_service.load() != 0 && holder->retired.load() != 0) return false;
        }
        return true;
    };
    int32_t wait_ms = retire_wait_ms.load();
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += wait_ms / 1000;
    until.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&deleted_mutex);
    bool gone = none_left();
    while (!gone &&
           pthread_cond_clockwait(&pool_deleted, &deleted_mutex, CLOCK_MONOTONIC, &until) == 0)
        gone = none_left();
    if (!gone) gone = none_left();
    pthread_mutex_unlock(&deleted_mutex);
    if (gone) return true;
    trace_write("vxadmin_pool_new(): contexts of the old pool still lent after %d ms; no new pool.",
                wait_ms);
    return false;
}

/* One more reference on `holder`, only while its pool exists (refs > 0). */
bool try_pin(PoolHolder *holder) {
    int64_t refs = holder->refs.load();
    bool pinned = false;
    while (refs > 0 && !pinned) pinned = holder->refs.compare_exchange_weak(refs, refs + 1);
    return pinned;
}

enum class Pin { kPinned, kNoPool, kRebuilding };

/* A reference on the current holder, or null with kNoPool / kRebuilding. */
PoolHolder *pin_current(Pin *state) {
    for (;;) {
        PoolHolder *holder = current.load();
        if (holder == nullptr) {
            if (rebuilding.load() != 0) {
                *state = Pin::kRebuilding;
                return nullptr;
            }
            /* A rebuild may have installed its pool between the two reads. */
            if (current.load() != nullptr) continue;
            *state = Pin::kNoPool;
            return nullptr;
        }
        if (!try_pin(holder)) continue; /* deleted meanwhile: `current` has moved on */
        if (holder->retired.load() != 0) {
            holder_unref(holder);
            continue;
        }
        if (holder->rebuild_due.load() != 0) {
            holder_unref(holder);
            *state = Pin::kRebuilding;
            return nullptr;
        }
        *state = Pin::kPinned;
        return holder;
    }
}

/* A holder whose pool is gone, or a new one; null when out of memory.
 * Caller holds install_mutex. */
PoolHolder *holder_obtain() {
    for (PoolHolder *holder = all_holders; holder != nullptr; holder = holder->next) {
        if (holder->in_service.load() == 0) return holder;
    }
    void *block = adapter_malloc(sizeof(PoolHolder));
    if (block == nullptr) return nullptr;
    PoolHolder *holder = new (block) PoolHolder();
    holder->next = all_holders;
    all_holders = holder;
    return holder;
}

/* Creates a pool from the settings in a holder and makes it current; 0 on
 * success, -1 (trace lines written) on failure. Caller holds install_mutex
 * and there is no current pool. */
int install_new_pool() {
    PoolHolder *holder = holder_obtain();
    if (holder == nullptr) {
        trace_write("vxadmin_pool_new(): memory allocation failure (new_pool).");
        return -1;
    }
    vxadmin_pool *pool = vxadmin_pool_new(static_cast<uint32_t>(adapter_settings.pool_size),
                                          adapter_settings.vxadmin_id, adapter_settings.vxadmin_pw,
                                          adapter_settings.domain_id);
    if (pool == nullptr) return -1;
    holder->in_service.store(1);
    holder->pool.store(pool);
    holder->retired.store(0);
    holder->rebuild_due.store(0);
    holder->generation.fetch_add(1);
    holder->refs.store(1); /* the current reference; publishes the fields above */
    current.store(holder);
    return 0;
}

} /* namespace */

namespace {

/* Where a waiting request is queued: a pool's queue, known by its holder
 * and that holder's generation, or nowhere (null holder). */
struct QueuedOn {
    PoolHolder *holder;
    uint64_t generation;
    vxadmin_pool_waiter *waiter;
};

/* Takes the request out of the queue it is in, if that pool still lives: a
 * pool whose last reference is gone has been deleted with its queue, and a
 * holder of another generation holds another pool. Either way the waiter
 * starts afresh: a slot held for it in a pool that is gone must never be
 * taken as a slot of the next one. */
void leave_queue(QueuedOn *queued) {
    PoolHolder *holder = queued->holder;
    if (holder == nullptr) return;
    queued->holder = nullptr;
    if (try_pin(holder)) {
        if (holder->generation.load() == queued->generation) {
            vxadmin_pool_leave(holder->pool.load(), queued->waiter);
        }
        holder_unref(holder);
    }
    vxadmin_pool_waiter_init(queued->waiter);
}

} /* namespace */

int32_t pool_lease_acquire(PoolLease *lease) {
    lease->context = nullptr;
    lease->index = -1;
    lease->holder = nullptr;
    lease->generation = 0;
    lease->cancel_state = PTHREAD_CANCEL_ENABLE;
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    vxadmin_pool_waiter waiter;
    vxadmin_pool_waiter_init(&waiter);
    QueuedOn queued = {nullptr, 0, &waiter};
    int slept = 0;
    int32_t wait_ms = VXADMIN_POOL_FIRST_WAIT_MS;
    for (;;) {
        Pin state = Pin::kNoPool;
        PoolHolder *holder = pin_current(&state);
        uint64_t generation = holder != nullptr ? holder->generation.load() : 0;
        if (queued.holder != holder || queued.generation != generation) leave_queue(&queued);
        if (state == Pin::kNoPool) {
            int ignored;
            pthread_setcancelstate(cancel_state, &ignored);
            return -1;
        }
        if (holder != nullptr) {
            znadmin_context context = nullptr;
            int32_t index = vxadmin_pool_take(holder->pool.load(), &context, &waiter, slept,
                                              vxadmin_pool_next_wait_ms(wait_ms));
            if (index >= 0) {
                lease->context = context;
                lease->index = index;
                lease->holder = holder;
                lease->generation = generation;
                lease->cancel_state = cancel_state;
                return 0;
            }
            if (waiter.queued != 0) {
                queued.holder = holder;
                queued.generation = generation;
            }
            holder_unref(holder);
        }
        /* Holding nothing, the request may be cancelled in its sleep, as
         * the caller allowed before it asked. Once queued it holds a place
         * that others are passed over for, on its own stack, and a cancel
         * waits for the release, as for a lease: a queued request is served
         * at one of its next few scans. */
        int ignored;
        if (waiter.queued == 0) pthread_setcancelstate(cancel_state, &ignored);
        vxadmin_pool_wait(&wait_ms);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
        slept = 1;
    }
}

void pool_lease_release(PoolLease *lease) {
    if (lease->index < 0 || lease->holder == nullptr) return;
    vxadmin_pool_release(lease->holder->pool.load(), lease->index);
    lease->index = -1;
    lease->context = nullptr;
    holder_unref(lease->holder);
    int ignored;
    pthread_setcancelstate(lease->cancel_state, &ignored);
}

int pool_current_exists(void) {
    return current.load() != nullptr || rebuilding.load() != 0 ? 1 : 0;
}

void pool_install_lock(void) {
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    install_mutex.lock();
    install_cancel_state = cancel_state;
}

void pool_install_unlock(void) {
    int cancel_state = install_cancel_state;
    install_mutex.unlock();
    int ignored;
    pthread_setcancelstate(cancel_state, &ignored);
}

int pool_current_create(void) {
    if (current.load() != nullptr) return 0;
    if (!retired_pools_deleted()) return -1;
    return install_new_pool();
}

void pool_set_retire_wait_ms(int32_t ms) { retire_wait_ms.store(ms); }

namespace {

/* pool_current_rebuild under install_mutex. */
int rebuild_locked(const PoolLease *lease) {
    PoolHolder *failed = current.load();
    if (failed == nullptr || failed != lease->holder ||
        failed->generation.load() != lease->generation) {
        return POOL_REBUILD_MERGED;
    }
    rebuilding.store(1);
    current.store(nullptr);
    failed->retired.store(1);
    holder_unref(failed); /* the current reference: deleted now unless leases are out */
    int created = retired_pools_deleted() ? install_new_pool() : -1;
    rebuilding.store(0);
    return created == 0 ? POOL_REBUILT : POOL_REBUILD_FAILED;
}

} /* namespace */

void pool_current_rebuild_due(const PoolLease *lease) {
    pool_install_lock();
    PoolHolder *failed = current.load();
    if (failed != nullptr && failed == lease->holder &&
        failed->generation.load() == lease->generation) {
        failed->rebuild_due.store(1);
    }
    pool_install_unlock();
}

int pool_current_rebuild(const PoolLease *lease) {
    pool_install_lock();
    int outcome = rebuild_locked(lease);
    pool_install_unlock();
    return outcome;
}
