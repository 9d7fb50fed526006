/* adapter-host driving the configuration-backed adapter: every command, the
 * report in both forms, passwords from standard input, and load mode. */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "host_library.h"
#include "trace_file.h"

namespace tavrel_test {
namespace {

using nlohmann::json;

// Runs adapter-host as a separate process on the lite adapter and judges it by its exit status,
// its report and its standard error. SetUp writes a parameter file into a temporary directory, and
// lite() puts the adapter and that file in front of a test's own arguments; tests that need
// another adapter name or other settings call run_host themselves. The exit statuses expected here
// are 0 for success, 1 when an export returned a failure and 2 when the input was refused. Many
// tests index the report's steps, where step 0 is the login except in the session and version
// commands.
class LiteHost : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no files are written under an
        // empty path.
        ASSERT_FALSE(dir_.path().empty());
        trace_ = dir_.file("trace.log");
        // The comments, the blank line and the spaces around some equals signs are part of the
        // test: the values must be found in spite of them. The default mode 0600 keeps the warning
        // about readable files away.
        params_ = write_params(dir_, "lite.params",
                               "# sample configuration of the lite adapter\n"
                               "tracefile=" +
                                   trace_ +
                                   "\n"
                                   "serverdatasrcusername = SADMIN_DB\n"
                                   "serverdatasrcpassword = db-secret-1\n"
                                   "\n"
                                   "  # the gateway login goes to administrators only\n"
                                   "gatewaydatasrcusername=GW_USER\n"
                                   "gatewaydatasrcpassword=gw-secret-2\n"
                                   "administrators=ops,dbadmin\n");
    }

    /* adapter-host -a <lite> --params <file> ARGS... */
    ProgramResult lite(std::vector<std::string> args, const std::string &input = "") {
        std::vector<std::string> full{"--adapter", library_path("libTavrelLite.so"), "--params",
                                      params_};
        full.insert(full.end(), args.begin(), args.end());
        return run_host(full, input);
    }

    // Googletest builds a new fixture for each test, so no test sees another's trace or parameter
    // file.
    TempDir dir_;
    std::string trace_;
    std::string params_;
};

TEST_F(LiteHost, SessionRunsTheHostsRoadAndReleasesEveryBlock) {
    // ops is listed under administrators in the parameter file, so the gateway login is given out
    // as well as the server login.
    ProgramResult result = lite({"--json", "session", "ops", "ServerDataSrc", "GatewayDataSrc"});
    EXPECT_CLEAN_EXIT(result, 0);
    json report = report_of(result);
    // SecurityGetCredentials8 appears twice, once for each data source named on the command line,
    // in that order. The step numbers below follow this list.
    EXPECT_EQ(exports_of(report),
              (std::vector<std::string>{"SecurityAdapterVersion", "SecurityLogin8",
                                        "SecurityGetUsername8", "SecurityGetAccountStatus8",
                                        "SecurityGetCredentials8", "SecurityGetCredentials8",
                                        "SecurityGetRoles8", "SecurityGetUserInfo8"}));
    EXPECT_TRUE(report["ok"].get<bool>());
    const json &steps = report["steps"];
    EXPECT_EQ(steps[0]["value"], 20008);
    EXPECT_EQ(steps[1]["user"]["username"], "ops");
    EXPECT_EQ(steps[2]["value"], "ops");
    // The mask has five stars although the password has eleven characters, so it does not give
    // away the length.
    EXPECT_EQ(
        steps[4]["credential"],
        (json{{"username", "SADMIN_DB"}, {"password", "*****"}, {"data_source", "ServerDataSrc"}}));
    EXPECT_EQ(
        steps[5]["credential"],
        (json{{"username", "GW_USER"}, {"password", "*****"}, {"data_source", "GatewayDataSrc"}}));
    // Null roles are no failure: the report as a whole is still ok.
    EXPECT_TRUE(steps[6]["roles"].is_null());
    EXPECT_EQ(steps[7]["info"]["credentials"].size(), 2u);
    EXPECT_TRUE(steps[7]["info"]["password"].is_null());
    /* Two records of four blocks each from SecurityGetCredentials8, two more in
     * the user info, its array and record, the user record and its name. */
    EXPECT_EQ(report["released"], (json{{"SecurityFreeCredentials8", 16},
                                        {"SecurityFreeUser8", 2},
                                        {"SecurityFreeUserInfo8", 2}}));
    // The whole output is searched, not just the credential fields, so a password that slipped
    // into another part of the report is found too.
    EXPECT_EQ(result.out.find("db-secret-1"), std::string::npos);
    EXPECT_EQ(result.out.find("gw-secret-2"), std::string::npos);

    /* The adapter traced the road; no password reached the trace. */
    std::vector<std::string> lines = trace_messages(trace_);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "SecurityGetCredentials8(): credentials are (GW_USER,*****)"),
              lines.end());
    // Both passwords contain this word, so one search covers the two.
    EXPECT_EQ(read_file(trace_).find("secret"), std::string::npos);
}

