/* The context pool on its own: pool.cpp linked into the test, over the
 * real libvxadminapi.so (with its test controls) and libvxpthread.so (with
 * its delay observer). */
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fault.h"
#include "pool.h"
#include "registry_fixture.h"
#include "trace.h"
#include "trace_file.h"
#include "vxadminapi_control.h"

namespace {

using tavrel_registry::DelayRecorder;
using tavrel_registry::kAdmin;
using tavrel_registry::kAdminPassword;
using tavrel_registry::kDomain;
using tavrel_registry::live_contexts;
using tavrel_registry::live_objects;

class PoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        znadmin_control_reset();
        trace_path = registry.dir().file("trace.log");
        trace_open(trace_path.c_str());
    }

    vxadmin_pool *make(uint32_t size) {
        return vxadmin_pool_new(size, kAdmin, kAdminPassword, kDomain);
    }
    std::vector<std::string> trace() const { return tavrel_test::trace_messages(trace_path); }
    std::vector<int32_t> lent(const vxadmin_pool *pool) const {
        std::vector<int32_t> flags;
        for (uint32_t i = 0; i < pool->pool_size; ++i)
            flags.push_back(vxadmin_pool_in_use(pool, i));
        return flags;
    }

    regtest::Registry registry{regtest::StorageKind::kSqlite};
    std::string trace_path;
};

TEST_F(PoolTest, CreatesEveryContextFreesEveryResponseAndTracesNothing) {
    vxadmin_pool *pool = make(5);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->pool_size, 5u);
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 5u);
    EXPECT_EQ(live_contexts(), 5);
    EXPECT_EQ(live_objects(), 5); /* the five responses are freed */
    EXPECT_EQ(lent(pool), (std::vector<int32_t>{0, 0, 0, 0, 0}));
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_NE(pool->context_pool[i].context, nullptr);
        // Compares each context with those of the lower slots, which covers every pair once.
        for (uint32_t j = 0; j < i; ++j) {
            EXPECT_NE(pool->context_pool[i].context, pool->context_pool[j].context);
        }
    }
    EXPECT_TRUE(trace().empty());
    vxadmin_pool_delete(pool);
}

TEST_F(PoolTest, LendsTheLowestFreeSlot) {
    vxadmin_pool *pool = make(5);
    ASSERT_NE(pool, nullptr);
    znadmin_context context = nullptr;
    for (int32_t expected = 0; expected < 4; ++expected) {
        EXPECT_EQ(vxadmin_pool_acquire(pool, &context), expected);
        EXPECT_EQ(context, pool->context_pool[expected].context);
    }
    vxadmin_pool_release(pool, 2); /* slots 0, 1 and 3 lent */
    // Slots 2 and 4 are free at this point, and the lower one is taken.
    EXPECT_EQ(vxadmin_pool_acquire(pool, &context), 2);
    EXPECT_EQ(context, pool->context_pool[2].context);
    vxadmin_pool_release(pool, 0);
    EXPECT_EQ(vxadmin_pool_acquire(pool, &context), 0);
    // Slot 4 was never needed, because each freed slot was reused first.
    EXPECT_EQ(lent(pool), (std::vector<int32_t>{1, 1, 1, 1, 0}));
    vxadmin_pool_delete(pool);
}

/* The flags of slots 64 and up live apart from the first 64, 64 to a word:
 * with 130 slots the lowest free one is found in each of three words, the
 * last of them partly used, and no index past the last slot is ever lent.
 * (Creating a context proves the administrator's password, so one size.) */
TEST_F(PoolTest, LendsTheLowestFreeSlotAcrossEveryWordOfFlags) {
    constexpr uint32_t kSize = 130;
    vxadmin_pool *pool = make(kSize);
    ASSERT_NE(pool, nullptr);
    znadmin_context context = nullptr;
    for (uint32_t i = 0; i < kSize; ++i) {
        ASSERT_EQ(vxadmin_pool_try_acquire(pool, &context), static_cast<int32_t>(i));
        EXPECT_EQ(context, pool->context_pool[i].context);
    }
    EXPECT_EQ(vxadmin_pool_try_acquire(pool, &context), -1);
    for (int32_t freed : {129, 64, 63, 100}) vxadmin_pool_release(pool, freed);
    for (int32_t expected : {63, 64, 100, 129, -1}) {
        EXPECT_EQ(vxadmin_pool_try_acquire(pool, &context), expected);
    }
    for (uint32_t i = 0; i < kSize; ++i) vxadmin_pool_release(pool, static_cast<int32_t>(i));
    EXPECT_EQ(lent(pool), std::vector<int32_t>(kSize, 0));
    vxadmin_pool_delete(pool);
}

