/*
 * The context pool. See pool.h for the contract.
 *
 * Ownership: the record, its slot table and every context handle belong to
 * the pool from vxadmin_pool_new to vxadmin_pool_delete. Responses of the
 * registry calls made here are freed here.
 */
#include "pool.h"

#include <pthread.h>
#include <stddef.h>
#include <time.h>

#include "alloc.h"
#include "trace.h"

namespace {

/* The words of in_use flags past the first, for a pool of `size` slots. */
size_t more_flag_words(uint32_t size) {
    if (size <= VXADMIN_POOL_FLAG_BITS) return 0;
    return (size - VXADMIN_POOL_FLAG_BITS + VXADMIN_POOL_FLAG_BITS - 1) / VXADMIN_POOL_FLAG_BITS;
}

/* One zero-filled block: `size` slots, then the flag words past the first
 * (*more, null when there are none). Null when it cannot be had, also when
 * the byte count would not fit a size_t. */
context_slot *allocate_slots(uint32_t size, uint64_t **more) {
    size_t words = more_flag_words(size);
    static_assert(sizeof(context_slot) % alignof(uint64_t) == 0, "flag words stay aligned");
    if (size > (static_cast<size_t>(-1) - words * sizeof(uint64_t)) / sizeof(context_slot)) {
        return nullptr;
    }
    size_t bytes = size * sizeof(context_slot) + words * sizeof(uint64_t);
    char *block = static_cast<char *>(adapter_calloc(1, bytes));
    if (block == nullptr) return nullptr;
    *more =
        words != 0 ? reinterpret_cast<uint64_t *>(block + size * sizeof(context_slot)) : nullptr;
    return reinterpret_cast<context_slot *>(block);
}

/* The word holding slot `index`'s in_use bit (Pool: vxadmin_pool, const or
 * not). */
template <typename Pool>
auto flag_word(Pool *pool, uint32_t index) -> decltype(&pool->in_use) {
    if (index < VXADMIN_POOL_FLAG_BITS) return &pool->in_use;
    return &pool->in_use_more[(index - VXADMIN_POOL_FLAG_BITS) / VXADMIN_POOL_FLAG_BITS];
}

/* Deletes and frees one context; the outcome of the deletion is not looked
 * at, so that a failing one never stops a teardown. */
void delete_context(znadmin_context context) {
    znadmin_response response = nullptr;
    znadmin_context_delete(context, &response);
    znadmin_free(response);
    znadmin_free(context);
}

} /* namespace */

vxadmin_pool *vxadmin_pool_new(uint32_t size, const char *vxadmin_id, const char *vxadmin_pw,
                               const char *domain_id) {
    if (vxadmin_id == nullptr || vxadmin_pw == nullptr || domain_id == nullptr) {
        trace_write("vxadmin_pool_new(): user name or password were NULL.");
        return nullptr;
    }
    vxadmin_pool *pool = static_cast<vxadmin_pool *>(
        adapter_aligned_malloc(alignof(vxadmin_pool), sizeof(vxadmin_pool)));
    if (pool == nullptr) {
        trace_write("vxadmin_pool_new(): memory allocation failure (new_pool).");
        return nullptr;
    }
    pool->pool_size = size;
    pool->in_use = 0;
    pool->in_use_more = nullptr;
    pool->queue_head = nullptr;
    pool->queue_tail = nullptr;
    pool->last_pass_ns = 0;
    _pthread_mutex_init(&pool->pool_mutex, nullptr, nullptr);

    /* A size above INT32_MAX would hand out indexes that do not fit the
     * signed index, and a pool without slots would make every borrower wait
     * for ever: both fail like an allocation. allocate_slots checks the byte
     * count for overflow. */
    pool->context_pool = nullptr;
    if (size != 0 && size <= static_cast<uint32_t>(INT32_MAX)) {
        pool->context_pool = allocate_slots(size, &pool->in_use_more);
    }
    if (pool->context_pool == nullptr) {
        _pthread_mutex_destroy(&pool->pool_mutex, nullptr);
        adapter_free(pool);
        trace_write("vxadmin_pool_new(): memory allocation failure (new_pool->context_pool).");
        return nullptr;
    }

    /* The flags of indexes past the last slot read as lent (pool.h). */
    if (size < VXADMIN_POOL_FLAG_BITS) pool->in_use = ~uint64_t{0} << size;
    if (pool->in_use_more != nullptr && size % VXADMIN_POOL_FLAG_BITS != 0) {
        pool->in_use_more[(size - VXADMIN_POOL_FLAG_BITS) / VXADMIN_POOL_FLAG_BITS] =
            ~uint64_t{0} << (size % VXADMIN_POOL_FLAG_BITS);
    }
    for (uint32_t i = 0; i < size; ++i) {
        context_slot *slot = &pool->context_pool[i];
        slot->held = 0;
        slot->context = nullptr;
        znadmin_response response = nullptr;
        int created = znadmin_context_createdefault2(vxadmin_id, vxadmin_pw, domain_id,
                                                     &slot->context, &response);
        if (created == 1) {
            znadmin_free(response);
            continue;
        }

        /* Slots 0 .. i-1 hold contexts; the failed creation's response is
         * kept apart from the deletion responses until it has been traced. */
        for (uint32_t j = 0; j < i; ++j) delete_context(pool->context_pool[j].context);
        adapter_free(pool->context_pool);
        _pthread_mutex_destroy(&pool->pool_mutex, nullptr);
        adapter_free(pool);
        trace_write("vxadmin_pool_new(): could not create context (%d).  Error was:", created);
        trace_write("vxadmin_pool_new(): %s", trace_text(znadmin_response_getmessage(response, 0)));
        znadmin_free(response);
        return nullptr;
    }
    return pool;
}

