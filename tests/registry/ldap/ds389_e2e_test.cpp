/* libTavrel.so, unchanged, on a private 389 Directory Server with the
 * shipped 389-directory-server.map over ldaps: the host's road through
 * dlopen (logins of an active, a locked and an unknown user, roles direct
 * and nested through groupOfNames and groupOfUniqueNames, suspension as
 * nsAccountLock, a password change, a stored credential written and read
 * back), and registry-admin as a program on the same server.
 *
 * The registry's administrator is a service account with exactly the ACIs
 * between the map's LDIF markers (the suffix's default ACIs removed);
 * registry-admin's membership commands get one more, on the groups'
 * member and uniqueMember, which the library itself never writes. One
 * process for the whole program: main() enters a private network first,
 * the server starts once, and the adapter, which keeps its pool for the
 * life of the process, is initialised by the first login and shared by
 * every test. Each test makes users and groups of its own. Without root,
 * namespaces or 389-ds-base every test is skipped with the reason. The
 * last test reads the whole trace file for every password the program
 * used. Lines starting "[389] " record what the server did, for the reader
 * of the log. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ldap.h>

#include "directory_road.h"
#include "ds389_server.h"
#include "host_library.h"
#include "private_network.h"
#include "program_run.h"
#include "registry_fixture.h"
#include "temp_dir.h"
#include "trace_file.h"

namespace {

using dstest::Client;
using dstest::Ds389;
using dstest::Entry;
using dstest::Transport;
using tavrel_registry::call_login;
using tavrel_registry::LoginResult;
using tavrel_registry::Params;
using tavrel_test::ProgramResult;
using Strings = std::vector<std::string>;

constexpr char kService[] = "tavrel-registry";
constexpr char kServicePassword[] = "Registry-Service-Pw-1";
const std::string kShippedMap = std::string(TAVREL_LDAP_DIR) + "/389-directory-server.map";

std::string g_skip; /* why every test skips, when set */
Ds389 *g_ds = nullptr;
bool g_ready = false;
std::string g_start_error;
tavrel_test::TempDir *g_dir = nullptr; /* the trace, the password file */
/* Every password this program gave anyone: none may reach the trace. */
Strings g_secrets;

void note(const std::string &text) { std::cout << "[389] " << text << std::endl; }

/* The LDIF between the map comment's markers, with the "# " taken off. */
std::string map_ldif(const std::string &map) {
    std::istringstream lines(map);
    std::string line, ldif;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (line.find("---- begin LDIF ----") != std::string::npos) {
            inside = true;
        } else if (line.find("---- end LDIF ----") != std::string::npos) {
            break;
        } else if (inside) {
            ldif += (line.compare(0, 2, "# ") == 0 ? line.substr(2) : line.substr(1)) + "\n";
        }
    }
    return ldif;
}

/* The directory as the map expects it: the server, the registry's schema,
 * the suffix's default ACIs removed, the map's LDIF (ou=credentials and
 * the ACIs), the service account; the registry's environment. */
bool prepare(Ds389 *ds, std::string *why) {
    if (!ds->start()) {
        if (ds->refused()) g_skip = "the system refused the server's namespaces: " + ds->error();
        return *why = ds->error(), false;
    }
    g_secrets.push_back(ds->root_password());
    g_secrets.push_back(kServicePassword);
    std::string ldif = map_ldif(tavrel_test::read_file(kShippedMap));
    if (ldif.empty()) return *why = "no LDIF between the markers of " + kShippedMap, false;
    for (const char *dn : {dstest::kSuffix, dstest::kPeople, dstest::kGroups, dstest::kServices}) {
        if (!ds->remove_acis(dn)) return *why = ds->error(), false;
    }
    if (!ds->load_registry_schema() || !ds->ldapmodify(ldif) ||
        !ds->add_service(kService, kServicePassword))
        return *why = ds->error(), false;
    setenv("ZNADMIN_REGISTRY", ds->ldaps_url().c_str(), 1);
    setenv("ZNADMIN_LDAP_CA", ds->ca_file().c_str(), 1);
    setenv("ZNADMIN_LDAP_CONFIG", kShippedMap.c_str(), 1);
    return true;
}

class DsEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (!g_skip.empty()) return;
        g_dir = new tavrel_test::TempDir();
        g_ds = new Ds389();
        struct timespec begun, now;
        clock_gettime(CLOCK_MONOTONIC, &begun);
        g_ready = prepare(g_ds, &g_start_error);
        clock_gettime(CLOCK_MONOTONIC, &now);
        note("started with the schema, the map's ACIs and the service account in " +
             std::to_string(now.tv_sec - begun.tv_sec) + " s");
    }
    void TearDown() override {
        if (g_ds != nullptr) {
            EXPECT_TRUE(g_ds->stop()) << g_ds->error();
            delete g_ds;
            g_ds = nullptr;
        }
        delete g_dir;
        g_dir = nullptr;
    }
};

/* The adapter, loaded once; its pool is made by the first login. */
host_kit::AdapterExports *g_api = nullptr;

class Ds389EndToEnd : public tavrel_test::DirectoryRoad {
  protected:
    void SetUp() override {
        if (!g_skip.empty()) GTEST_SKIP() << g_skip;
        ASSERT_TRUE(g_ready) << g_start_error;
        ds_ = g_ds;
        if (g_api == nullptr) {
            g_api = new host_kit::AdapterExports(tavrel_test::load_adapter_or_die("libTavrel.so"));
        }
        ASSERT_NE(g_api->handle, nullptr);
        api_ = *g_api;
    }

    static std::string trace_path() { return g_dir->file("trace.log"); }

    /* The host's parameters: the service account as the registry's
     * administrator; "domain" plays no part in a DN on 389. */
    static Params params() {
        return Params{{"adminname", kService},
                      {"adminpassword", kServicePassword},
                      {"domain", "corp"},
                      {"contextpoolsize", "2"},
                      {"tracefile", trace_path()}};
    }

    LoginResult login(const std::string &name) override {
        Params given = params();
        return call_login(api_, name.c_str(), given.data());
    }

    /* A `dsidm user create` user; its password (when any) is remembered. */
    std::string user(const std::string &name, const std::string &password) {
        EXPECT_TRUE(ds_->add_user(name, password)) << ds_->error();
        if (!password.empty()) g_secrets.push_back(password);
        return Ds389::user_dn(name);
    }

    std::string group(const std::string &name, const std::string &object_class = "groupOfNames") {
        EXPECT_TRUE(ds_->add_group(name, object_class)) << ds_->error();
        return Ds389::group_dn(name);
    }

    /* The bind's result code over ldaps. */
    int bind_rc(const std::string &dn, const std::string &password) {
        Client client;
        return client.bind(*ds_, Transport::kLdaps, dn, password).rc;
    }

    /* nsAccountLock as Directory Manager reads it ("" when there is none). */
    std::string lock_value(const std::string &dn) {
        Entry entry;
        EXPECT_TRUE(ds_->read_entry(dn, {"nsAccountLock"}, &entry)) << ds_->error();
        return dstest::attribute_name(entry, "nsAccountLock").empty()
                   ? ""
                   : dstest::first_value(entry, "nsAccountLock");
    }

    Ds389 *ds_ = nullptr;
};

TEST_F(Ds389EndToEnd, LoginsOfActiveLockedAndUnknownUsers) {
    const std::string password = "State-Pw-2027";
    user("e2e-active", password);
    std::string locked = user("e2e-locked", password);
    ASSERT_TRUE(ds_->lock(locked)) << ds_->error();
    ASSERT_EQ(strcasecmp(lock_value(locked).c_str(), "true"), 0) << lock_value(locked);

    const struct {
        const char *name;
        int32_t status;
        int32_t rc;
    } cases[] = {{"e2e-active", ACCOUNT_ACTIVE, RC_OK},
                 {"e2e-locked", ACCOUNT_SUSPENDED, RC_OK},
                 {"e2e-nobody", ACCOUNT_UNKNOWN, RC_UNKNOWN_USER}};
    for (const auto &c : cases) {
        LoginResult result = login(c.name);
        EXPECT_EQ(result.rc, c.rc) << c.name << ": " << result.error.value_or("");
        EXPECT_EQ(result.status(), c.status) << c.name;
        if (c.rc == RC_OK) {
            EXPECT_EQ(result.username(), c.name);
        }
    }
    EXPECT_EQ(login("e2e-nobody").error, "unknown user 'e2e-nobody'");
    /* The server itself refuses the locked user ("Account inactivated"). */
    EXPECT_EQ(bind_rc(locked, password), LDAP_UNWILLING_TO_PERFORM);
}

