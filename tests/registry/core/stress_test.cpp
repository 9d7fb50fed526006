/* Many logins at once on a small pool while the registry asks, at random,
 * for the pool to be rebuilt. Meant for the ThreadSanitizer build too: it
 * must end without a deadlock or a report, every login must be answered as
 * specified, and in the end exactly the current pool's contexts may live. */
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "first_failure.h"
#include "registry_fixture.h"
#include "vxadminapi_control.h"
#include "vxpthread_observer.h"

namespace {

using tavrel_registry::AdapterTest;
using tavrel_registry::LoginResult;
using tavrel_registry::NewUser;
using tavrel_registry::Params;

constexpr int kThreads = 16;
constexpr int kPoolSize = 2;
constexpr auto kRunFor = std::chrono::seconds(4);
constexpr auto kDeadlockAfter = std::chrono::seconds(120);
constexpr char kReconnectMessage[] = "reconnect now";
constexpr char kServerDownMessage[] = "policy server is down";

std::atomic<uint64_t> pool_waits{0};

/* Waits in the pool are compressed to a millisecond so that the run does
 * many rounds; the doubling itself is left to the adapter. */
int short_delay(const vxpthread_interval *, void *) {
    pool_waits.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

struct Tally {
    std::atomic<uint64_t> active{0}, suspended{0}, unknown{0}, injected{0};
    tavrel_test::FirstFailure wrong; /* answers that are none of the above */
};

class StressTest : public AdapterTest {};

TEST_F(StressTest, LoginsDuringRandomRebuildsStayCorrectAndLeakNothing) {
    registry.add_user("alice");
    registry.add_user(NewUser("bob").suspended());
    Params params = default_params();
    params.set("contextpoolsize", std::to_string(kPoolSize)).set("vxmgrretrytimeout", "1");
    ASSERT_EQ(login("alice", params).rc, 0);
    znadmin_control_reset();
    vxpthread_observer_set(short_delay, nullptr);

    znadmin_control_fail_random("user_get", 15, 20240611u, 0, ZNADMIN_CODE_RECONNECT_NOW,
                                kReconnectMessage);
    Tally tally;
    std::atomic<bool> stop{false};
    std::atomic<int> running{kThreads};
    std::mutex done_mutex;
    std::condition_variable done;

    auto worker = [&](int id) {
        const char *const names[] = {"alice", "bob", "carol"};
        for (uint64_t i = static_cast<uint64_t>(id); !stop.load(); ++i) {
            const char *name = names[i % 3];
            LoginResult r = tavrel_registry::call_login(api, name, nullptr);
            bool injected = r.error == kReconnectMessage || r.error == kServerDownMessage;
            if (r.rc == 0 && r.user != nullptr && r.username() == name && !r.error &&
                r.status() == (i % 3 == 0 ? 1 : 2)) {
                (i % 3 == 0 ? tally.active : tally.suspended).fetch_add(1);
            } else if (r.rc == 8 && r.user != nullptr && r.user->username == nullptr &&
                       r.status() == 0 && r.error && (injected || i % 3 == 2)) {
                (injected ? tally.injected : tally.unknown).fetch_add(1);
            } else {
                tally.wrong.note(
                    std::string("login ") + std::to_string(i) + " as " + name + ": rc " +
                    std::to_string(r.rc) + ", status " + std::to_string(r.status()) + ", user " +
                    r.username().value_or("(null)") + ", error " + r.error.value_or("(none)"));
            }
        }
        if (running.fetch_sub(1) == 1) {
            std::lock_guard<std::mutex> lock(done_mutex);
            done.notify_all();
        }
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);

    /* Now and then the server goes down for one lookup (a one-second wait). */
    std::mt19937 random(7u);
    auto deadline = std::chrono::steady_clock::now() + kRunFor;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 300));
        znadmin_control_fail_nth("user_get", static_cast<uint32_t>(1 + random() % 20), 0,
                                 ZNADMIN_CODE_SERVER_DOWN, kServerDownMessage);
    }
    stop.store(true);
    {
        std::unique_lock<std::mutex> lock(done_mutex);
        if (!done.wait_for(lock, kDeadlockAfter, [&] { return running.load() == 0; })) {
            std::fprintf(stderr, "logins still running after %lld s: deadlock\n",
                         static_cast<long long>(kDeadlockAfter.count()));
            std::abort();
        }
    }
    for (auto &thread : threads) thread.join();
    vxpthread_observer_set(nullptr, nullptr);
    znadmin_control_clear("*");

    EXPECT_EQ(tally.wrong.count(), 0) << "first: " << tally.wrong.first();
    EXPECT_GT(tally.active.load(), 0u);
    EXPECT_GT(tally.suspended.load(), 0u);
    EXPECT_GT(tally.unknown.load(), 0u);
    EXPECT_GT(tally.injected.load(), 0u);
    EXPECT_GT(pool_waits.load(), 0u);
    EXPECT_GE(znadmin_control_call_count("context_createdefault2"), uint64_t{kPoolSize});
    /* Every retired pool was deleted exactly once, and only the current one lives. */
    EXPECT_EQ(znadmin_control_call_count("context_delete"),
              znadmin_control_call_count("context_createdefault2"));
    EXPECT_EQ(tavrel_registry::live_contexts(), kPoolSize);
    EXPECT_EQ(tavrel_registry::live_objects(), kPoolSize);
    std::printf(
        "active %llu, suspended %llu, unknown %llu, injected %llu, pools made %llu, "
        "pool waits %llu\n",
        static_cast<unsigned long long>(tally.active.load()),
        static_cast<unsigned long long>(tally.suspended.load()),
        static_cast<unsigned long long>(tally.unknown.load()),
        static_cast<unsigned long long>(tally.injected.load()),
        static_cast<unsigned long long>(znadmin_control_call_count("context_createdefault2") /
                                        kPoolSize),
        static_cast<unsigned long long>(pool_waits.load()));
    EXPECT_EQ(login("alice").rc, 0);
}

} /* namespace */
