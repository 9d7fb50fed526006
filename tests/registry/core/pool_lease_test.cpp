/* The current pool, leases and rebuilds: pool.cpp, pool_lease.cpp and
 * settings.cpp linked into the test, over the real platform libraries. */
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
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
#include "trace_file.h"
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
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }
    /* False when it stays shut that long. */
    bool wait_for(std::chrono::milliseconds most) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, most, [this] { return open_; });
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

/* The old pool's contexts hold the process's connections to the registry
 * file: no new context opens while one of them is still lent. */
TEST_F(PoolLeaseTest, RebuildWaitsForTheOldPoolsLeasesBeforeItCreates) {
    create(2);
    PoolLease old_a, old_b;
    ASSERT_EQ(pool_lease_acquire(&old_a), 0);
    ASSERT_EQ(pool_lease_acquire(&old_b), 0);
    PoolLease seen = old_a;
    std::atomic<int> outcome{-1};
    std::thread rebuilder([&] { outcome.store(pool_current_rebuild(&seen)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 2u);
    pool_lease_release(&old_a);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(outcome.load(), -1);
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 2u);
    EXPECT_EQ(znadmin_control_call_count("context_delete"), 0u);
    pool_lease_release(&old_b); /* the last lease deletes the old pool; then the new one */
    rebuilder.join();
    EXPECT_EQ(outcome.load(), POOL_REBUILT);
    EXPECT_EQ(znadmin_control_call_count("context_delete"), 2u);
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 4u);
    PoolLease fresh;
    ASSERT_EQ(pool_lease_acquire(&fresh), 0);
    EXPECT_EQ(fresh.index, 0);
    pool_lease_release(&fresh);
    EXPECT_EQ(live_contexts(), 2);
    EXPECT_EQ(live_objects(), 2);
}

/* A lease that outlasts the wait fails the rebuild: no pool, and no new
 * context beside the old one. The next initialisation waits again. */
TEST_F(PoolLeaseTest, LeaseOutlastingTheWaitFailsTheRebuild) {
    create(1);
    pool_set_retire_wait_ms(200);
    PoolLease held;
    ASSERT_EQ(pool_lease_acquire(&held), 0);
    PoolLease seen = held;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pool_current_rebuild(&seen), POOL_REBUILD_FAILED);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(pool_current_exists(), 0);
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 1u);
    pool_install_lock();
    EXPECT_EQ(pool_current_create(), -1); /* still lent */
    pool_install_unlock();
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 1u);
    pool_lease_release(&held);
    EXPECT_EQ(live_contexts(), 0);
    create(1);
    EXPECT_EQ(live_contexts(), 1);
    pool_set_retire_wait_ms(10000);
}

/* The registry handles of this process on `path`: each keeps one O_PATH
 * descriptor of its file. */
int handles_on(const std::string &path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return -1;
    int found = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        char target[PATH_MAX];
        ssize_t length = readlink(entry.path().c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        if (std::string(target) != resolved) continue;
        std::string info =
            tavrel_test::read_file("/proc/self/fdinfo/" + entry.path().filename().string());
        size_t flags = info.find("flags:");
        if (flags != std::string::npos &&
            (strtoul(info.c_str() + flags + 6, nullptr, 8) & O_PATH) != 0)
            ++found;
    }
    return found;
}

/* Rebuilds on the same file while a lease is out: the old pool's contexts
 * are gone before the new ones open, so the process keeps as many
 * connections to the file as the pool has contexts, however many rebuilds
 * there were (their connections once piled up in the file's shared group). */
TEST_F(PoolLeaseTest, RebuildsWhileLeasesAreOutLeaveNoConnectionsBehind) {
    create(4);
    const int fixture_handles = handles_on(registry.path());
    PoolLease warm;
    ASSERT_EQ(pool_lease_acquire(&warm), 0);
    pool_lease_release(&warm);
    for (int round = 0; round < 5; ++round) {
        PoolLease slow;
        ASSERT_EQ(pool_lease_acquire(&slow), 0);
        PoolLease seen = slow;
        std::thread giver([&slow] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            pool_lease_release(&slow);
        });
        EXPECT_EQ(pool_current_rebuild(&seen), POOL_REBUILT);
        giver.join();
    }
    EXPECT_EQ(handles_on(registry.path()) - fixture_handles, 0);
    EXPECT_EQ(live_contexts(), 4);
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
    std::thread rebuilder([&] { EXPECT_EQ(pool_current_rebuild(&seen), POOL_REBUILT); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pool_lease_release(&held); /* the old pool goes; the rebuild makes the new one */
    rebuilder.join();
    EXPECT_EQ(live_contexts(), 1);
    rebuilt.open();
    waiter.join();
    EXPECT_EQ(delays.count(), 1u);
    EXPECT_EQ(moved.index, 0);
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 2u);
    pool_lease_release(&moved);
    EXPECT_EQ(live_contexts(), 1);
    EXPECT_EQ(live_objects(), 1);
}

