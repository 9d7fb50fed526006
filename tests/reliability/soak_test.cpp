/* The fault soak: 32 host threads drive the whole road of libTavrel.so on a
 * pool of 4 contexts while a controller thread turns the policy server down
 * and up, makes lookups answer CODE_RECONNECT_NOW, and makes random context
 * creations fail (so that rebuilds and re-initialisations fail too).
 *
 * Throughout, every export must answer one of the results its contract gives
 * it, and a success must hand out the registry's data. Afterwards, once the registry is
 * back, the adapter must still log users in, the registry must count as many
 * live contexts as the current pool holds, and no other registry object may
 * be left once the host has released everything.
 *
 * The run lasts TAVREL_SOAK_SECONDS (environment), or the build's default.
 *
 * Every sleep of the adapter is cut to at most 50 ms. The pool lends a free
 * context to whoever scans first, and a thread that has just given one back
 * scans at once, so with 32 threads on 4 contexts a waiting thread can miss
 * scan after scan while its sleep doubles: at real length it would sleep far
 * past the end of the run (a minute and more). The doubling is left to the
 * adapter; only the sleeps are shorter. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "registry_fixture.h"
#include "vxadminapi_control.h"
#include "vxpthread_observer.h"

namespace {

using tavrel_registry::LoginResult;
using tavrel_registry::Params;
using Clock = std::chrono::steady_clock;

/* Hashing at the store's full strength would make every context creation
 * (and so every rebuild) slow; set before the fixture makes its registry. */
const bool kFastHashes = (setenv("ZNADMIN_HASH_COST", "1", 1), true);

const int kThreads = 32;
const int kPoolSize = 4;

int soak_seconds() {
    const char *text = std::getenv("TAVREL_SOAK_SECONDS");
    int seconds = text != nullptr ? std::atoi(text) : RELIABILITY_SOAK_SECONDS;
    return seconds > 0 ? seconds : 1;
}

std::atomic<uint64_t> cut_sleeps{0};

int capped_delay(const vxpthread_interval *interval, void *) {
    const auto asked =
        std::chrono::seconds(interval->seconds) + std::chrono::nanoseconds(interval->nanoseconds);
    const auto longest = std::chrono::milliseconds(50);
    if (asked <= longest) return 0; /* slept as asked */
    cut_sleeps.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(longest);
    return 1;
}

std::string user_name(int i) { return "user" + std::to_string(i); }

bool is(const char *text, const std::string &expected) {
    return text != nullptr && expected == text;
}

/* What the threads saw; a violation stops nothing but fails the test. */
struct Tally {
    std::atomic<uint64_t> logins_ok{0};
    std::atomic<uint64_t> logins_failed{0};
    std::atomic<uint64_t> calls{0};
    std::mutex mutex;
    std::vector<std::string> violations;

    void violation(const std::string &what) {
        std::lock_guard<std::mutex> lock(mutex);
        if (violations.size() < 20) violations.push_back(what);
    }
    void expect(bool ok, const std::string &what) {
        calls.fetch_add(1, std::memory_order_relaxed);
        if (!ok) violation(what);
    }
};