TEST_F(LiteHost, TextReportMarksEachExportAndTheFailure) {
    // guest is no administrator: the server login succeeds and the gateway login is refused with
    // code 7, which gives one success and one failure in the same report.
    ProgramResult result = lite({"session", "guest", "ServerDataSrc", "GatewayDataSrc"});
    EXPECT_CLEAN_EXIT(result, 1);
    // The texts are matched with their padding, so a change to the column widths breaks this test.
    EXPECT_NE(result.out.find("  ok   SecurityLogin8             rc 0 RC_OK (success)\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(
        result.out.find("credential   user SADMIN_DB, password *****, data source ServerDataSrc\n"),
        std::string::npos)
        << result.out;
    EXPECT_NE(
        result.out.find("  FAIL SecurityGetCredentials8    GatewayDataSrc: rc 7 RC_NO_CREDENTIAL "
                        "(no credential for that user and data source)\n"),
        std::string::npos)
        << result.out;
    // The singular is part of the check: exactly one call failed.
    EXPECT_NE(result.out.find("result: 1 export returned a failure\n"), std::string::npos)
        << result.out;
}

TEST_F(LiteHost, ShowSecretsShowsThePasswords) {
    ProgramResult result = lite({"--show-secrets", "credentials", "ops", "ServerDataSrc"});
    EXPECT_CLEAN_EXIT(result, 0);
    // The same option-free command would print stars; here the password from the parameter file
    // must appear as written.
    EXPECT_NE(result.out.find("password db-secret-1"), std::string::npos) << result.out;
}

/* Each command: its exit status and the result of the export it is about. */
TEST_F(LiteHost, EachCommandCallsItsExport) {
    // The export under test is the last step, because the commands log in first.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exit_status;
        std::string last_export;
        int rc; /* -1: an export without a result code */
    };
    // Code 7 means that there is no credential for the user and data source; code 9 comes from the
    // exports that the lite adapter does not offer. The two commands that send a password still
    // need a line of input to get as far as the export.
    const std::vector<Case> cases = {
        {{"version"}, "", 0, "SecurityAdapterVersion", -1},
        {{"login", "ops"}, "", 0, "SecurityGetAccountStatus8", -1},
        {{"credentials", "ops", "ServerDataSrc"}, "", 0, "SecurityGetCredentials8", 0},
        {{"credentials", "ops", "NoSuchDataSrc"}, "", 1, "SecurityGetCredentials8", 7},
        {{"roles", "ops"}, "", 0, "SecurityGetRoles8", 0},
        {{"userinfo", "ops"}, "", 0, "SecurityGetUserInfo8", 0},
        {{"set-status", "ops", "suspended"}, "", 1, "SecuritySetUserInfo8", 9},
        {{"set-credentials", "ops", "ServerDataSrc=NEW_DB"},
         "new-db-pass\n",
         1,
         "SecuritySetUserInfo8",
         9},
        {{"change-password", "ops"}, "n3w-pass\n", 1, "SecurityChangePassword8", 9},
    };
    for (const Case &c : cases) {
        // Labels a failure with the command. Both credentials rows carry the same label, so look
        // at the expected status to tell them apart.
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramResult result = lite(args, c.input);
        EXPECT_CLEAN_EXIT(result, c.exit_status);
        json report = report_of(result);
        // back() on an empty array is undefined, so the test must stop here when there are no
        // steps.
        ASSERT_FALSE(report["steps"].empty());
        const json &last = report["steps"].back();
        EXPECT_EQ(last["export"], c.last_export);
        if (c.rc >= 0) {
            EXPECT_EQ(last["rc"], c.rc);
        }
        // version calls its export without logging in; the other commands in the table start with
        // the login.
        if (c.args[0] != "version") {
            EXPECT_EQ(report["steps"][0]["export"], "SecurityLogin8");
        }
    }
}

