/* The context pool's acquire+release, uncontended and from 1, 2, 4 and 8
 * threads on a pool of 8 (so that nobody ever waits for a context), beside a
 * bare mutex lock/unlock pair and two of them. An acquire and a release each take the pool's
 * mutex once, so two bare pairs are the floor. */
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_registry.h"
#include "pool.h"
#include "vxpthread.h"

namespace {

vxadmin_pool *g_pool = nullptr;
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

void BM_BareMutexPair(benchmark::State &state) {
    for (auto _ : state) {
        pthread_mutex_lock(&g_mutex);
        pthread_mutex_unlock(&g_mutex);
    }
}
BENCHMARK(BM_BareMutexPair);

/* The floor for acquire+release measured as such: two pairs back to back cost
 * more than twice one pair, which the processor overlaps with the loop. */
void BM_BareMutexTwoPairs(benchmark::State &state) {
    for (auto _ : state) {
        pthread_mutex_lock(&g_mutex);
        pthread_mutex_unlock(&g_mutex);
        pthread_mutex_lock(&g_mutex);
        pthread_mutex_unlock(&g_mutex);
    }
}
BENCHMARK(BM_BareMutexTwoPairs);
BENCHMARK(BM_BareMutexTwoPairs)->ThreadRange(1, 8)->UseRealTime();

/* The same two pairs through libvxpthread.so, which the pool must use: the
 * share of the pool's cost that the platform's mutex calls account for. */
void BM_VxpthreadTwoPairs(benchmark::State &state) {
    static vxpthread_mutex mutex;
    _pthread_mutex_init(&mutex, nullptr, nullptr);
    for (auto _ : state) {
        _pthread_mutex_lock(&mutex, nullptr);
        _pthread_mutex_unlock(&mutex, nullptr);
        _pthread_mutex_lock(&mutex, nullptr);
        _pthread_mutex_unlock(&mutex, nullptr);
    }
    _pthread_mutex_destroy(&mutex, nullptr);
}
BENCHMARK(BM_VxpthreadTwoPairs);

void BM_PoolAcquireRelease(benchmark::State &state) {
    for (auto _ : state) {
        znadmin_context context = nullptr;
        int32_t index = vxadmin_pool_acquire(g_pool, &context);
        benchmark::DoNotOptimize(context);
        vxadmin_pool_release(g_pool, index);
    }
}
BENCHMARK(BM_PoolAcquireRelease);
BENCHMARK(BM_PoolAcquireRelease)->ThreadRange(1, 8)->UseRealTime();

/* More borrowers than contexts, back to back as `adapter-host load` runs
 * them: 16 threads on a pool of 4 for 3 s, each holding its context for
 * the time of a registry call (arg: microseconds, spun) and asking again at
 * once. Reports the calls made per second and the longest time a thread
 * waited for a context: the pool's sleeps, not its locks, decide both. */
void BM_PoolOversubscribed(benchmark::State &state) {
    using Clock = std::chrono::steady_clock;
    const auto hold = std::chrono::microseconds(state.range(0));
    const auto length = std::chrono::seconds(3);
    vxadmin_pool *pool =
        vxadmin_pool_new(4, tavrel_bench::kBenchAdmin, tavrel_bench::kBenchAdminPassword,
                         tavrel_bench::kBenchDomain);
    if (pool == nullptr) {
        state.SkipWithError("cannot create the pool of 4 contexts");
        return;
    }
    for (auto _ : state) {
        std::atomic<uint64_t> calls{0};
        std::atomic<int64_t> longest_us{0};
        const Clock::time_point end = Clock::now() + length;
        std::vector<std::thread> crew;
        for (int t = 0; t < 16; ++t) {
            crew.emplace_back([&] {
                uint64_t mine = 0;
                int64_t worst = 0;
                while (Clock::now() < end) {
                    Clock::time_point asked = Clock::now();
                    znadmin_context context = nullptr;
                    int32_t index = vxadmin_pool_acquire(pool, &context);
                    Clock::time_point got = Clock::now();
                    worst = std::max<int64_t>(
                        worst,
                        std::chrono::duration_cast<std::chrono::microseconds>(got - asked).count());
                    while (Clock::now() - got < hold) {}
                    vxadmin_pool_release(pool, index);
                    ++mine;
                }
                calls += mine;
                int64_t seen = longest_us.load();
                while (worst > seen && !longest_us.compare_exchange_weak(seen, worst)) {}
            });
        }
        for (auto &thread : crew) thread.join();
        state.SetIterationTime(std::chrono::duration<double>(length).count());
        state.counters["calls_per_s"] =
            static_cast<double>(calls.load()) / std::chrono::duration<double>(length).count();
        state.counters["longest_wait_ms"] = static_cast<double>(longest_us.load()) / 1000.0;
    }
    vxadmin_pool_delete(pool);
}
BENCHMARK(BM_PoolOversubscribed)->Arg(20)->Arg(200)->Arg(20000)->Iterations(1)->UseManualTime();

} /* namespace */

int main(int argc, char **argv) {
    std::string folder = tavrel_bench::make_bench_registry();
    if (folder.empty()) return 1;
    g_pool = vxadmin_pool_new(8, tavrel_bench::kBenchAdmin, tavrel_bench::kBenchAdminPassword,
                              tavrel_bench::kBenchDomain);
    if (g_pool == nullptr) {
        std::fputs("bench_pool: cannot create the pool of 8 contexts\n", stderr);
        tavrel_bench::remove_bench_registry(folder);
        return 1;
    }
    /* A host is a multi-threaded process, and the C library takes cheaper
     * paths until a process starts its first thread: start one, so that the
     * uncontended figures are those of a host and do not depend on whether a
     * threaded benchmark happened to run first. */
    std::thread([] {}).join();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vxadmin_pool_delete(g_pool);
    tavrel_bench::remove_bench_registry(folder);
    return 0;
}