TEST_F(Ds389EndToEnd, RolesDirectAndNestedThroughBothGroupClasses) {
    std::string member = user("e2e-grace", "");
    user("e2e-other", "");
    std::string direct = group("SiebelRole-Direct");
    std::string middle = group("SiebelRole-Middle");
    std::string top = group("SiebelRole-Top");
    std::string unique = group("SiebelRole-Unique", "groupOfUniqueNames");
    std::string unique_outer = group("SiebelRole-UniqueOuter", "groupOfUniqueNames");
    std::string over_unique = group("SiebelRole-OverUnique");
    std::string staff = group("e2e-staff"); /* no role prefix: no role */
    std::string apart = group("SiebelRole-Apart");
    const struct {
        std::string group, member, attribute;
    } links[] = {
        {direct, member, "member"},
        {middle, direct, "member"},
        {top, middle, "member"},
        {unique, member, "uniqueMember"},
        /* Across the classes both ways. */
        {unique_outer, direct, "uniqueMember"},
        {over_unique, unique, "member"},
        {staff, member, "member"},
        {apart, Ds389::user_dn("e2e-other"), "member"},
    };
    for (const auto &link : links) {
        ASSERT_TRUE(ds_->add_member(link.group, link.member, link.attribute)) << ds_->error();
    }

    EXPECT_EQ(roles_of("e2e-grace"),
              (Strings{"Direct", "Middle", "OverUnique", "Top", "Unique", "UniqueOuter"}));
    EXPECT_EQ(roles_of("e2e-other"), Strings{"Apart"});
}

TEST_F(Ds389EndToEnd, SetUserInfoSuspendsAndActivatesByNsAccountLock) {
    const std::string password = "Valid-Pw-2027";
    std::string dn = user("e2e-heidi", password);

    LoginResult heidi = login("e2e-heidi");
    ASSERT_EQ(heidi.status(), ACCOUNT_ACTIVE) << heidi.error.value_or("");
    std::string message;
    EXPECT_EQ(set_user_info(heidi.user, ACCOUNT_SUSPENDED, nullptr, nullptr, nullptr, &message),
              RC_OK)
        << message;
    EXPECT_EQ(heidi.status(), ACCOUNT_SUSPENDED);
    EXPECT_EQ(lock_value(dn), "TRUE");
    EXPECT_EQ(login("e2e-heidi").status(), ACCOUNT_SUSPENDED);
    EXPECT_EQ(bind_rc(dn, password), LDAP_UNWILLING_TO_PERFORM);

    EXPECT_EQ(set_user_info(heidi.user, ACCOUNT_ACTIVE, nullptr, nullptr, nullptr, &message), RC_OK)
        << message;
    EXPECT_EQ(heidi.status(), ACCOUNT_ACTIVE);
    EXPECT_EQ(lock_value(dn), "");
    EXPECT_EQ(login("e2e-heidi").status(), ACCOUNT_ACTIVE);
    EXPECT_EQ(bind_rc(dn, password), LDAP_SUCCESS);

    /* A lock `dsidm account lock` set is lifted alike. */
    ASSERT_TRUE(ds_->lock(dn)) << ds_->error();
    LoginResult locked = login("e2e-heidi");
    ASSERT_EQ(locked.status(), ACCOUNT_SUSPENDED);
    EXPECT_EQ(set_user_info(locked.user, ACCOUNT_ACTIVE, nullptr, nullptr, nullptr, &message),
              RC_OK)
        << message;
    EXPECT_EQ(lock_value(dn), "");
    EXPECT_EQ(bind_rc(dn, password), LDAP_SUCCESS);
}

