/*
 * Gets rates from short phases on threads that are kept between them, then reduces the rounds to
 * medians and quartiles. The driving thread and the workers meet through a phase counter under one
 * mutex, while the stop flag, failure flag and session total are atomics. The round loop
 * alternates crew phases with calls to the floor and compares rates only within a round. The
 * paired batches for two calls use no crew and run on the calling thread.
 */
#include "in_turn.h"

#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrel_bench {

namespace {

using Clock = std::chrono::steady_clock;

} /* namespace */

Crew::~Crew() {
    {
        // Set under the lock, so that a worker about to wait cannot miss it.
        std::lock_guard<std::mutex> hold(lock_);
        quit_ = true;
    }
    start_.notify_all();
    for (pthread_t thread : threads_) pthread_join(thread, nullptr);
}

bool Crew::grow(int size, std::string *why) {
    while (static_cast<int>(threads_.size()) < size) {
        pthread_t thread;
        // A worker added after earlier phases wakes at once for the last one, finds its index not
        // below active_ and waits again.
        int rc = pthread_create(&thread, nullptr, &Crew::main, this);
        if (rc != 0) {
            *why = std::string("cannot start a worker thread: ") + strerror(rc);
            return false;
        }
        threads_.push_back(thread);
    }
    return true;
}

// `active` must not exceed the size of the crew, or the wait for finished_ would never end.
double Crew::run(const Work &work, int active, int phase_ms) {
    std::unique_lock<std::mutex> hold(lock_);
    // Only a pointer is kept; the caller's function must live until this returns, which is after
    // the last active worker has finished with it.
    work_ = &work;
    active_ = active;
    finished_ = 0;
    sessions_.store(0);
    stop_.store(false);
    failed_.store(false);
    // Changing the counter is what releases the workers, so the fields above are reset before it,
    // under the same lock.
    ++phase_;
    Clock::time_point begin = Clock::now();
    hold.unlock();
    start_.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms));
    stop_.store(true);
    // Taken at the stop, not after the wait below, so the time spent finishing sessions under way
    // is left out, as those sessions are.
    Clock::time_point end = Clock::now();
    hold.lock();
    done_.wait(hold, [this] { return finished_ == active_; });
    if (failed_.load()) return -1;
    double seconds = std::chrono::duration<double>(end - begin).count();
    return static_cast<double>(sessions_.load()) / seconds;
}

void *Crew::main(void *self) {
    Crew *crew = static_cast<Crew *>(self);
    int index;
    {
        std::lock_guard<std::mutex> hold(crew->lock_);
        // Indexes follow the order in which threads get here, not that of their creation; each
        // from 0 to the crew's size less one is given once.
        index = crew->started_++;
    }
    crew->serve(index);
    return nullptr;
}

void Crew::serve(int index) {
    uint64_t seen = 0;
    for (;;) {
        std::unique_lock<std::mutex> hold(lock_);
        start_.wait(hold, [&] { return quit_ || phase_ != seen; });
        if (quit_) return;
        // Noted before the test of the index, so that an idle worker sleeps until the next phase
        // rather than looping on this one.
        seen = phase_;
        if (index >= active_) continue;
        const Work &work = *work_;
        hold.unlock();
        /* Only sessions that end before the stop count: the phase's time
         * ends at the stop. */
        uint64_t count = 0;
        bool ok = true;
        while (ok && !stop_.load(std::memory_order_relaxed)) {
            ok = work(index);
            if (ok && !stop_.load(std::memory_order_relaxed)) ++count;
        }
        // Added once per phase, so workers do not contend for a shared counter while measured, and
        // before finished_ rises, so that run reads a full total.
        sessions_.fetch_add(count);
        if (!ok) failed_.store(true);
        hold.lock();
        ++finished_;
        hold.unlock();
        done_.notify_one();
    }
}

