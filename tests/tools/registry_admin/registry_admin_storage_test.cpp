/* registry-admin on both storages: one table of commands run in order on a
 * registry file, on a private slapd in the default layout and on one in the
 * people / groups / services layout (the shipped mapping in
 * ZNADMIN_LDAP_CONFIG), with the same statuses and outputs expected of all;
 * then what only a directory has (the administrator's bind and password
 * file) and what only a file has. */
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory_admin.h"
#include "program_run.h"
#include "registry_storage.h"

namespace {

using regtest::Registry;
using regtest::StorageKind;
using tavrel_test::ProgramResult;

/* Access for registry-admin in the people / groups / services layout: the
 * shipped rules give the library's service account the least it needs,
 * which does not include making people and groups; an administrator who
 * runs registry-admin there writes all of it. */
std::string people_admin_rules() {
    const std::string admin = std::string("dn.exact=\"cn=") + regtest::kAdmin + ",ou=services," +
                              ldaptest::kSuffix + "\"";
    return "access to attrs=userPassword\n\tby " + admin +
           " write\n\tby self =w\n\tby anonymous auth\n\tby * none\n\n"
           "access to *\n\tby " +
           admin + " write\n\tby * none\n\nlimits " + admin +
           "\n\tsize=unlimited\n\ttime=unlimited\n";
}

class RegistryAdminStorage : public ::testing::TestWithParam<StorageKind> {
  protected:
    void SetUp() override {
        std::string skip;
        if (GetParam() == StorageKind::kLdapPeople) {
            if (!ldaptest::slapd_available(&skip)) GTEST_SKIP() << skip;
            regtest::clear_ldap_settings();
            ldaptest::SlapdOptions options;
            options.access_rules = people_admin_rules();
            options.schemas = {"nis"}; /* posixGroup */
            std::string why;
            ASSERT_TRUE(registry_.open_people_directory(options, &why)) << why;
        } else if (!registry_.open(GetParam(), &skip)) {
            if (!skip.empty()) GTEST_SKIP() << skip;
            return;
        }
        password_file_ = registry_.dir().file("admin.pw");
        ASSERT_TRUE(
            tavrel_test::write_file(password_file_, std::string(regtest::kAdminPassword) + "\n"));
        ASSERT_EQ(chmod(password_file_.c_str(), 0600), 0);
    }

    /* registry-admin on the fixture's registry (ZNADMIN_REGISTRY), signed in
     * as the fixture's administrator where that counts. */
    ProgramResult admin(const std::vector<std::string> &args, const std::string &input = "",
                        const std::string &password_file = "") {
        std::vector<std::string> full{
            "--domain",        regtest::kDomain,
            "--admin",         regtest::kAdmin,
            "--password-file", password_file.empty() ? password_file_ : password_file};
        full.insert(full.end(), args.begin(), args.end());
        return tavrel_test::run_program(REGISTRY_ADMIN_PATH, full, input,
                                        {{"ZNADMIN_PBKDF2_ITERATIONS", "1"}});
    }

    bool directory() const { return regtest::is_directory(GetParam()); }

    /* registry-admin with the shipped people mapping, its group_class line
     * replaced by `group_class`. */
    ProgramResult mapped(const std::string &group_class, const std::vector<std::string> &args,
                         const std::string &input = "") {
        std::string mapping =
            regtest::read_file(std::string(TAVREL_LDAP_DIR) + "/people-groups-services.conf");
        size_t at = mapping.find("\ngroup_class");
        if (at != std::string::npos) {
            mapping.replace(at + 1, mapping.find('\n', at + 1) - at - 1,
                            "group_class " + group_class);
        }
        const std::string path = registry_.dir().file("mapping.conf");
        EXPECT_TRUE(tavrel_test::write_file(path, mapping));
        std::vector<std::string> full{"--domain",      regtest::kDomain,  "--admin",
                                      regtest::kAdmin, "--password-file", password_file_};
        full.insert(full.end(), args.begin(), args.end());
        return tavrel_test::run_program(REGISTRY_ADMIN_PATH, full, input,
                                        {{"ZNADMIN_LDAP_CONFIG", path}});
    }

