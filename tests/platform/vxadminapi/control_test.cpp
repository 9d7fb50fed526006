/* The test control of libvxadminapi.so: injected failures (nth call, every
 * call, random, "*"), server outage, latency, call counts and live counts. */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vxadmin_test_util.h"

namespace {

using regtest::ApiTest;
using regtest::Reply;
using regtest::take;

// Adds one known user and two short calls, a read and a write, so that a test can show which
// operation a control setting reaches.
class ControlTest : public ApiTest {
  protected:
    void SetUp() override {
        // The base class set-up has to come first, because the registry is used right after it.
        ApiTest::SetUp();
        registry_.add_user("alice");
    }

    // Makes one user_get call and releases what it handed out, so that repeated lookups leave no
    // live objects behind.
    Reply lookup(const char *name = "alice") {
        znadmin_user user = nullptr;
        znadmin_response response = nullptr;
        Reply reply = take(znadmin_user_get(context_, name, &user, &response), response);
        // A user is handed out exactly when the call succeeds; this is checked for injected
        // failures too.
        EXPECT_EQ(user != nullptr, reply.rc == 1);
        znadmin_free(user);
        return reply;
    }

    // Stores 1, which alice already has, so the call can be repeated without changing what other
    // checks see.
    Reply set_valid() {
        znadmin_response response = nullptr;
        return take(znadmin_user_setaccountvalid(context_, "alice", 1, &response), response);
    }
};

TEST_P(ControlTest, NthCallFailsOnceWithTheChosenResult) {
    // Operations are named like the functions, without the znadmin_ prefix. Both settings stay in
    // force side by side: calls 1, 3 and 5 succeed, call 2 gives -7 and call 4 gives 0 with the
    // reconnect code.
    znadmin_control_fail_nth("user_get", 2, -7, 0xABCD0001u, "injected second");
    znadmin_control_fail_nth("user_get", 4, 0, ZNADMIN_CODE_RECONNECT_NOW, "reconnect");
    EXPECT_EQ(lookup().rc, 1);
    Reply second = lookup();
    EXPECT_EQ(second.rc, -7);
    EXPECT_EQ(second.code, 0xABCD0001u);
    EXPECT_EQ(second.message, "injected second");
    EXPECT_EQ(lookup().rc, 1);
    Reply fourth = lookup();
    EXPECT_EQ(fourth.rc, 0);
    EXPECT_EQ(fourth.code, ZNADMIN_CODE_RECONNECT_NOW);
    EXPECT_EQ(lookup().rc, 1);
    /* Other operations are not touched; every call was counted. */
    EXPECT_EQ(set_valid().rc, 1);
    // The two injected failures are part of the five; a call counts whether or not it reached the
    // registry.
    EXPECT_EQ(znadmin_control_call_count("user_get"), 5u);
    EXPECT_EQ(znadmin_control_call_count("user_setaccountvalid"), 1u);
    EXPECT_EQ(znadmin_control_call_count("user_getaccountvalid"), 0u);
}

TEST_P(ControlTest, InjectedFailureHasNoOtherEffect) {
    znadmin_control_fail_nth("user_setaccountvalid", 1, 0, 0x1000u, "refused");
    znadmin_response response = nullptr;
    // The refused call tried to store 0, so the 1 read from the registry afterwards shows that
    // nothing was written.
    EXPECT_EQ(take(znadmin_user_setaccountvalid(context_, "alice", 0, &response), response).rc, 0);
    EXPECT_EQ(registry_.user_valid("alice"), 1);

    znadmin_control_fail_nth("context_createdefault2", 1, 0, 0x1001u, "no context");
    znadmin_context context = nullptr;
    Reply reply = take(znadmin_context_createdefault2(regtest::kAdmin, regtest::kAdminPassword,
                                                      regtest::kDomain, &context, &response),
                       response);
    EXPECT_EQ(reply.code, 0x1001u);
    // A failed creation hands out no context, so there is nothing to close.
    EXPECT_EQ(context, nullptr);
}

TEST_P(ControlTest, AlwaysAndStarUntilCleared) {
    znadmin_control_fail_always("user_get", 0, 0x2000u, "always");
    EXPECT_EQ(lookup().code, 0x2000u);
    EXPECT_EQ(lookup().code, 0x2000u);
    // A failure set for one operation leaves the others working; the star further down reaches
    // both.
    EXPECT_EQ(set_valid().rc, 1);
    znadmin_control_clear("user_get");
    EXPECT_EQ(lookup().rc, 1);

    znadmin_control_fail_always("*", 0, 0x2001u, "everything");
    EXPECT_EQ(lookup().code, 0x2001u);
    EXPECT_EQ(set_valid().code, 0x2001u);
    znadmin_control_clear("*");
    EXPECT_EQ(set_valid().rc, 1);

    /* "*" counts every operation with a response. */
    uint64_t before = znadmin_control_call_count("*");
    // The position counts from this setting and not from the start of the test, which has already
    // made several calls. The next lookup passes, the write after it is the second call and fails,
    // and the third passes again.
    znadmin_control_fail_nth("*", 2, 0, 0x2002u, "second of all");
    EXPECT_EQ(lookup().rc, 1);
    EXPECT_EQ(set_valid().code, 0x2002u);
    EXPECT_EQ(lookup().rc, 1);
    EXPECT_EQ(znadmin_control_call_count("*"), before + 3);

    /* Unknown names are ignored, not crashed on. */
    znadmin_control_fail_always("no_such_op", 0, 1, "x");
    znadmin_control_fail_always("free", 0, 1, "x");
    EXPECT_EQ(lookup().rc, 1);
}

TEST_P(ControlTest, RandomFailuresFollowTheSeed) {
    // Records 64 lookups as a string, a dot for success and an x for failure, so that two runs can
    // be compared as a whole. Clearing at the end keeps one run from affecting the next.
    auto pattern = [&](uint32_t seed) {
        // The rate is in thousandths: 500 fails about half the calls, while 1000 and 0, used
        // below, fail all and none.
        znadmin_control_fail_random("user_get", 500, seed, 0, 0x3000u, "random");
        std::string seen;
        for (int i = 0; i < 64; ++i) seen += lookup().rc == 1 ? '.' : 'x';
        znadmin_control_clear("user_get");
        return seen;
    };
    std::string first = pattern(42);
    // The same seed has to give the same sequence, so setting the failure again also restarts the
    // generator.
    EXPECT_EQ(pattern(42), first);
    EXPECT_NE(first.find('x'), std::string::npos);
    EXPECT_NE(first.find('.'), std::string::npos);
    znadmin_control_fail_random("user_get", 1000, 1, 0, 0x3000u, "random");
    EXPECT_EQ(lookup().code, 0x3000u);
    znadmin_control_fail_random("user_get", 0, 1, 0, 0x3000u, "random");
    EXPECT_EQ(lookup().rc, 1);
}

TEST_P(ControlTest, ServerDownUntilSwitchedOff) {
    znadmin_control_server_down(1);
    // The braces are evaluated from left to right before the loop body runs, so both calls are
    // made while the server is down.
    for (Reply reply : {lookup(), set_valid()}) {
        EXPECT_EQ(reply.rc, 0);
        EXPECT_EQ(reply.code, ZNADMIN_CODE_SERVER_DOWN);
        EXPECT_EQ(reply.message, "policy server is down");
    }
    znadmin_control_server_down(0);
    EXPECT_EQ(lookup().rc, 1);
    znadmin_control_server_down(1);
    // Reset ends the outage and also clears the counts, which is why the count below is 1 in spite
    // of the earlier lookups.
    znadmin_control_reset();
    EXPECT_EQ(lookup().rc, 1);
    EXPECT_EQ(znadmin_control_call_count("user_get"), 1u);
}

TEST_P(ControlTest, LatencyDelaysEveryOperation) {
    // 30000 microseconds for each of two calls add up to at least 60 ms. There is no upper bound,
    // since a busy machine may take longer.
    znadmin_control_set_latency_us(30000);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lookup().rc, 1);
    EXPECT_EQ(set_valid().rc, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
}

TEST_P(ControlTest, LiveCountsFollowEveryHandOut) {
    // The checks use differences from these starting values, so whatever the fixture already holds
    // does not matter.
    int64_t objects = znadmin_control_live_objects();
    uint64_t frees = znadmin_control_call_count("free");
    registry_.add_group("g1");
    registry_.add_group("g2");
    registry_.add_member("g1", "alice");
    registry_.add_member("g2", "alice");
    uint32_t count = 0;
    char **names = nullptr;
    znadmin_response response = nullptr;
    // Called without take, because the response has to stay live to be counted; the test frees it
    // itself.
    ASSERT_EQ(znadmin_user_getmemberships(context_, "alice", &count, &names, &response), 1);
    /* Response, array and two texts. */
    EXPECT_EQ(znadmin_control_live_objects(), objects + 4);
    znadmin_free(names[0]);
    znadmin_free(names[1]);
    znadmin_free(names);
    znadmin_free(response);
    EXPECT_EQ(znadmin_control_live_objects(), objects);
    EXPECT_EQ(znadmin_control_call_count("free"), frees + 4);
}

/* More threads than the counters have shards, counting at full speed
 * (znadmin_free(NULL) is counted and does nothing else), and responses freed
 * by another thread than the one that got them: the totals stay exact. */
TEST_P(ControlTest, CountsFromManyThreadsAddUp) {
    constexpr int kThreads = 24, kFrees = 20000;
    int64_t objects = znadmin_control_live_objects();
    uint64_t frees = znadmin_control_call_count("free");
    uint64_t lookups = znadmin_control_call_count("user_get");
    // One slot per thread, allocated beforehand, so no two threads write to the same element and
    // the vector does not grow while they run.
    std::vector<znadmin_response> responses(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, &responses, t] {
            for (int i = 0; i < kFrees; ++i) znadmin_free(nullptr);
            znadmin_user user = nullptr;
            // All threads share the fixture's context here. The user is freed by the thread that
            // got it, while the response is left for the main thread.
            if (znadmin_user_get(context_, "alice", &user, &responses[static_cast<size_t>(t)]) == 1)
                znadmin_free(user);
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(znadmin_control_call_count("user_get"), lookups + kThreads);
    // The users are gone by now, so one response per thread remains.
    EXPECT_EQ(znadmin_control_live_objects(), objects + kThreads);
    // These frees on the main thread complete the sum checked below: 20000 null frees, one user
    // and one response for each of 24 threads, 480048 in all.
    for (znadmin_response response : responses) znadmin_free(response);
    EXPECT_EQ(znadmin_control_live_objects(), objects);
    /* Each thread's frees, its user's and the responses. */
    EXPECT_EQ(znadmin_control_call_count("free"), frees + kThreads * (kFrees + 2));
}

// A TEST_P suite runs only where it is instantiated, and instantiating the base fixture's suite
// does not cover this one.
INSTANTIATE_STORAGES(ControlTest);

} /* namespace */
