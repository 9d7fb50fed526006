/* The current pool, leases and rebuilds: pool.cpp, pool_lease.cpp and
 * settings.cpp linked into the test, over the real platform libraries. */
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alloc.h"
#include "decrypt.h"
#include "pool.h"
#include "pool_lease.h"
#include "registry_fixture.h"
#include "settings.h"
#include "vxadminapi_control.h"

/* settings.cpp calls the decryption step, which these tests never reach. */
int decrypt_admin_password(const DecryptSettings *, AdapterSettings *) { return 19; }

namespace {

using tavrel_registry::DelayRecorder;
using tavrel_registry::live_contexts;
using tavrel_registry::live_objects;

/* A one-shot gate between two threads. */
class Gate {
  public:
    // The flag is set under the mutex, so a thread between its check and its sleep in wait()
    // cannot miss the notification. The gate never closes again.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // The predicate covers both a gate opened before this call, where wait() returns at once, and
    // a spurious wakeup, where it goes back to sleep.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Fixture over a fresh registry on SQLite storage. The library controls are reset first, so call
// counts start at zero and no injected failure is left from an earlier test. The credentials go
// into the global adapter_settings because pool_current_create() takes no arguments.
class PoolLeaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        znadmin_control_reset();
        adapter_settings.vxadmin_id = adapter_strdup(tavrel_registry::kAdmin);
        adapter_settings.vxadmin_pw = adapter_strdup(tavrel_registry::kAdminPassword);
        adapter_settings.domain_id = adapter_strdup(tavrel_registry::kDomain);
    }

    // Builds the current pool from adapter_settings, with the install lock held around the
    // creation. The size must be stored before the call, as it is not passed along.
    void create(int32_t size) {
        adapter_settings.pool_size = size;
        pool_install_lock();
        ASSERT_EQ(pool_current_create(), 0);
        pool_install_unlock();
    }

    regtest::Registry registry{regtest::StorageKind::kSqlite};
};

TEST_F(PoolLeaseTest, WithoutPoolAcquireFailsAtOnce) {
    DelayRecorder delays;
    PoolLease lease;
    // A value that acquire cannot produce here: finding -1 afterwards proves that the failed call
    // wrote the index itself.
    lease.index = 7;
    EXPECT_EQ(pool_lease_acquire(&lease), -1);
    EXPECT_EQ(lease.index, -1);
    EXPECT_EQ(lease.context, nullptr);
    pool_lease_release(&lease); /* ignored */
    EXPECT_EQ(pool_current_exists(), 0);
    // No recorded delay means that a missing pool is reported without sleeping, unlike a pool
    // whose contexts are all lent.
    EXPECT_EQ(delays.count(), 0u);
}

TEST_F(PoolLeaseTest, LeasesTakeTheLowestFreeContext) {
    create(2);
    EXPECT_EQ(pool_current_exists(), 1);
    PoolLease a, b;
    ASSERT_EQ(pool_lease_acquire(&a), 0);
    ASSERT_EQ(pool_lease_acquire(&b), 0);
    EXPECT_EQ(a.index, 0);
    EXPECT_EQ(b.index, 1);
    EXPECT_NE(a.context, b.context);
    pool_lease_release(&a);
    EXPECT_EQ(a.index, -1);
    // The first release set the index to -1, so this call no longer names a slot.
    pool_lease_release(&a); /* a second release is ignored */
    PoolLease c;
    // Slot 0 is free again while b still holds slot 1, so the lowest free index is 0.
    ASSERT_EQ(pool_lease_acquire(&c), 0);
    EXPECT_EQ(c.index, 0);
    pool_lease_release(&b);
    pool_lease_release(&c);
    EXPECT_EQ(live_contexts(), 2);
}

TEST_F(PoolLeaseTest, RebuildWithNothingLentReplacesThePoolAtOnce) {
    create(3);
    PoolLease lease;
    ASSERT_EQ(pool_lease_acquire(&lease), 0);
    pool_lease_release(&lease);
    // A lease that was already given back still tells the rebuild which pool the caller used.
    // Three contexts are deleted and three created, which with the first three makes six
    // creations.
    EXPECT_EQ(pool_current_rebuild(&lease), POOL_REBUILT);
    EXPECT_EQ(znadmin_control_call_count("context_delete"), 3u);
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 6u);
    EXPECT_EQ(live_contexts(), 3);
    // One object per context: no response from the creations or deletions is left over.
    EXPECT_EQ(live_objects(), 3);
}

