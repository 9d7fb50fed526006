/* libvxpthread.so: the mutex across threads, the delay's interval checks, a
 * real sleep (lower bound only), resumption after a signal, and the test
 * observer that records delays and can skip them. */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vxpthread.h"
#include "vxpthread_observer.h"

namespace {

using Clock = std::chrono::steady_clock;

/* Records every interval it is shown; answers with `skip`. */
struct DelayRecorder {
    // Several delays may call the hook at once, so the push_back needs this lock. The tests read
    // `seen` without it, which holds only once the delays have returned and their threads are
    // joined.
    std::mutex lock;
    std::vector<vxpthread_interval> seen;
    // With 1 the delay returns at once; with 0 it goes on to sleep. Set it before installing the
    // hook, since the hook reads it on the delaying thread.
    int skip = 1;

    // Static, so that it converts to a plain function pointer; `user_data` must be the recorder
    // given at registration. The interval is copied, so a record outlives the caller's variable.
    static int hook(const vxpthread_interval *interval, void *user_data) {
        auto *self = static_cast<DelayRecorder *>(user_data);
        std::lock_guard<std::mutex> guard(self->lock);
        self->seen.push_back(*interval);
        return self->skip;
    }
};

/* Removes any hook a test left behind. */
class VxpthreadDelay : public ::testing::Test {
  protected:
    // Runs after the test body has returned, even through a failed ASSERT. The recorders are
    // locals of that body, so a hook left in place would hand the next delay a pointer to a
    // destroyed object.
    void TearDown() override { vxpthread_observer_set(nullptr, nullptr); }
};

// The cast truncates: 19.9 ms gives 19 and 20.9 ms gives 20. A result of 20 therefore proves that
// at least 20 full milliseconds passed.
long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

TEST(VxpthreadMutex, GuardsACounterAcrossThreads) {
    struct Shared {
        vxpthread_mutex mutex;
        long counter;
    } shared{};
    /* Non-null attribute and status arguments are ignored. */
    int dummy = 0;
    ASSERT_EQ(_pthread_mutex_init(&shared.mutex, &dummy, &dummy), 0);

    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&shared] {
            for (int i = 0; i < kRounds; ++i) {
                // Inside the lambda a failed ASSERT leaves only this thread's loop; the total
                // below then comes out short as well.
                ASSERT_EQ(_pthread_mutex_lock(&shared.mutex, nullptr), 0);
                ++shared.counter; /* unguarded except by the mutex: TSan sees any gap */
                ASSERT_EQ(_pthread_mutex_unlock(&shared.mutex, nullptr), 0);
            }
        });
    // The counter is read without the mutex below, which is sound only after every writer has been
    // joined.
    for (std::thread &thread : threads) thread.join();

    // 8 threads times 20000 rounds is 160000; any increment lost to a race makes the total
    // smaller.
    EXPECT_EQ(shared.counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(_pthread_mutex_destroy(&shared.mutex, nullptr), 0);
}

TEST(VxpthreadMutex, NullMutexGivesEinval) {
    EXPECT_EQ(_pthread_mutex_init(nullptr, nullptr, nullptr), EINVAL);
    EXPECT_EQ(_pthread_mutex_lock(nullptr, nullptr), EINVAL);
    EXPECT_EQ(_pthread_mutex_unlock(nullptr, nullptr), EINVAL);
    EXPECT_EQ(_pthread_mutex_destroy(nullptr, nullptr), EINVAL);
}

TEST_F(VxpthreadDelay, InvalidIntervalGivesEinvalEvenWhenObserved) {
    DelayRecorder recorder;
    vxpthread_observer_set(&DelayRecorder::hook, &recorder);
    // Nanoseconds must lie in 0..999999999, so -1 and 1000000000 sit just outside either end.
    // Negative seconds are refused too, and {-1, 500} shows that a positive nanosecond part does
    // not make up for them.
    const vxpthread_interval invalid[] = {
        {0, -1}, {0, 1000000000}, {0, INT32_MAX}, {-1, 0}, {INT32_MIN, 0}, {-1, 500},
    };
    // The recorder asks to skip, yet the result stays EINVAL: a skip replaces the sleep, not the
    // interval check.
    for (const vxpthread_interval &interval : invalid)
        EXPECT_EQ(_pthread_delay_np(&interval, nullptr), EINVAL)
            << interval.seconds << " s " << interval.nanoseconds << " ns";
    EXPECT_EQ(_pthread_delay_np(nullptr, nullptr), EINVAL);

    /* The observer saw each requested interval (not the null one). */
    ASSERT_EQ(recorder.seen.size(), std::size(invalid));
    // Indexing `seen` relies on the size ASSERT above, which ends the test on a mismatch.
    for (size_t i = 0; i < std::size(invalid); ++i) {
        EXPECT_EQ(recorder.seen[i].seconds, invalid[i].seconds);
        EXPECT_EQ(recorder.seen[i].nanoseconds, invalid[i].nanoseconds);
    }
}

