/*
 * The context pool. See pool.h for the contract.
 *
 * Ownership: the record, its slot table and every context handle belong to
 * the pool from vxadmin_pool_new to vxadmin_pool_delete. Responses of the
 * registry calls made here are freed here.
 */
#include "pool.h"

#include <stddef.h>

#include "alloc.h"
#include "trace.h"

namespace {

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
    vxadmin_pool *pool = static_cast<vxadmin_pool *>(adapter_malloc(sizeof(vxadmin_pool)));
    if (pool == nullptr) {
        trace_write("vxadmin_pool_new(): memory allocation failure (new_pool).");
        return nullptr;
    }
    pool->pool_size = size;
    _pthread_mutex_init(&pool->pool_mutex, nullptr, nullptr);

    /* A size above INT32_MAX would hand out indexes that do not fit the
     * signed index, and a pool without slots would make every borrower wait
     * for ever: both fail like an allocation. adapter_calloc checks the byte
     * count for overflow. */
    pool->context_pool = nullptr;
    if (size != 0 && size <= static_cast<uint32_t>(INT32_MAX)) {
        pool->context_pool =
            static_cast<context_slot *>(adapter_calloc(size, sizeof(context_slot)));
    }
    if (pool->context_pool == nullptr) {
        _pthread_mutex_destroy(&pool->pool_mutex, nullptr);
        adapter_free(pool);
        trace_write("vxadmin_pool_new(): memory allocation failure (new_pool->context_pool).");
        return nullptr;
    }

    for (uint32_t i = 0; i < size; ++i) {
        context_slot *slot = &pool->context_pool[i];
        slot->in_use = 0;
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

static_assert(sizeof(context_slot) == VXADMIN_POOL_SLOT_BYTES, "one slot per cache line");

int32_t vxadmin_pool_try_acquire(vxadmin_pool *pool, znadmin_context *context) {
    if (pool == nullptr) return -1;
    /* Only the flags need the lock: the handle of a slot never changes while
     * the pool exists, so it is read after the unlock. */
    int32_t taken = -1;
    _pthread_mutex_lock(&pool->pool_mutex, nullptr);
    for (uint32_t i = 0; i < pool->pool_size; ++i) {
        if (pool->context_pool[i].in_use == 0) {
            pool->context_pool[i].in_use = 1;
            taken = static_cast<int32_t>(i);
            break;
        }
    }
    _pthread_mutex_unlock(&pool->pool_mutex, nullptr);
    if (taken >= 0) *context = pool->context_pool[taken].context;
    return taken;
}

void vxadmin_pool_wait(int32_t *wait_ms) {
    int32_t sleep_ms = *wait_ms < VXADMIN_POOL_MAX_WAIT_MS ? *wait_ms : VXADMIN_POOL_MAX_WAIT_MS;
    vxpthread_interval interval;
    interval.seconds = sleep_ms / 1000;
    interval.nanoseconds = (sleep_ms % 1000) * 1000000;
    _pthread_delay_np(&interval, nullptr);
    *wait_ms = sleep_ms > VXADMIN_POOL_MAX_WAIT_MS / 2 ? VXADMIN_POOL_MAX_WAIT_MS : sleep_ms * 2;
}

int32_t vxadmin_pool_acquire(vxadmin_pool *pool, znadmin_context *context) {
    if (pool == nullptr) return -1;
    int32_t wait_ms = VXADMIN_POOL_FIRST_WAIT_MS;
    for (;;) {
        int32_t index = vxadmin_pool_try_acquire(pool, context);
        if (index >= 0) return index;
        vxadmin_pool_wait(&wait_ms);
    }
}

void vxadmin_pool_release(vxadmin_pool *pool, int32_t index) {
    if (pool == nullptr || index < 0 || static_cast<uint32_t>(index) >= pool->pool_size) return;
    _pthread_mutex_lock(&pool->pool_mutex, nullptr);
    pool->context_pool[index].in_use = 0;
    _pthread_mutex_unlock(&pool->pool_mutex, nullptr);
}

uint32_t vxadmin_pool_size(const vxadmin_pool *pool) {
    return pool != nullptr ? pool->pool_size : 0;
}
