/* registry-admin run as a program on a temporary registry file: creation,
 * users, validity, passwords read from standard input (and absent from the
 * file), groups, memberships, stored credentials, errors and help. */
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_run.h"
#include "temp_dir.h"
#include "trace_file.h"
#include "vxadminapi.h"

namespace {

// Three exit statuses recur below: 0 for success, 1 when a well-formed command is refused or
// fails, and 2 when the command line itself is wrong.
struct Outcome {
    int status; /* exit status, -1 when the program did not exit normally */
    std::string out;
    std::string err;
};

class RegistryAdminTest : public ::testing::Test {
  protected:
    // Some tests set this variable in the test process itself, so a value left by one of them, or
    // by the caller's shell, would otherwise choose the registry for a command run without --file.
    void SetUp() override { unsetenv("ZNADMIN_REGISTRY"); }

    /* Runs registry-admin with `args`, `input` on its standard input. */
    Outcome run(const std::vector<std::string> &args, const std::string &input = "") {
        tavrel_test::ProgramResult result =
            tavrel_test::run_program(REGISTRY_ADMIN_PATH, args, input);
        // A value-returning function cannot use the ASSERT macros, so a failed start is recorded
        // here and the caller still gets an Outcome.
        EXPECT_TRUE(result.started);
        return {result.exited ? result.exit_status : -1, result.out, result.err};
    }

    /* Runs a command on the test's registry file. */
    Outcome admin(std::vector<std::string> args, const std::string &input = "") {
        // The file option goes in front of the command words: {"user", "list"} becomes {"--file",
        // file_, "user", "list"}. The vector is a copy, so a caller can pass the same command
        // again.
        args.insert(args.begin(), {"--file", file_});
        return run(args, input);
    }

    // Precondition of the tests that use admin(): the registry then holds one domain, "corp", so
    // commands need no --domain, and one administrator, "admin".
    void create() {
        Outcome made = run({"--file", file_, "create", "--domain", "corp", "--admin", "admin"},
                           "Admin-Pass-1\n");
        ASSERT_EQ(made.status, 0) << made.err;
    }

