/* The load harness's latency histogram against exact percentiles of known
 * distributions: every answer within 1 % of the value at that rank. */
#include "latency_histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

using adapter_host::latency_histogram_merge;
using adapter_host::latency_histogram_percentile;
using adapter_host::latency_histogram_record;
using adapter_host::latency_histogram_tail;
using adapter_host::LatencyHistogram;
using adapter_host::LatencyTail;

// Each test records values in a histogram and holds its answers against exact ones worked out from
// the same values. histogram_of fills the histogram, exact_percentile reads the sorted values, and
// expect_percentiles_within_one_percent compares the two at each fraction in this table. The table
// includes 0.0 and 1.0, so the smallest and largest values are asked for too. The random
// generators have fixed seeds, so a failing run can be repeated.
const double kFractions[] = {0.0, 0.001, 0.25, 0.5, 0.9, 0.99, 0.999, 1.0};

/* The nearest-rank percentile of sorted values, as the histogram defines it. */
uint64_t exact_percentile(const std::vector<uint64_t> &sorted, double fraction) {
    double exact_rank = fraction * static_cast<double>(sorted.size());
    // Rounding up gives a rank counted from 1: with 8 values, fraction 0.25 is rank 2, and 0.9 is
    // 7.2 and so rank 8.
    size_t rank = static_cast<size_t>(std::ceil(exact_rank));
    // Fraction 0.0 gives rank 0, and rank - 1 would then wrap around, so the rank is raised to 1.
    // The values must not be empty: the upper limit would bring the rank back to 0.
    rank = std::min(std::max(rank, size_t{1}), sorted.size());
    return sorted[rank - 1];
}

/* Histograms are large; the tests keep theirs on the heap. */
std::unique_ptr<LatencyHistogram> histogram_of(const std::vector<uint64_t> &values) {
    std::unique_ptr<LatencyHistogram> histogram(new LatencyHistogram);
    for (uint64_t value : values) latency_histogram_record(histogram.get(), value);
    return histogram;
}

// Takes its own copy of the values because it sorts them. They must not be empty, since front()
// and back() are read.
void expect_percentiles_within_one_percent(const char *label, std::vector<uint64_t> values) {
    std::unique_ptr<LatencyHistogram> histogram = histogram_of(values);
    std::sort(values.begin(), values.end());
    EXPECT_EQ(histogram->count, values.size()) << label;
    EXPECT_EQ(histogram->min_ns, values.front()) << label;
    EXPECT_EQ(histogram->max_ns, values.back()) << label;
    for (double fraction : kFractions) {
        double exact = static_cast<double>(exact_percentile(values, fraction));
        double answer = static_cast<double>(latency_histogram_percentile(*histogram, fraction));
        // The bound is relative: 1000 ns may be off by 10 ns, but an exact 0 must come back as 0.
        EXPECT_LE(std::fabs(answer - exact), 0.01 * exact) << label << ", fraction " << fraction;
    }
}

