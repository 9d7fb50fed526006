#include "sharded_counter.h"

#include <pthread.h>
#include <stdint.h>

#include <atomic>

namespace vxadmin {

namespace {

/* Each thread's shard plus one, so that 0 (no value yet) tells a thread
 * that has not counted. The key goes with the library, so that loading and
 * unloading it again and again uses up no keys. */
pthread_key_t g_shard_key;
bool g_have_shard_key = false;
std::atomic<size_t> g_next_shard{0};

__attribute__((constructor)) void make_shard_key() {
    g_have_shard_key = pthread_key_create(&g_shard_key, nullptr) == 0;
}

__attribute__((destructor)) void drop_shard_key() {
    if (g_have_shard_key) pthread_key_delete(g_shard_key);
    g_have_shard_key = false;
}

} /* namespace */

/* Without a key every thread counts in shard 0; a value that cannot be
 * stored is handed out again at the thread's next count. Either way the
 * totals stay exact: only the spread over the shards suffers. */
size_t counter_shard() {
    if (!g_have_shard_key) return 0;
    uintptr_t mine = reinterpret_cast<uintptr_t>(pthread_getspecific(g_shard_key));
    if (mine == 0) {
        mine = g_next_shard.fetch_add(1, std::memory_order_relaxed) % kCounterShards + 1;
        (void)pthread_setspecific(g_shard_key, reinterpret_cast<void *>(mine));
    }
    return static_cast<size_t>(mine - 1);
}

} /* namespace vxadmin */