TEST_F(PoolTest, WaiterSleepsDoublingAndTakesTheSlotFreedMeanwhile) {
    vxadmin_pool *pool = make(2);
    ASSERT_NE(pool, nullptr);
    znadmin_context context = nullptr;
    ASSERT_EQ(vxadmin_pool_acquire(pool, &context), 0);
    ASSERT_EQ(vxadmin_pool_acquire(pool, &context), 1);

    DelayRecorder delays;
    // Sleeps are numbered from 1. The waiter fails three tries, sleeping 100, 200 and 400 ms, and
    // its fourth try finds slot 1 free.
    delays.on_delay([pool](size_t number) {
        if (number == 3) vxadmin_pool_release(pool, 1); /* during the third sleep */
    });
    std::thread waiter([&] { EXPECT_EQ(vxadmin_pool_acquire(pool, &context), 1); });
    // The join must come before the delays are read and the pool is deleted, as the waiter uses
    // both.
    waiter.join();
    EXPECT_EQ(delays.delays_ms(), (std::vector<int64_t>{100, 200, 400}));
    vxadmin_pool_delete(pool);
}

TEST_F(PoolTest, DoubledWaitStopsAtItsCeiling) {
    vxadmin_pool *pool = make(1);
    ASSERT_NE(pool, nullptr);
    znadmin_context context = nullptr;
    ASSERT_EQ(vxadmin_pool_acquire(pool, &context), 0);

    DelayRecorder delays;
    delays.on_delay([pool](size_t number) {
        if (number == 8) vxadmin_pool_release(pool, 0);
    });
    EXPECT_EQ(vxadmin_pool_acquire(pool, &context), 0);
    EXPECT_EQ(delays.delays_ms(), (std::vector<int64_t>{100, 200, 400, 400, 400, 400, 400, 400}));
    vxadmin_pool_delete(pool);
}

TEST_F(PoolTest, WaitSleepsAtMostItsCeiling) {
    int32_t wait = 300;
    DelayRecorder delays;
    vxadmin_pool_wait(&wait);
    EXPECT_EQ(wait, 400);
    vxadmin_pool_wait(&wait);
    EXPECT_EQ(wait, 400);
    wait = INT32_MAX; /* a wait given past the ceiling sleeps the ceiling */
    vxadmin_pool_wait(&wait);
    EXPECT_EQ(wait, 400);
    EXPECT_EQ(delays.delays_ms(), (std::vector<int64_t>{300, 400, 400}));
}

TEST_F(PoolTest, NullPoolLendsNothingAndLeavesTheOutputAlone) {
    // The variable's own address serves as a recognisable non-null value, so a write of null by
    // the failed call would show.
    znadmin_context context = reinterpret_cast<znadmin_context>(&context);
    EXPECT_EQ(vxadmin_pool_acquire(nullptr, &context), -1);
    EXPECT_EQ(context, reinterpret_cast<znadmin_context>(&context));
    EXPECT_EQ(vxadmin_pool_try_acquire(nullptr, &context), -1);
    vxadmin_pool_release(nullptr, 0); /* ignored */
    EXPECT_EQ(vxadmin_pool_size(nullptr), 0u);
}

