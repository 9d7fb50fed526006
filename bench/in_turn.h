/* Two thread counts, and two kinds of work, measured in turn.
 *
 * A curve is a rate at T threads over the rate at one thread. Measured in
 * two runs seconds apart, on a shared machine whose speed drifts by 10 to
 * 40 % over seconds, the two rates meet different machines. Here a crew of
 * worker threads, started once and kept (as a host keeps its worker
 * threads), runs short phases: the work at 1 thread, at T threads, and the
 * same for a second kind of work (the floor), in an order that turns from
 * round to round. Each round gives both curves and their ratio within a
 * tenth of a second, and the result is the median over the rounds.
 * batches_in_turn does the same for two calls on one thread: a batch of
 * each in turn, for every iteration of a benchmark.
 *
 *  - Work: a function making one session on worker `worker` (0 .. T-1),
 *    false when a call failed; a worker uses only what belongs to its
 *    index, so several workers may run at once. The floor is a Phase: it
 *    runs elsewhere (a process of its own, floor_process.h) and gives its
 *    rate.
 *  - Threads: measure_in_turn is called from one thread at a time; the
 *    crew's threads are its own, and end with it.
 *  - Results: false when the work failed or a thread could not be started
 *    (with *why).
 */
#pragma once

#include <benchmark/benchmark.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tavrel_bench {

using Work = std::function<bool(int worker)>;

/* A phase of the floor run somewhere else (a process of its own): the
 * floor's rate at `threads` threads over `phase_ms`, all threads together,
 * or less than 0 when it failed. */
using Phase = std::function<double(int threads, int phase_ms)>;

/* Worker threads, started once and kept, that run one phase at a time: the
 * first `active` of them run the phase's work until told to stop. One
 * thread drives it; the workers end with it. */
class Crew {
  public:
    Crew() = default;
    ~Crew();
    Crew(const Crew &) = delete;
    Crew &operator=(const Crew &) = delete;

    /* Grows the crew to `size` threads; false with *why when one cannot be
     * started. */
    bool grow(int size, std::string *why);
    /* Runs `work` on `active` workers for `phase_ms`: the sessions finished
     * per second, all workers together, or -1 when the work failed. */
    double run(const Work &work, int active, int phase_ms);

  private:
    static void *main(void *self);
    void serve(int index);

    std::mutex lock_; /* guards the fields below but the atomics */
    std::condition_variable start_, done_;
    std::vector<pthread_t> threads_;
    int started_ = 0;
    bool quit_ = false;
    uint64_t phase_ = 0;
    const Work *work_ = nullptr;
    int active_ = 0;
    int finished_ = 0;
    std::atomic<uint64_t> sessions_{0};
    std::atomic<bool> stop_{false}, failed_{false};
};

struct InTurnResult {
    int rounds = 0;
    double ratio = 0;                     /* median of the rounds' curve / floor curve */
    double ratio_low = 0, ratio_high = 0; /* the rounds' first and third quartiles */
    /* Medians (and quartiles) of the rounds' rate over the floor's rate, at
     * T threads and at 1 thread. */
    double over_t = 0, over_t_low = 0, over_t_high = 0;
    double over_1 = 0, over_1_low = 0, over_1_high = 0;
    double curve = 0, floor_curve = 0; /* medians of the rounds' curves */
    double rate_1 = 0, rate_t = 0;     /* medians of the work's rates, sessions/s */
    double floor_rate_1 = 0, floor_rate_t = 0;
};

/* `rounds` rounds of `work` at 1 and at `threads` threads and, when `floor`
 * is set, `floor` likewise; each phase runs for `phase_ms`. Without a floor
 * the floor's figures stay 0 and the ratio is the work's curve. `between`,
 * when set, runs before every round (with no worker running). */
bool measure_in_turn(const Work &work, const Phase &floor, int threads, int rounds, int phase_ms,
                     const std::function<void()> &between, InTurnResult *result, std::string *why);

/* For every iteration of `state` (a benchmark with manual time): a batch of
 * `a`, then one of `b`. A batch returns its own time in ns, or less than 0
 * when a call failed; the iteration's time is that of both. The totals in
 * *a_ns and *b_ns; false, with the benchmark skipped with `what`, when a
 * batch failed. */
bool batches_in_turn(benchmark::State &state, const std::function<double()> &a,
                     const std::function<double()> &b, const char *what, double *a_ns,
                     double *b_ns);

} /* namespace tavrel_bench */
