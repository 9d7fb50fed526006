/*
 * Counts latencies in buckets whose width grows with the value, so memory stays fixed while the
 * relative error stays bounded. Recording and merging keep exact count, sum, minimum and maximum
 * beside the buckets; percentiles and tails are estimated from bucket middles. bucket_of,
 * bucket_lowest and bucket_width describe one layout and must change together.
 */
#include "latency_histogram.h"

#include <algorithm>

namespace adapter_host {

namespace {

constexpr uint64_t kSubBuckets = uint64_t{1} << kLatencySubBits;

int bucket_of(uint64_t ns) {
    /* Below 2 * kSubBuckets the value is its own bucket number; above, the
     * magnitude picks the group and the next kLatencySubBits bits the bucket. */
    if (ns < 2 * kSubBuckets) return static_cast<int>(ns);
    // If kLatencySubBits were 3, 100 ns would have magnitude 6, shift 3 and sub 12 - 8 = 4, giving
    // bucket (4 << 3) + 4 = 36. The early return also keeps zero away from __builtin_clzll, which
    // is undefined for it.
    int magnitude = 63 - __builtin_clzll(ns); /* >= kLatencySubBits + 1 */
    int shift = magnitude - kLatencySubBits;
    uint64_t sub = (ns >> shift) - kSubBuckets; /* 0 .. kSubBuckets - 1 */
    return static_cast<int>((static_cast<uint64_t>(shift + 1) << kLatencySubBits) + sub);
}

uint64_t bucket_lowest(int bucket) {
    uint64_t index = static_cast<uint64_t>(bucket);
    if (index < 2 * kSubBuckets) return index;
    // Reverses bucket_of: in the same example bucket 36 gives shift 3 and (8 + 4) << 3 = 96, and
    // its width of 8 covers 96 to 103.
    int shift = static_cast<int>(index >> kLatencySubBits) - 1;
    return (kSubBuckets + (index & (kSubBuckets - 1))) << shift;
}

uint64_t bucket_width(int bucket) {
    if (static_cast<uint64_t>(bucket) < 2 * kSubBuckets) return 1;
    return uint64_t{1} << ((static_cast<uint64_t>(bucket) >> kLatencySubBits) - 1);
}

} /* namespace */

void latency_histogram_record(LatencyHistogram *histogram, uint64_t ns) {
    // The first sample sets the minimum whatever min_ns held, so this test must come before
    // ++count.
    if (histogram->count == 0 || ns < histogram->min_ns) histogram->min_ns = ns;
    histogram->max_ns = std::max(histogram->max_ns, ns);
    ++histogram->count;
    histogram->total_ns += ns;
    ++histogram->buckets[bucket_of(ns)];
}

void latency_histogram_merge(LatencyHistogram *into, const LatencyHistogram &from) {
    // An empty source has no real minimum, so it must not reach the comparison below.
    if (from.count == 0) return;
    if (into->count == 0 || from.min_ns < into->min_ns) into->min_ns = from.min_ns;
    into->max_ns = std::max(into->max_ns, from.max_ns);
    into->count += from.count;
    into->total_ns += from.total_ns;
    for (int i = 0; i < kLatencyBuckets; ++i) into->buckets[i] += from.buckets[i];
}

uint64_t latency_histogram_percentile(const LatencyHistogram &histogram, double fraction) {
    if (histogram.count == 0) return 0;
    fraction = std::min(1.0, std::max(0.0, fraction));
    // The rank is rounded up: with 10 samples 0.95 gives 9.5 and so rank 10, while 0.5 gives rank
    // 5. Fraction 0 is raised to rank 1, the smallest sample.
    double exact_rank = fraction * static_cast<double>(histogram.count);
    uint64_t rank = static_cast<uint64_t>(exact_rank);
    if (static_cast<double>(rank) < exact_rank) ++rank; /* ceil */
    rank = std::min(std::max(rank, uint64_t{1}), histogram.count);

    uint64_t seen = 0;
    for (int i = 0; i < kLatencyBuckets; ++i) {
        seen += histogram.buckets[i];
        if (seen >= rank) {
            uint64_t middle = bucket_lowest(i) + (bucket_width(i) - 1) / 2;
            // Clamping keeps the estimate within what was recorded: a lone sample of 100 in bucket
            // 96 to 103 has middle 99 but is reported as 100.
            return std::min(std::max(middle, histogram.min_ns), histogram.max_ns);
        }
    }
    return histogram.max_ns; /* not reached: the counts add up to count */
}

LatencyTail latency_histogram_tail(const LatencyHistogram &histogram, uint64_t ns) {
    LatencyTail tail;
    // Counting starts with the whole bucket that holds ns, so samples slightly below ns may be
    // included. The total is an estimate too, as each sample counts as its bucket's middle.
    for (int i = bucket_of(ns); i < kLatencyBuckets; ++i) {
        if (histogram.buckets[i] == 0) continue;
        tail.count += histogram.buckets[i];
        tail.total_ns += histogram.buckets[i] * (bucket_lowest(i) + (bucket_width(i) - 1) / 2);
    }
    return tail;
}

} /* namespace adapter_host */