TEST_F(PoolTest, ReleaseIgnoresIndexesOutsideThePool) {
    vxadmin_pool *pool = make(3);
    ASSERT_NE(pool, nullptr);
    znadmin_context context = nullptr;
    for (int i = 0; i < 3; ++i) vxadmin_pool_acquire(pool, &context);
    // Valid indexes are 0 to 2. The three calls try just below the range, just above it and the
    // most negative value, and no slot may change.
    vxadmin_pool_release(pool, -1);
    vxadmin_pool_release(pool, 3); /* == pool_size */
    vxadmin_pool_release(pool, INT32_MIN);
    EXPECT_EQ(lent(pool), (std::vector<int32_t>{1, 1, 1}));
    vxadmin_pool_release(pool, 1);
    vxadmin_pool_release(pool, 1); /* a free slot stays free */
    EXPECT_EQ(lent(pool), (std::vector<int32_t>{1, 0, 1}));
    // Only slot 1 is free, so the first try takes it and the second finds nothing. The try variant
    // reports a full pool with -1 where vxadmin_pool_acquire() would sleep.
    EXPECT_EQ(vxadmin_pool_try_acquire(pool, &context), 1);
    EXPECT_EQ(vxadmin_pool_try_acquire(pool, &context), -1);
    vxadmin_pool_delete(pool);
}

TEST_F(PoolTest, CreationFailingAtTheThirdSlotUndoesTheFirstTwo) {
    // The third creation returns -7 and carries a message. The return value ends up in the first
    // trace line and the message in the second.
    znadmin_control_fail_nth("context_createdefault2", 3, -7, 0x1354A402u, "unknown domain 'corp'");
    EXPECT_EQ(make(5), nullptr);
    // Slots four and five are never attempted. Only the two contexts that were created need
    // deleting.
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 3u);
    EXPECT_EQ(znadmin_control_call_count("context_delete"), 2u);
    EXPECT_EQ(live_contexts(), 0);
    EXPECT_EQ(live_objects(), 0); /* contexts, deletion and creation responses freed */
    EXPECT_EQ(trace(), (std::vector<std::string>{
                           "vxadmin_pool_new(): could not create context (-7).  Error was:",
                           "vxadmin_pool_new(): unknown domain 'corp'"}));
}

TEST_F(PoolTest, WrongAdministratorPasswordFailsAtTheFirstSlot) {
    EXPECT_EQ(vxadmin_pool_new(3, kAdmin, "Xq7-not-it", kDomain), nullptr);
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 1u);
    EXPECT_EQ(live_objects(), 0);
    std::vector<std::string> lines = trace();
    ASSERT_EQ(lines.size(), 2u);
    // The call itself returned 0, so the pool must also look at the response to notice the
    // failure.
    EXPECT_EQ(lines[0], "vxadmin_pool_new(): could not create context (0).  Error was:");
    // Only the prefix is compared, as the rest is the library's own wording. Whatever it says, the
    // rejected password must not reach the trace.
    EXPECT_EQ(lines[1].rfind("vxadmin_pool_new(): ", 0), 0u);
    EXPECT_EQ(lines[1].find("Xq7-not-it"), std::string::npos);
}

TEST_F(PoolTest, MissingAdministratorTextMakesNoRegistryCall) {
    const char *id = kAdmin, *pw = kAdminPassword, *domain = kDomain;
    // Each row leaves out one of the three texts. All three give the same trace line, even where
    // only the domain is missing.
    const char *cases[][3] = {{nullptr, pw, domain}, {id, nullptr, domain}, {id, pw, nullptr}};
    for (const auto &c : cases) {
        EXPECT_EQ(vxadmin_pool_new(5, c[0], c[1], c[2]), nullptr);
    }
    EXPECT_EQ(znadmin_control_call_count("*"), 0u);
    EXPECT_EQ(trace(),
              std::vector<std::string>(3, "vxadmin_pool_new(): user name or password were NULL."));
}

TEST_F(PoolTest, SizesWithoutUsableSlotTableFailLikeItsAllocation) {
    /* 4,294,967,295 is what a "contextpoolsize" of "-1" becomes. */
    for (uint32_t size : {0u, 2147483648u, 4294967295u}) {
        // Zero and two sizes above INT32_MAX are refused before any context is created. The size
        // is streamed so that a failing case can be told from the others.
        EXPECT_EQ(make(size), nullptr) << size;
    }
    EXPECT_EQ(znadmin_control_call_count("*"), 0u);
    EXPECT_EQ(trace(),
              std::vector<std::string>(
                  3, "vxadmin_pool_new(): memory allocation failure (new_pool->context_pool)."));
}

