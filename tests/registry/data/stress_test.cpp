/* Sixteen host threads mixing logins, credential fetches, user information,
 * roles, password changes and user-information updates over a pool of three
 * contexts, while the registry refuses calls at random and answers lookups
 * with the recovery codes (pool rebuilds, some of which fail and leave no pool
 * until a login initialises again). Run under ThreadSanitizer to catch races;
 * in every build the results must stay within what each export may return,
 * and once the faults stop the adapter must work again with every registry
 * object and context accounted for. */
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data_support.h"
#include "vxadminapi_control.h"
#include "vxpthread_observer.h"

namespace {

using tavrel_data::cred;
using tavrel_data::Credential;
using tavrel_data::DataTest;
using tavrel_data::HostUserInfo;
using tavrel_registry::LoginResult;
using tavrel_registry::NewUser;
using tavrel_registry::Params;

constexpr int kThreads = 16;
constexpr int kIterations = 40;

/* Pool waits and the like sleep one millisecond instead of their interval,
 * so that the test is quick and still gives the waiters' turn to others. */
int short_delay(const vxpthread_interval *, void *) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
    return 1;
}

std::string name_of(int thread) { return "user" + std::to_string(thread); }

struct Tally {
    std::atomic<int> calls{0};
    std::atomic<int> succeeded{0};
};

class StressTest : public DataTest {
  protected:
    /* One host thread: its own user records (the host never shares one
     * record between threads that update it), random operations. */
    void worker(int thread, Params *params, Tally *tally) {
        std::mt19937 random(static_cast<uint32_t>(1000 + thread));
        std::string name = name_of(thread);
        LoginResult current = tavrel_registry::call_login(api, name.c_str(), params->data());
        for (int i = 0; i < kIterations; ++i) {
            AdapterUser *user = current.user;
            int op = static_cast<int>(random() % 6);
            /* Names the call in any failure below (the trace is per thread). */
            SCOPED_TRACE(name + ", call " + std::to_string(i) + ", operation " +
                         std::to_string(op));
            int32_t rc = -1;
            char *error = nullptr;
            switch (op) {
                case 0: {
                    LoginResult next =
                        tavrel_registry::call_login(api, name.c_str(), params->data());
                    rc = next.rc;
                    EXPECT_TRUE(rc == 0 || rc == 3 || rc == 8) << "login " << rc;
                    if (next.user != nullptr) current = std::move(next);
                    break;
                }
                case 1: {
                    AdapterCredential *c = nullptr;
                    rc = api.GetCredentials(user, random() % 2 ? "ServerDataSrc" : "Unset", &c,
                                            &error);
                    EXPECT_TRUE((rc == 0 && c != nullptr) || (rc == 7 && c == nullptr)) << rc;
                    host_kit::release_credential(api, c);
                    break;
                }
                case 2: {
                    AdapterUserInfo *info = nullptr;
                    rc = api.GetUserInfo(user, nullptr, &info, &error);
                    EXPECT_TRUE(rc == 0 || rc == 5) << rc;
                    host_kit::release_user_info(api, info);
                    break;
                }
                case 3: {
                    char **roles = nullptr;
                    rc = api.GetRoles(user, &roles, &error);
                    EXPECT_TRUE(rc == 0 || rc == 3) << rc;
                    host_kit::release_roles(api, roles);
                    break;
                }
                case 4: {
                    std::string password = "Pw-" + std::to_string(thread) + "-" + std::to_string(i);
                    rc = api.ChangePassword(user, password.c_str(), &error);
                    EXPECT_TRUE(rc == 0 || rc == 4) << rc;
                    break;
                }
                default: {
                    std::string password = "Pw-" + std::to_string(thread) + "-" + std::to_string(i);
                    HostUserInfo info(
                        random() % 2 ? ACCOUNT_ACTIVE : ACCOUNT_SUSPENDED,
                        std::vector<Credential>{cred("DB", "db-pw", "ServerDataSrc"),
                                                cred("GW", "gw-pw", "GatewayDataSrc")},
                        random() % 2 ? std::optional<std::string>(password) : std::nullopt);
                    rc = api.SetUserInfo(user, nullptr, info.get(), &error);
                    EXPECT_TRUE(rc == 0 || rc == 5) << rc;
                    break;
                }
            }
            api.FreeErrMessage(error);
            tally->calls.fetch_add(1);
            if (rc == 0) tally->succeeded.fetch_add(1);
        }
    }
};

