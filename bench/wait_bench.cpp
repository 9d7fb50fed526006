/* The ways a thread waits for a lock that another thread holds, side by
 * side, at 1, 2, 4, 8 and 16 threads:
 *
 *  - Wait/Default: a default pthread mutex, which sleeps in the kernel at
 *    the first conflict;
 *  - Wait/Adaptive: glibc's adaptive mutex (PTHREAD_MUTEX_ADAPTIVE_NP),
 *    which spins a bounded, self-tuned while before it sleeps: what the
 *    trace's locks and the registry's mutexes for SQLite are;
 *  - Wait/Vxpthread: libvxpthread.so's mutex, the pool's lock (tries again
 *    after growing pauses, then sleeps);
 *  - Wait/FlagSpin and Wait/SpinYieldSleep: two hand-made locks this
 *    project had, kept here to measure against: a spin of up to 2,000
 *    pauses on a flag that the holder sets, then the mutex (the mutexes
 *    for SQLite had it), and a spin, then yields, then sleeps until the
 *    holder lets go (the trace's locks had it).
 *
 * Each thread takes the lock, works inside for `hold` (two cache lines
 * written and a few pauses: Short is the pool's scan of its slots, about
 * 0.1 us; Long about 2 us, the length of an fcntl(2) call under SQLite's
 * WAL index lock), lets go, and works outside about as long. The figure is
 * the lock passes per second over all threads (items_per_second); real
 * time, so that a waiter asleep costs what it costs the host. These locks
 * do nothing but pass the lock around; what decides is the road they serve
 * (bench_pool, bench_scaling, bench_trace; doc/bench.md). */
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "tavrel_wait.h"
#include "vxpthread.h"

namespace {

/* What the holder writes: two lines of their own, shared by all threads. */
struct alignas(64) Shared {
    uint64_t counter = 0;
    alignas(64) uint64_t other = 0;
};
Shared g_shared;

void work(int pauses) {
    for (int i = 0; i < pauses; ++i) tavrel_wait::cpu_relax();
}

/* Pauses inside and outside the lock: about 0.1 us and about 2 us of
 * pause instructions on a current x86 core (the pause's length differs
 * between processors; the two only need to be far apart). */
constexpr int kShort = 4;
constexpr int kLong = 80;

struct DefaultLock {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    void lock() { pthread_mutex_lock(&mutex); }
    void unlock() { pthread_mutex_unlock(&mutex); }
};

struct VxpthreadLock {
    vxpthread_mutex mutex;
    VxpthreadLock() { _pthread_mutex_init(&mutex, nullptr, nullptr); }
    void lock() { _pthread_mutex_lock(&mutex, nullptr); }
    void unlock() { _pthread_mutex_unlock(&mutex, nullptr); }
};

struct FlagSpinLock {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<bool> held{false};
    void lock() {
        if (pthread_mutex_trylock(&mutex) != 0) {
            int spins = 0;
            while (spins < 2000 &&
                   (held.load(std::memory_order_relaxed) || pthread_mutex_trylock(&mutex) != 0)) {
                tavrel_wait::cpu_relax();
                ++spins;
            }
            if (spins == 2000) pthread_mutex_lock(&mutex);
        }
        held.store(true, std::memory_order_relaxed);
    }
    void unlock() {
        held.store(false, std::memory_order_relaxed);
        pthread_mutex_unlock(&mutex);
    }
};

tavrel_wait::Progress g_progress;

struct SpinYieldSleepLock {
    std::atomic<bool> held{false};
    bool try_lock() {
        return !held.load(std::memory_order_relaxed) &&
               !held.exchange(true, std::memory_order_acquire);
    }
    void lock() {
        tavrel_wait::Backoff backoff(&g_progress);
        while (!try_lock()) backoff.wait();
    }
    void unlock() {
        held.store(false, std::memory_order_release);
        g_progress.made();
    }
};

template <typename Lock, int kHold>
void BM_Wait(benchmark::State &state) {
    static Lock lock;
    for (auto _ : state) {
        lock.lock();
        ++g_shared.counter;
        work(kHold);
        ++g_shared.other;
        lock.unlock();
        work(kHold);
    }
    state.SetItemsProcessed(state.iterations());
}

#define WAIT_CASE(name, lock)                 \
    BENCHMARK_TEMPLATE(BM_Wait, lock, kShort) \
        ->Name("Wait/" name "/Short")         \
        ->ThreadRange(1, 16)                  \
        ->UseRealTime();                      \
    BENCHMARK_TEMPLATE(BM_Wait, lock, kLong)  \
        ->Name("Wait/" name "/Long")          \
        ->ThreadRange(1, 16)                  \
        ->UseRealTime()

WAIT_CASE("Default", DefaultLock);
WAIT_CASE("Adaptive", tavrel_wait::AdaptiveLock);
WAIT_CASE("Vxpthread", VxpthreadLock);
WAIT_CASE("FlagSpin", FlagSpinLock);
WAIT_CASE("SpinYieldSleep", SpinYieldSleepLock);

} /* namespace */

BENCHMARK_MAIN();