    tavrel_test::TempDir dir_;
    // Built from dir_, so it must stay declared after it: members are initialised in declaration
    // order. This is just a path; no registry exists there until create() runs.
    std::string file_ = dir_.file("registry.db");
};

TEST_F(RegistryAdminTest, CreatesAPrivateRegistryThatTheLibraryOpens) {
    create();
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // The mask drops the file type bits that stat also puts in st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The library call below takes no path, so the variable has to be set before it.
    setenv("ZNADMIN_REGISTRY", file_.c_str(), 1);
    znadmin_context context = nullptr;
    znadmin_response response = nullptr;
    // The name, password and domain are those given to create(), so a result of 1 shows that what
    // the program wrote is what the library checks against.
    EXPECT_EQ(znadmin_context_createdefault2("admin", "Admin-Pass-1", "corp", &context, &response),
              1);
    znadmin_free(response);
    // The context is still needed for this call, so its own memory is released last.
    znadmin_context_delete(context, &response);
    znadmin_free(response);
    znadmin_free(context);

    /* No second creation over an existing file. */
    Outcome again = run({"--file", file_, "create", "--domain", "x", "--admin", "y"}, "pw\n");
    // Domain and administrator differ from the first creation, so it is the existing file, not a
    // clash of names, that causes the refusal.
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
    EXPECT_EQ(tavrel_test::read_file(file_).find("Admin-Pass-1"), std::string::npos);
}

TEST_F(RegistryAdminTest, UsersValidityAndPasswordsFromStandardInput) {
    create();
    EXPECT_EQ(admin({"user", "add", "alice"}, "Alice-Secret-9\n").status, 0);
    EXPECT_EQ(admin({"user", "add", "bob", "--suspended", "--no-password"}).status, 0);
    // The line ends in CR LF here, while the later check-password for carol sends a bare LF. That
    // check succeeds only if the CR was not stored as part of the password.
    EXPECT_EQ(admin({"user", "add", "carol", "--password-stdin"}, "Carol-Secret-8\r\n").status, 0);
    Outcome listed = admin({"user", "list"});
    EXPECT_EQ(listed.status, 0);
    // One line per user, with tabs between name, validity and whether a password is set.
    // Suspension and a missing password are separate: bob has both, and later becomes active while
    // still having no password.
    EXPECT_EQ(listed.out,
              "alice\tactive\tpassword\nbob\tsuspended\tno-password\ncarol\tactive\tpassword\n");

    Outcome duplicate = admin({"user", "add", "alice"}, "x\n");
    EXPECT_EQ(duplicate.status, 1);
    EXPECT_EQ(duplicate.err, "registry-admin: user 'alice' exists already\n");
    // Empty standard input is reported differently from an empty line, which counts as an empty
    // password.
    Outcome no_input = admin({"user", "add", "dave"});
    EXPECT_EQ(no_input.status, 1);
    EXPECT_NE(no_input.err.find("no password on standard input"), std::string::npos);
    // 5000 bytes exceed the limit of 4096. Neither refused attempt may leave a "dave" behind,
    // which the exact listing after the set-valid calls confirms.
    Outcome too_long = admin({"user", "add", "dave"}, std::string(5000, 'p') + "\n");
    EXPECT_EQ(too_long.status, 1);
    EXPECT_EQ(too_long.err, "registry-admin: the password is longer than 4096 bytes\n");

    EXPECT_EQ(admin({"user", "set-valid", "alice", "no"}).status, 0);
    EXPECT_EQ(admin({"user", "set-valid", "bob", "yes"}).status, 0);
    EXPECT_EQ(admin({"user", "list"}).out,
              "alice\tsuspended\tpassword\nbob\tactive\tno-password\ncarol\tactive\tpassword\n");

    // This also shows that the refused second "user add alice", which sent "x", did not replace
    // the first password.
    EXPECT_EQ(admin({"user", "check-password", "alice"}, "Alice-Secret-9\n").status, 0);
    EXPECT_EQ(admin({"user", "check-password", "carol"}, "Carol-Secret-8\n").status, 0);
    EXPECT_EQ(admin({"user", "set-password", "alice"}, "Alice-Secret-10\n").status, 0);
    EXPECT_EQ(admin({"user", "check-password", "alice"}, "Alice-Secret-10\n").status, 0);
    // The previous password must stop working once set-password has succeeded.
    Outcome old = admin({"user", "check-password", "alice"}, "Alice-Secret-9\n");
    EXPECT_EQ(old.status, 1);
    EXPECT_EQ(old.err, "registry-admin: wrong password for user 'alice'\n");

    // Recent writes can still sit in the write-ahead log beside the database, so searching the
    // main file alone could miss a password in clear.
    std::string bytes = tavrel_test::read_file(file_) + tavrel_test::read_file(file_ + "-wal");
    // The prefix "Alice-Secret" covers both of alice's passwords, the one ending in -9 and its
    // replacement ending in -10.
    for (const char *secret : {"Alice-Secret", "Carol-Secret", "Admin-Pass-1"}) {
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    }

    EXPECT_EQ(admin({"user", "remove", "bob"}).status, 0);
    Outcome unknown = admin({"user", "remove", "bob"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "registry-admin: unknown user 'bob'\n");
    // A value other than yes or no is a usage error, hence 2, whereas the unknown user above gave
    // 1.
    EXPECT_EQ(admin({"user", "set-valid", "alice", "maybe"}).status, 2);
}

TEST_F(RegistryAdminTest, GroupsMembershipsAndCredentials) {
    create();
    ASSERT_EQ(admin({"user", "add", "alice", "--no-password"}).status, 0);
    for (const char *group : {"SiebelRole-Admin", "staff"}) {
        ASSERT_EQ(admin({"group", "add", group}).status, 0);
    }
    EXPECT_EQ(admin({"group", "add", "staff"}).status, 1);
    EXPECT_EQ(admin({"member", "add", "staff", "alice"}).status, 0);
    EXPECT_EQ(admin({"member", "add", "SiebelRole-Admin", "alice"}).status, 0);
    // "staff" comes first because its membership was added first; the group SiebelRole-Admin was
    // created earlier and also sorts earlier by name.
    EXPECT_EQ(admin({"member", "list", "alice"}).out, "staff\nSiebelRole-Admin\n");
    EXPECT_EQ(admin({"member", "remove", "staff", "alice"}).status, 0);
    EXPECT_EQ(admin({"member", "remove", "staff", "alice"}).status, 1);
    // Removing a group takes its memberships along: alice was still in this one, yet her list
    // below is empty.
    EXPECT_EQ(admin({"group", "remove", "SiebelRole-Admin"}).status, 0);
    EXPECT_EQ(admin({"group", "list"}).out, "staff\n");
    EXPECT_EQ(admin({"member", "list", "alice"}).out, "");

    // Without --type the credential gets type 0, as the second column of the listing shows.
    EXPECT_EQ(admin({"cred", "set", "alice", "SiebelCred-ServerDataSrc", "--sso-user", "alice_db"},
                    "Db-Secret-7\n")
                  .status,
              0);
    EXPECT_EQ(
        admin({"cred", "set", "alice", "Other", "--type", "3", "--sso-user", "o"}, "o-pw\n").status,
        0);
    Outcome listed = admin({"cred", "list", "alice"});
    EXPECT_EQ(listed.out, "SiebelCred-ServerDataSrc\t0\talice_db\nOther\t3\to\n");
    EXPECT_EQ(listed.out.find("Db-Secret-7"), std::string::npos);
    // The secret appears as a fourth column, and just on request; the plain listing above ends at
    // the sign-on user.
    EXPECT_EQ(admin({"cred", "list", "alice", "--show-secrets"}).out,
              "SiebelCred-ServerDataSrc\t0\talice_db\tDb-Secret-7\nOther\t3\to\to-pw\n");
    // The type is part of what identifies a credential. "Other" was stored with type 3, so a
    // removal that defaults to type 0 finds nothing, and the one with --type 3 succeeds.
    Outcome missing = admin({"cred", "remove", "alice", "Other"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "registry-admin: user 'alice' has no stored credential 'Other' of type 0\n");
    EXPECT_EQ(admin({"cred", "remove", "alice", "Other", "--type", "3"}).status, 0);
    // An unknown user is an error rather than an empty list.
    EXPECT_EQ(admin({"cred", "list", "nobody"}).status, 1);
}

TEST_F(RegistryAdminTest, FileFromTheEnvironmentDomainsAndWarnings) {
    create();
    setenv("ZNADMIN_REGISTRY", file_.c_str(), 1);
    EXPECT_EQ(run({"user", "add", "alice", "--no-password"}).status, 0);
    EXPECT_EQ(run({"domain", "add", "lab"}).status, 0);
    EXPECT_EQ(run({"domain", "list"}).out, "corp\nlab\n");
    /* With two domains the command must name one. */
    Outcome ambiguous = run({"user", "list"});
    EXPECT_EQ(ambiguous.status, 1);
    EXPECT_NE(ambiguous.err.find("--domain"), std::string::npos);
    EXPECT_EQ(run({"--domain", "corp", "user", "list"}).out, "alice\tactive\tno-password\n");
    // Users belong to a domain: alice, added while "corp" was the sole one, does not show up under
    // "lab".
    EXPECT_EQ(run({"--domain", "lab", "user", "list"}).out, "");
    EXPECT_EQ(run({"--domain", "lab", "admin", "add", "labadmin"}, "Lab-Pass\n").status, 0);

    // Loose permissions bring a warning on standard error but do not stop the command.
    ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
    Outcome warned = run({"--domain", "corp", "user", "list"});
    EXPECT_EQ(warned.status, 0);
    EXPECT_NE(warned.err.find("warning"), std::string::npos);
    EXPECT_NE(warned.err.find("chmod 600"), std::string::npos);

    unsetenv("ZNADMIN_REGISTRY");
    // With neither --file nor the variable there is no default path, and the message has to tell
    // the user which variable to set.
    Outcome no_file = run({"user", "list"});
    EXPECT_EQ(no_file.status, 1);
    EXPECT_NE(no_file.err.find("ZNADMIN_REGISTRY"), std::string::npos);
    Outcome missing = run({"--file", dir_.file("missing.db"), "user", "list"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("missing.db"), std::string::npos);
}

TEST_F(RegistryAdminTest, HelpForEveryCommandAndUsageErrors) {
    // The empty entry stands for the program's own help. Several commands lack required arguments
    // and none names a registry, so --help has to win over both checks.
    const std::vector<std::vector<std::string>> commands = {
        {},
        {"create"},
        {"domain", "add"},
        {"admin", "add"},
        {"user", "add"},
        {"user", "list"},
        {"user", "remove"},
        {"user", "set-valid"},
        {"user", "set-password"},
        {"group", "add"},
        {"member", "add"},
        {"cred", "set"},
        {"cred", "list"},
        {"cred", "remove"},
    };
    // A copy, because --help is appended. That also makes args.front() valid for the empty entry.
    for (std::vector<std::string> args : commands) {
        args.push_back("--help");
        Outcome help = run(args);
        EXPECT_EQ(help.status, 0) << args.front();
        EXPECT_NE(help.out.find("Usage: registry-admin"), std::string::npos) << help.out;
    }
    EXPECT_EQ(run({}).status, 2);
    EXPECT_EQ(run({"user"}).status, 2);
    EXPECT_EQ(run({"user", "add"}).status, 2);
    EXPECT_EQ(run({"cred", "set", "alice", "R"}).status, 2); /* --sso-user missing */
    // No --password option exists, since command lines can be seen by other users in the process
    // list.
    EXPECT_EQ(run({"user", "add", "x", "--password", "secret"}).status, 2);
}

/* An empty password and one with a zero byte are refused by every command
 * that reads one: the store takes C strings, so "ab\0cd" would be kept as
 * "ab" and an empty one as a password anybody can type. Nothing is stored. */
TEST_F(RegistryAdminTest, EmptyPasswordsAndZeroBytesAreRefused) {
    // create needs a path of its own here: on file_ it could be refused because the registry
    // exists, not because of the password.
    const std::string other_file = dir_.file("other.db");
    create();
    ASSERT_EQ(admin({"user", "add", "alice"}, "Alice-Secret-9\n").status, 0);
    // std::string rather than a C string, so that the input with the zero byte keeps its full 6
    // bytes on the way to the program.
    const struct {
        std::string input;
        std::string message;
    } inputs[] = {
        {"\n", "the password is empty"},
        {"\r\n", "the password is empty"},
        {std::string("ab\0cd\n", 6), "the password contains a zero byte"},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"admin", "add", "second"},
        {"user", "add", "dave"},
        {"user", "set-password", "alice"},
        {"cred", "set", "alice", "SiebelCred-ServerDataSrc", "--sso-user", "alice_db"},
    };
    for (const auto &in : inputs) {
        SCOPED_TRACE(in.message);
        Outcome made =
            run({"--file", other_file, "create", "--domain", "d", "--admin", "a"}, in.input);
        EXPECT_EQ(made.status, 1);
        EXPECT_EQ(made.err, "registry-admin: " + in.message + "\n");
        // The password has to be checked before the file is made, or a refused create would leave
        // a registry behind and block the next attempt.
        EXPECT_NE(access(other_file.c_str(), F_OK), 0) << "a registry was made";
        for (const std::vector<std::string> &command : commands) {
            SCOPED_TRACE(command[0] + " " + command[1]);
            Outcome refused = admin(command, in.input);
            EXPECT_EQ(refused.status, 1);
            EXPECT_EQ(refused.err, "registry-admin: " + in.message + "\n");
        }
    }
    // Twelve refused commands later the state is unchanged: no dave, alice's first password still
    // valid, no credential, and "second" free to be added.
    EXPECT_EQ(admin({"user", "list"}).out, "alice\tactive\tpassword\n");
    EXPECT_EQ(admin({"user", "check-password", "alice"}, "Alice-Secret-9\n").status, 0);
    EXPECT_EQ(admin({"cred", "list", "alice"}).out, "");
    EXPECT_EQ(admin({"admin", "add", "second"}, "ab\n").status, 0) << "the name is still free";
}

/* A password longer than the hash takes (511 bytes) is refused by that
 * rule, on every command that hashes one; 511 bytes are taken. */
TEST_F(RegistryAdminTest, PasswordsOverTheHashLimitMeetTheLengthRule) {
    create();
    const std::string longest(511, 'p');
    const std::string over(512, 'q');
    ASSERT_EQ(admin({"user", "add", "alice"}, longest + "\n").status, 0);
    EXPECT_EQ(admin({"user", "check-password", "alice"}, longest + "\n").status, 0);
    for (const std::vector<std::string> &command : {std::vector<std::string>{"user", "add", "bob"},
                                                    {"user", "set-password", "alice"},
                                                    {"admin", "add", "second"}}) {
        SCOPED_TRACE(command[0] + " " + command[1]);
        Outcome refused = admin(command, over + "\n");
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "registry-admin: the password is longer than 511 bytes\n");
    }
    EXPECT_EQ(admin({"user", "list"}).out, "alice\tactive\tpassword\n");
}

/* Listings write each name on one line, its control bytes escaped as the
 * trace writes them, so that no name fakes a line or a column. */
TEST_F(RegistryAdminTest, ListingsEscapeControlBytes) {
    create();
    const std::string name = "eve\nmallory\tactive\tpassword\r\x01";
    ASSERT_EQ(admin({"user", "add", name, "--no-password"}).status, 0);
    ASSERT_EQ(admin({"group", "add", "staff\nroot"}).status, 0);
    ASSERT_EQ(admin({"member", "add", "staff\nroot", name}).status, 0);
    ASSERT_EQ(admin({"cred", "set", name, "Res\nx", "--sso-user", "u\tv"}, "p\x7fw\n").status, 0);
    const std::string shown = "eve\\nmallory\\tactive\\tpassword\\r\\x01";
    EXPECT_EQ(admin({"user", "list"}).out, shown + "\tactive\tno-password\n");
    EXPECT_EQ(admin({"group", "list"}).out, "staff\\nroot\n");
    EXPECT_EQ(admin({"member", "list", name}).out, "staff\\nroot\n");
    EXPECT_EQ(admin({"cred", "list", name, "--show-secrets"}).out, "Res\\nx\t0\tu\\tv\tp\\x7fw\n");
}

/* --json: one document per listing that a strict parser reads back to the
 * names as stored, whatever bytes they hold (a byte that is not UTF-8 comes
 * back as U+FFFD), never with a stored password, and nothing on standard
 * output when the listing fails. */
TEST_F(RegistryAdminTest, JsonListingsParseBackToTheStoredNames) {
    create();
    const std::string hostile = "q\"b\\s\n\r\t\x01\x1f\x7f\"},{\"name\":\"root";
    const std::string accented = "J\xc3\xa9r\xc3\xb4me \xe2\x82\xac \xf0\x9f\x94\x91";
    const std::string broken = "a\xff\xc3(\xed\xa0\x80z\xe2\x82";
    for (const std::string &name : {hostile, accented, broken}) {
        ASSERT_EQ(admin({"user", "add", name, "--no-password"}).status, 0);
    }
    ASSERT_EQ(admin({"user", "set-valid", accented, "no"}).status, 0);
    ASSERT_EQ(admin({"group", "add", hostile}).status, 0);
    ASSERT_EQ(admin({"member", "add", hostile, accented}).status, 0);
    ASSERT_EQ(admin({"cred", "set", hostile, "Res\"\\", "--type", "3", "--sso-user", "u\x02\""},
                    "Stored-Pw-7\n")
                  .status,
              0);
    const std::string broken_read =
        "a\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd"
        "\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd";

    /* Each listing: one line, one document, parsed strictly (UTF-8 too). */
    auto listing = [this](const std::vector<std::string> &args) {
        Outcome listed = admin(args);
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out.find('\n'), listed.out.size() - 1) << listed.out;
        EXPECT_EQ(listed.out.find("Stored-Pw-7"), std::string::npos);
        nlohmann::json document = nlohmann::json::parse(listed.out, nullptr, false);
        EXPECT_FALSE(document.is_discarded()) << listed.out;
        return document;
    };
    nlohmann::json users = listing({"user", "list", "--json"});
    EXPECT_EQ(users, nlohmann::json::parse(R"({"domain":"corp","users":[)"
                                           R"({"name":)" +
                                           nlohmann::json(hostile).dump() +
                                           R"(,"active":true,"has_password":false},)"
                                           R"({"name":)" +
                                           nlohmann::json(accented).dump() +
                                           R"(,"active":false,"has_password":false},)"
                                           R"({"name":)" +
                                           nlohmann::json(broken_read).dump() +
                                           R"(,"active":true,"has_password":false}]})"));
    EXPECT_EQ(listing({"domain", "list", "--json"}),
              nlohmann::json({{"domains", nlohmann::json::array({"corp"})}}));
    EXPECT_EQ(listing({"group", "list", "--json"}),
              nlohmann::json({{"domain", "corp"}, {"groups", nlohmann::json::array({hostile})}}));
    EXPECT_EQ(listing({"member", "list", accented, "--json"}),
              nlohmann::json({{"domain", "corp"},
                              {"user", accented},
                              {"groups", nlohmann::json::array({hostile})}}));
    EXPECT_EQ(listing({"member", "list", broken, "--json"})["user"], broken_read);
    nlohmann::json credentials = listing({"cred", "list", hostile, "--json"});
    EXPECT_EQ(credentials["user"], hostile);
    EXPECT_EQ(credentials["credentials"],
              nlohmann::json::parse(R"([{"resource":"Res\"\\","type":3,"sso_user":"u\u0002\""}])"));
    EXPECT_EQ(listing({"cred", "list", accented, "--json"})["credentials"],
              nlohmann::json::array());