TEST_F(PoolLeaseTest, RetiredPoolLivesUntilItsLastLeaseComesBack) {
    create(2);
    PoolLease old_a, old_b, seen;
    ASSERT_EQ(pool_lease_acquire(&old_a), 0);
    ASSERT_EQ(pool_lease_acquire(&old_b), 0);
    // The rebuild request works on a copy, so old_a itself stays as acquire filled it and can be
    // released later.
    seen = old_a;
    EXPECT_EQ(pool_current_rebuild(&seen), POOL_REBUILT);
    EXPECT_EQ(live_contexts(), 4); /* the old pool's contexts are still lent */
    // Both contexts of the old pool are lent, so the rebuild adds two new ones and deletes none: 2
    // + 2 = 4 live.
    EXPECT_EQ(znadmin_control_call_count("context_delete"), 0u);

    PoolLease fresh;
    ASSERT_EQ(pool_lease_acquire(&fresh), 0);
    EXPECT_EQ(fresh.index, 0);
    EXPECT_NE(fresh.context, old_a.context);
    pool_lease_release(&old_a); /* index 0 goes to the old pool, not the new one */
    PoolLease next;
    ASSERT_EQ(pool_lease_acquire(&next), 0);
    // Had the release of old_a cleared slot 0 of the new pool, this acquire would have returned 0.
    // Getting 1 shows that fresh still owns slot 0.
    EXPECT_EQ(next.index, 1);
    EXPECT_EQ(live_contexts(), 4);

    pool_lease_release(&old_b); /* the last lease of the old pool deletes it */
    // Releasing old_a alone deleted nothing. The second release brings the count of lent contexts
    // to zero, and both old contexts go together.
    EXPECT_EQ(znadmin_control_call_count("context_delete"), 2u);
    EXPECT_EQ(live_contexts(), 2);
    pool_lease_release(&fresh);
    pool_lease_release(&next);
    EXPECT_EQ(live_contexts(), 2);
    EXPECT_EQ(live_objects(), 2);
}

TEST_F(PoolLeaseTest, RequestsOfOnePoolRebuildOnce) {
    create(2);
    PoolLease a, b;
    ASSERT_EQ(pool_lease_acquire(&a), 0);
    ASSERT_EQ(pool_lease_acquire(&b), 0);
    pool_lease_release(&a);
    pool_lease_release(&b);
    // Both leases came from the same pool. The first request replaces it, and later requests that
    // name it are merged, even a repeated one from a. Creations stay at 2 + 2 = 4.
    EXPECT_EQ(pool_current_rebuild(&a), POOL_REBUILT);
    EXPECT_EQ(pool_current_rebuild(&b), POOL_REBUILD_MERGED);
    EXPECT_EQ(pool_current_rebuild(&a), POOL_REBUILD_MERGED);
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 4u);
    EXPECT_EQ(live_contexts(), 2);
}

TEST_F(PoolLeaseTest, LateRequestOfAReusedHolderDoesNotRebuild) {
    create(1);
    PoolLease first;
    ASSERT_EQ(pool_lease_acquire(&first), 0);
    pool_lease_release(&first);
    /* The old pool is deleted at once, so its holder serves the new pool. */
    ASSERT_EQ(pool_current_rebuild(&first), POOL_REBUILT);
    PoolLease second;
    ASSERT_EQ(pool_lease_acquire(&second), 0);
    pool_lease_release(&second);
    // The holder is the same for both leases, so comparing holders alone would take the old
    // request for one about the new pool. The generation is what tells them apart.
    EXPECT_EQ(second.holder, first.holder);
    EXPECT_NE(second.generation, first.generation);
    EXPECT_EQ(pool_current_rebuild(&first), POOL_REBUILD_MERGED);
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 2u);
}

