/* adapter-host driving the registry-backed adapter over a registry file made
 * for each test: the session road, an active, a suspended and an unknown
 * user, and the maintenance commands checked against the registry itself. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "host_library.h"
#include "registry_store.h"
#include "trace_file.h"

namespace tavrel_test {
namespace {

using nlohmann::json;

// Runs adapter-host with libTavrel.so against a registry file built in a temporary directory, then
// checks the report, the trace and the registry left behind. SetUp fills the registry through
// direct regstore calls and closes it before a host process starts. tavrel() hands the registry's
// path to the host in ZNADMIN_REGISTRY, and open_store() reads the same file back in the test
// process, so a change is checked apart from what the host reports. gtest builds a new fixture for
// each test, so one test's changes do not reach the next.
class RegistryHost : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        registry_ = dir_.file("registry.db");
        trace_ = dir_.file("trace.log");
        // Set before the first regstore call because the passwords below are stored by this
        // process, not by the host; the last argument replaces a value already in the environment.
        setenv("ZNADMIN_HASH_COST", "1", 1);
        regstore *store = nullptr;
        ASSERT_EQ(regstore_open(registry_.c_str(), REGSTORE_OPEN_CREATE, &store, nullptr),
                  REGSTORE_OK);
        const char *d = "corp";
        int rc = REGSTORE_OK;
        // Keeps the first failure: statuses OK, error, OK leave the error in rc. The calls
        // therefore need no check of their own, and the store is still closed before the one
        // assertion, which would otherwise return with it open.
        auto ok = [&rc](int status) {
            if (rc == REGSTORE_OK) rc = status;
        };
        ok(regstore_add_domain(store, d, nullptr));
        ok(regstore_add_admin(store, d, "sadmin", "admin-secret", nullptr));
        // The number is the valid flag: 1 makes alice active, and 0 on the next line makes bob
        // suspended.
        ok(regstore_add_user(store, d, "alice", "alice-pw", 1, nullptr));
        ok(regstore_add_user(store, d, "bob", "bob-pw", 0, nullptr));
        // alice joins all three groups, but only the prefixed ones become roles: SiebelRole-Admin
        // is reported as Admin, while staff is dropped.
        for (const char *group : {"SiebelRole-Admin", "staff", "SiebelRole-Sales"}) {
            ok(regstore_add_group(store, d, group, nullptr));
            ok(regstore_add_member(store, d, group, "alice", nullptr));
        }
        ok(regstore_add_member(store, d, "SiebelRole-Sales", "bob", nullptr));
        ok(regstore_set_credential(store, d, "alice", "SiebelCred-ServerDataSrc", 0, "ALICE_DB",
                                   "s3cret", nullptr));
        ok(regstore_set_credential(store, d, "alice", "SiebelCred-GatewayDataSrc", 0, "ALICE_GW",
                                   "gw-pass", nullptr));
        // Has no SiebelCred- prefix, so it must stay out of the user info and survive
        // set-credentials.
        ok(regstore_set_credential(store, d, "alice", "Mail", 0, "alice@corp", "mail-pass",
                                   nullptr));
        ok(regstore_set_credential(store, d, "bob", "SiebelCred-ServerDataSrc", 0, "BOB_DB",
                                   "bob-db", nullptr));
        regstore_close(store);
        ASSERT_EQ(rc, REGSTORE_OK);
        // The pool of 2 is smaller than the 4 threads of the load test, so its threads have to
        // share contexts.
        params_ = write_params(dir_, "tavrel.params",
                               "adminname=sadmin\n"
                               "adminpassword=admin-secret\n"
                               "domain=corp\n"
                               "contextpoolsize=2\n"
                               "tracefile=" +
                                   trace_ + "\n");
    }

    // The adapter options go ahead of the command and its arguments. An empty params selects the
    // file SetUp wrote.
    ProgramResult tavrel(std::vector<std::string> args, const std::string &input = "",
                         const std::string &params = "") {
        std::vector<std::string> full{"--adapter", library_path("libTavrel.so"), "--params",
                                      params.empty() ? params_ : params};
        full.insert(full.end(), args.begin(), args.end());
        return run_host(full, input, {{"ZNADMIN_REGISTRY", registry_}});
    }

    // The caller closes the store. The check is EXPECT because gtest's ASSERT macros work only in
    // functions returning void, so a failed open is recorded and the pointer is still returned.
    regstore *open_store() {
        regstore *store = nullptr;
        EXPECT_EQ(regstore_open(registry_.c_str(), REGSTORE_OPEN_EXISTING, &store, nullptr),
                  REGSTORE_OK);
        return store;
    }

    TempDir dir_;
    std::string registry_;
    std::string trace_;
    std::string params_;
};

TEST_F(RegistryHost, SessionOfAnActiveUser) {
    ProgramResult result =
        tavrel({"--json", "session", "alice", "ServerDataSrc", "GatewayDataSrc"});
    EXPECT_CLEAN_EXIT(result, 0);
    json report = report_of(result);
    const json &steps = report["steps"];
    // Two data sources give two credential steps, at 4 and 5, which puts the roles at 6 and the
    // user info at 7.
    ASSERT_EQ(steps.size(), 8u);
    EXPECT_EQ(steps[1]["user"]["status"], "ACCOUNT_ACTIVE");
    EXPECT_EQ(steps[3]["value"], ACCOUNT_ACTIVE);
    EXPECT_EQ(
        steps[4]["credential"],
        (json{{"username", "ALICE_DB"}, {"password", "*****"}, {"data_source", "ServerDataSrc"}}));
    EXPECT_EQ(steps[5]["credential"]["username"], "ALICE_GW");
    EXPECT_EQ(steps[6]["roles"], (json{"Admin", "Sales"}));
    // Two of alice's three credentials: Mail is left out.
    ASSERT_EQ(steps[7]["info"]["credentials"].size(), 2u);
    EXPECT_EQ(steps[7]["info"]["credentials"][1]["data_source"], "GatewayDataSrc");
    for (const char *secret : {"s3cret", "gw-pass", "admin-secret"}) {
        EXPECT_EQ(result.out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(read_file(trace_).find(secret), std::string::npos) << secret;
    }
    std::vector<std::string> lines = trace_messages(trace_);
    // Matches a whole message, and also shows that the trace was written, so the search for
    // secrets above did not pass on an empty file.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "SecurityLogin8(): alice: user is active."),
              lines.end());
}

TEST_F(RegistryHost, SuspendedAndUnknownUsers) {
    ProgramResult suspended = tavrel({"--json", "session", "bob"});
    EXPECT_CLEAN_EXIT(suspended, 0);
    json report = report_of(suspended);
    // A suspended user's login still succeeds; the suspension shows only in the status of the user
    // record.
    EXPECT_EQ(report["steps"][1]["rc"], 0);
    EXPECT_EQ(report["steps"][1]["user"]["status"], "ACCOUNT_SUSPENDED");
    // With no data source named the roles stand at index 5, one earlier than in alice's run with
    // two.
    EXPECT_EQ(report["steps"][5]["roles"], (json{"Sales"}));

    ProgramResult unknown = tavrel({"session", "nobody"});
    EXPECT_CLEAN_EXIT(unknown, 1);
    // Without --json the report is text, and the match includes its column padding, so a change of
    // layout breaks it.
    EXPECT_NE(unknown.out.find("FAIL SecurityLogin8             rc 8 RC_UNKNOWN_USER"),
              std::string::npos)
        << unknown.out;
    EXPECT_NE(unknown.out.find("user record  (null), status 0 ACCOUNT_UNKNOWN"), std::string::npos)
        << unknown.out;
    EXPECT_NE(unknown.out.find("        error        "), std::string::npos) << unknown.out;
    /* The road stops at the failed login. */
    EXPECT_EQ(unknown.out.find("SecurityGetRoles8"), std::string::npos);
}