TEST_F(Ds389EndToEnd, PasswordChangeAndAStoredCredential) {
    const std::string old_password = "Old-Judy-Pw-1";
    const std::string new_password = "New-Judy-Pw-2";
    g_secrets.push_back(new_password);
    std::string dn = user("e2e-judy", old_password);
    LoginResult judy = login("e2e-judy");
    ASSERT_EQ(judy.rc, RC_OK) << judy.error.value_or("");
    char *error = nullptr;
    int32_t rc = api_.ChangePassword(judy.user, new_password.c_str(), &error);
    EXPECT_EQ(rc, RC_OK) << (error != nullptr ? error : "");
    api_.FreeErrMessage(error);
    EXPECT_EQ(bind_rc(dn, new_password), LDAP_SUCCESS);
    EXPECT_EQ(bind_rc(dn, old_password), LDAP_INVALID_CREDENTIALS);

    const std::string stored = "Judy#Db-secret 1";
    g_secrets.push_back(stored);
    std::string message;
    EXPECT_EQ(set_user_info(judy.user, ACCOUNT_UNKNOWN, "ServerDataSrc", "JUDY_DB", stored.c_str(),
                            &message),
              RC_OK)
        << message;
    Stored back = credentials(judy.user, "ServerDataSrc");
    EXPECT_EQ(back.rc, RC_OK);
    EXPECT_EQ(back.username, "JUDY_DB");
    EXPECT_EQ(back.password, stored);
    /* A new login reads it from the directory too. */
    LoginResult again = login("e2e-judy");
    ASSERT_NE(again.user, nullptr);
    EXPECT_EQ(credentials(again.user, "ServerDataSrc").password, stored);
    EXPECT_EQ(credentials(again.user, "OtherDataSrc").rc, RC_NO_CREDENTIAL);
    /* Below ou=credentials, not below the person. */
    Client manager;
    ASSERT_TRUE(manager.bind(*ds_, Transport::kPlain, ds_->root_dn(), ds_->root_password()).ok());
    std::vector<std::pair<std::string, Entry>> found;
    ASSERT_TRUE(manager
                    .search("ou=credentials," + std::string(dstest::kSuffix), LDAP_SCOPE_SUBTREE,
                            "(&(objectClass=tavrelCredential)(tavrelCredentialOwner=" + dn + "))",
                            {"tavrelStoredUser"}, &found)
                    .ok());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(dstest::first_value(found[0].second, "tavrelStoredUser"), "JUDY_DB");
}

/* ------------------------------------------------ registry-admin on 389 */

/* What registry-admin's member add and remove need beyond the map's ACIs:
 * write on the groups' membership attributes. */
const std::string kMemberAci =
    "(targetattr=\"member || uniqueMember\")"
    "(targetfilter=\"(|(objectClass=groupOfNames)(objectClass=groupOfUniqueNames))\")"
    "(version 3.0; acl \"tavrel-registry sets members\"; allow (write) "
    "userdn=\"ldap:///cn=tavrel-registry,ou=services,dc=example,dc=com\";)";

class RegistryAdminOn389 : public Ds389EndToEnd {
  protected:
    void SetUp() override {
        Ds389EndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        password_file_ = dir_.file("service.pw");
        ASSERT_TRUE(tavrel_test::write_file(password_file_, std::string(kServicePassword) + "\n"));
        ASSERT_EQ(chmod(password_file_.c_str(), 0600), 0);
    }
    void TearDown() override {
        /* The next test sees the map's ACIs alone again. */
        if (member_aci_) {
            Client manager;
            if (manager.bind(*ds_, Transport::kPlain, ds_->root_dn(), ds_->root_password()).ok()) {
                EXPECT_TRUE(
                    manager.modify(dstest::kGroups, LDAP_MOD_DELETE, "aci", {kMemberAci}).ok());
            }
        }
    }
    void grant_members() {
        ASSERT_TRUE(ds_->add_aci(dstest::kGroups, kMemberAci)) << ds_->error();
        member_aci_ = true;
    }
    /* registry-admin --file <the ldaps URL> as the service account. */
    ProgramResult admin(const Strings &args, const std::string &input) {
        Strings full{"--file",  ds_->ldaps_url(), "--domain",        "anything",
                     "--admin", kService,         "--password-file", password_file_};
        full.insert(full.end(), args.begin(), args.end());
        return tavrel_test::run_program(REGISTRY_ADMIN_PATH, full, input);
    }
    /* The values of one attribute as Directory Manager reads them. */
    Strings values(const std::string &dn, const std::string &attribute) {
        Entry entry;
        EXPECT_TRUE(ds_->read_entry(dn, {attribute}, &entry)) << ds_->error();
        std::string name = dstest::attribute_name(entry, attribute);
        return name.empty() ? Strings{} : entry[name];
    }
    tavrel_test::TempDir dir_;
    std::string password_file_;
    bool member_aci_ = false;
};

