/* The allocation fault seam seen from a test program. Linking the support
 * library defines tavrel_alloc_fault_hook, which the adapters consult before
 * every allocation. */
#pragma once

#include <cstdint>

namespace tavrel_test {

/* From now on, the nth allocation (1 = the next one) fails; with `and_later`
 * every allocation after it fails too. 0 turns injection off. */
void alloc_fail_at(uint64_t nth, bool and_later = false);

/* Allocations the adapters asked for since the last alloc_fail_at / reset. */
uint64_t alloc_calls();

/* Whether an injected failure has happened since the last alloc_fail_at. */
bool alloc_failure_happened();

/* Turns injection off and zeroes the count. */
void alloc_reset();

} /* namespace tavrel_test */
