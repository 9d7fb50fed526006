/* LatencyHistogram: durations in nanoseconds kept as counts in fixed buckets,
 * so that percentiles over a run of any length need the same memory.
 *
 * Buckets are log-linear. Every value below 256 has a bucket of its own;
 * above that, each power of two is split into 128 buckets of equal width, so
 * that a bucket is at most 1/128 of its lower bound wide. A percentile is
 * answered with the middle of its bucket, clamped to the smallest and largest
 * value recorded: within 0.4 % of a value that was recorded at that rank
 * (exact below 256 ns). The buckets cover every uint64_t value; the record is
 * about 58 KiB and is never allocated or resized.
 *
 * Not synchronised: one thread records into a histogram; several are merged
 * once their threads have finished. */
#pragma once

#include <cstdint>

namespace adapter_host {

constexpr int kLatencySubBits = 7; /* 128 buckets per power of two */
constexpr int kLatencyBuckets = (64 - kLatencySubBits + 1) << kLatencySubBits;

struct LatencyHistogram {
    uint64_t count = 0;
    uint64_t total_ns = 0; /* sum of every value (wraps only after 584 years) */
    uint64_t min_ns = 0;   /* 0 while empty */
    uint64_t max_ns = 0;
    uint64_t buckets[kLatencyBuckets] = {};
};

void latency_histogram_record(LatencyHistogram *histogram, uint64_t ns);

/* Adds every count of `from` to `into`. */
void latency_histogram_merge(LatencyHistogram *into, const LatencyHistogram &from);

/* The nearest-rank percentile: the value at rank ceil(fraction * count)
 * (at least 1) in ascending order, to the bucket's resolution. 0 when empty;
 * fraction is clamped to [0, 1]. */
uint64_t latency_histogram_percentile(const LatencyHistogram &histogram, double fraction);

/* The values of at least `ns`: how many, and their sum to the buckets'
 * resolution (each counted as the middle of its bucket). Every value >= ns is
 * counted; so is any value of the bucket that holds ns itself, which is at
 * most 0.8 % below ns. */
struct LatencyTail {
    uint64_t count = 0;
    uint64_t total_ns = 0;
};
LatencyTail latency_histogram_tail(const LatencyHistogram &histogram, uint64_t ns);

} /* namespace adapter_host */