TEST_F(PoolTest, AllocationFailuresHaveTheirOwnLines) {
    // The number picks which allocation fails, counted from this call: the pool record is
    // allocated first and its slot table second. In both cases make() gives up before it calls the
    // registry.
    tavrel_test::alloc_fail_at(1); /* the record */
    EXPECT_EQ(make(2), nullptr);
    tavrel_test::alloc_fail_at(2); /* the slot table */
    EXPECT_EQ(make(2), nullptr);
    tavrel_test::alloc_reset();
    EXPECT_EQ(znadmin_control_call_count("*"), 0u);
    EXPECT_EQ(trace(),
              (std::vector<std::string>{"vxadmin_pool_new(): memory allocation failure (new_pool).",
                                        "vxadmin_pool_new(): memory allocation failure "
                                        "(new_pool->context_pool)."}));
}

TEST_F(PoolTest, DeletionDeletesLentContextsToo) {
    vxadmin_pool *pool = make(3);
    ASSERT_NE(pool, nullptr);
    znadmin_context context = nullptr;
    // Two of the three contexts are lent and never released. Deletion does not wait for them, so a
    // caller must be sure that no borrower still uses one.
    vxadmin_pool_acquire(pool, &context);
    vxadmin_pool_acquire(pool, &context);
    ASSERT_EQ(live_contexts(), 3);
    vxadmin_pool_delete(pool);
    EXPECT_EQ(znadmin_control_call_count("context_delete"), 3u);
    EXPECT_EQ(live_contexts(), 0);
    EXPECT_EQ(live_objects(), 0);
    vxadmin_pool_delete(nullptr); /* ignored */
}

TEST_F(PoolTest, FailedDeletionDoesNotStopTheTeardown) {
    vxadmin_pool *pool = make(3);
    ASSERT_NE(pool, nullptr);
    // The deletion returns 0 but reports an error code for every context, so the teardown meets an
    // error at each slot.
    znadmin_control_fail_always("context_delete", 0, 0x1354A40Au, "cannot delete");
    vxadmin_pool_delete(pool);
    EXPECT_EQ(znadmin_control_call_count("context_delete"), 3u);
    EXPECT_EQ(live_contexts(), 0);
    EXPECT_EQ(live_objects(), 0);
    // Errors during deletion are not traced, in contrast to those during creation.
    EXPECT_TRUE(trace().empty());
}

/* One borrower on the test's thread gives its context back and asks again
 * at once, over and over, as a host thread does under load; it must not keep
 * the only context from a waiter that sleeps between its scans. */
TEST_F(PoolTest, BorrowerAskingAgainAtOnceDoesNotKeepTheContextFromASleeper) {
    vxadmin_pool *pool = make(1);
    ASSERT_NE(pool, nullptr);
    znadmin_context context = nullptr;
    ASSERT_EQ(vxadmin_pool_acquire(pool, &context), 0);
    DelayRecorder delays(false); /* real sleeps */
    std::atomic<bool> served{false};
    auto asked = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration waited{};
    std::thread waiter([&] {
        znadmin_context mine = nullptr;
        EXPECT_EQ(vxadmin_pool_acquire(pool, &mine), 0);
        waited = std::chrono::steady_clock::now() - asked;
        served = true;
        vxadmin_pool_release(pool, 0);
    });
    /* Bounded so that the loop ends without the mend too. */
    auto give_up = asked + std::chrono::seconds(4);
    bool holding = true;
    while (!served.load() && std::chrono::steady_clock::now() < give_up) {
        /* A registry call's worth of holding it. */
        auto called = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - called < std::chrono::microseconds(200)) {}
        vxadmin_pool_release(pool, 0);
        holding = vxadmin_pool_try_acquire(pool, &context) == 0;
        if (!holding) break; /* the slot is held for the waiter */
    }
    if (holding) vxadmin_pool_release(pool, 0);
    waiter.join();
    EXPECT_TRUE(served.load());
    /* It joins the queue after its first sleep (100 ms) and is served at its
     * next scan, 200 ms later; a generous bound. */
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 1500);
    EXPECT_EQ(lent(pool), (std::vector<int32_t>{0}));
    EXPECT_EQ(pool->queue_head, nullptr);
    vxadmin_pool_delete(pool);
}