    /* No password in JSON, and no half document on a failure. */
    Outcome secrets = admin({"cred", "list", hostile, "--json", "--show-secrets"});
    EXPECT_EQ(secrets.status, 2);
    EXPECT_EQ(secrets.out, "");
    EXPECT_EQ(secrets.err.find("Stored-Pw-7"), std::string::npos);
    Outcome unknown = admin({"cred", "list", "nobody", "--json"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "registry-admin: unknown user 'nobody'\n");
}

/* A stray argument may be a password typed in the wrong place: it is refused
 * and never repeated. */
TEST_F(RegistryAdminTest, RefusedArgumentsAreNeverRepeated) {
    const std::string secret = "Typed-S3cret";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"user", "add", "alice", secret}, "argument 4 was not expected"},
        {{"user", "add", "alice", "--password", secret}, "was not expected"},
        {{"cred", "set", "alice", "R", "--sso-user", "u", secret}, "argument 7 was not expected"},
        {{"user", "set-valid", "alice", secret}, "valid: the value given was refused"},
        {{"cred", "set", "alice", "R", "--sso-user", "u", "--type", secret},
         "a value on the command line was refused"},
        {{secret}, "A subcommand is required"},
    };
    for (const auto &c : cases) {
        // run() and not admin(): a leading --file and its path would shift the argument numbers by
        // two. Counting starts at 1 after the program name, so in "user add alice Typed-S3cret"
        // the secret is argument 4. As no registry is named, the command line must also be judged
        // before one is looked for.
        Outcome refused = run(c.args);
        EXPECT_EQ(refused.status, 2) << c.message;
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("Run with --help"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.err.find(secret), std::string::npos) << refused.err;
    }
}

} /* namespace */
