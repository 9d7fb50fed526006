/* Several contexts used at once from several threads, each doing lookups and
 * writes on its own connection to one registry (run under TSan too). The
 * suite is instantiated with the storages in vxadminapi_test.cpp. */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "first_failure.h"
#include "vxadmin_test_util.h"

namespace {

using regtest::ApiTest;
using regtest::Reply;
using regtest::take;

constexpr int kThreads = 8;
// The rounds of one thread run in order, and each depends on the account state that the round
// before it left behind.
constexpr int kRounds = 60;

// Each thread works on a user of its own, so the expected replies do not depend on how the threads
// interleave. The registry, the group and the credential names are what they have in common.
TEST_P(ApiTest, ContextsWorkInParallelFromSeveralThreads) {
    registry_.add_group("shared");
    // All users and memberships are in place before the first thread starts, so no thread can find
    // its user missing.
    for (int t = 0; t < kThreads; ++t) {
        std::string name = "user" + std::to_string(t);
        registry_.add_user(name.c_str());
        registry_.add_member("shared", name.c_str());
    }
    /* Every failed call is counted; the first is kept with its inputs. */
    tavrel_test::FirstFailure failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The loop variable changes while threads are starting, so t is copied. The failures
        // object is shared by reference and outlives the threads, which are joined before it is
        // read.
        threads.emplace_back([t, &failures] {
            const std::string name = "user" + std::to_string(t);
            znadmin_context context = open_context();
            if (context == nullptr) {
                // There is no context to close yet, so the thread notes the failure and ends.
                failures.note("thread " + std::to_string(t) + ": no context");
                return;
            }
            for (int round = 0; round < kRounds; ++round) {
                const std::string id = "SiebelCred-" + std::to_string(round);
                // A new user is valid and round r stores r % 2, so a round expects what the
                // previous one wrote. Round 0 reads 1 and stores 0, round 1 reads 0 and stores 1,
                // and round 2 reads 1 again.
                const int valid = round % 2 == 0 ? 1 : 0;
                auto fail = [&](const std::string &call, const Reply &reply) {
                    failures.note(name + ", round " + std::to_string(round) + ": " + call +
                                  " gave rc " + std::to_string(reply.rc) + ", code " +
                                  std::to_string(reply.code) + " \"" + reply.message + "\"");
                };
                znadmin_response response = nullptr;

                znadmin_user user = nullptr;
                Reply reply =
                    take(znadmin_user_get(context, name.c_str(), &user, &response), response);
                if (reply.rc != 1) {
                    // The flag is read only after a successful call, since otherwise there may be
                    // no user to ask.
                    fail("user_get(" + name + ")", reply);
                } else if (znadmin_user_getaccountvalid(user) != valid) {
                    fail("user_getaccountvalid(" + name + ") != " + std::to_string(valid), reply);
                }
                // Runs on the failure path too, where user may still be null; freeing null does
                // nothing but count.
                znadmin_free(user);

                reply =
                    take(znadmin_user_setaccountvalid(context, name.c_str(), round % 2, &response),
                         response);
                if (reply.rc != 1) {
                    fail("user_setaccountvalid(" + name + ", " + std::to_string(round % 2) + ")",
                         reply);
                }

                // All threads use the same ids, such as SiebelCred-0, but for different users, so
                // the creates do not clash. The delete at the end of the round removes the
                // credential again.
                reply = take(znadmin_ssocred_create(context, id.c_str(), 0, name.c_str(),
                                                    name.c_str(), "pw", &response),
                             response);
                if (reply.rc != 1) fail("ssocred_create(" + id + ", " + name + ")", reply);

                znadmin_ssocred credential = nullptr;
                reply = take(znadmin_ssocred_get(context, id.c_str(), 0, name.c_str(), &credential,
                                                 &response),
                             response);
                // The text is used before the credential is freed below, and stays null when no
                // credential came back.
                const char *sso_user =
                    credential != nullptr ? znadmin_ssocred_getssouser(credential) : nullptr;
                if (reply.rc != 1) {
                    fail("ssocred_get(" + id + ", " + name + ")", reply);
                } else if (sso_user == nullptr || name != sso_user) {
                    fail("ssocred_get(" + id + ", " + name + ") stored user " +
                             (sso_user != nullptr ? sso_user : "(null)"),
                         reply);
                }
                znadmin_free(credential);

                // Zero and null beforehand keep the release loop below from touching anything if
                // the call fails without setting them.
                uint32_t count = 0;
                char **groups = nullptr;
                reply = take(
                    znadmin_user_getmemberships(context, name.c_str(), &count, &groups, &response),
                    response);
                // The user was added to one group, so any other count is a failure even when the
                // call reports success.
                if (reply.rc != 1 || count != 1) {
                    fail("user_getmemberships(" + name + ") with " + std::to_string(count) +
                             " groups",
                         reply);
                }
                // The names are separate allocations whose pointers sit in the array, so they are
                // freed before the array itself.
                for (uint32_t i = 0; i < count; ++i) znadmin_free(groups[i]);
                znadmin_free(groups);

                reply =
                    take(znadmin_ssocred_delete(context, id.c_str(), 0, name.c_str(), &response),
                         response);
                if (reply.rc != 1) fail("ssocred_delete(" + id + ", " + name + ")", reply);
            }
            // The handles obtained through this context have been freed by now.
            close_context(context);
        });
    }
    // Joining comes first, so that the count and the first message are final when they are read.
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.count(), 0) << "first: " << failures.first();
}

} /* namespace */