    Registry registry_;
    std::string password_file_;
};

/* The lines of a listing, sorted. */
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> list;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        list.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::sort(list.begin(), list.end());
    return list;
}

struct Step {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;     /* exactly */
    std::string err_has; /* a part of standard error, when not empty */
};

/* Listings are compared as sets of lines: a file lists in creation order,
 * a directory in the server's order, which keeps no creation order. */
const Step kSteps[] = {
    {{"user", "add", "alice"}, "Alice-Pw1\n", 0, "", ""},
    {{"user", "add", "bob", "--suspended", "--no-password"}, "", 0, "", ""},
    {{"user", "add", "alice", "--no-password"}, "", 1, "", "alice"},
    {{"user", "list"}, "", 0, "alice\tactive\tpassword\nbob\tsuspended\tno-password\n", ""},
    {{"user", "set-valid", "bob", "yes"}, "", 0, "", ""},
    {{"user", "set-valid", "nobody", "no"}, "", 1, "", "unknown user 'nobody'"},
    {{"group", "add", "SiebelRole-Admin"}, "", 0, "", ""},
    {{"group", "add", "staff"}, "", 0, "", ""},
    {{"group", "add", "staff"}, "", 1, "", "staff"},
    {{"group", "add", "SiebelRole-Empty"}, "", 0, "", ""},
    {{"group", "list"}, "", 0, "SiebelRole-Admin\nstaff\nSiebelRole-Empty\n", ""},
    {{"member", "add", "SiebelRole-Admin", "alice"}, "", 0, "", ""},
    {{"member", "add", "staff", "alice"}, "", 0, "", ""},
    {{"member", "add", "staff", "bob"}, "", 0, "", ""},
    {{"member", "add", "staff", "bob"}, "", 1, "", "bob"},
    {{"member", "add", "nogroup", "bob"}, "", 1, "", "unknown group 'nogroup'"},
    {{"member", "list", "alice"}, "", 0, "SiebelRole-Admin\nstaff\n", ""},
    {{"member", "list", "bob"}, "", 0, "staff\n", ""},
    {{"member", "remove", "staff", "bob"}, "", 0, "", ""},
    {{"member", "remove", "staff", "bob"}, "", 1, "", "bob"},
    {{"member", "list", "bob"}, "", 0, "", ""},
    /* The last member leaves and a new one joins an empty group. */
    {{"member", "add", "SiebelRole-Empty", "bob"}, "", 0, "", ""},
    {{"member", "remove", "SiebelRole-Empty", "bob"}, "", 0, "", ""},
    {{"member", "add", "SiebelRole-Empty", "bob"}, "", 0, "", ""},
    {{"member", "list", "bob"}, "", 0, "SiebelRole-Empty\n", ""},
    {{"cred", "set", "alice", "SiebelCred-ServerDataSrc", "--sso-user", "ALICE_DB"},
     "db-secret\n",
     0,
     "",
     ""},
    {{"cred", "set", "alice", "SiebelCred-ServerDataSrc", "--sso-user", "ALICE2"},
     "db-2 x\n",
     0,
     "",
     ""},
    {{"cred", "set", "alice", "Mail", "--type", "3", "--sso-user", "a,b+c@corp"}, "m\n", 0, "", ""},
    {{"cred", "set", "nobody", "Mail", "--sso-user", "x"}, "m\n", 1, "", "unknown user 'nobody'"},
    {{"cred", "list", "alice"},
     "",
     0,
     "SiebelCred-ServerDataSrc\t0\tALICE2\nMail\t3\ta,b+c@corp\n",
     ""},
    {{"cred", "list", "alice", "--show-secrets"},
     "",
     0,
     "SiebelCred-ServerDataSrc\t0\tALICE2\tdb-2 x\nMail\t3\ta,b+c@corp\tm\n",
     ""},
    {{"cred", "remove", "alice", "Mail", "--type", "3"}, "", 0, "", ""},
    {{"cred", "remove", "alice", "Mail", "--type", "3"}, "", 1, "", "Mail"},
    /* The JSON listings are the same document on both storages. */
    {{"cred", "list", "alice", "--json"},
     "",
     0,
     R"({"domain":"corp","user":"alice","credentials":[)"
     R"({"resource":"SiebelCred-ServerDataSrc","type":0,"sso_user":"ALICE2"}]})"
     "\n",
     ""},
    {{"user", "set-password", "alice"}, "New-Pw-2\n", 0, "", ""},
    {{"group", "remove", "staff"}, "", 0, "", ""},
    {{"group", "remove", "staff"}, "", 1, "", "unknown group 'staff'"},
    {{"group", "list"}, "", 0, "SiebelRole-Admin\nSiebelRole-Empty\n", ""},
    {{"member", "list", "alice"}, "", 0, "SiebelRole-Admin\n", ""},
    {{"user", "remove", "alice"}, "", 0, "", ""},
    {{"user", "remove", "alice"}, "", 1, "", "unknown user 'alice'"},
    {{"user", "list"}, "", 0, "bob\tactive\tno-password\n", ""},
    {{"user", "list", "--json"},
     "",
     0,
     R"({"domain":"corp","users":[{"name":"bob","active":true,"has_password":false}]})"
     "\n",
     ""},
    {{"member", "list", "bob", "--json"},
     "",
     0,
     R"({"domain":"corp","user":"bob","groups":["SiebelRole-Empty"]})"
     "\n",
     ""},
    {{"member", "list", "alice"}, "", 1, "", "unknown user 'alice'"},
    /* alice's memberships and credentials went with her: a new alice has none. */
    {{"user", "add", "alice", "--no-password"}, "", 0, "", ""},
    {{"member", "list", "alice"}, "", 0, "", ""},
    {{"cred", "list", "alice"}, "", 0, "", ""},
};

