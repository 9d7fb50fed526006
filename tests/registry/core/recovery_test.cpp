/* Server recovery end to end: the registry answers a lookup with a recovery
 * code and the adapter rebuilds its pool. */
#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry_fixture.h"
#include "vxadminapi_control.h"

namespace {

using tavrel_registry::AdapterTest;
using tavrel_registry::live_contexts;
using tavrel_registry::live_objects;
using tavrel_registry::LoginResult;
using tavrel_registry::Params;
using Lines = std::vector<std::string>;

// Both codes have the top bit clear, so the signed cast in error_line() leaves their value
// unchanged.
constexpr uint32_t kReconnectNow = 0x106520EBu;
constexpr uint32_t kServerDown = 0x1354A41Eu;

// Builds the trace line expected for a failed lookup. The code is printed as signed decimal, not
// hex: for kReconnectNow the line ends in " (275063019)".
std::string error_line(const std::string &message, uint32_t code) {
    return "createNewUser(): error building user object: " + message + " (" +
           std::to_string(static_cast<int32_t>(code)) + ")";
}

/* The recovery codes are injected through the registry library's controls,
 * which answer alike on either storage: the suite runs on both. */
class RecoveryTest : public tavrel_registry::StorageTest<> {
  protected:
    /* Initialises with a pool of `size` and returns the trace mark. */
    size_t initialise(const char *size = "5", const char *retry = nullptr) {
        // The login with parameters is what makes the adapter build its pool, so the user must
        // exist first for it to return 0.
        registry.add_user("alice");
        Params params = default_params();
        params.set("contextpoolsize", size);
        // With a null `retry` the value from default_params() stays in force.
        if (retry != nullptr) params.set("vxmgrretrytimeout", retry);
        EXPECT_EQ(login("alice", params).rc, 0);
        // Zeroes the call counts after the first pool is built, so that a test counts only the
        // creations and deletions of its own rebuild.
        znadmin_control_reset();
        // The mark is the trace length so far; trace_from(mark) then leaves out the lines of the
        // initialisation.
        return trace().size();
    }
};

TEST_P(RecoveryTest, ReconnectNowRebuildsAtOnceAndTheLoginStillFails) {
    size_t mark = initialise();
    // Only the first lookup from here on fails, so the login at the end of the test succeeds
    // without clearing anything.
    znadmin_control_fail_nth("user_get", 1, 0, kReconnectNow, "reconnect, please");
    auto start = std::chrono::steady_clock::now();
    LoginResult r = login("alice");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.rc, 8);
    // Asserted, not just expected, because the next line dereferences r.user. A failed lookup
    // still hands back a record, with a null username and status 0.
    ASSERT_TRUE(r.user_written);
    EXPECT_EQ(r.user->username, nullptr);
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.error, "reconnect, please");
    // The whole trace is compared, so a "Waiting before retry" line would fail the test as surely
    // as a missing line.
    EXPECT_EQ(
        trace_from(mark),
        (Lines{"createNewUser(): entry.", "Username: alice",
               error_line("reconnect, please", kReconnectNow),
               "createNewUser(): vxmgrd [may be] back.  Retrying connection.",
               "createNewUser(): context pool recreated.", "createNewUser(): exit.",
               "SecurityLogin8(): alice: user is unknown.", "Exit SecurityLogin8(): rc = 8"}));
    EXPECT_LT(took, std::chrono::seconds(5)); /* no retry wait */
    // Five deletions and five creations for a pool of five: the whole pool is replaced, not just
    // the context that saw the code.
    EXPECT_EQ(znadmin_control_call_count("context_delete"), 5u);
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 5u);
    EXPECT_EQ(znadmin_control_call_count("user_get"), 1u); /* the lookup is not repeated */
    EXPECT_EQ(live_contexts(), 5);
    // An object left over from the failed lookup would push this count above the pool size.
    EXPECT_EQ(live_objects(), 5);
    EXPECT_EQ(login("alice").rc, 0); /* the new pool serves */
}

TEST_P(RecoveryTest, ServerDownWaitsTheRetryTimeoutThenRebuilds) {
    // Two contexts and a retry timeout of one second, which keeps the real wait in this test
    // short.
    size_t mark = initialise("2", "1");
    znadmin_control_fail_nth("user_get", 1, 0, kServerDown, "policy server is down");
    auto start = std::chrono::steady_clock::now();
    LoginResult r = login("alice");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.rc, 8);
    EXPECT_EQ(r.error, "policy server is down");
    EXPECT_EQ(
        trace_from(mark),
        (Lines{"createNewUser(): entry.", "Username: alice",
               error_line("policy server is down", kServerDown),
               "createNewUser(): vxmgrd down.  Waiting before retry.",
               "createNewUser(): vxmgrd [may be] back.  Retrying connection.",
               "createNewUser(): context pool recreated.", "createNewUser(): exit.",
               "SecurityLogin8(): alice: user is unknown.", "Exit SecurityLogin8(): rc = 8"}));
    // Only a lower bound is checked, since a loaded machine may stretch the wait.
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_EQ(znadmin_control_call_count("context_delete"), 2u);
    EXPECT_EQ(live_contexts(), 2);
}

