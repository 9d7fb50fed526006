/*
 * Counters that every call of every thread changes and only the test
 * control reads (call counts, live objects). One shared atomic would bounce
 * its cache line between the cores on each call; here each thread adds to
 * a shard of its own (one cache line, handed out round robin at a thread's
 * first count), and a reader sums the shards. A thread's shard is kept in a
 * thread-specific value, not in thread-local storage, which the C library
 * allocates at a thread's first use in a library loaded with dlopen and
 * cannot report failing to allocate.
 *
 * Threading: add() from any thread, lock-free. total() is exact when no
 * thread is adding; while threads add it is some value the count passed
 * through in the meantime, as a relaxed load of one atomic would be. A
 * count may be negative in one shard (added in one thread, taken in
 * another); only the total means anything.
 */
#ifndef VXADMINAPI_SHARDED_COUNTER_H
#define VXADMINAPI_SHARDED_COUNTER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace vxadmin {

constexpr size_t kCounterShards = 16;

/* The calling thread's shard, below kCounterShards (sharded_counter.cpp). */
size_t counter_shard();

/* `Count` counters, numbered from 0, each sharded. Zero-initialised as a
 * static. */
template <size_t Count>
class ShardedCounters {
  public:
    void add(size_t counter, int64_t delta) {
        shards_[counter_shard()].value[counter].fetch_add(delta, std::memory_order_relaxed);
    }
    int64_t total(size_t counter) const {
        int64_t sum = 0;
        for (const Shard &shard : shards_)
            sum += shard.value[counter].load(std::memory_order_relaxed);
        return sum;
    }
    void reset() {
        for (Shard &shard : shards_) {
            for (std::atomic<int64_t> &value : shard.value)
                value.store(0, std::memory_order_relaxed);
        }
    }

  private:
    struct alignas(64) Shard {
        std::atomic<int64_t> value[Count];
    };
    Shard shards_[kCounterShards];
};

} /* namespace vxadmin */

#endif /* VXADMINAPI_SHARDED_COUNTER_H */