TEST_F(StressTest, SixteenThreadsOverAPoolOfThreeWithFaultsAndRecovery) {
    registry.add_user("shared");
    registry.set_credential("shared", "SiebelCred-Unset", "SHARED", "shared-pw");
    registry.add_group("SiebelRole-Admin");
    registry.add_group("SiebelRole-Sales");
    for (int t = 0; t < kThreads; ++t) {
        std::string name = name_of(t);
        registry.add_user(NewUser(name).password("Start-Pw1"));
        registry.set_credential(name.c_str(), "SiebelCred-ServerDataSrc", "DB", "db-pw");
        registry.set_credential(name.c_str(), "SiebelCred-Other", "OT", "ot-pw");
        registry.set_credential(name.c_str(), "Mail", "mail", "mail-pw");
        registry.add_member("SiebelRole-Admin", name.c_str());
        if (t % 2 == 0) registry.add_member("SiebelRole-Sales", name.c_str());
    }
    Params params = default_params();
    params.set("contextpoolsize", "3");
    params.set("defaultcredentialuserid", "shared");
    params.set("vxmgrretrytimeout", "1");
    /* The first sign-in initialises; the baseline is one pool of three. */
    sign_in("shared", params);
    ASSERT_EQ(tavrel_registry::live_contexts(), 3);

    vxpthread_observer_set(short_delay, nullptr);
    znadmin_control_fail_random("*", 40, 7, 0, 0x7001, "injected failure");
    znadmin_control_fail_random("user_get", 60, 11, 0, ZNADMIN_CODE_RECONNECT_NOW, "reconnect now");
    /* Two outages of the policy server: the lookups that see them wait and
     * rebuild. */
    znadmin_control_fail_nth("user_get", 20, 0, ZNADMIN_CODE_SERVER_DOWN, "policy server is down");
    znadmin_control_fail_nth("user_get", 90, 0, ZNADMIN_CODE_SERVER_DOWN, "policy server is down");

    Tally tally;
    std::vector<Params> thread_params(static_cast<size_t>(kThreads), params);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &thread_params, &tally] {
            worker(t, &thread_params[static_cast<size_t>(t)], &tally);
        });
    }
    for (std::thread &thread : threads) thread.join();
    znadmin_control_reset();
    vxpthread_observer_set(nullptr, nullptr);

    EXPECT_EQ(tally.calls.load(), kThreads * kIterations);
    EXPECT_GT(tally.succeeded.load(), 0);
    /* The recovery codes did make the adapter rebuild its pool. */
    std::vector<std::string> lines = trace();
    auto count = [&lines](const char *line) {
        return std::count(lines.begin(), lines.end(), std::string(line));
    };
    EXPECT_GT(count("createNewUser(): context pool recreated."), 0);
    std::printf("%d calls, %d succeeded, %ld rebuilds, %ld failed rebuilds\n", tally.calls.load(),
                tally.succeeded.load(),
                static_cast<long>(count("createNewUser(): context pool recreated.")),
                static_cast<long>(count("createNewUser(): error recreating context pool.")));

    /* Recovery: a login with the parameters finds (or makes again) a pool,
     * and every operation works.
     * user0's own logins are written first: an injected failure during the
     * run may have left them half replaced. */
    AdapterUser *user = sign_in("user0", params);
    HostUserInfo info(ACCOUNT_ACTIVE,
                      std::vector<Credential>{cred("DB", "db-pw", "ServerDataSrc")});
    EXPECT_EQ(set_user_info(user, info.get()).rc, 0);
    EXPECT_EQ(get_credentials(user, "ServerDataSrc").rc, 0);
    EXPECT_EQ(get_credentials(user, "Unset").credential, cred("SHARED", "shared-pw", "Unset"));
    EXPECT_EQ(get_roles(user).rc, 0);
    EXPECT_EQ(change_password(user, "End-Pw1").rc, 0);
    auto read_back = get_user_info(user);
    EXPECT_EQ(read_back.rc, 0);
    EXPECT_EQ(read_back.credentials,
              (std::vector<Credential>{cred("DB", "db-pw", "ServerDataSrc")}));
    EXPECT_EQ(tavrel_registry::live_contexts(), 3);
}

} /* namespace */