TEST_P(RecoveryTest, NegativeRetryTimeoutDoesNotWait) {
    size_t mark = initialise("1", "-1");
    znadmin_control_fail_nth("user_get", 1, 0, kServerDown, "policy server is down");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(login("alice").rc, 8);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    Lines lines = trace_from(mark);
    // The negative timeout drops the wait but not the rebuild, which must still be traced.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "createNewUser(): context pool recreated."),
              lines.end());
}

TEST_P(RecoveryTest, FailedRebuildLeavesNoPoolUntilTheNextLoginWithParameters) {
    size_t mark = initialise("3");
    znadmin_control_fail_nth("user_get", 1, 0, kReconnectNow, "reconnect");
    // Every creation fails, so the rebuild stops at context 0, the index seen in the trace below.
    znadmin_control_fail_always("context_createdefault2", 0, kServerDown, "still down");
    LoginResult r = login("alice");
    EXPECT_EQ(r.rc, 8);
    Lines lines = trace_from(mark);
    // Guards the begin() + 3 below, which skips the entry, user name and error lines. The
    // comparison itself then fixes the exact length: three skipped lines plus seven.
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(
        Lines(lines.begin() + 3, lines.end()),
        (Lines{"createNewUser(): vxmgrd [may be] back.  Retrying connection.",
               "vxadmin_pool_new(): could not create context (0).  Error was:",
               "vxadmin_pool_new(): still down", "createNewUser(): error recreating context pool.",
               "createNewUser(): exit.", "SecurityLogin8(): alice: user is unknown.",
               "Exit SecurityLogin8(): rc = 8"}));
    // The old contexts are gone although no new ones could be made; a failed rebuild does not fall
    // back to the old pool.
    EXPECT_EQ(live_contexts(), 0);
    EXPECT_EQ(live_objects(), 0);

    /* No pool: without parameters every login finds no connection. */
    mark = trace().size();
    // Ends before createNewUser() is entered: the exit line is the only trace, and the result is 3
    // without a record, not 8 with an empty one.
    LoginResult none = login("alice");
    EXPECT_EQ(none.rc, 3);
    EXPECT_FALSE(none.user_written);
    EXPECT_EQ(trace_from(mark), Lines{"Exit SecurityLogin8(): rc = 3"});

    /* With parameters the adapter initialises again. */
    znadmin_control_clear("*");
    mark = trace().size();
    Params params = default_params();
    params.set("contextpoolsize", "2");
    LoginResult again = login("alice", params);
    EXPECT_EQ(again.rc, 0);
    lines = trace_from(mark);
    ASSERT_FALSE(lines.empty());
    // This line at the front shows that the login went through initialisation again and did not
    // just find a pool.
    EXPECT_EQ(lines.front(), "SecurityLogin8(): trace initialized.");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "SecurityLogin8(): pool size = 2"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "SecurityLogin8(): context pool created."),
              lines.end());
    EXPECT_EQ(live_contexts(), 2);
}

TEST_P(RecoveryTest, OtherCodesDoNotRebuild) {
    size_t mark = initialise();
    // This code differs from kServerDown in its last byte only, so the test also shows that near
    // neighbours are not taken for recovery codes.
    znadmin_control_fail_nth("user_get", 1, 0, 0x1354A40Au, "database error");
    LoginResult r = login("alice");
    EXPECT_EQ(r.rc, 8);
    EXPECT_EQ(r.error, "database error");
    EXPECT_EQ(
        trace_from(mark),
        (Lines{"createNewUser(): entry.", "Username: alice",
               error_line("database error", 0x1354A40Au), "createNewUser(): exit.",
               "SecurityLogin8(): alice: user is unknown.", "Exit SecurityLogin8(): rc = 8"}));
    EXPECT_EQ(znadmin_control_call_count("context_delete"), 0u);
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 0u);
}

