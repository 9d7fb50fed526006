// Several contexts used at once from several threads, each doing lookups and
// writes on its own connection to one registry (run under TSan too). The
// suite is instantiated with the storages in vxadminapi_test.cpp.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vxadmin_test_util.h"

namespace {

using regtest::ApiTest;
using regtest::Reply;
using regtest::take;

constexpr int kThreads = 8;
constexpr int kRounds = 60;

TEST_P(ApiTest, ContextsWorkInParallelFromSeveralThreads) {
    registry_.add_group("shared");
    for (int t = 0; t < kThreads; ++t) {
        std::string name = "user" + std::to_string(t);
        registry_.add_user(name.c_str());
        registry_.add_member("shared", name.c_str());
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            znadmin_context context = open_context();
            if (context == nullptr) {
                failures++;
                return;
            }
            std::string name = "user" + std::to_string(t);
            for (int round = 0; round < kRounds; ++round) {
                std::string id = "SiebelCred-" + std::to_string(round);
                znadmin_response response = nullptr;
                znadmin_user user = nullptr;
                bool ok = take(znadmin_user_get(context, name.c_str(), &user, &response),
                               response).rc == 1;
                ok = ok && znadmin_user_getaccountvalid(user) == (round % 2 == 0 ? 1 : 0);
                znadmin_free(user);
                ok = take(znadmin_user_setaccountvalid(context, name.c_str(), round % 2,
                                                       &response),
                          response).rc == 1 && ok;
                ok = take(znadmin_ssocred_create(context, id.c_str(), 0, name.c_str(),
                                                 name.c_str(), "pw", &response),
                          response).rc == 1 && ok;
                znadmin_ssocred credential = nullptr;
                ok = take(znadmin_ssocred_get(context, id.c_str(), 0, name.c_str(), &credential,
                                              &response),
                          response).rc == 1 && ok;
                ok = ok && name == znadmin_ssocred_getssouser(credential);
                znadmin_free(credential);
                uint32_t count = 0;
                char **groups = nullptr;
                ok = take(znadmin_user_getmemberships(context, name.c_str(), &count, &groups,
                                                      &response),
                          response).rc == 1 && ok && count == 1;
                for (uint32_t i = 0; i < count; ++i) znadmin_free(groups[i]);
                znadmin_free(groups);
                ok = take(znadmin_ssocred_delete(context, id.c_str(), 0, name.c_str(), &response),
                          response).rc == 1 && ok;
                if (!ok) failures++;
            }
            close_context(context);
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