class Soak : public tavrel_registry::AdapterTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kFastHashes);
        AdapterTest::SetUp();
        registry.add_group("SiebelRole-Admin");
        registry.add_group("staff");
        registry.add_group("SiebelRole-Sales");
        for (int i = 0; i < kThreads; ++i) {
            std::string name = user_name(i);
            registry.add_user(name.c_str());
            registry.set_credential(name.c_str(), "SiebelCred-ServerDataSrc",
                                    (name + "-db").c_str(), "db-secret");
            registry.set_credential(name.c_str(), "SiebelCred-Reports", (name + "-rep").c_str(),
                                    "rep-secret");
            for (const char *group : {"SiebelRole-Admin", "staff", "SiebelRole-Sales"}) {
                registry.add_member(group, name.c_str());
            }
        }
        params = default_params();
        params.set("contextpoolsize", std::to_string(kPoolSize));
        params.set("vxmgrretrytimeout", "1");
    }

    /* One road for one user: login (with the parameters, as a host does on
     * every login), then every other export, everything released. */
    void road(int thread, Tally *tally) {
        const std::string name = user_name(thread);
        const std::string where = name + ": ";
        AdapterUser *user = nullptr;
        char *error = nullptr;
        int32_t rc = api.Login(name.c_str(), "", params_array, &user, &error);
        tally->expect(rc == 0 || rc == 3 || rc == 8,
                      where + "SecurityLogin8 returned " + std::to_string(rc));
        api.FreeErrMessage(error);
        if (rc != 0) {
            tally->logins_failed.fetch_add(1, std::memory_order_relaxed);
            tally->expect(rc != 3 || user == nullptr,
                          where + "SecurityLogin8 returned 3 with a record");
            if (user != nullptr) {
                tally->expect(user->username == nullptr && user->account_status == 0,
                              where + "failed login's record is not empty");
                host_kit::release_user(api, user);
            }
            return;
        }
        tally->logins_ok.fetch_add(1, std::memory_order_relaxed);
        tally->expect(user != nullptr && is(user->username, name) && user->account_status == 1,
                      where + "SecurityLogin8 record");
        if (user == nullptr) return;

        AdapterCredential *credential = nullptr;
        error = nullptr;
        rc = api.GetCredentials(user, "ServerDataSrc", &credential, &error);
        tally->expect(rc == 0 || rc == 7,
                      where + "SecurityGetCredentials8 returned " + std::to_string(rc));
        tally->expect((rc == 0) == (credential != nullptr),
                      where + "SecurityGetCredentials8 output");
        if (credential != nullptr) {
            tally->expect(is(credential->username, name + "-db") &&
                              is(credential->password, "db-secret") &&
                              is(credential->data_source, "ServerDataSrc"),
                          where + "SecurityGetCredentials8 login");
            host_kit::release_credential(api, credential);
        }
        api.FreeErrMessage(error);

        char **roles = nullptr;
        error = nullptr;
        rc = api.GetRoles(user, &roles, &error);
        tally->expect(rc == 0 || rc == 3,
                      where + "SecurityGetRoles8 returned " + std::to_string(rc));
        if (rc == 0) {
            tally->expect(roles != nullptr && is(roles[0], "Admin") && is(roles[1], "Sales") &&
                              roles[2] == nullptr,
                          where + "SecurityGetRoles8 roles");
        } else {
            tally->expect(roles == nullptr, where + "SecurityGetRoles8 failed with a list");
        }
        host_kit::release_roles(api, roles);
        api.FreeErrMessage(error);

        AdapterUserInfo *info = nullptr;
        error = nullptr;
        rc = api.GetUserInfo(user, nullptr, &info, &error);
        tally->expect(rc == 0 || rc == 5,
                      where + "SecurityGetUserInfo8 returned " + std::to_string(rc));
        if (info != nullptr) {
            for (AdapterCredential **slot = info->credentials; slot != nullptr && *slot != nullptr;
                 ++slot) {
                const AdapterCredential *c = *slot;
                bool server = is(c->data_source, "ServerDataSrc") &&
                              is(c->username, name + "-db") && is(c->password, "db-secret");
                bool reports = is(c->data_source, "Reports") && is(c->username, name + "-rep") &&
                               is(c->password, "rep-secret");
                tally->expect(server || reports, where + "SecurityGetUserInfo8 login");
            }
            host_kit::release_user_info(api, info);
        }
        api.FreeErrMessage(error);

        /* Writes back what the user has, so that every road finds the same. */
        std::string server_user = name + "-db";
        std::string reports_user = name + "-rep";
        AdapterCredential server = {const_cast<char *>("db-secret"),
                                    const_cast<char *>("ServerDataSrc"), server_user.data()};
        AdapterCredential reports = {const_cast<char *>("rep-secret"),
                                     const_cast<char *>("Reports"), reports_user.data()};
        AdapterCredential *entries[] = {&server, &reports, nullptr};
        AdapterUserInfo wanted = {1, nullptr, entries, nullptr, const_cast<char *>("pw")};
        error = nullptr;
        rc = api.SetUserInfo(user, nullptr, &wanted, &error);
        tally->expect(rc == 0 || rc == 5,
                      where + "SecuritySetUserInfo8 returned " + std::to_string(rc));
        api.FreeErrMessage(error);

        error = nullptr;
        rc = api.ChangePassword(user, "pw", &error);
        tally->expect(rc == 0 || rc == 4,
                      where + "SecurityChangePassword8 returned " + std::to_string(rc));
        api.FreeErrMessage(error);

        host_kit::release_user(api, user);
    }

    Params params;
    const AdapterParam *params_array = nullptr;
};