TEST(LatencyHistogram, PercentilesOfKnownDistributionsWithinOnePercent) {
    std::mt19937_64 random(17);
    std::vector<uint64_t> uniform;
    // The value at rank r is r itself, so fraction 0.5 must give 500,000 within 5,000.
    for (uint64_t ns = 1; ns <= 1'000'000; ++ns) uniform.push_back(ns);
    expect_percentiles_within_one_percent("every value from 1 ns to 1 ms", uniform);

    // The distribution takes a rate, the inverse of the mean. Adding 1 below keeps draws under 1
    // ns from being cut to 0.
    std::exponential_distribution<double> exponential(1.0 / 5000.0);
    std::vector<uint64_t> service;
    for (int i = 0; i < 200'000; ++i)
        service.push_back(1 + static_cast<uint64_t>(exponential(random)));
    expect_percentiles_within_one_percent("exponential, mean 5 us", service);

    /* Microseconds with a tail of seconds: what a pool that is too small gives. */
    std::lognormal_distribution<double> lognormal(std::log(4000.0), 2.5);
    std::vector<uint64_t> heavy;
    for (int i = 0; i < 200'000; ++i) heavy.push_back(static_cast<uint64_t>(lognormal(random)));
    expect_percentiles_within_one_percent("log-normal over nine decades", heavy);

    // Eight values, so fraction 0.5 is rank 4, the value 256. The two largest differ only by 1, at
    // the top of the 64-bit range.
    expect_percentiles_within_one_percent("extremes", {0, 1, 255, 256, 257, uint64_t{1} << 40,
                                                       std::numeric_limits<uint64_t>::max() - 1,
                                                       std::numeric_limits<uint64_t>::max()});
}

TEST(LatencyHistogram, SmallValuesAreExactAndOneValueIsItself) {
    std::vector<uint64_t> small;
    // Three copies of each value make 768 records; fraction 0.5 is rank 384, which is the value
    // 127.
    for (uint64_t ns = 0; ns < 256; ++ns) small.insert(small.end(), 3, ns);
    std::unique_ptr<LatencyHistogram> histogram = histogram_of(small);
    for (double fraction : kFractions) {
        EXPECT_EQ(latency_histogram_percentile(*histogram, fraction),
                  exact_percentile(small, fraction))
            << fraction;
    }
    /* A value inside a wide bucket comes back as itself, not as the bucket's middle. */
    std::unique_ptr<LatencyHistogram> single = histogram_of({123'456'789});
    EXPECT_EQ(latency_histogram_percentile(*single, 0.5), 123'456'789u);

    // Without records there is no rank to look up, and the answer is 0.
    LatencyHistogram empty;
    EXPECT_EQ(latency_histogram_percentile(empty, 0.99), 0u);
    EXPECT_EQ(latency_histogram_tail(empty, 1).count, 0u);
}

/* Workers record apart and are merged: the same answers as one histogram. */
TEST(LatencyHistogram, MergedWorkersAnswerAsOne) {
    std::mt19937_64 random(5);
    std::lognormal_distribution<double> lognormal(std::log(20'000.0), 1.5);
    std::vector<uint64_t> all;
    std::unique_ptr<LatencyHistogram> parts[3] = {histogram_of({}), histogram_of({}),
                                                  histogram_of({})};
    for (int i = 0; i < 30'000; ++i) {
        uint64_t ns = static_cast<uint64_t>(lognormal(random));
        all.push_back(ns);
        latency_histogram_record(parts[i % 3].get(), ns);
    }
    // The target starts empty, so the min_ns check below also shows that an empty histogram's
    // minimum does not win.
    std::unique_ptr<LatencyHistogram> merged = histogram_of({});
    for (const auto &part : parts) latency_histogram_merge(merged.get(), *part);
    std::unique_ptr<LatencyHistogram> whole = histogram_of(all);
    EXPECT_EQ(merged->count, whole->count);
    EXPECT_EQ(merged->total_ns, whole->total_ns);
    EXPECT_EQ(merged->min_ns, whole->min_ns);
    EXPECT_EQ(merged->max_ns, whole->max_ns);
    for (double fraction : kFractions) {
        // Equality, not a 1 % bound: merging may not add any error of its own.
        EXPECT_EQ(latency_histogram_percentile(*merged, fraction),
                  latency_histogram_percentile(*whole, fraction));
    }
}

/* The slow tail: calls of 100 ms or more among fast ones, counted whole and
 * summed to within 1 %. */
TEST(LatencyHistogram, TailCountsAndSumsTheSlowCalls) {
    std::vector<uint64_t> values(10'000, 4'000); /* 4 us each */
    // The first value lies exactly on the threshold and must count. The sum is 2,350,000,001 ns,
    // so the total may be off by about 23.5 ms.
    const uint64_t slow[] = {100'000'000, 100'000'001, 200'000'000, 350'000'000, 1'600'000'000};
    uint64_t slow_total = 0;
    for (uint64_t ns : slow) {
        values.push_back(ns);
        slow_total += ns;
    }
    values.push_back(98'000'000); /* below the threshold by more than a bucket */
    std::unique_ptr<LatencyHistogram> histogram = histogram_of(values);
    LatencyTail tail = latency_histogram_tail(*histogram, 100'000'000);
    EXPECT_EQ(tail.count, 5u);
    EXPECT_LE(std::fabs(static_cast<double>(tail.total_ns) - static_cast<double>(slow_total)),
              0.01 * static_cast<double>(slow_total));
    // Threshold 0 takes in all 10,006 values.
    EXPECT_EQ(latency_histogram_tail(*histogram, 0).count, values.size());
}

} /* namespace */