TEST_F(RegistryHost, MissingAdministratorPasswordGivesNoConnection) {
    std::string params = write_params(dir_, "nopw.params", "adminname=sadmin\ndomain=corp\n");
    ProgramResult result = tavrel({"--json", "login", "alice"}, "", params);
    EXPECT_CLEAN_EXIT(result, 1);
    // The login command reports its login as step 0, where session has it at step 1.
    EXPECT_EQ(report_of(result)["steps"][0]["result"], "RC_NO_CONNECTION");
}

TEST_F(RegistryHost, SetStatusChangesTheAccount) {
    ProgramResult result = tavrel({"--json", "set-status", "bob", "active"});
    EXPECT_CLEAN_EXIT(result, 0);
    EXPECT_EQ(report_of(result)["steps"][1]["user"]["status"], "ACCOUNT_ACTIVE");
    regstore *store = open_store();
    // Starts at neither 0 nor 1, so a call that left it untouched could not pass for a stored
    // flag.
    int valid = -1;
    EXPECT_EQ(regstore_get_user(store, "corp", "bob", &valid, nullptr), REGSTORE_OK);
    regstore_close(store);
    EXPECT_EQ(valid, 1);

    result = tavrel({"--json", "set-status", "bob", "suspended"});
    EXPECT_CLEAN_EXIT(result, 0);
    // A second host process does this login, so the status must have come from the registry and
    // not from the first process's memory.
    EXPECT_EQ(report_of(tavrel({"--json", "login", "bob"}))["steps"][0]["user"]["status"],
              "ACCOUNT_SUSPENDED");
}

