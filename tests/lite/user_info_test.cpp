/* SecurityGetUserInfo8 of the configuration-backed adapter: the logins of the
 * server and the gateway data sources, packed at the front of a three-slot
 * array, and the outcomes when the record or the array cannot be allocated. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_fault.h"
#include "lite_host.h"

namespace {

using lite_test::Answer;
using lite_test::LiteHost;
using lite_test::Settings;
using Lines = std::vector<std::string>;

// Gives the tests one call that starts both outputs at preset addresses, so a null found
// afterwards was written by the adapter.
class LiteUserInfo : public LiteHost {
  protected:
    /* Calls SecurityGetUserInfo8 with preset outputs; checks the error output. */
    int32_t get_info(const AdapterUser *user, AdapterUserInfo **info) {
        *info = lite_test::preset_info();
        char *error = lite_test::preset_text();
        int32_t rc = api.GetUserInfo(user, lite_test::preset_text(), info, &error);
        // Holds for result 5 as well as 0: an allocation failure is reported by the return code
        // and not by a message.
        EXPECT_EQ(error, nullptr);
        return rc;
    }
};

const Settings kServer = {{"serverdatasrcusername", "dbuser"},
                          {"serverdatasrcpassword", "db-secret"}};
// The administrator list belongs here because the gateway login goes to listed users, while the
// server login goes to any named user.
const Settings kGateway = {{"gatewaydatasrcusername", "gwuser"},
                           {"gatewaydatasrcpassword", "gw-secret"},
                           {"administrators", "opsuser"}};

TEST_F(LiteUserInfo, LoginsArePackedServerFirst) {
    const Answer server = Answer::login("db-secret", "ServerDataSrc", "dbuser");
    const Answer gateway = Answer::login("gw-secret", "GatewayDataSrc", "gwuser");
    const Lines server_found = {"SecurityGetCredentials8(): exit. rc = 0",
                                "SecurityGetCredentials8(): credentials are (dbuser,*****)"};
    const Lines gateway_found = {"SecurityGetCredentials8(): exit. rc = 0",
                                 "SecurityGetCredentials8(): credentials are (gwuser,*****)"};
    const Lines not_found = {"SecurityGetCredentials8(): exit. rc = 7"};
    struct Row {
        const char *user;
        bool server_settings;
        std::vector<Answer> slots; /* the filled slots, in order */
    };
    const Row rows[] = {
        {"opsuser", true, {server, gateway}},
        {"opsuser", false, {gateway}}, /* a reader stopping at the first null still sees it */
        {"alice", true, {server}},
        {"alice", false, {}},
    };
    for (const Row &row : rows) {
        Settings settings = kGateway;
        if (row.server_settings) settings.insert(settings.end(), kServer.begin(), kServer.end());
        // Logging in with parameters replaces the whole configuration, so the second row does not
        // inherit the server settings of the first. The row's own user then logs in without
        // parameters and leaves it in place.
        release_user(login("x", traced(settings)));
        AdapterUser *user = login(row.user, nullptr);
        size_t before = trace().size();

        AdapterUserInfo *info = nullptr;
        ASSERT_EQ(get_info(user, &info), 0);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->account_status, 0);
        EXPECT_EQ(info->reserved1, nullptr);
        EXPECT_EQ(info->reserved2, nullptr);
        EXPECT_EQ(info->password, nullptr);
        ASSERT_NE(info->credentials, nullptr);
        // At most two logins exist, so slot 2 is expected to be null in each row. For {gateway},
        // slot 0 is compared and slots 1 and 2 must be null.
        for (size_t slot = 0; slot < 3; ++slot) {
            if (slot < row.slots.size()) {
                // The slot carries no return code, so 0 is supplied to match Answer::login. A null
                // slot becomes an Answer without a credential and fails the comparison instead of
                // being dereferenced.
                EXPECT_EQ(lite_test::describe(0, info->credentials[slot]), row.slots[slot])
                    << row.user << ", slot " << slot;
            } else {
                EXPECT_EQ(info->credentials[slot], nullptr) << row.user << ", slot " << slot;
            }
        }
        release_info(info);

        // The trace follows the questions, not the slots: the server is asked first even where it
        // yields nothing. alice without server settings gives six lines, opsuser with them eight.
        bool administrator = std::string(row.user) == "opsuser";
        Lines expected = {
            std::string("GetUserInfo(): entry (") + row.user + ").",
            std::string("SecurityGetCredentials8(): entry (") + row.user + ",ServerDataSrc)"};
        for (const std::string &line : row.server_settings ? server_found : not_found)
            expected.push_back(line);
        expected.push_back(std::string("SecurityGetCredentials8(): entry (") + row.user +
                           ",GatewayDataSrc)");
        for (const std::string &line : administrator ? gateway_found : not_found)
            expected.push_back(line);
        expected.push_back("GetUserInfo(): exit. rc = 0");
        EXPECT_EQ(trace_from(before), expected)
            << row.user << (row.server_settings ? " with" : " without") << " the server settings";
        release_user(user);
    }
}