/* The queue through its own functions, on one thread. A waiter whose next
 * scan is due (a next wait of 0) has a freed slot held for it; one whose
 * scan is far does not. */
TEST_F(PoolTest, QueuedWaitersAreServedInOrderAndNewcomersCannotOvertake) {
    vxadmin_pool *pool = make(2);
    ASSERT_NE(pool, nullptr);
    znadmin_context context = nullptr;
    ASSERT_EQ(vxadmin_pool_try_acquire(pool, &context), 0);
    ASSERT_EQ(vxadmin_pool_try_acquire(pool, &context), 1);
    vxadmin_pool_waiter a, b, c;
    for (vxadmin_pool_waiter *w : {&a, &b, &c}) {
        vxadmin_pool_waiter_init(w);
        EXPECT_EQ(vxadmin_pool_take(pool, &context, w, 1, 0), -1);
        EXPECT_EQ(w->queued, 1);
    }

    vxadmin_pool_release(pool, 1); /* held for a */
    EXPECT_EQ(vxadmin_pool_try_acquire(pool, &context), -1);
    EXPECT_EQ(vxadmin_pool_take(pool, &context, &b, 1, 0), -1);
    context = nullptr;
    EXPECT_EQ(vxadmin_pool_take(pool, &context, &a, 1, 0), 1);
    EXPECT_EQ(context, pool->context_pool[1].context);
    EXPECT_EQ(a.queued, 0);

    vxadmin_pool_release(pool, 1); /* held for b */
    vxadmin_pool_release(pool, 1); /* nobody has it to give back: ignored */
    EXPECT_EQ(vxadmin_pool_take(pool, &context, &c, 1, 0), -1);
    vxadmin_pool_leave(pool, &b); /* b gives up: its slot goes to c */
    EXPECT_EQ(b.queued, 0);
    EXPECT_EQ(vxadmin_pool_take(pool, &context, &c, 1, 0), 1);
    EXPECT_EQ(pool->queue_head, nullptr);

    vxadmin_pool_release(pool, 0); /* nobody queued: free */
    EXPECT_EQ(lent(pool), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(vxadmin_pool_try_acquire(pool, &context), 0);

    /* A waiter that scans again only in a second: a slot freed meanwhile is
     * not left idle for it. */
    vxadmin_pool_waiter d;
    vxadmin_pool_waiter_init(&d);
    EXPECT_EQ(vxadmin_pool_take(pool, &context, &d, 1, 1000), -1);
    vxadmin_pool_release(pool, 0);
    EXPECT_EQ(vxadmin_pool_try_acquire(pool, &context), 0);
    /* Once its scan is due, the next release holds for it; it leaves before
     * taking it, and the slot is freed. */
    EXPECT_EQ(vxadmin_pool_take(pool, &context, &d, 1, 0), -1);
    vxadmin_pool_release(pool, 1);
    EXPECT_EQ(vxadmin_pool_try_acquire(pool, &context), -1);
    vxadmin_pool_leave(pool, &d);
    vxadmin_pool_leave(pool, &d); /* not queued: ignored */
    EXPECT_EQ(lent(pool), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(pool->queue_head, nullptr);
    EXPECT_EQ(pool->queue_tail, nullptr);
    vxadmin_pool_delete(pool);
}

/* A waiter whose scans keep finding nothing (others always came first) is
 * given the next release even while its scan is still a sleep away. */
TEST_F(PoolTest, AWaiterThatScannedInVainOftenIsServedNext) {
    vxadmin_pool *pool = make(1);
    ASSERT_NE(pool, nullptr);
    znadmin_context context = nullptr;
    ASSERT_EQ(vxadmin_pool_try_acquire(pool, &context), 0);
    vxadmin_pool_waiter old;
    vxadmin_pool_waiter_init(&old);
    EXPECT_EQ(vxadmin_pool_take(pool, &context, &old, 1, 400), -1); /* joins */
    for (int scan = 1; scan < VXADMIN_POOL_AGED_SCANS; ++scan) {
        EXPECT_EQ(vxadmin_pool_take(pool, &context, &old, 1, 400), -1);
        /* Not yet: a release while its scan is far frees the slot. */
        vxadmin_pool_release(pool, 0);
        EXPECT_EQ(vxadmin_pool_try_acquire(pool, &context), 0);
    }
    EXPECT_EQ(vxadmin_pool_take(pool, &context, &old, 1, 400), -1);
    vxadmin_pool_release(pool, 0);
    EXPECT_EQ(vxadmin_pool_try_acquire(pool, &context), -1); /* held for it */
    EXPECT_EQ(vxadmin_pool_take(pool, &context, &old, 1, 400), 0);
    EXPECT_EQ(pool->queue_head, nullptr);
    vxadmin_pool_release(pool, 0);
    EXPECT_EQ(lent(pool), (std::vector<int32_t>{0}));
    vxadmin_pool_delete(pool);
}

void *acquire_then_test_cancel(void *pool) {
    znadmin_context context = nullptr;
    static int32_t index;
    index = vxadmin_pool_acquire(static_cast<vxadmin_pool *>(pool), &context);
    pthread_testcancel();
    return &index;
}

/* A cancel acting in a queued waiter's sleep would leave the queue pointing
 * into its dead stack frame and a slot held for nobody: it waits until the
 * waiter has its context. */
TEST_F(PoolTest, CancelOfAQueuedWaiterActsOnceItHasItsContext) {
    vxadmin_pool *pool = make(1);
    ASSERT_NE(pool, nullptr);
    znadmin_context context = nullptr;
    ASSERT_EQ(vxadmin_pool_acquire(pool, &context), 0);
    DelayRecorder delays(false);
    pthread_t waiter;
    ASSERT_EQ(pthread_create(&waiter, nullptr, acquire_then_test_cancel, pool), 0);
    while (delays.count() < 2) std::this_thread::yield(); /* queued, in its second sleep */
    pthread_cancel(waiter);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(pool->queue_head, nullptr); /* still waiting, in the queue */
    vxadmin_pool_release(pool, 0);
    void *result = nullptr;
    pthread_join(waiter, &result);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(pool->queue_head, nullptr);
    EXPECT_EQ(lent(pool), (std::vector<int32_t>{1})); /* the cancelled thread's to give back */
    vxadmin_pool_release(pool, 0);
    vxadmin_pool_delete(pool);
}

TEST_F(PoolTest, ConcurrentBorrowersNeverShareAContext) {
    vxadmin_pool *pool = make(3);
    ASSERT_NE(pool, nullptr);
    DelayRecorder delays(false); /* real sleeps, recorded */
    // One counter per slot, holding how many threads believe they own it. It must never pass 1.
    std::atomic<int> holders[3] = {};
    std::atomic<bool> shared{false};
    std::vector<std::thread> threads;
    // Eight threads compete for three contexts, so up to three hold one while the rest have to
    // wait.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                znadmin_context context = nullptr;
                int32_t index = vxadmin_pool_acquire(pool, &context);
                // fetch_add returns the count before the addition, so anything but 0 means that
                // another thread holds the same slot.
                if (index < 0 || index > 2 || context != pool->context_pool[index].context ||
                    holders[index].fetch_add(1) != 0) {
                    shared = true;
                }
                // Gives other threads a chance to run while the context is held, which makes a
                // double loan more likely to show.
                std::this_thread::yield();
                // The count drops before the release. The other way round, the next borrower could
                // take the slot and still see a count of 1, a false alarm.
                holders[index].fetch_sub(1);
                vxadmin_pool_release(pool, index);
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_FALSE(shared.load());
    // Every loan was returned, so no slot may be left marked after the 400 rounds.
    EXPECT_EQ(lent(pool), (std::vector<int32_t>{0, 0, 0}));
    vxadmin_pool_delete(pool);
}

} /* namespace */