TEST_P(RegistryAdminStorage, CommandsGiveTheSameAnswersOnBothStorages) {
    int index = 0;
    for (const Step &step : kSteps) {
        ProgramResult result = admin(step.args, step.input);
        std::string what = "step " + std::to_string(index++) + ":";
        for (const std::string &arg : step.args) what += " " + arg;
        ASSERT_TRUE(result.exited) << what;
        EXPECT_EQ(result.exit_status, step.status) << what << "\n" << result.err;
        EXPECT_EQ(lines(result.out), lines(step.out)) << what;
        if (!result.out.empty()) {
            EXPECT_EQ(result.out.back(), '\n') << what;
        }
        if (!step.err_has.empty()) {
            EXPECT_NE(result.err.find(step.err_has), std::string::npos) << what << "\n"
                                                                        << result.err;
        }
        for (const char *secret : {"Alice-Pw1", "New-Pw-2", "db-secret", regtest::kAdminPassword}) {
            EXPECT_EQ(result.err.find(secret), std::string::npos) << what;
        }
    }
}

/* What the tool wrote is what the library reads: the password set, the
 * validity, the stored credential (in the people layout below the user's
 * holder entry in ou=credentials, and suspension the password policy's
 * lock). */
TEST_P(RegistryAdminStorage, WritesReachTheLibrary) {
    ASSERT_EQ(admin({"user", "add", "dora", "--suspended"}, "Dora-Pw-1\n").exit_status, 0);
    ASSERT_EQ(admin({"cred", "set", "dora", "SiebelCred-X", "--sso-user", "DORA"}, "x-pass\n")
                  .exit_status,
              0);
    EXPECT_TRUE(registry_.password_hashed("dora", "Dora-Pw-1"));
    EXPECT_EQ(registry_.user_valid("dora"), 0);
    /* The password policy's lock refuses a suspended user's own bind. */
    EXPECT_EQ(registry_.password_matches("dora", "Dora-Pw-1"),
              GetParam() != StorageKind::kLdapPeople);
    EXPECT_EQ(registry_.credentials("dora"),
              (Registry::Credentials{{"SiebelCred-X", "DORA", "x-pass"}}));
    /* A new password leaves the suspension as it was. */
    ASSERT_EQ(admin({"user", "set-password", "dora"}, "Dora-Pw-2\n").exit_status, 0);
    EXPECT_EQ(registry_.user_valid("dora"), 0);
    ASSERT_EQ(admin({"user", "set-valid", "dora", "yes"}).exit_status, 0);
    /* The fixture's long-lived handle sees the tool's write as the tool
     * itself does (the byte check above reads the file in a child, so that
     * this process keeps its locks on it). */
    EXPECT_EQ(admin({"user", "list"}).out, "dora\tactive\tpassword\n");
    EXPECT_EQ(registry_.user_valid("dora"), 1);
    EXPECT_TRUE(registry_.password_matches("dora", "Dora-Pw-2"));
    EXPECT_FALSE(registry_.password_matches("dora", "Dora-Pw-1"));
}