TEST_F(LiteHost, PasswordsComeFromStandardInputInOrder) {
    // Each argument names a data source and a user, and takes the next input line as its password:
    // A gets first-pass and B gets second-pass. Without --show-secrets the report would hold stars
    // and the order could not be checked.
    ProgramResult result =
        lite({"--json", "--show-secrets", "set-credentials", "ops", "A=user1", "B=user2"},
             "first-pass\nsecond-pass\n");
    EXPECT_CLEAN_EXIT(result, 1); /* the lite adapter does not offer it */
    // The report keeps what was sent to the export even though the call itself fails.
    json sent = report_of(result)["steps"][1]["input"]["credentials"];
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0],
              (json{{"username", "user1"}, {"password", "first-pass"}, {"data_source", "A"}}));
    EXPECT_EQ(sent[1],
              (json{{"username", "user2"}, {"password", "second-pass"}, {"data_source", "B"}}));
    EXPECT_EQ(result.err.find("warning"), std::string::npos) << result.err;

    // The line ending, carriage return included, is no part of the password, but the space inside
    // it is.
    ProgramResult change =
        lite({"--json", "--show-secrets", "change-password", "ops"}, "n3w pass\r\n");
    EXPECT_EQ(report_of(change)["steps"][1]["new_password"], "n3w pass");
}

TEST_F(LiteHost, PasswordOnTheCommandLineIsRefused) {
    ProgramResult result =
        lite({"--json", "--show-secrets", "set-credentials", "ops", "A=user1:pa:ss"});
    // Status 2 and a report without steps set this apart from a failed export, which would give 1
    // and list the calls.
    EXPECT_CLEAN_EXIT(result, 2);
    json report = report_of(result);
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["exit_status"], 2);
    EXPECT_FALSE(report.contains("steps"));
    // The refused argument may not be repeated in either stream, even though --show-secrets is
    // given.
    EXPECT_EQ(result.out.find("pa:ss"), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("pa:ss"), std::string::npos) << result.err;
}

TEST_F(LiteHost, MissingPasswordOnStandardInputIsAnInputError) {
    // Two users but one line of input: the second password is missing, so the command ends with 2.
    ProgramResult result = lite({"set-credentials", "ops", "A=user1", "B=user2"}, "only-one\n");
    EXPECT_CLEAN_EXIT(result, 2);
    EXPECT_NE(result.err.find("expected a password on standard input"), std::string::npos)
        << result.err;
    // The line that was read may not turn up in the error message.
    EXPECT_EQ(result.err.find("only-one"), std::string::npos);

    ProgramResult change = lite({"change-password", "ops"});
    EXPECT_CLEAN_EXIT(change, 2);
    EXPECT_NE(change.err.find("expected a password on standard input"), std::string::npos);

    // 5000 characters are over the limit of 4096. The input is refused rather than cut short, as a
    // cut password would differ from the one typed.
    ProgramResult too_long = lite({"change-password", "ops"}, std::string(5000, 'p') + "\n");
    EXPECT_CLEAN_EXIT(too_long, 2);
    EXPECT_NE(too_long.err.find("the password is longer than 4096 bytes"), std::string::npos)
        << too_long.err;
    // Three letters are enough to find any longer piece of the password in the message.
    EXPECT_EQ(too_long.err.find("ppp"), std::string::npos);
}

TEST_F(LiteHost, ParamOptionOverridesTheFile) {
    // The file says SADMIN_DB and the option must win. x=a=b has a second equals sign, which must
    // not make the option invalid.
    ProgramResult result = lite({"--param", "serverdatasrcusername=OTHER_DB", "--param", "x=a=b",
                                 "--json", "credentials", "ops", "ServerDataSrc"});
    EXPECT_CLEAN_EXIT(result, 0);
    EXPECT_EQ(report_of(result)["steps"][1]["credential"]["username"], "OTHER_DB");
}

TEST_F(LiteHost, TextsThatAreNotUtf8StillGiveJson) {
    // The literal is split because D and B are hexadecimal digits and would otherwise be read as
    // part of the \xfe escape.
    ProgramResult result = lite({"--json", "--param",
                                 "serverdatasrcusername=\xff\xfe"
                                 "DB",
                                 "credentials", "ops", "ServerDataSrc"});
    EXPECT_CLEAN_EXIT(result, 0);
    // JSON text must be valid UTF-8, so each of the two bad bytes becomes the replacement
    // character U+FFFD, three bytes long, and DB stays as it is.
    EXPECT_EQ(report_of(result)["steps"][1]["credential"]["username"],
              "\xef\xbf\xbd\xef\xbf\xbd"
              "DB");
}