TEST_F(RegistryAdminOn389, CommandsAndWhatTheAdapterSees) {
    const std::string password = "Olga-Pw-2027";
    std::string dn = user("e2e-olga", password);
    std::string admin_group = group("SiebelRole-Admin");
    std::string unique_group = group("SiebelRole-Auditor", "groupOfUniqueNames");
    const std::string stored = "Olga#Db-secret 2";
    const std::string next = "Olga-Next-2028";
    g_secrets.push_back(stored);
    g_secrets.push_back(next);

    /* The map's ACIs alone give no write on members. */
    ProgramResult refused = admin({"member", "add", "SiebelRole-Admin", "e2e-olga"}, "");
    EXPECT_EQ(refused.exit_status, 1) << refused.err;
    note("member add without the member ACI: " + refused.err);
    EXPECT_EQ(values(admin_group, "member"), Strings{});
    ASSERT_NO_FATAL_FAILURE(grant_members());

    struct Step {
        Strings args;
        std::string input;
        int status;
        std::string err_has;
    };
    const Step steps[] = {
        {{"cred", "set", "e2e-olga", "SiebelCred-ServerDataSrc", "--sso-user", "OLGA_DB"},
         stored + "\n",
         0,
         ""},
        {{"member", "add", "SiebelRole-Admin", "e2e-olga"}, "", 0, ""},
        {{"member", "add", "SiebelRole-Auditor", "e2e-olga"}, "", 0, ""},
        {{"member", "add", "SiebelRole-Admin", "e2e-olga"}, "", 1, "already"},
        {{"member", "add", "SiebelRole-Nogroup", "e2e-olga"}, "", 1, "SiebelRole-Nogroup"},
        {{"user", "set-valid", "e2e-olga", "no"}, "", 0, ""},
        {{"user", "set-password", "e2e-olga"}, next + "\n", 0, ""},
    };
    for (const Step &step : steps) {
        ProgramResult result = admin(step.args, step.input);
        std::string what;
        for (const std::string &arg : step.args) what += " " + arg;
        ASSERT_TRUE(result.exited) << what;
        EXPECT_EQ(result.exit_status, step.status) << what << "\n" << result.err;
        if (!step.err_has.empty()) {
            EXPECT_NE(result.err.find(step.err_has), std::string::npos) << what << result.err;
        }
        for (const std::string &secret : g_secrets) {
            EXPECT_EQ(result.out.find(secret), std::string::npos) << what;
            EXPECT_EQ(result.err.find(secret), std::string::npos) << what;
        }
    }
    EXPECT_EQ(values(admin_group, "member"), Strings{dn});
    EXPECT_EQ(values(unique_group, "uniqueMember"), Strings{dn});
    EXPECT_EQ(lock_value(dn), "TRUE");

    /* What the adapter reads after them. */
    LoginResult olga = login("e2e-olga");
    ASSERT_NE(olga.user, nullptr) << olga.error.value_or("");
    EXPECT_EQ(olga.status(), ACCOUNT_SUSPENDED);
    Stored back = credentials(olga.user, "ServerDataSrc");
    EXPECT_EQ(back.username, "OLGA_DB");
    EXPECT_EQ(back.password, stored);
    int32_t rc = -1;
    EXPECT_EQ(roles(olga.user, &rc), (Strings{"Admin", "Auditor"}));

    ProgramResult result = admin({"user", "set-valid", "e2e-olga", "yes"}, "");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(lock_value(dn), "");
    EXPECT_EQ(bind_rc(dn, next), LDAP_SUCCESS);
    EXPECT_EQ(bind_rc(dn, password), LDAP_INVALID_CREDENTIALS);
    for (const char *role : {"SiebelRole-Admin", "SiebelRole-Auditor"}) {
        result = admin({"member", "remove", role, "e2e-olga"}, "");
        EXPECT_EQ(result.exit_status, 0) << role << ": " << result.err;
    }
    result = admin({"member", "remove", "SiebelRole-Admin", "e2e-olga"}, "");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("not a member"), std::string::npos) << result.err;
    EXPECT_EQ(values(admin_group, "member"), Strings{});
    EXPECT_EQ(values(unique_group, "uniqueMember"), Strings{});
    olga = login("e2e-olga");
    EXPECT_EQ(olga.status(), ACCOUNT_ACTIVE);
    EXPECT_EQ(roles(olga.user, &rc), Strings{});
}

/* --------------------------------------------------------- the trace, last */

/* A suite of its own, defined last, so that it runs after every other. */
class AtTheEnd : public Ds389EndToEnd {};

TEST_F(AtTheEnd, TheTraceHoldsNoPassword) {
    std::string trace = tavrel_test::read_file(trace_path());
    ASSERT_FALSE(trace.empty());
    for (const std::string &secret : g_secrets) {
        EXPECT_EQ(trace.find(secret), std::string::npos) << "a password is in the trace";
    }
}

} /* namespace */

int main(int argc, char **argv) {
    /* Before anything else: the namespaces want a process without threads. */
    std::string why;
    if (!dstest::ds389_available(&why)) {
        g_skip = why;
    } else if (!tavrel_test::enter_private_network({}, &why)) {
        g_skip = "no private network: " + why;
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new DsEnvironment());
    return RUN_ALL_TESTS();
}