/* The administrator's password file must be private; a wrong password is
 * the directory's refusal; none of it shows the password. On a file the
 * tool needs no administrator at all. */
TEST_P(RegistryAdminStorage, AdministratorPasswordOnADirectory) {
    const std::string open_file = registry_.dir().file("open.pw");
    ASSERT_TRUE(tavrel_test::write_file(open_file, std::string(regtest::kAdminPassword) + "\n"));
    ASSERT_EQ(chmod(open_file.c_str(), 0640), 0);
    const std::string wrong_file = registry_.dir().file("wrong.pw");
    ASSERT_TRUE(tavrel_test::write_file(wrong_file, "Not-The-Password\n"));
    ASSERT_EQ(chmod(wrong_file.c_str(), 0600), 0);

    ProgramResult open_result = admin({"user", "list"}, "", open_file);
    ProgramResult wrong_result = admin({"user", "list"}, "", wrong_file);
    ProgramResult prompted = tavrel_test::run_program(
        REGISTRY_ADMIN_PATH,
        {"--domain", regtest::kDomain, "--admin", regtest::kAdmin, "user", "list"},
        std::string(regtest::kAdminPassword) + "\n");
    if (!directory()) {
        for (const ProgramResult *result : {&open_result, &wrong_result, &prompted}) {
            EXPECT_EQ(result->exit_status, 0) << result->err;
        }
        return;
    }
    EXPECT_EQ(open_result.exit_status, 1);
    EXPECT_NE(open_result.err.find("chmod 600"), std::string::npos) << open_result.err;
    EXPECT_EQ(wrong_result.exit_status, 1);
    EXPECT_EQ(prompted.exit_status, 0) << prompted.err;
    for (const ProgramResult *result : {&open_result, &wrong_result, &prompted}) {
        EXPECT_EQ(result->err.find(regtest::kAdminPassword), std::string::npos);
        EXPECT_EQ(result->err.find("Not-The-Password"), std::string::npos);
    }
    ProgramResult no_admin = tavrel_test::run_program(
        REGISTRY_ADMIN_PATH, {"--domain", regtest::kDomain, "user", "list"});
    EXPECT_EQ(no_admin.exit_status, 1);
    EXPECT_NE(no_admin.err.find("--admin"), std::string::npos) << no_admin.err;
}

/* Commands that make or read what only a file has are refused on a URL
 * before anything is asked or sent. */
TEST_P(RegistryAdminStorage, FileOnlyCommandsAreRefusedOnADirectory) {
    if (!directory()) GTEST_SKIP() << "a directory case";
    const std::vector<std::vector<std::string>> file_only = {
        {"create", "--domain", "x", "--admin", "a"},
        {"domain", "list"},
        {"admin", "add", "second"},
        {"user", "check-password", "bob"},
        {"user", "set-password", "bob", "--none"},
    };
    for (const std::vector<std::string> &args : file_only) {
        ProgramResult result = admin(args, "Some-Pass-1\n");
        EXPECT_EQ(result.exit_status, 1) << args[0] << " " << args[1];
        EXPECT_NE(result.err.find("file only"), std::string::npos) << result.err;
    }
}

/* On Active Directory users and groups come from the directory's own tools:
 * registry-admin says so before it asks for any password (no password file
 * here, and standard input holds none). */