/* A waiter queued in a pool that a rebuild retires may have the old pool's
 * slot held for it when that pool goes; in the new pool (the same holder,
 * reused) it must start afresh, not take that index as its own while
 * another borrower may be lent it too. */
TEST_F(PoolLeaseTest, ASlotHeldInARetiredPoolIsNotTakenInTheNewOne) {
    create(1);
    PoolLease held;
    ASSERT_EQ(pool_lease_acquire(&held), 0);
    Gate aged, rebuilt, third_waits;
    std::atomic<size_t> moved_delays{0};
    std::atomic<bool> third_started{false};
    DelayRecorder delays;
    /* The waiter joins the queue at its second scan; after four more scans
     * in vain it is first in line for the next release wherever its scan. */
    const size_t kAgedAt = 2 + VXADMIN_POOL_AGED_SCANS;
    delays.on_delay([&](size_t number) {
        if (third_started.load()) {
            third_waits.open();
            return;
        }
        moved_delays = number;
        if (number == kAgedAt) {
            aged.open();
            rebuilt.wait();
        }
    });
    PoolLease moved;
    std::thread waiter([&] { EXPECT_EQ(pool_lease_acquire(&moved), 0); });
    aged.wait();
    PoolLease seen = held;
    std::thread rebuilder([&] { EXPECT_EQ(pool_current_rebuild(&seen), POOL_REBUILT); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    /* Held for the waiter, then the old pool goes and the new one comes. */
    pool_lease_release(&held);
    rebuilder.join();
    rebuilt.open();
    waiter.join();
    EXPECT_EQ(moved_delays.load(), kAgedAt);
    EXPECT_EQ(moved.index, 0);
    /* The only context is lent: another borrower must wait for it. */
    third_started = true;
    PoolLease third;
    std::thread other([&] { EXPECT_EQ(pool_lease_acquire(&third), 0); });
    EXPECT_TRUE(third_waits.wait_for(std::chrono::seconds(5)))
        << "a second borrower was lent the context in use";
    pool_lease_release(&moved);
    other.join();
    EXPECT_EQ(third.index, 0);
    pool_lease_release(&third);
    EXPECT_EQ(live_contexts(), 1);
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
    znadmin_control_fail_always("context_createdefault2", 0, 0x1354A41Eu, "down");
    PoolLease seen = held;
    std::thread rebuilder([&] { EXPECT_EQ(pool_current_rebuild(&seen), POOL_REBUILD_FAILED); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pool_lease_release(&held); /* the old pool goes; then the creation fails */
    rebuilder.join();
    EXPECT_EQ(pool_current_exists(), 0);
    rebuilt.open();
    waiter.join();
    EXPECT_EQ(gave_up.index, -1);
    EXPECT_EQ(pool_current_rebuild(&seen), POOL_REBUILD_MERGED); /* nothing to replace */
    EXPECT_EQ(live_contexts(), 0);
    EXPECT_EQ(live_objects(), 0);

    znadmin_control_clear("*");
    create(1); /* what the next initialisation does */
    EXPECT_EQ(live_contexts(), 1);
}

/* A request saw the server go away and waits before it rebuilds: the pool's
 * contexts are not lent meanwhile, and requests take the new pool's. */
TEST_F(PoolLeaseTest, RequestsWaitForARebuildThatIsDue) {
    create(2);
    PoolLease seen;
    ASSERT_EQ(pool_lease_acquire(&seen), 0);
    pool_lease_release(&seen);
    pool_current_rebuild_due(&seen);
    EXPECT_EQ(pool_current_exists(), 1);
    DelayRecorder delays;
    delays.on_delay([&](size_t number) {
        if (number == 2) {
            EXPECT_EQ(pool_current_rebuild(&seen), POOL_REBUILT);
        }
    });
    PoolLease after;
    ASSERT_EQ(pool_lease_acquire(&after), 0);
    EXPECT_EQ(delays.count(), 2u);
    EXPECT_FALSE(after.holder == seen.holder && after.generation == seen.generation);
    pool_lease_release(&after);

    /* A mark on a pool that has been replaced changes nothing. */
    pool_current_rebuild_due(&seen);
    PoolLease again;
    ASSERT_EQ(pool_lease_acquire(&again), 0);
    EXPECT_EQ(delays.count(), 2u);
    EXPECT_EQ(again.generation, after.generation);
    pool_lease_release(&again);
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 4u);
    EXPECT_EQ(live_contexts(), 2);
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
