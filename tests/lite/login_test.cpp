/* Login of the configuration-backed adapter: the configuration it takes in
 * and replaces, the user record it makes, and the fixed answers. Each test
 * runs in a fresh process, so the adapter starts with no settings and no trace. */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "alloc_fault.h"
#include "lite_host.h"
#include "trace_file.h"

namespace {

using lite_test::Answer;
using lite_test::LiteHost;
using lite_test::Settings;
using Lines = std::vector<std::string>;

// Any failure of stat counts as absent, not just a missing file.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// What a login with a user name writes once its parameters are dealt with. With no parameter array
// these three lines are the login's entire trace, so tests put the configuration lines in front of
// them.
const Lines kUserLines = {"createNewUser(): entry", "createNewUser(): exit.",
                          "Exit SecurityLogin8(): rc = 0"};

// `first` is taken by value, so appending to it leaves shared lists such as kUserLines unchanged.
Lines concat(Lines first, const Lines &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

class LiteLogin : public LiteHost {};

// Checks the record and the trace of one full login. The name is in none of the settings, which
// shows that being listed is no condition for getting a record.
TEST_F(LiteLogin, ParametersAreTracedAndAnyNameGetsARecord) {
    const char name[] = "Alice Smith";
    AdapterUser *user = login(name, traced({{"gatewaydatasrcusername", "gwuser"},
                                            {"gatewaydatasrcpassword", "gw-secret"},
                                            {"administrators", "opsuser,dbadmin"}}));
    ASSERT_NE(user, nullptr);
    ASSERT_NE(user->username, nullptr);
    EXPECT_NE(user->username, name) << "the record holds its own copy";
    EXPECT_STREQ(user->username, name);
    EXPECT_EQ(user->account_status, 0);
    // An address comparison: the getter hands out the record's own text, so there is no second
    // block to release.
    EXPECT_EQ(api.GetUsername(user), user->username);
    EXPECT_EQ(api.GetAccountStatus(user), 0);
    // The password's line shows five asterisks for the nine characters of gw-secret, so not even
    // its length is traced.
    EXPECT_EQ(trace(), concat({"SecurityLogin8(): trace initialized.",
                               "SecurityLogin8(): GatewayDataSrc Username = gwuser",
                               "SecurityLogin8(): GatewayDataSrc Password = *****",
                               "SecurityLogin8(): Administrator list = opsuser,dbadmin"},
                              kUserLines));
    release_user(user);
}

// A null array keeps what is configured, unlike an array whose first pair lacks a name or a value,
// which clears every setting.
TEST_F(LiteLogin, WithoutParametersTheConfigurationStays) {
    release_user(login("first", traced({{"serverdatasrcusername", "dbuser"},
                                        {"serverdatasrcpassword", "db-secret"},
                                        {"gatewaydatasrcusername", "gwuser"},
                                        {"gatewaydatasrcpassword", "gw-secret"},
                                        {"administrators", "opsuser"}})));
    // Counted after the configuring login, so the comparison below sees the second login's lines
    // alone.
    size_t before = trace().size();
    AdapterUser *user = login("opsuser", nullptr);
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(user->username, "opsuser");
    EXPECT_EQ(trace_from(before), kUserLines);
    // opsuser is on the administrator list from the first login, so both data sources answer.
    EXPECT_EQ(ask(user, "ServerDataSrc"), Answer::login("db-secret", "ServerDataSrc", "dbuser"));
    EXPECT_EQ(ask(user, "GatewayDataSrc"), Answer::login("gw-secret", "GatewayDataSrc", "gwuser"));
    release_user(user);
}

TEST_F(LiteLogin, NullUserNameLeavesTheUserOutputAlone) {
    Settings settings = traced({{"administrators", "opsuser"}});
    std::vector<AdapterParam> array = lite_test::host_array(settings);
    // The first pass brings a configuration, the second none. With a null user name both return 0
    // and write no createNewUser lines, so the expected trace has two configuration lines and one
    // exit line for each pass.
    for (const AdapterParam *params : {static_cast<const AdapterParam *>(array.data()),
                                       static_cast<const AdapterParam *>(nullptr)}) {
        AdapterUser *user = lite_test::preset_user();
        char *error = lite_test::preset_text();
        EXPECT_EQ(api.Login(nullptr, nullptr, params, &user, &error), 0);
        EXPECT_EQ(user, lite_test::preset_user());
        EXPECT_EQ(error, nullptr);
    }
    EXPECT_EQ(trace(), (Lines{"SecurityLogin8(): trace initialized.",
                              "SecurityLogin8(): Administrator list = opsuser",
                              "Exit SecurityLogin8(): rc = 0", "Exit SecurityLogin8(): rc = 0"}));
}

// One record is asked throughout while other logins change the configuration. The answers follow
// the settings in force at the time of the call, not those at the time the record was made.
TEST_F(LiteLogin, LaterParametersReplaceEverySetting) {
    AdapterUser *admin = login("opsuser", traced({{"serverdatasrcusername", "dbuser"},
                                                  {"serverdatasrcpassword", "db-secret"},
                                                  {"gatewaydatasrcusername", "gwuser"},
                                                  {"gatewaydatasrcpassword", "gw-secret"},
                                                  {"administrators", "opsuser"}}));
    ASSERT_EQ(ask(admin, "GatewayDataSrc").rc, 0);

    /* No "administrators" any more: nobody gets the gateway login, and the
     * other settings of the first login are gone as well. */
    size_t before = trace().size();
    release_user(login("someone", traced({{"otherdatasrcusername", "other"},
                                          {"otherdatasrcpassword", "other-secret"}})));
    EXPECT_EQ(trace_from(before), concat({"SecurityLogin8(): trace initialized."}, kUserLines));
    EXPECT_EQ(ask(admin, "GatewayDataSrc"), Answer::none());
    EXPECT_EQ(ask(admin, "ServerDataSrc"), Answer::none());
    EXPECT_EQ(ask(admin, "OtherDataSrc"), Answer::login("other-secret", "OtherDataSrc", "other"));

    /* The list back, the gateway settings not: an administrator again, with a
     * login whose user name and password are null. */
    release_user(login("someone", Settings{{"administrators", "opsuser"}}));
    // Being on the list is enough for rc 0 here; missing gateway texts turn into null fields. The
    // server source behaves differently and answers 7 when its settings are absent.
    EXPECT_EQ(ask(admin, "GatewayDataSrc"),
              Answer::login(std::nullopt, "GatewayDataSrc", std::nullopt));
    EXPECT_EQ(ask(admin, "OtherDataSrc"), Answer::none());
    release_user(admin);
}

TEST_F(LiteLogin, HostArrayEndsAtTheFirstPairWithANullNameOrValue) {
    /* The third pair has no value: the administrator list after it is never read. */
    std::vector<AdapterParam> array = {{"tracefile", trace_path.c_str()},
                                       {"serverdatasrcusername", "dbuser"},
                                       {"serverdatasrcpassword", nullptr},
                                       {"administrators", "opsuser"},
                                       {nullptr, nullptr}};
    AdapterUser *user = nullptr;
    char *error = nullptr;
    ASSERT_EQ(api.Login("opsuser", nullptr, array.data(), &user, &error), 0);
    // The missing administrator line shows that reading stopped at the third pair. The server user
    // name came before it, yet without a password the server source answers none.
    EXPECT_EQ(trace(), concat({"SecurityLogin8(): trace initialized."}, kUserLines));
    EXPECT_EQ(ask(user, "ServerDataSrc"), Answer::none());
    EXPECT_EQ(ask(user, "GatewayDataSrc"), Answer::none());

    /* A first pair without a name, or one without a value: every setting
     * becomes none, while the trace file that is open stays open. */
    std::string other_trace = dir.file("other.log");
    // Each pass configures both sources first, because a none afterwards would prove nothing if
    // they had been empty already.
    for (AdapterParam first :
         {AdapterParam{nullptr, "opsuser"}, AdapterParam{"administrators", nullptr}}) {
        release_user(login("setup", Settings{{"administrators", "opsuser"},
                                             {"serverdatasrcusername", "dbuser"},
                                             {"serverdatasrcpassword", "db-secret"}}));
        ASSERT_EQ(ask(user, "ServerDataSrc").rc, 0);
        ASSERT_EQ(ask(user, "GatewayDataSrc").rc, 0);

        // The tracefile pair sits behind the cut, so it has no effect: no further "trace
        // initialized" line and, at the end, no other.log.
        std::vector<AdapterParam> cut = {
            first, {"tracefile", other_trace.c_str()}, {nullptr, nullptr}};
        size_t before = trace().size();
        AdapterUser *again = nullptr;
        ASSERT_EQ(api.Login("opsuser", nullptr, cut.data(), &again, &error), 0);
        EXPECT_EQ(trace_from(before), kUserLines);
        EXPECT_EQ(ask(user, "ServerDataSrc"), Answer::none());
        EXPECT_EQ(ask(user, "GatewayDataSrc"), Answer::none());
        release_user(again);
    }
    EXPECT_FALSE(exists(other_trace));
    release_user(user);
}

// The second login names another file, but its lines go to the first one. It still reports "trace
// initialized", so that line tells that a trace file was named, not that one was opened.
TEST_F(LiteLogin, TheFirstTraceFileStaysOpen) {
    std::string second = dir.file("second.log");
    release_user(login("a", traced({})));
    release_user(login("b", Settings{{"tracefile", second}}));
    EXPECT_FALSE(exists(second));
    EXPECT_EQ(trace(), concat(concat({"SecurityLogin8(): trace initialized."}, kUserLines),
                              concat({"SecurityLogin8(): trace initialized."}, kUserLines)));
}

// With capitals the names match nothing, so the login succeeds with no trace file and no
// configured data source.
TEST_F(LiteLogin, SettingNamesWithCapitalsAreNotRecognised) {
    AdapterUser *user = login("opsuser", Settings{{"Tracefile", trace_path},
                                                  {"Administrators", "opsuser"},
                                                  {"GatewayDataSrcUsername", "gwuser"},
                                                  {"ServerDataSrcUsername", "dbuser"},
                                                  {"ServerDataSrcPassword", "db-secret"}});
    EXPECT_FALSE(exists(trace_path));
    EXPECT_EQ(ask(user, "GatewayDataSrc"), Answer::none());
    EXPECT_EQ(ask(user, "ServerDataSrc"), Answer::none());
    // Checked again because the two questions would have written to an open trace.
    EXPECT_FALSE(exists(trace_path));
    release_user(user);
}

TEST_F(LiteLogin, FixedAnswersNeitherChangeNorTraceAnything) {
    AdapterUser *user = login("opsuser", traced({{"administrators", "opsuser"}}));
    size_t before = trace().size();
    char name[] = "bob";
    // Status 1 in the record against 0 from the getter shows that the getter does not report the
    // field.
    AdapterUser active{name, 1};
    EXPECT_EQ(api.GetAccountStatus(&active), 0);
    EXPECT_EQ(api.GetAccountStatus(user), 0);
    EXPECT_EQ(api.AdapterVersion(), 20008);

    char **roles = lite_test::preset_roles();
    char *error = lite_test::preset_text();
    EXPECT_EQ(api.GetRoles(user, &roles, &error), 0);
    EXPECT_EQ(roles, nullptr);
    EXPECT_EQ(error, nullptr);

    char new_password[] = "new-secret";
    AdapterUserInfo info{1, nullptr, nullptr, nullptr, new_password};
    for (const AdapterUserInfo *given : {static_cast<const AdapterUserInfo *>(&info),
                                         static_cast<const AdapterUserInfo *>(nullptr)}) {
        error = lite_test::preset_text();
        EXPECT_EQ(api.SetUserInfo(&active, nullptr, given, &error), 9);
        EXPECT_EQ(error, nullptr);
    }
    EXPECT_EQ(active.account_status, 1);
    error = lite_test::preset_text();
    EXPECT_EQ(api.ChangePassword(user, new_password, &error), 9);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(trace_from(before), Lines{});
    release_user(user);
}

/* Every allocation of a login failed in turn: 0 every time, and a user output
 * that either stays as passed (no record) or holds a record whose name is the
 * copy or null. Nothing leaks (checked by the address-sanitizer build). */
TEST_F(LiteLogin, AllocationFailuresStillAnswerZero) {
    Settings settings = traced({{"gatewaydatasrcusername", "gwuser"},
                                {"gatewaydatasrcpassword", "gw-secret"},
                                {"administrators", "opsuser"}});
    std::vector<AdapterParam> array = lite_test::host_array(settings);
    bool saw_untouched = false;
    bool saw_null_name = false;
    // Pass n lets allocation n fail. The loop ends with the first pass in which nothing failed, so
    // if a login made 12 allocations, pass 13 would be the last and would check the undisturbed
    // case too. The bound of 99 passes merely keeps the loop finite.
    for (uint64_t nth = 1; nth < 100; ++nth) {
        AdapterUser *user = lite_test::preset_user();
        char *error = lite_test::preset_text();
        tavrel_test::alloc_fail_at(nth);
        int32_t rc = api.Login("opsuser", nullptr, array.data(), &user, &error);
        // Fetched before the reset, and the reset comes before the checks, because `ask` and its
        // Answer may allocate as well.
        bool failed = tavrel_test::alloc_failure_happened();
        tavrel_test::alloc_reset();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(error, nullptr);
        // The preset address means no record was made; it is static storage and is not released.
        if (user == lite_test::preset_user()) {
            saw_untouched = true;
        } else {
            ASSERT_NE(user, nullptr);
            if (user->username == nullptr) {
                saw_null_name = true;
                EXPECT_EQ(ask(user, "GatewayDataSrc"), Answer::none());
            } else {
                EXPECT_STREQ(user->username, "opsuser");
            }
            EXPECT_EQ(user->account_status, 0);
            release_user(user);
        }
        /* Whatever failed, every setting is either in force or absent. */
        char admin_name[] = "opsuser";
        // A separate record with an intact name, so the answer depends on the configuration and
        // not on what became of the record above.
        AdapterUser admin{admin_name, 0};
        Answer gateway = ask(&admin, "GatewayDataSrc");
        // A lost administrator list gives 7 and is accepted as it is. With 0 each text may be null
        // or complete; a shortened one would fail.
        if (gateway.rc == 0) {
            EXPECT_TRUE(!gateway.username || *gateway.username == "gwuser");
            EXPECT_TRUE(!gateway.password || *gateway.password == "gw-secret");
        }
        if (!failed) break;
    }
    // Without these two the loop could pass without having met either failure it is about.
    EXPECT_TRUE(saw_untouched);
    EXPECT_TRUE(saw_null_name);
}

/* A record whose name could not be copied is answered "no user name". */
TEST_F(LiteLogin, RecordWithoutANameGetsNoLogin) {
    // The server source is configured, so the refusal below can come from the missing name alone.
    release_user(login("x", traced({{"serverdatasrcusername", "dbuser"},
                                    {"serverdatasrcpassword", "db-secret"}})));
    size_t before = trace().size();
    AdapterUser nameless{nullptr, 0};
    EXPECT_EQ(ask(&nameless, "ServerDataSrc"), Answer::none());
    EXPECT_EQ(trace_from(before), (Lines{"SecurityGetCredentials8(): entry ((null),ServerDataSrc)",
                                         "SecurityGetCredentials8(): Error no username.",
                                         "SecurityGetCredentials8(): exit. rc = 7"}));
}

} /* namespace */