/* Turns the registry's faults on and off until the deadline, then leaves
 * the registry healthy. */
void control_faults(Clock::time_point deadline, uint32_t seed) {
    std::mt19937 random(seed);
    auto pause = [&](int low_ms, int high_ms) {
        int ms = std::uniform_int_distribution<int>(low_ms, high_ms)(random);
        std::this_thread::sleep_until(
            std::min(deadline, Clock::now() + std::chrono::milliseconds(ms)));
    };
    while (Clock::now() < deadline) {
        switch (std::uniform_int_distribution<int>(0, 2)(random)) {
            case 0: /* an outage: lookups see CODE_SERVER_DOWN, rebuilds fail */
                znadmin_control_server_down(1);
                pause(200, 1200);
                znadmin_control_server_down(0);
                break;
            case 1: /* the registry asks for new contexts */
                znadmin_control_fail_nth("user_get",
                                         std::uniform_int_distribution<uint32_t>(1, 20)(random), 0,
                                         ZNADMIN_CODE_RECONNECT_NOW, "reconnect now");
                break;
            default: /* creations fail at random, while lookups ask for rebuilds */
                znadmin_control_fail_random("context_createdefault2", 300,
                                            static_cast<uint32_t>(random()), 0, 0x2001u,
                                            "context creation refused");
                for (int i = 0; i < 3; ++i) {
                    znadmin_control_fail_nth("user_get",
                                             std::uniform_int_distribution<uint32_t>(1, 10)(random),
                                             0, ZNADMIN_CODE_RECONNECT_NOW, "reconnect now");
                    pause(100, 400);
                }
                znadmin_control_clear("context_createdefault2");
                break;
        }
        pause(100, 500);
    }
    znadmin_control_server_down(0);
    znadmin_control_clear("*");
}

TEST_F(Soak, ThirtyTwoThreadsThroughOutagesAndRebuilds) {
    params_array = params.data();
    LoginResult first = login(user_name(0).c_str(), params);
    ASSERT_EQ(first.rc, 0);
    ASSERT_EQ(tavrel_registry::live_contexts(), kPoolSize);

    vxpthread_observer_set(capped_delay, nullptr);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(soak_seconds());
    Tally tally;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([this, i, deadline, &tally] {
            while (Clock::now() < deadline) road(i, &tally);
        });
    }
    std::thread controller(control_faults, deadline, static_cast<uint32_t>(std::random_device{}()));
    controller.join();
    for (std::thread &t : threads) t.join();
    vxpthread_observer_set(nullptr, nullptr);

    for (const std::string &violation : tally.violations) ADD_FAILURE() << violation;
    EXPECT_GT(tally.logins_ok.load(), 0u);
    EXPECT_GT(tally.logins_failed.load(), 0u) << "the faults never reached a login";
    EXPECT_GT(znadmin_control_call_count("context_createdefault2"),
              static_cast<uint64_t>(2 * kPoolSize))
        << "no pool was ever rebuilt";
    std::printf(
        "%llu good logins, %llu failed, %llu answers checked, %llu contexts created, "
        "%llu sleeps cut short\n",
        static_cast<unsigned long long>(tally.logins_ok.load()),
        static_cast<unsigned long long>(tally.logins_failed.load()),
        static_cast<unsigned long long>(tally.calls.load()),
        static_cast<unsigned long long>(znadmin_control_call_count("context_createdefault2")),
        static_cast<unsigned long long>(cut_sleeps.load()));

    /* The registry is back: logins work again (initialising anew if the last
     * rebuild failed), and only the current pool's contexts are alive. */
    LoginResult again = login(user_name(1).c_str(), params);
    EXPECT_EQ(again.rc, 0);
    if (again.rc != 0) again = login(user_name(1).c_str(), params);
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(again.status(), 1);
    again = LoginResult();
    first = LoginResult();
    EXPECT_EQ(tavrel_registry::live_contexts(), kPoolSize);
    EXPECT_EQ(tavrel_registry::live_objects(), tavrel_registry::live_contexts())
        << "registry objects left beyond the pool's contexts";
}

} /* namespace */