void vxadmin_pool_delete(vxadmin_pool *pool) {
    if (pool == nullptr) return;
    for (uint32_t i = 0; i < pool->pool_size; ++i) delete_context(pool->context_pool[i].context);
    adapter_free(pool->context_pool);
    _pthread_mutex_destroy(&pool->pool_mutex, nullptr);
    adapter_free(pool);
}

int32_t vxadmin_pool_in_use(const vxadmin_pool *pool, uint32_t index) {
    return static_cast<int32_t>((*flag_word(pool, index) >> (index % VXADMIN_POOL_FLAG_BITS)) & 1);
}

void vxadmin_pool_waiter_init(vxadmin_pool_waiter *waiter) {
    waiter->next = nullptr;
    waiter->slot = -1;
    waiter->queued = 0;
    waiter->scan_at_ns = 0;
    waiter->missed = 0;
}

namespace {

int64_t monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

uint64_t flag_bit(int32_t index) {
    return uint64_t{1} << (static_cast<uint32_t>(index) % VXADMIN_POOL_FLAG_BITS);
}

/* The lowest free slot, marked lent, or -1. Caller holds pool_mutex. A
 * clear bit is always a slot (pool.h), so the first clear bit of the
 * first word that has one is the answer. */
int32_t take_free_slot(vxadmin_pool *pool) {
    if (~pool->in_use != 0) {
        int bit = __builtin_ctzll(~pool->in_use);
        pool->in_use |= uint64_t{1} << bit;
        return bit;
    }
    size_t words = more_flag_words(pool->pool_size);
    for (size_t w = 0; w < words; ++w) {
        uint64_t *word = &pool->in_use_more[w];
        if (~*word == 0) continue;
        int bit = __builtin_ctzll(~*word);
        *word |= uint64_t{1} << bit;
        return static_cast<int32_t>(VXADMIN_POOL_FLAG_BITS * (w + 1) + static_cast<size_t>(bit));
    }
    return -1;
}

/* Gives slot `index`, which nobody holds, to the queued waiter without a
 * slot that is due for it (pool.h), or frees it. Caller holds pool_mutex.
 * The clock is read only while someone is queued. `released`: the slot
 * comes from a release, which times the next ones; a slot given up by a
 * waiter that leaves the queue is no release. */
void pass_slot(vxadmin_pool *pool, int32_t index, bool released) {
    vxadmin_pool_waiter *due = nullptr;
    if (pool->queue_head != nullptr) {
        int64_t now = monotonic_ns();
        int64_t ahead = 2 * (now - pool->last_pass_ns);
        if (ahead < VXADMIN_POOL_HOLD_AHEAD_NS) ahead = VXADMIN_POOL_HOLD_AHEAD_NS;
        if (released) pool->last_pass_ns = now;
        /* The first in line whose scan comes before the next release is
         * likely; but the first in line at all once it has scanned in vain
         * often enough, even if the slot stands idle until its scan. */
        vxadmin_pool_waiter *first = nullptr;
        for (vxadmin_pool_waiter *at = pool->queue_head; at != nullptr; at = at->next) {
            if (at->slot >= 0) continue;
            if (first == nullptr) first = at;
            if (now >= at->scan_at_ns - ahead) {
                due = at;
                break;
            }
        }
        if (first != nullptr && first->missed >= VXADMIN_POOL_AGED_SCANS) due = first;
    }
    if (due == nullptr) {
        *flag_word(pool, static_cast<uint32_t>(index)) &= ~flag_bit(index);
        return;
    }
    /* Its in_use bit stays set: it goes from lent (or held) to held. */
    pool->context_pool[index].held = 1;
    due->slot = index;
}

/* Takes a queued waiter out of the queue, from any place in it. The queue
 * is short (at most one waiter a thread) and walked only while someone is
 * queued. Caller holds pool_mutex. */
void unlink_waiter(vxadmin_pool *pool, vxadmin_pool_waiter *waiter) {
    vxadmin_pool_waiter *before = nullptr;
    vxadmin_pool_waiter *at = pool->queue_head;
    while (at != nullptr && at != waiter) {
        before = at;
        at = at->next;
    }
    if (at == nullptr) return;
    if (before == nullptr) {
        pool->queue_head = waiter->next;
    } else {
        before->next = waiter->next;
    }
    if (pool->queue_tail == waiter) pool->queue_tail = before;
    waiter->next = nullptr;
    waiter->queued = 0;
}

} /* namespace */