TEST_F(PoolLeaseTest, WaiterMovesToTheNewPool) {
    create(1);
    PoolLease held;
    ASSERT_EQ(pool_lease_acquire(&held), 0);
    Gate waiting, rebuilt;
    DelayRecorder delays;
    // Runs during the waiter's sleep. The first sleep reports that the waiter found the pool full,
    // then lasts until the rebuild is done, which fixes the order of the two threads without
    // timing.
    delays.on_delay([&](size_t number) {
        if (number == 1) {
            waiting.open();
            rebuilt.wait();
        }
    });
    PoolLease moved;
    std::thread waiter([&] { EXPECT_EQ(pool_lease_acquire(&moved), 0); });
    waiting.wait();
    PoolLease seen = held;
    EXPECT_EQ(pool_current_rebuild(&seen), POOL_REBUILT);
    rebuilt.open();
    waiter.join();
    // A single sleep is enough: on its next try the waiter looks at the new pool instead of
    // staying with the full one it started on.
    EXPECT_EQ(delays.count(), 1u);
    EXPECT_EQ(moved.index, 0);
    EXPECT_NE(moved.context, held.context);
    // One context is the old one still in held, the other belongs to the new pool and is lent to
    // moved.
    EXPECT_EQ(live_contexts(), 2);
    pool_lease_release(&held);
    EXPECT_EQ(live_contexts(), 1);
    pool_lease_release(&moved);
    // Releasing moved only frees its slot. The current pool keeps its context, while the retired
    // one lost its context on the last release.
    EXPECT_EQ(live_contexts(), 1);
    EXPECT_EQ(live_objects(), 1);
}

TEST_F(PoolLeaseTest, FailedRebuildLeavesNoPoolAndWaitersGiveUp) {
    create(1);
    PoolLease held;
    ASSERT_EQ(pool_lease_acquire(&held), 0);
    Gate waiting, rebuilt;
    DelayRecorder delays;
    delays.on_delay([&](size_t number) {
        if (number == 1) {
            waiting.open();
            rebuilt.wait();
        }
    });
    PoolLease gave_up;
    std::thread waiter([&] { EXPECT_EQ(pool_lease_acquire(&gave_up), -1); });
    waiting.wait();
    // Injected only now, after the first pool exists and the waiter sleeps, so it is the rebuild's
    // creation that fails.
    znadmin_control_fail_always("context_createdefault2", 0, 0x1354A41Eu, "down");
    PoolLease seen = held;
    EXPECT_EQ(pool_current_rebuild(&seen), POOL_REBUILD_FAILED);
    EXPECT_EQ(pool_current_exists(), 0);
    rebuilt.open();
    waiter.join();
    EXPECT_EQ(gave_up.index, -1);
    EXPECT_EQ(pool_current_rebuild(&seen), POOL_REBUILD_MERGED); /* nothing to replace */
    // The failed rebuild still retired the old pool, but its one context stays alive for held
    // until the release below.
    EXPECT_EQ(live_contexts(), 1);
    pool_lease_release(&held);
    EXPECT_EQ(live_contexts(), 0);
    EXPECT_EQ(live_objects(), 0);

    // Removes the lasting creation failure, without which the next create() would fail too.
    znadmin_control_clear("*");
    create(1); /* what the next initialisation does */
    EXPECT_EQ(live_contexts(), 1);
}

TEST_F(PoolLeaseTest, RequestsDuringARebuildWaitForTheNewPool) {
    create(1);
    PoolLease seen;
    ASSERT_EQ(pool_lease_acquire(&seen), 0);
    pool_lease_release(&seen);
    // Set after the first pool is built, so only the rebuild is slowed down.
    znadmin_control_set_latency_us(300000); /* every creation takes 0.3 s */
    std::thread rebuilder([&] { EXPECT_EQ(pool_current_rebuild(&seen), POOL_REBUILT); });
    while (znadmin_control_call_count("context_createdefault2") < 2) std::this_thread::yield();
    // The loop above ends when the second creation is counted: the first came from create(), the
    // second is the rebuild's, now inside its 0.3 s.
    EXPECT_EQ(pool_current_exists(), 1); /* a rebuild under way counts as a pool */
    DelayRecorder delays(false);
    PoolLease during;
    EXPECT_EQ(pool_lease_acquire(&during), 0);
    rebuilder.join();
    // The acquire began while the creation was still sleeping, so it had to wait at least once
    // before it got a context of the new pool.
    EXPECT_GE(delays.count(), 1u);
    EXPECT_NE(during.context, seen.context);
    pool_lease_release(&during);
    znadmin_control_set_latency_us(0);
    EXPECT_EQ(live_contexts(), 1);
}

} /* namespace */