TEST_F(RegistryHost, SetCredentialsReplacesThePrefixedSet) {
    // The data source and user name are arguments, while the password comes from standard input
    // and is stored without its newline.
    ProgramResult result =
        tavrel({"set-credentials", "alice", "ServerDataSrc=NEW_DB"}, "new-db-pass\n");
    EXPECT_CLEAN_EXIT(result, 0);
    EXPECT_EQ(result.out.find("new-db-pass"), std::string::npos);
    regstore *store = open_store();
    regstore_credential credential{};
    EXPECT_EQ(regstore_get_credential(store, "corp", "alice", "SiebelCred-ServerDataSrc", 0,
                                      &credential, nullptr),
              REGSTORE_OK);
    EXPECT_STREQ(credential.sso_user, "NEW_DB");
    EXPECT_STREQ(credential.sso_password, "new-db-pass");
    regstore_free_credential(&credential);
    // GatewayDataSrc was not named in the command, so its old entry must be gone: the prefixed set
    // is replaced, not merged.
    EXPECT_EQ(regstore_get_credential(store, "corp", "alice", "SiebelCred-GatewayDataSrc", 0,
                                      &credential, nullptr),
              REGSTORE_NO_CREDENTIAL);
    EXPECT_EQ(regstore_get_credential(store, "corp", "alice", "Mail", 0, &credential, nullptr),
              REGSTORE_OK);
    // Filled again by the Mail lookup, so it needs a second release.
    regstore_free_credential(&credential);
    regstore_close(store);

    ProgramResult shown = tavrel({"--show-secrets", "credentials", "alice", "ServerDataSrc"});
    EXPECT_CLEAN_EXIT(shown, 0);
    EXPECT_NE(shown.out.find("user NEW_DB, password new-db-pass"), std::string::npos) << shown.out;
}

TEST_F(RegistryHost, ChangePasswordReadsStandardInput) {
    ProgramResult result = tavrel({"change-password", "alice"}, "brand-new-pw\n");
    EXPECT_CLEAN_EXIT(result, 0);
    regstore *store = open_store();
    // Checks the new password against the registry directly, which also shows that the newline was
    // not taken as part of it.
    EXPECT_EQ(regstore_check_user_password(store, "corp", "alice", "brand-new-pw", nullptr),
              REGSTORE_OK);
    regstore_close(store);
    EXPECT_EQ(read_file(trace_).find("brand-new-pw"), std::string::npos);
}

TEST_F(RegistryHost, LoadOverThePool) {
    /* Also with the parameters on every login, as some hosts pass them. */
    for (bool each : {false, true}) {
        std::vector<std::string> args{"--json",    "load", "alice",      "ServerDataSrc",
                                      "--threads", "4",    "--requests", "60"};
        if (each) args.push_back("--params-each-login");
        ProgramResult result = tavrel(args);
        EXPECT_CLEAN_EXIT(result, 0);
        json report = report_of(result);
        // 60 is the total over the 4 threads, not 60 for each, which would give 240.
        EXPECT_EQ(report["load"]["sessions"], 60);
        EXPECT_TRUE(report["ok"].get<bool>()) << result.out;
    }
}

} /* namespace */
} /* namespace tavrel_test */
