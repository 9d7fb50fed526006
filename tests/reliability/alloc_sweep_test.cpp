/* The allocation-failure sweep: the whole host road of an adapter, run once
 * for every allocation N that the road makes, with the Nth allocation made to
 * fail, until a run completes with no failure injected.
 *
 * Each run is a child process of its own (the adapters keep process-wide
 * state), built with the same sanitizers as this program: a crash, a
 * sanitizer report (a leak included, at the child's normal exit), a failed
 * result check or an unexpected status is a fault. The road and its checks
 * are in the child programs (sweep_*_child.cpp). */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "sweep_child.h"
#include "temp_dir.h"

namespace {

/* Runs at the same time; TAVREL_SWEEP_JOBS overrides. */
unsigned sweep_jobs() {
    const char *text = std::getenv("TAVREL_SWEEP_JOBS");
    int jobs = text != nullptr ? std::atoi(text) : 2;
    return jobs > 0 ? static_cast<unsigned>(jobs) : 1u;
}

/* More allocations than any road makes: a sweep that gets this far never
 * ends (the road's allocations are not the same from one run to the next). */
const uint64_t kMaxRuns = 20000;
/* Faults reported in full before the sweep stops. */
const size_t kMaxFaults = 5;

struct Sweep {
    uint64_t clean_at = 0; /* the first N whose run injected nothing */
    std::vector<std::string> faults;
};

Sweep run_sweep(const std::string &program, const std::vector<std::string> &extra_args,
                const std::vector<std::string> &extra_env) {
    tavrel_test::TempDir dir;
    std::atomic<uint64_t> next{1};
    std::atomic<uint64_t> clean_at{UINT64_MAX};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::map<uint64_t, int> statuses; /* N -> child status, for runs that ended normally */
    Sweep sweep;

    auto worker = [&](unsigned id) {
        std::string output = dir.file("run-" + std::to_string(id) + ".txt");
        for (;;) {
            uint64_t n = next.fetch_add(1);
            if (n >= clean_at.load() || n > kMaxRuns || stop.load()) return;
            std::vector<std::string> argv = {program, std::to_string(n)};
            argv.insert(argv.end(), extra_args.begin(), extra_args.end());
            reliability::ChildRun run = reliability::run_child(argv, extra_env, output);
            std::lock_guard<std::mutex> lock(mutex);
            if (run.exited && (run.status == sweep::kInjected || run.status == sweep::kClean)) {
                statuses[n] = run.status;
                if (run.status == sweep::kClean) {
                    uint64_t seen = clean_at.load();
                    while (n < seen && !clean_at.compare_exchange_weak(seen, n)) {}
                }
                continue;
            }
            sweep.faults.push_back("allocation " + std::to_string(n) +
                                   " failing: " + reliability::describe(run) + "\n" + run.output);
            if (sweep.faults.size() >= kMaxFaults) stop.store(true);
        }
    };
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < sweep_jobs(); ++i) workers.emplace_back(worker, i);
    for (std::thread &t : workers) t.join();

    sweep.clean_at = clean_at.load() == UINT64_MAX ? 0 : clean_at.load();
    if (stop.load()) {
        sweep.faults.push_back("the sweep stopped after " + std::to_string(kMaxFaults) + " faults");
        return sweep;
    }
    if (sweep.faults.empty() && sweep.clean_at == 0) {
        sweep.faults.push_back("no run completed without an injected failure within " +
                               std::to_string(kMaxRuns) + " runs");
    }
    /* A clean run must be the end: every run with a smaller N injected a
     * failure, every run with a larger one (started in parallel) none. */
    for (const auto &[n, status] : statuses) {
        bool expected_clean = sweep.clean_at != 0 && n >= sweep.clean_at;
        if ((status == sweep::kClean) != expected_clean) {
            sweep.faults.push_back("allocation " + std::to_string(n) +
                                   ": the road's allocations differ between runs");
            break;
        }
    }
    return sweep;
}

void expect_sweep_passes(const std::string &program, const std::vector<std::string> &extra_args,
                         const std::vector<std::string> &extra_env = {}) {
    Sweep sweep = run_sweep(program, extra_args, extra_env);
    for (const std::string &fault : sweep.faults) ADD_FAILURE() << fault;
    if (!sweep.faults.empty()) return;
    EXPECT_GT(sweep.clean_at, 1u) << "the road made no allocation at all";
    ::testing::Test::RecordProperty("allocations", std::to_string(sweep.clean_at - 1));
    std::printf("%llu allocations swept\n", static_cast<unsigned long long>(sweep.clean_at - 1));
}

TEST(AllocSweep, LiteRoadWithTrace) { expect_sweep_passes(RELIABILITY_LITE_CHILD, {"trace"}); }

TEST(AllocSweep, LiteRoadWithoutTrace) { expect_sweep_passes(RELIABILITY_LITE_CHILD, {}); }

} /* namespace */

#ifdef RELIABILITY_REGISTRY_CHILD
namespace {

TEST(AllocSweep, RegistryRoadWithTrace) {
    expect_sweep_passes(RELIABILITY_REGISTRY_CHILD, {"trace"});
}

TEST(AllocSweep, RegistryRoadWithoutTrace) { expect_sweep_passes(RELIABILITY_REGISTRY_CHILD, {}); }

/* The initialisation with the administrator password configured encrypted. */
TEST(AllocSweep, RegistryRoadDecryptingWithTrace) {
    expect_sweep_passes(RELIABILITY_REGISTRY_CHILD, {"trace", "decrypt"});
}

} /* namespace */
#endif