int32_t vxadmin_pool_take(vxadmin_pool *pool, znadmin_context *context, vxadmin_pool_waiter *waiter,
                          int join, int32_t next_wait_ms) {
    if (pool == nullptr) return -1;
    /* Only the flags and the queue need the lock: the handle of a slot never
     * changes while the pool exists, so it is read after the unlock. */
    _pthread_mutex_lock(&pool->pool_mutex, nullptr);
    int32_t taken = -1;
    if (waiter != nullptr && waiter->slot >= 0) {
        taken = waiter->slot;
        pool->context_pool[taken].held = 0;
        waiter->slot = -1;
    } else {
        /* Also a queued waiter without a slot takes a slot freed while its
         * scan was still far. */
        taken = take_free_slot(pool);
    }
    if (waiter != nullptr) {
        if (taken >= 0 && waiter->queued != 0) {
            unlink_waiter(pool, waiter);
        } else if (taken < 0 && waiter->queued == 0 && join != 0) {
            waiter->next = nullptr;
            waiter->slot = -1;
            waiter->missed = 0;
            waiter->queued = 1;
            if (pool->queue_tail != nullptr) {
                pool->queue_tail->next = waiter;
            } else {
                pool->queue_head = waiter;
            }
            pool->queue_tail = waiter;
            /* Releases before anyone queued were not timed. */
            if (pool->queue_head == waiter) pool->last_pass_ns = monotonic_ns();
        } else if (taken < 0 && waiter->queued != 0) {
            ++waiter->missed;
        }
        if (taken < 0 && waiter->queued != 0) {
            waiter->scan_at_ns = monotonic_ns() + static_cast<int64_t>(next_wait_ms) * 1000000;
        }
    }
    _pthread_mutex_unlock(&pool->pool_mutex, nullptr);
    if (taken >= 0) *context = pool->context_pool[taken].context;
    return taken;
}

int32_t vxadmin_pool_try_acquire(vxadmin_pool *pool, znadmin_context *context) {
    return vxadmin_pool_take(pool, context, nullptr, 0, 0);
}

void vxadmin_pool_leave(vxadmin_pool *pool, vxadmin_pool_waiter *waiter) {
    if (pool == nullptr) return;
    _pthread_mutex_lock(&pool->pool_mutex, nullptr);
    if (waiter->queued != 0) {
        unlink_waiter(pool, waiter);
        if (waiter->slot >= 0) {
            int32_t index = waiter->slot;
            waiter->slot = -1;
            pool->context_pool[index].held = 0;
            pass_slot(pool, index, false);
        }
    }
    _pthread_mutex_unlock(&pool->pool_mutex, nullptr);
}

int32_t vxadmin_pool_next_wait_ms(int32_t wait_ms) {
    return wait_ms < VXADMIN_POOL_MAX_WAIT_MS ? wait_ms : VXADMIN_POOL_MAX_WAIT_MS;
}

void vxadmin_pool_wait(int32_t *wait_ms) {
    int32_t sleep_ms = vxadmin_pool_next_wait_ms(*wait_ms);
    vxpthread_interval interval;
    interval.seconds = sleep_ms / 1000;
    interval.nanoseconds = (sleep_ms % 1000) * 1000000;
    _pthread_delay_np(&interval, nullptr);
    *wait_ms = sleep_ms > VXADMIN_POOL_MAX_WAIT_MS / 2 ? VXADMIN_POOL_MAX_WAIT_MS : sleep_ms * 2;
}

int32_t vxadmin_pool_acquire(vxadmin_pool *pool, znadmin_context *context) {
    if (pool == nullptr) return -1;
    vxadmin_pool_waiter waiter;
    vxadmin_pool_waiter_init(&waiter);
    int32_t wait_ms = VXADMIN_POOL_FIRST_WAIT_MS;
    int slept = 0;
    /* A queued waiter lives on this stack: a cancel acting in its sleep
     * would leave the queue pointing into a dead frame and a slot held for
     * nobody. So it waits until the waiter is out of the queue. */
    int cancel_state = -1;
    for (;;) {
        int32_t index =
            vxadmin_pool_take(pool, context, &waiter, slept, vxadmin_pool_next_wait_ms(wait_ms));
        if (index >= 0) {
            int ignored;
            if (cancel_state != -1) pthread_setcancelstate(cancel_state, &ignored);
            return index;
        }
        if (waiter.queued != 0 && cancel_state == -1) {
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
        }
        vxadmin_pool_wait(&wait_ms);
        slept = 1;
    }
}

void vxadmin_pool_release(vxadmin_pool *pool, int32_t index) {
    if (pool == nullptr || index < 0 || static_cast<uint32_t>(index) >= pool->pool_size) return;
    _pthread_mutex_lock(&pool->pool_mutex, nullptr);
    if (pool->context_pool[index].held == 0) pass_slot(pool, index, true);
    _pthread_mutex_unlock(&pool->pool_mutex, nullptr);
}

uint32_t vxadmin_pool_size(const vxadmin_pool *pool) {
    return pool != nullptr ? pool->pool_size : 0;
}