namespace {

/* The value below which `part` of `values` lie (sorted copy; nearest rank). */
double quantile(std::vector<double> values, double part) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Adding 0.5 rounds to the nearest index: of 4 values, 0.5 gives 0.5 * 3 + 0.5 = 2, the third
    // smallest, and 0.25 gives 1.25, cut to 1.
    size_t at = static_cast<size_t>(part * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

} /* namespace */

bool measure_in_turn(const Work &work, const Phase &floor, int threads, int rounds, int phase_ms,
                     const std::function<void()> &between, InTurnResult *result, std::string *why) {
    Crew crew;
    if (!crew.grow(threads, why)) return false;
    /* Phases 0 and 1: the work at 1 and at T threads; 2 and 3: the floor. */
    const size_t count = floor ? 4 : 2;
    std::vector<std::vector<double>> rates(count);
    std::vector<double> ratios, curves, floor_curves, over_t, over_1;
    for (int round = 0; round < rounds; ++round) {
        if (between) between();
        /* The order turns each round, so that no phase always follows the
         * same one. */
        std::vector<double> rate(count, 0);
        for (size_t step = 0; step < count; ++step) {
            // With four phases, round 0 runs 0, 1, 2, 3 and round 1 runs 1, 2, 3, 0.
            size_t at = (step + static_cast<size_t>(round)) % count;
            int active = at % 2 == 0 ? 1 : threads;
            rate[at] = at < 2 ? crew.run(work, active, phase_ms) : floor(active, phase_ms);
            // A negative rate ends the whole measurement, unlike a rate of 0, which only drops its
            // round.
            if (rate[at] < 0) {
                *why = at < 2 ? "a session failed" : "the floor failed";
                return false;
            }
        }
        /* A phase in which no session ended (the machine stalled for all of
         * it) tells nothing: the round is left out. */
        if (std::find(rate.begin(), rate.end(), 0.0) != rate.end()) continue;
        for (size_t at = 0; at < count; ++at) rates[at].push_back(rate[at]);
        // Rates of 1000 and 3600 give a curve of 3.6; floor rates of 2000 and 8000 give 4.0, so
        // the ratio is 0.9. The skip above keeps zero out of the divisors.
        double curve = rate[1] / rate[0];
        double floor_curve = floor ? rate[3] / rate[2] : 1.0;
        curves.push_back(curve);
        floor_curves.push_back(floor_curve);
        ratios.push_back(curve / floor_curve);
        if (floor) {
            over_1.push_back(rate[0] / rate[2]);
            over_t.push_back(rate[1] / rate[3]);
        }
    }
    if (ratios.empty()) {
        *why = "no round had a session end in each of its phases";
        return false;
    }
    // Counts the rounds kept, which can be fewer than were asked for.
    result->rounds = static_cast<int>(ratios.size());
    // The median of the rounds' own ratios, which need not equal the median curve over the median
    // floor curve.
    result->ratio = quantile(ratios, 0.5);
    result->ratio_low = quantile(ratios, 0.25);
    result->ratio_high = quantile(ratios, 0.75);
    result->curve = quantile(curves, 0.5);
    // Without a floor the rounds hold a neutral 1.0, which is not reported as a measurement.
    result->floor_curve = floor ? quantile(floor_curves, 0.5) : 0;
    result->rate_1 = quantile(rates[0], 0.5);
    result->rate_t = quantile(rates[1], 0.5);
    if (floor) {
        result->floor_rate_1 = quantile(rates[2], 0.5);
        result->floor_rate_t = quantile(rates[3], 0.5);
        result->over_t = quantile(over_t, 0.5);
        result->over_t_low = quantile(over_t, 0.25);
        result->over_t_high = quantile(over_t, 0.75);
        result->over_1 = quantile(over_1, 0.5);
        result->over_1_low = quantile(over_1, 0.25);
        result->over_1_high = quantile(over_1, 0.75);
    }
    return true;
}

bool batches_in_turn(benchmark::State &state, const std::function<double()> &a,
                     const std::function<double()> &b, const char *what, double *a_ns,
                     double *b_ns) {
    *a_ns = 0;
    *b_ns = 0;
    for (auto _ : state) {
        double a_batch = a();
        double b_batch = b();
        if (a_batch < 0 || b_batch < 0) {
            state.SkipWithError(what);
            return false;
        }
        *a_ns += a_batch;
        *b_ns += b_batch;
        // Manual time is in seconds: batches of 3,000,000 and 1,000,000 ns are reported as 0.004.
        state.SetIterationTime((a_batch + b_batch) / 1e9);
    }
    return true;
}

} /* namespace tavrel_bench */