TEST_F(LiteHost, ShortNameFindsTheAdapterNextToTheTool) {
    // Calls run_host directly, since lite() would pass the full path of the library. The report
    // must show the path that the short name led to.
    ProgramResult result = run_host({"--adapter", "lite", "--json", "version"});
    EXPECT_CLEAN_EXIT(result, 0);
    EXPECT_EQ(report_of(result)["adapter"], library_path("libTavrelLite.so"));
}

TEST_F(LiteHost, WithoutSettingsTheLoginCarriesNoParameters) {
    ProgramResult result = run_host({"--adapter", library_path("libTavrelLite.so"), "--json",
                                     "credentials", "ops", "ServerDataSrc"});
    EXPECT_CLEAN_EXIT(result, 1);
    json report = report_of(result);
    // No parameter file and no --param: the login gets no parameters, and the adapter then has no
    // credential to give, hence code 7 in the next step.
    EXPECT_EQ(report["steps"][0]["parameters"], false);
    EXPECT_EQ(report["steps"][1]["rc"], 7);
}

TEST_F(LiteHost, ReadableParameterFileWithAPasswordIsWarnedAbout) {
    // Mode 0644 lets group and others read the file. That draws a warning but does not stop the
    // command, which still ends with 0.
    std::string open_file = write_params(dir_, "open.params", "gatewaydatasrcpassword=x\n", 0644);
    ProgramResult result =
        run_host({"-a", library_path("libTavrelLite.so"), "--params", open_file, "version"});
    EXPECT_CLEAN_EXIT(result, 0);
    EXPECT_NE(result.err.find("chmod 600"), std::string::npos) << result.err;

    // Same mode but no password inside: both conditions are needed for the warning, so standard
    // error must stay empty.
    std::string harmless = write_params(dir_, "harmless.params", "administrators=ops\n", 0644);
    result = run_host({"-a", library_path("libTavrelLite.so"), "--params", harmless, "version"});
    EXPECT_EQ(result.err, "");
}

TEST_F(LiteHost, LoadRunsTheRequestedSessions) {
    // The 200 sessions are the total shared by the four threads, not a number for each thread.
    ProgramResult result = lite({"--json", "load", "ops", "ServerDataSrc", "GatewayDataSrc",
                                 "--threads", "4", "--requests", "200"});
    EXPECT_CLEAN_EXIT(result, 0);
    json report = report_of(result);
    EXPECT_TRUE(report["ok"].get<bool>());
    EXPECT_EQ(report["load"]["sessions"], 200);
    EXPECT_EQ(report["load"]["threads"], 4);
    ASSERT_EQ(report["exports"].size(), 7u);
    for (const json &row : report["exports"]) {
        SCOPED_TRACE(row["export"].get<std::string>());
        // Two data sources make two credential calls in each session, 2 * 200 = 400; the other
        // exports are called once per session.
        EXPECT_EQ(row["calls"], row["export"] == "SecurityGetCredentials8" ? 400 : 200);
        EXPECT_EQ(row["failed"], 0);
        // A higher percentile can't be smaller than a lower one, and neither a percentile nor the
        // mean may pass the largest call. Real times vary from run to run, so only their order is
        // checked.
        EXPECT_LE(row["p50_us"].get<double>(), row["p90_us"].get<double>());
        EXPECT_LE(row["p90_us"].get<double>(), row["p99_us"].get<double>());
        EXPECT_LE(row["p99_us"].get<double>(), row["max_us"].get<double>());
        EXPECT_LE(row["mean_us"].get<double>(), row["max_us"].get<double>());
        EXPECT_LE(row["slow_calls"].get<uint64_t>(), row["calls"].get<uint64_t>());
    }
    EXPECT_EQ(report["load"]["slow_call_ms"], 100);
    // The time of slow calls is a part of the time of all calls, so it can be equal but not
    // larger.
    EXPECT_LE(report["load"]["slow_seconds"].get<double>(),
              report["load"]["call_seconds"].get<double>());
}

TEST_F(LiteHost, LoadForADurationShowsProgressAndCountsFailures) {
    // The run is limited by time here, so the number of sessions is not known beforehand and the
    // test looks only for fixed texts.
    ProgramResult result =
        lite({"load", "guest", "GatewayDataSrc", "--threads", "2", "--duration", "2"});
    EXPECT_CLEAN_EXIT(result, 1); /* guest is no administrator */
    // Progress goes to standard error, which keeps it out of the report on standard output.
    EXPECT_NE(result.err.find("load:"), std::string::npos) << result.err;
    EXPECT_NE(result.out.find("SecurityGetCredentials8"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("p99 us"), std::string::npos) << result.out;
}

} /* namespace */
} /* namespace tavrel_test */
