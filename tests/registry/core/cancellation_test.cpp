/* Host threads cancelled in the middle of their calls: inside a registry
 * call, holding a context of the pool, or waiting for one. None may take a
 * context with it or leave one inside a call: afterwards the pool is whole
 * and the next login is answered at once. */
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry_fixture.h"
#include "vxadminapi_control.h"

#if defined(__SANITIZE_ADDRESS__)
#define CANCELLATION_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CANCELLATION_UNDER_ASAN 1
#endif
#endif

namespace {

using tavrel_registry::AdapterTest;
using tavrel_registry::LoginResult;
using tavrel_registry::Params;

constexpr int kThreads = 100;
constexpr int kPoolSize = 4;

const host_kit::AdapterExports *g_api = nullptr;
std::atomic<int> g_started{0};

/* A host thread: logins and credential fetches, until it is cancelled; it
 * looks for a cancel between requests too, as a host's own work would. */
void *host_thread(void *) {
    g_started.fetch_add(1);
    for (;;) {
        pthread_testcancel();
        LoginResult r = tavrel_registry::call_login(*g_api, "alice", nullptr);
        if (r.rc != 0) continue;
        AdapterCredential *credential = nullptr;
        char *error = nullptr;
        g_api->GetCredentials(r.user, "ServerDataSrc", &credential, &error);
        if (credential != nullptr) host_kit::release_credential(*g_api, credential);
        if (error != nullptr) g_api->FreeErrMessage(error);
    }
    return nullptr;
}

class CancellationTest : public AdapterTest {};

TEST_F(CancellationTest, CancelledThreadsLeaveThePoolWhole) {
#ifdef CANCELLATION_UNDER_ASAN
    /* The unwinding of a cancelled thread has AddressSanitizer report its
     * own sigaltstack call (stack-buffer-underflow in the interceptor). */
    GTEST_SKIP() << "AddressSanitizer misreports the unwinding of cancelled threads";
#endif
    registry.add_user("alice");
    registry.set_credential("alice", "SiebelCred-ServerDataSrc", "ALICE_DB", "pw");
    Params params = default_params();
    params.set("contextpoolsize", std::to_string(kPoolSize));
    ASSERT_EQ(login("alice", params).rc, 0);
    /* Every registry call sleeps (a cancellation point) while it holds its
     * context: most threads wait for one of the four, a few hold one. */
    znadmin_control_set_latency_us(2000);
    g_api = &api;
    std::vector<pthread_t> threads(kThreads);
    for (pthread_t &thread : threads)
        ASSERT_EQ(pthread_create(&thread, nullptr, host_thread, nullptr), 0);
    while (g_started.load() < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (pthread_t &thread : threads) pthread_cancel(thread);
    for (pthread_t &thread : threads) pthread_join(thread, nullptr);
    znadmin_control_set_latency_us(0);

    auto next = std::async(std::launch::async, [this] { return login("alice").rc; });
    if (next.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "the login after the cancellations is still waiting for a context\n");
        std::_Exit(1);
    }
    EXPECT_EQ(next.get(), 0);
    EXPECT_EQ(tavrel_registry::live_contexts(), kPoolSize);
}

} /* namespace */
