/* The context pool's acquire+release, uncontended and from 1, 2, 4 and 8
 * threads on a pool of 8 (so that nobody ever waits for a context), beside a
 * bare mutex lock/unlock pair and two of them. An acquire and a release each take the pool's
 * mutex once, so two bare pairs are the floor. */
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstdio>
#include <string>
#include <thread>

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