// Both sources refuse a nameless record, but the call as a whole still returns 0.
TEST_F(LiteUserInfo, RecordWithoutANameGetsAnEmptyArray) {
    release_user(login("x", traced(kServer)));
    AdapterUser nameless{nullptr, 0};
    size_t before = trace().size();
    AdapterUserInfo *info = nullptr;
    ASSERT_EQ(get_info(&nameless, &info), 0);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->credentials, nullptr);
    EXPECT_EQ(info->credentials[0], nullptr);
    release_info(info);
    EXPECT_EQ(trace_from(before),
              (Lines{"GetUserInfo(): entry ((null)).",
                     "SecurityGetCredentials8(): entry ((null),ServerDataSrc)",
                     "SecurityGetCredentials8(): Error no username.",
                     "SecurityGetCredentials8(): exit. rc = 7",
                     "SecurityGetCredentials8(): entry ((null),GatewayDataSrc)",
                     "SecurityGetCredentials8(): Error no username.",
                     "SecurityGetCredentials8(): exit. rc = 7", "GetUserInfo(): exit. rc = 0"}));
}

/* Without a trace file the record is the call's first allocation and the
 * array its second. */
TEST_F(LiteUserInfo, RecordThatCannotBeAllocatedGivesFiveAndNoRecord) {
    Settings settings = kServer;
    settings.insert(settings.end(), kGateway.begin(), kGateway.end());
    AdapterUser *user = login("opsuser", settings);
    AdapterUserInfo *info = nullptr;
    // Set right before the call. get_info allocates nothing ahead of the adapter, since the
    // presets are static, so the count starts with the adapter's own first allocation.
    tavrel_test::alloc_fail_at(1);
    int32_t rc = get_info(user, &info);
    tavrel_test::alloc_reset();
    EXPECT_EQ(rc, 5);
    EXPECT_EQ(info, nullptr);
    release_user(user);
}

// Unlike a failed record, a failed array still hands a record to the caller, who has to release
// it.
TEST_F(LiteUserInfo, ArrayThatCannotBeAllocatedGivesFiveAndAnEmptyRecord) {
    Settings settings = kServer;
    settings.insert(settings.end(), kGateway.begin(), kGateway.end());
    AdapterUser *user = login("opsuser", settings);
    AdapterUserInfo *info = nullptr;
    tavrel_test::alloc_fail_at(2);
    int32_t rc = get_info(user, &info);
    tavrel_test::alloc_reset();
    EXPECT_EQ(rc, 5);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->account_status, 0);
    EXPECT_EQ(info->reserved1, nullptr);
    EXPECT_EQ(info->credentials, nullptr);
    EXPECT_EQ(info->reserved2, nullptr);
    EXPECT_EQ(info->password, nullptr);
    release_info(info);
    release_user(user);
}

/* Every allocation failed in turn, with the trace on: 5 only for the record
 * or the array, 0 otherwise with whatever logins could be made still packed;
 * nothing leaks (address-sanitizer build). */
TEST_F(LiteUserInfo, EveryAllocationFailureIsHandled) {
    // Tracing may add allocations of its own, so here the position of the record and the array in
    // the sequence is found by trying and not assumed.
    Settings settings = traced(kServer);
    settings.insert(settings.end(), kGateway.begin(), kGateway.end());
    AdapterUser *user = login("opsuser", settings);
    bool saw_no_record = false;
    bool saw_no_array = false;
    // The configuration and the user are made once outside the loop, so each pass fails an
    // allocation of GetUserInfo alone. The pass in which nothing fails is checked like the others
    // and then ends the loop.
    for (uint64_t nth = 1; nth < 200; ++nth) {
        AdapterUserInfo *info = nullptr;
        tavrel_test::alloc_fail_at(nth);
        int32_t rc = get_info(user, &info);
        bool failed = tavrel_test::alloc_failure_happened();
        tavrel_test::alloc_reset();
        // Both failures return 5; the record tells them apart, being null in one case and present
        // with a null array in the other.
        if (rc == 5) {
            if (info == nullptr) {
                saw_no_record = true;
            } else {
                EXPECT_EQ(info->credentials, nullptr);
                saw_no_array = true;
            }
        } else {
            ASSERT_EQ(rc, 0);
            ASSERT_NE(info, nullptr);
            ASSERT_NE(info->credentials, nullptr);
            /* No hole before a filled slot, and the last slot always empty. */
            EXPECT_TRUE(info->credentials[0] != nullptr || info->credentials[1] == nullptr) << nth;
            EXPECT_EQ(info->credentials[2], nullptr);
        }
        release_info(info);
        if (!failed) break;
    }
    // Guards against a loop that ends before it has reached both failures.
    EXPECT_TRUE(saw_no_record);
    EXPECT_TRUE(saw_no_array);
    release_user(user);
}

} /* namespace */