TEST_P(RecoveryTest, LoginWaitingOnAPoolWhoseRebuildFailsEndsWithThreeAndNoRecord) {
    initialise("1");
    /* The first login holds the only context for 0.5 s, then sees a recovery
     * code and fails to rebuild; the second waits for that context meanwhile. */
    znadmin_control_set_latency_us(500000);
    znadmin_control_fail_nth("user_get", 1, 0, kReconnectNow, "reconnect");
    znadmin_control_fail_always("context_createdefault2", 0, kServerDown, "still down");
    tavrel_registry::DelayRecorder delays(false);
    std::thread holder([&] { EXPECT_EQ(login("alice").rc, 8); });
    while (znadmin_control_call_count("user_get") < 1) std::this_thread::yield();
    // Starts only once the holder's lookup has been counted, so the holder already has the
    // context. Otherwise this login could take it and receive the injected code itself.
    LoginResult waiting = login("alice");
    holder.join();
    // Shows that the second login really waited in the pool and did not arrive after the failed
    // rebuild.
    EXPECT_GE(delays.count(), 1u);
    EXPECT_EQ(waiting.rc, 3);
    EXPECT_FALSE(waiting.user_written);
    ASSERT_TRUE(waiting.error.has_value());
    EXPECT_NE(waiting.error->find("not connected"), std::string::npos);
    // The one lookup is the holder's; the waiting login gave up before making its own.
    EXPECT_EQ(znadmin_control_call_count("user_get"), 1u);
    Lines lines = trace();
    // Unlike a login that starts without a pool, this one was already inside createNewUser() when
    // the pool vanished, so the reason is traced there.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "createNewUser(): registry is not connected."),
              lines.end());
    EXPECT_EQ(live_contexts(), 0);
}

TEST_P(RecoveryTest, RequestsThatSeeRecoveryCodesTogetherRebuildOnce) {
    initialise("4");
    /* Four logins take the four contexts at once and all get a recovery code. */
    znadmin_control_set_latency_us(500000);
    // Fails every lookup, since a single injected failure would reach just one of the four
    // threads.
    znadmin_control_fail_always("user_get", 0, kReconnectNow, "reconnect");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] { EXPECT_EQ(login("alice").rc, 8); });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(znadmin_control_call_count("user_get"), 4u);
    /* All four lent contexts of one pool: the first rebuild replaces it, the
     * other three find it replaced and do not rebuild again. */
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 4u);
    EXPECT_EQ(znadmin_control_call_count("context_delete"), 4u);
    Lines lines = trace();
    // Each of the four logins traces this line, including the three that found the pool already
    // replaced, so it counts logins and not rebuilds.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "createNewUser(): context pool recreated."),
              4);
    znadmin_control_set_latency_us(0);
    znadmin_control_clear("*");
    EXPECT_EQ(live_contexts(), 4);
    EXPECT_EQ(login("alice").rc, 0);
}

/* While the thread that saw the server go away waits the retry timeout, the
 * pool's contexts are those that lost it: a login arriving then waits for the
 * rebuild and is answered by the new pool, instead of failing on an old
 * context too. */
TEST_P(RecoveryTest, LoginDuringTheRetryWaitIsAnsweredByTheRebuiltPool) {
    // With two contexts one is still free while the first login waits, so the second login is held
    // back by the pending rebuild and not by an empty pool.
    initialise("2", "1");
    znadmin_control_server_down(1);
    std::thread first([&] { EXPECT_EQ(login("alice").rc, 8); });
    const std::string waiting = "createNewUser(): vxmgrd down.  Waiting before retry.";
    // Bounds the polling, so that a missing trace line fails the test instead of hanging it.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < give_up) {
        Lines lines = trace();
        seen = std::find(lines.begin(), lines.end(), waiting) != lines.end();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The thread must be joined before FAIL() returns, because destroying a joinable std::thread
    // terminates the process.
    if (!seen) {
        znadmin_control_server_down(0);
        first.join();
        FAIL() << "the first login never waited before its retry";
    }
    // Written by the second thread and read only after its join, so it needs no lock.
    LoginResult during;
    std::thread second([&] { during = login("alice"); });
    // Long enough for the second login to arrive while the server is still down, and well inside
    // the first login's one-second wait, so the server is back when the pool is rebuilt.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    znadmin_control_server_down(0); /* back before the rebuild */
    first.join();
    second.join();
    EXPECT_EQ(during.rc, 0);
    EXPECT_EQ(during.status(), 1);
    // One failed lookup by the first login and one successful lookup by the second, on the new
    // pool.
    EXPECT_EQ(znadmin_control_call_count("user_get"), 2u);
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 2u); /* one rebuild */
    EXPECT_EQ(live_contexts(), 2);
}

// TEST_P bodies run only when the suite is instantiated, so without this line none of the tests
// above would execute.
INSTANTIATE_STORAGES(RecoveryTest);

} /* namespace */
