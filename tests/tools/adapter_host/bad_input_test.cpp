/* adapter-host given bad input: a clear message, a non-zero exit status, and
 * never a crash. */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "host_library.h"

namespace tavrel_test {
namespace {

// One command line that must be refused. `args` leaves out the program name, and `message` needs
// only to occur somewhere in standard error, so rows can quote just the telling part.
struct BadCase {
    std::vector<std::string> args;
    int exit_status;
    std::string message; /* expected on standard error */
};

// Runs one case and holds it to three things: the exact exit status, the message on standard
// error, and nothing on standard output. The last makes it unfit for --json runs, which report the
// error on standard output.
void expect_rejected(const BadCase &c) {
    std::string joined;
    for (const std::string &arg : c.args) joined += arg + " ";
    // Names the command line in a failure, since many rows pass through this one function.
    SCOPED_TRACE(joined);
    ProgramResult result = run_host(c.args);
    EXPECT_CLEAN_EXIT(result, c.exit_status);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}

TEST(AdapterHostBadInput, CommandLineErrors) {
    const std::string lite = library_path("libTavrelLite.so");
    // Status 2 stands for a bad command line or parameter file, as against 3 for an adapter that
    // cannot be used. Argument numbers count from 1 after the program name: -a is 1, the library
    // 2, "frobnicate" 3.
    const std::vector<BadCase> cases = {
        {{"-a", lite, "frobnicate"}, 2, "unknown command (argument 3)"},
        {{"-a", lite}, 2, "subcommand is required"},
        {{"version"}, 2, "--adapter is required"},
        {{"-a", lite, "--param", "nameonly", "version"}, 2, "--param: expected name=value"},
        {{"-a", lite, "--param", "=hidden-value", "version"}, 2, "empty setting name"},
        {{"-a", lite, "login"}, 2, "USER is required"},
        {{"-a", lite, "set-status", "ops", "sleeping"}, 2, "STATUS: the value given was refused"},
        {{"-a", lite, "set-credentials", "ops", "nouser"}, 2, "expected DATASOURCE=user"},
        {{"-a", lite, "set-credentials", "ops", "=u:hidden-value"}, 2, "empty data-source name"},
        {{"-a", lite, "load", "ops", "--requests", "5", "--duration", "1"}, 2, "excludes"},
        {{"-a", lite, "load", "ops", "--params-each-login"},
         2,
         "--params-each-login is for libTavrel.so"},
        {{"-a", lite, "load", "ops", "--threads", "0"},
         2,
         "--threads: the value given was refused"},
        {{"-a", lite, "--params", "/nonexistent/dir/lite.params", "version"},
         2,
         "cannot read parameter file /nonexistent/dir/lite.params"},
    };
    for (const BadCase &c : cases) expect_rejected(c);
}

/* A value that may be a password never appears in a message, and a password
 * on the command line is refused outright, before any adapter is loaded. */
TEST(AdapterHostBadInput, SecretsAreNotEchoedInErrors) {
    // Has no exit status field because the loop expects 2 for each row.
    struct SecretCase {
        std::vector<std::string> args;
        std::string message;
    };
    // The rows put the value where a name, a setting or a user is expected, including a second
    // DATASOURCE=user pair after a good one, so a check of the first pair alone would not pass.
    // Two spell password settings in different letter case.
    const std::vector<SecretCase> cases = {
        {{"--param", "=hidden-value", "version"}, "empty setting name"},
        {{"--param", "hidden-value", "version"}, "--param: expected name=value"},
        {{"set-credentials", "ops", "=u:hidden-value"}, "empty data-source name"},
        {{"set-credentials", "ops", "nouser:hidden-value"}, "expected DATASOURCE=user"},
        {{"set-credentials", "ops", "A=user1:hidden-value"},
         "set-credentials A=...: a password on the command line is refused; give DATASOURCE=user"},
        {{"set-credentials", "ops", "A=user1", "B=user2:hidden-value"},
         "password on the command line is refused"},
        {{"--param", "adminpassword=hidden-value", "version"},
         "--param adminpassword: a password on the command line is refused"},
        {{"--param", "GatewayDataSrcPassword=hidden-value", "--json", "session", "ops"},
         "put it in a parameter file of mode 0600 given with --params"},
    };
    for (const SecretCase &c : cases) {
        // The adapter option is put in front here, so the rows hold only what differs.
        std::vector<std::string> args{"-a", "lite"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Each row has at least two arguments, so index 1 exists; for set-credentials rows it is
        // just "ops".
        SCOPED_TRACE(c.args[1]);
        /* Standard input offers a password, which must not be read. */
        ProgramResult result = run_host(args, "typed-secret\n");
        EXPECT_CLEAN_EXIT(result, 2);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // Both streams are searched, since a leak on either would count. "hidden-value" comes from
        // the command line and "typed-secret" from standard input; "SecurityLogin8" is no secret,
        // but its appearance would suggest that the run went beyond the refusal.
        for (const std::string &output : {result.out, result.err}) {
            EXPECT_EQ(output.find("hidden-value"), std::string::npos) << output;
            EXPECT_EQ(output.find("typed-secret"), std::string::npos) << output;
            EXPECT_EQ(output.find("SecurityLogin8"), std::string::npos) << output;
        }
    }
}

TEST(AdapterHostBadInput, AdapterThatCannotBeLoaded) {
    TempDir dir;
    std::string not_a_library = dir.file("libNotAdapter.so");
    // Must succeed, or the second case would only repeat the missing-file case.
    ASSERT_TRUE(write_file(not_a_library, "this is text\n"));
    // Three stages of failure, all with status 3: no file, a file that is not a library, and a
    // library that loads but lacks exports. The last message must list both absent exports, in
    // this order.
    const std::vector<BadCase> cases = {
        {{"-a", dir.file("libMissing.so"), "version"},
         3,
         "cannot load " + dir.file("libMissing.so")},
        {{"-a", not_a_library, "version"}, 3, "cannot load " + not_a_library},
        {{"-a", PARTIAL_ADAPTER, "session", "ops"},
         3,
         std::string(PARTIAL_ADAPTER) + " is not a security adapter: it lacks the exports "
                                        "SecurityGetRoles8, SecurityFreeUserInfo8"},
    };
    for (const BadCase &c : cases) expect_rejected(c);
}

TEST(AdapterHostBadInput, MalformedParameterFile) {
    TempDir dir;
    std::string path =
        write_params(dir, "bad.params", "# comment\nadminname=a\nno equals sign here\n");
    expect_rejected(
        {{"-a", "lite", "--params", path, "version"}, 2, path + ":3: expected name=value"});
    // Blanks before the equals sign do not make a name, so this is reported as an empty one.
    std::string unnamed = write_params(dir, "unnamed.params", "  = value\n");
    expect_rejected(
        {{"-a", "lite", "--params", unnamed, "version"}, 2, unnamed + ":1: empty setting name"});
}

/* A FIFO (or a directory) named by --params is refused at once: opening a
 * FIFO for reading would otherwise wait for a writer for ever. */
TEST(AdapterHostBadInput, ParameterFileThatIsNotARegularFile) {
    TempDir dir;
    const std::string fifo = dir.file("params-fifo");
    // Without the FIFO the host would meet a missing path, which is a different refusal from the
    // one under test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, dir.path()}) {
        expect_rejected({{"-a", "lite", "--params", path, "version"},
                         2,
                         "parameter file " + path + " is not a regular file"});
    }
}

/* A stray argument may be a password typed in the wrong place: it is refused
 * and never repeated. */
TEST(AdapterHostBadInput, RefusedArgumentsAreNeverRepeated) {
    const std::string secret = "Typed-S3cret";
    // The secret lands in a surplus position, after an unknown option, as the command, and as the
    // value of STATUS and --threads. Messages therefore point to a position or a parameter name:
    // in the first row the secret is argument 5, after -a, lite, change-password and ops.
    const std::vector<BadCase> cases = {
        {{"-a", "lite", "change-password", "ops", secret}, 2, "argument 5 was not expected"},
        {{"-a", "lite", "login", "ops", "--password", secret}, 2, "was not expected"},
        {{"-a", "lite", secret}, 2, "unknown command (argument 3)"},
        {{"-a", "lite", "set-status", "ops", secret}, 2, "STATUS: the value given was refused"},
        {{"-a", "lite", "load", "ops", "--threads", secret},
         2,
         "--threads: the value given was refused"},
    };
    for (const BadCase &c : cases) {
        expect_rejected(c);
        // expect_rejected does not hand back its result, so the command is run again to search
        // standard error; standard output was already required to be empty.
        ProgramResult result = run_host(c.args);
        EXPECT_EQ(result.err.find(secret), std::string::npos) << result.err;
    }
}

TEST(AdapterHostBadInput, JsonModeReportsTheErrorOnStandardOutput) {
    ProgramResult result = run_host({"-a", PARTIAL_ADAPTER, "--json", "version"});
    EXPECT_CLEAN_EXIT(result, 3);
    // The same status must appear in the process exit and in the report. A key absent from the
    // object reads as null through this non-const access, so the comparisons below fail instead of
    // passing by accident.
    nlohmann::json report = report_of(result);
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["exit_status"], 3);
    EXPECT_NE(report["error"].get<std::string>().find("SecurityGetRoles8"), std::string::npos);
}

TEST(AdapterHostBadInput, CapitalisedSettingNameIsWarnedAbout) {
    ProgramResult result = run_host({"-a", "lite", "--param", "Administrators=ops", "version"});
    // A warning, not a refusal: the command still completes with status 0, and only standard error
    // mentions the capital letter.
    EXPECT_CLEAN_EXIT(result, 0);
    EXPECT_NE(result.err.find("only recognise lower-case names"), std::string::npos) << result.err;
}

} /* namespace */
} /* namespace tavrel_test */
