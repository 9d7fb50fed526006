/*
 * Counts the allocations announced to an exported hook and tells its caller to fail the chosen
 * one, or that one and those after it. A failure stays on record until the next arming, which
 * restarts the count.
 */
#include "alloc_fault.h"

#include <atomic>
#include <cstddef>

namespace {
std::atomic<uint64_t> calls{0};
std::atomic<uint64_t> fail_at{0};
std::atomic<bool> fail_later{false};
std::atomic<bool> failed{false};
} /* namespace */

extern "C" __attribute__((visibility("default"))) int tavrel_alloc_fault_hook(size_t) {
    uint64_t n = calls.fetch_add(1) + 1;
    uint64_t at = fail_at.load();
    if (at == 0) return 0;
    if (n == at || (n > at && fail_later.load())) {
        failed.store(true);
        return 1;
    }
    return 0;
}

namespace tavrel_test {

void alloc_fail_at(uint64_t nth, bool and_later) {
    // Disarmed first and armed last, so a hook call that reads the target during the reset gets 0
    // and does not fail.
    fail_at.store(0);
    calls.store(0);
    failed.store(false);
    fail_later.store(and_later);
    fail_at.store(nth);
}

uint64_t alloc_calls() { return calls.load(); }
bool alloc_failure_happened() { return failed.load(); }
void alloc_reset() { alloc_fail_at(0); }

} /* namespace tavrel_test */