TEST_P(RegistryAdminStorage, UsersAndGroupsAreRefusedOnActiveDirectoryBeforeAPassword) {
    if (!directory()) GTEST_SKIP() << "a directory case";
    const std::string path = registry_.dir().file("ad.map");
    ASSERT_TRUE(tavrel_test::write_file(path, "lockout active-directory\n"));
    const std::vector<std::vector<std::string>> refused = {
        {"user", "add", "dora"},
        {"user", "remove", "bob"},
        {"group", "add", "SiebelRole-New"},
        {"group", "remove", "SiebelRole-Admin"},
    };
    for (const std::vector<std::string> &args : refused) {
        std::vector<std::string> full{"--domain", regtest::kDomain, "--admin", regtest::kAdmin};
        full.insert(full.end(), args.begin(), args.end());
        ProgramResult result = tavrel_test::run_program(REGISTRY_ADMIN_PATH, full, "",
                                                        {{"ZNADMIN_LDAP_CONFIG", path}});
        EXPECT_EQ(result.exit_status, 1) << args[0] << " " << args[1];
        EXPECT_NE(result.err.find("with the directory's own tools"), std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("assword:"), std::string::npos) << result.err; /* no prompt */
    }
}

/* In the people layout the entries land where the mapping says, for each
 * group class listed first: a new group of that class, its members by
 * member, uniqueMember (DNs) or memberUid (names), a posixGroup with a
 * gidNumber; credentials below the user's holder in ou=credentials, which
 * goes with the user. */
TEST_P(RegistryAdminStorage, PeopleLayoutEntriesFollowTheMapping) {
    if (GetParam() != StorageKind::kLdapPeople) GTEST_SKIP() << "the people layout";
    const std::string base = ldaptest::kSuffix;
    const struct {
        const char *classes;
        const char *object_class;
        const char *attribute;
        bool by_name;
    } cases[] = {
        {"groupOfNames groupOfUniqueNames", "groupOfNames", "member", false},
        {"groupOfUniqueNames groupOfNames", "groupOfUniqueNames", "uniqueMember", false},
        {"posixGroup groupOfNames", "posixGroup", "memberUid", true},
    };
    ldaptest::Directory &directory = registry_.directory();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.classes);
        const std::string group = std::string("G-") + c.object_class;
        const std::string group_dn = "cn=" + group + ",ou=groups," + base;
        const std::string user_dn = "uid=erin,ou=people," + base;
        ASSERT_EQ(mapped(c.classes, {"user", "add", "erin", "--no-password"}).exit_status, 0);
        ASSERT_EQ(mapped(c.classes, {"group", "add", group}).exit_status, 0);
        EXPECT_EQ(directory.values(group_dn, "objectClass"),
                  std::vector<std::string>{c.object_class});
        ASSERT_EQ(mapped(c.classes, {"member", "add", group, "erin"}).exit_status, 0);
        EXPECT_EQ(directory.values(group_dn, c.attribute),
                  std::vector<std::string>{c.by_name ? "erin" : user_dn});
        if (c.by_name) {
            EXPECT_EQ(directory.values(group_dn, "gidNumber"), std::vector<std::string>{"10000"});
        }
        ProgramResult groups = mapped(c.classes, {"member", "list", "erin"});
        EXPECT_EQ(groups.out, group + "\n") << groups.err;
        ASSERT_EQ(mapped(c.classes, {"cred", "set", "erin", "Db", "--sso-user", "E"}, "e-pw\n")
                      .exit_status,
                  0);
        const std::string holder = "cn=erin,ou=credentials," + base;
        EXPECT_EQ(directory.values(holder, "tavrelCredentialOwner"),
                  std::vector<std::string>{user_dn});
        ASSERT_EQ(mapped(c.classes, {"user", "remove", "erin"}).exit_status, 0);
        EXPECT_TRUE(directory.search("ou=credentials," + base, "(cn=erin)").empty());
        EXPECT_TRUE(directory.search("ou=people," + base, "(uid=erin)").empty());
        EXPECT_EQ(directory.values(group_dn, c.attribute),
                  c.by_name ? std::vector<std::string>{} : std::vector<std::string>{""});
        ASSERT_EQ(mapped(c.classes, {"group", "remove", group}).exit_status, 0);
    }
}

INSTANTIATE_LIBRARY_STORAGES(RegistryAdminStorage);

} /* namespace */