TEST_F(VxpthreadDelay, ObserverSeesExactIntervalsAndSkipsTheSleep) {
    DelayRecorder recorder;
    vxpthread_observer_set(&DelayRecorder::hook, &recorder);
    /* The pool's back-off as it passes it, and one a real sleep could never
     * finish within the test's time limit: skipping is the only way out. */
    const vxpthread_interval asked[] = {
        {0, 100000000}, {0, 200000000}, {0, 400000000}, {1, 600000000}, {86400, 999999999},
    };
    // The first four intervals alone add up to 2.3 s of real sleep. The last one carries the
    // largest nanosecond value that is accepted.
    for (const vxpthread_interval &interval : asked)
        EXPECT_EQ(_pthread_delay_np(&interval, nullptr), 0);

    ASSERT_EQ(recorder.seen.size(), std::size(asked));
    for (size_t i = 0; i < std::size(asked); ++i) {
        EXPECT_EQ(recorder.seen[i].seconds, asked[i].seconds);
        EXPECT_EQ(recorder.seen[i].nanoseconds, asked[i].nanoseconds);
    }
}

TEST_F(VxpthreadDelay, ObserverThatDoesNotSkipStillSleeps) {
    DelayRecorder recorder;
    recorder.skip = 0;
    vxpthread_observer_set(&DelayRecorder::hook, &recorder);
    const vxpthread_interval interval = {0, 20000000};
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(_pthread_delay_np(&interval, nullptr), 0);
    // 20000000 ns are 20 ms. There is no upper bound, because a busy machine may wake the thread
    // late.
    EXPECT_GE(elapsed_ms(start), 20);
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].nanoseconds, 20000000);
}

TEST_F(VxpthreadDelay, RemovedObserverIsNotCalled) {
    DelayRecorder recorder;
    vxpthread_observer_set(&DelayRecorder::hook, &recorder);
    // The null hook alone removes the observer; a non-null `user_data` beside it does not keep it
    // registered.
    vxpthread_observer_set(nullptr, &recorder);
    // This delay really sleeps, so it is kept to 1 ms.
    const vxpthread_interval interval = {0, 1000000};
    EXPECT_EQ(_pthread_delay_np(&interval, nullptr), 0);
    EXPECT_TRUE(recorder.seen.empty());
}

TEST_F(VxpthreadDelay, ObserverIsSafeAcrossThreads) {
    DelayRecorder recorder;
    vxpthread_observer_set(&DelayRecorder::hook, &recorder);
    constexpr int kThreads = 6;
    constexpr int kDelays = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // The thread's index serves as the seconds value and so marks whose record it is. Real
            // sleeps of up to 5 s each would never do here, so this depends on the recorder's
            // default of skipping.
            const vxpthread_interval interval = {t, 1000};
            for (int i = 0; i < kDelays; ++i) EXPECT_EQ(_pthread_delay_np(&interval, nullptr), 0);
        });
    for (std::thread &thread : threads) thread.join();

    std::vector<int> per_thread(kThreads, 0);
    for (const vxpthread_interval &interval : recorder.seen) {
        // These two bounds are ASSERTs because the value indexes `per_thread` below.
        ASSERT_GE(interval.seconds, 0);
        ASSERT_LT(interval.seconds, kThreads);
        EXPECT_EQ(interval.nanoseconds, 1000);
        ++per_thread[static_cast<size_t>(interval.seconds)];
    }
    // With 6 threads of 200 delays, a lost record leaves one count under 200 and a doubled one
    // lifts it above.
    for (int count : per_thread) EXPECT_EQ(count, kDelays);
}

// Unlike the test with a non-skipping recorder, no hook is installed here, so this covers the
// plain path.
TEST_F(VxpthreadDelay, SleepsAtLeastTheInterval) {
    const vxpthread_interval interval = {0, 20000000};
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(_pthread_delay_np(&interval, nullptr), 0);
    EXPECT_GE(elapsed_ms(start), 20);
}

// Global because a handler receives nothing but the signal number, and atomic because it runs on
// the sleeper while the main thread reads it.
std::atomic<int> signals_caught{0};
void count_signal(int) { signals_caught.fetch_add(1); }

/* A signal handler interrupts nanosleep; the delay must sleep on for the rest. */
TEST_F(VxpthreadDelay, SignalDoesNotCutTheSleepShort) {
    struct sigaction action = {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; /* no SA_RESTART: nanosleep reports EINTR */
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    std::atomic<bool> about_to_sleep{false};
    std::atomic<long long> slept_ms{0};
    std::atomic<int> result{-1};
    std::thread sleeper([&] {
        const vxpthread_interval interval = {0, 300000000};
        // Stored before the start time is taken; it tells the main thread only that the call is
        // near, not that the sleep has begun.
        about_to_sleep.store(true);
        const Clock::time_point start = Clock::now();
        result.store(_pthread_delay_np(&interval, nullptr));
        slept_ms.store(elapsed_ms(start));
    });
    while (!about_to_sleep.load()) std::this_thread::yield();
    // Gives the sleeper time to enter the delay. The signals then go out at roughly 50, 70 and 90
    // ms, well inside the 300 ms sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 3; ++i) {
        // pthread_kill aims at the sleeper itself; a signal sent to the process could be handled
        // by another thread and interrupt nothing.
        ASSERT_EQ(pthread_kill(sleeper.native_handle(), SIGUSR1), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Join before restoring the old action: the default action of SIGUSR1 ends the process.
    sleeper.join();
    sigaction(SIGUSR1, &previous, nullptr);

    // One is enough, since a standard signal sent again while still pending is merged with the
    // first.
    EXPECT_GE(signals_caught.load(), 1);
    EXPECT_EQ(result.load(), 0);
    EXPECT_GE(slept_ms.load(), 300);
}

} /* namespace */
