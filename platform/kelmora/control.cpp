/*
 * Process-wide state of the library: the test-controlled QRX_Attach result
 * and the count of live contexts. Both are plain atomics; nothing else in
 * the library is shared between threads.
 */
#include <atomic>

#pragma GCC visibility push(default)
#include "kelmora_control.h"
#pragma GCC visibility pop

#include "kelmora_internal.h"

namespace {

std::atomic<int> attach_result{0};
std::atomic<long> live_contexts{0};

} /* namespace */

void kelmora_count_context_made(void) { live_contexts.fetch_add(1, std::memory_order_relaxed); }

void kelmora_count_context_released(void) { live_contexts.fetch_sub(1, std::memory_order_relaxed); }

int kelmora_attach_result(void) { return attach_result.load(std::memory_order_relaxed); }

extern "C" {

void kelmora_control_set_attach_result(int value) {
    attach_result.store(value, std::memory_order_relaxed);
}

void kelmora_control_reset(void) { attach_result.store(0, std::memory_order_relaxed); }

long kelmora_control_live_contexts(void) { return live_contexts.load(std::memory_order_relaxed); }

} /* extern "C" */
