/* libTavrel.so, unchanged, on a private Samba Active Directory domain
 * controller with the shipped active-directory.map: the host's road
 * through dlopen (logins in every account state, roles direct, nested and
 * through a role group of 1,600 members, suspension flipping ACCOUNTDISABLE
 * only, a password change, a stored credential written and read back),
 * registry-admin as a program on the same domain, and the Kerberos bind
 * (ZNADMIN_LDAP_SASL_MECH=GSSAPI with the service account's keytab).
 *
 * The registry's administrator is a service account with exactly the rights
 * the mapping names. One process for the whole program: main() enters a
 * private network first, the DC (LDAP server and KDC) is provisioned once,
 * and the adapter, which keeps its pool for the life of the process, is
 * initialised by the first login and shared by every test. Each test makes
 * users and groups of its own. Without root, namespaces or samba every test
 * is skipped with the reason. The last test reads the whole trace file for
 * every password the program used. Lines starting "[ad] " record what the
 * server did, for the reader of the log. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ldap.h>

#include "directory_road.h"
#include "host_library.h"
#include "private_network.h"
#include "program_run.h"
#include "registry_fixture.h"
#include "samba_dc.h"
#include "temp_dir.h"
#include "trace_file.h"
#include "vxadminapi.h"
#include "vxadminapi_codes.h"

namespace {

using adtest::SambaDc;
using tavrel_registry::call_login;
using tavrel_registry::LoginResult;
using tavrel_registry::Params;
using tavrel_test::ProgramResult;
using Strings = std::vector<std::string>;

constexpr int kBulkUsers = 1600;
constexpr char kBulkGroup[] = "SiebelRole-Bulk";
constexpr char kService[] = "svc-tavrel";
constexpr char kServicePassword[] = "Service#Pass2027";
constexpr char kRealmUpper[] = "SAMDOM.EXAMPLE.COM";
const std::string kShippedMap = std::string(TAVREL_LDAP_DIR) + "/active-directory.map";

/* Rights of the service account (doc/ldap.md): write userAccountControl
 * and reset passwords of users, inherited from the domain; full control of
 * the credential container. */
constexpr char kUserClass[] = "bf967aba-0de6-11d0-a285-00aa003049e2";
constexpr char kUserAccountControl[] = "bf967a68-0de6-11d0-a285-00aa003049e2";
constexpr char kResetPassword[] = "00299570-246d-11d0-a768-00aa006e0529";
/* registry-admin's member add and remove also write groups' member. */
constexpr char kGroupClass[] = "bf967a9c-0de6-11d0-a285-00aa003049e2";
constexpr char kMember[] = "bf9679c0-0de6-11d0-a285-00aa003049e2";

std::string g_skip; /* why every test skips, when set */
SambaDc *g_dc = nullptr;
bool g_ready = false;
std::string g_start_error;
tavrel_test::TempDir *g_dir = nullptr; /* the trace, keytabs, password files */
/* Every password this program gave anyone: none may reach the trace. */
Strings g_secrets;

void note(const std::string &text) { std::cout << "[ad] " << text << std::endl; }

std::string upn(const std::string &name) { return name + "@" + adtest::kRealm; }

/* The domain as the tests need it: the DC with its KDC, the schema
 * extension and the role group of 1,600; the credential container; the
 * service account and its rights; the registry's environment. */
bool prepare(SambaDc *dc, std::string *why) {
    adtest::SambaOptions options;
    options.bulk_users = kBulkUsers;
    options.bulk_group = kBulkGroup;
    options.schema = true;
    options.kdc = true;
    /* Samba's default refuses every SASL bind over ldaps (samba_dc.h);
     * Windows takes GSSAPI without a SASL layer there. */
    options.require_strong_auth = "allow_sasl_over_tls";
    if (!dc->start(options)) return *why = dc->error(), false;
    g_secrets.push_back(dc->admin_password());
    g_secrets.push_back(kServicePassword);
    std::string container, service;
    if (!dc->add_container("Tavrel Credentials", "", &container) ||
        !dc->add_user(kService, kServicePassword, "", &service))
        return *why = dc->error(), false;
    std::string sid = dc->sid(service);
    if (sid.empty()) return *why = "no objectSid for " + service + ": " + dc->error(), false;
    if (!dc->add_ace(adtest::kBaseDn, std::string("(OA;CI;WP;") + kUserAccountControl + ";" +
                                          kUserClass + ";" + sid + ")") ||
        !dc->add_ace(adtest::kBaseDn, std::string("(OA;CI;CR;") + kResetPassword + ";" +
                                          kUserClass + ";" + sid + ")") ||
        !dc->add_ace(container, "(A;CI;GA;;;" + sid + ")"))
        return *why = dc->error(), false;
    setenv("ZNADMIN_REGISTRY", dc->url().c_str(), 1);
    setenv("ZNADMIN_LDAP_CA", dc->ca_file().c_str(), 1);
    setenv("ZNADMIN_LDAP_CONFIG", kShippedMap.c_str(), 1);
    return true;
}

class DcEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (!g_skip.empty()) return;
        g_dir = new tavrel_test::TempDir();
        g_dc = new SambaDc();
        struct timespec begun, now;
        clock_gettime(CLOCK_MONOTONIC, &begun);
        g_ready = prepare(g_dc, &g_start_error);
        clock_gettime(CLOCK_MONOTONIC, &now);
        note("provisioned (KDC, schema, " + std::to_string(kBulkUsers) +
             " users in one role group, the service account) and started in " +
             std::to_string(now.tv_sec - begun.tv_sec) + " s");
    }
    void TearDown() override {
        delete g_dc;
        g_dc = nullptr;
        delete g_dir;
        g_dir = nullptr;
    }
};

/* The adapter, loaded once; its pool is made by the first login. */
host_kit::AdapterExports *g_api = nullptr;

class AdEndToEnd : public tavrel_test::DirectoryRoad {
  protected:
    void SetUp() override {
        if (!g_skip.empty()) GTEST_SKIP() << g_skip;
        ASSERT_TRUE(g_ready) << g_start_error;
        dc_ = g_dc;
        if (g_api == nullptr) {
            g_api = new host_kit::AdapterExports(tavrel_test::load_adapter_or_die("libTavrel.so"));
        }
        ASSERT_NE(g_api->handle, nullptr);
        api_ = *g_api;
    }

    static std::string trace_path() { return g_dir->file("trace.log"); }

    /* The host's parameters: the service account as the registry's
     * administrator; "domain" plays no part in a DN on Active Directory. */
    static Params params() {
        return Params{{"adminname", kService},
                      {"adminpassword", kServicePassword},
                      {"domain", "SAMDOM"},
                      {"contextpoolsize", "2"},
                      {"tracefile", trace_path()}};
    }

    LoginResult login(const std::string &name) override {
        Params given = params();
        return call_login(api_, name.c_str(), given.data());
    }

    std::string user(const std::string &name, const std::string &password) {
        std::string dn;
        EXPECT_TRUE(dc_->add_user(name, password, "", &dn)) << dc_->error();
        g_secrets.push_back(password);
        return dn;
    }

    std::string group(const std::string &name) {
        std::string dn;
        EXPECT_TRUE(dc_->add_group(name, "", &dn)) << dc_->error();
        return dn;
    }

    bool binds(const std::string &name, const std::string &password) {
        LDAP *ld = nullptr;
        if (dc_->bind(upn(name), password, &ld) != LDAP_SUCCESS) return false;
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return true;
    }

    SambaDc *dc_ = nullptr;
};

/* The trace lines from `first` on. */
Strings trace_from(size_t first) {
    Strings lines = tavrel_test::trace_messages(g_dir->file("trace.log"));
    return first < lines.size() ? Strings(lines.begin() + static_cast<long>(first), lines.end())
                                : Strings();
}

/* The line starting with `prefix`, or "" when there is none. */
std::string line_starting(const Strings &lines, const std::string &prefix) {
    for (const std::string &line : lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
    return "";
}

TEST_F(AdEndToEnd, LoginsInEveryAccountState) {
    const std::string password = "State#Pass2027";
    user("e2e-active", password);
    std::string disabled = user("e2e-disabled", password);
    user("e2e-locked", password);
    std::string expired = user("e2e-expired", password);
    ASSERT_TRUE(dc_->set_enabled(disabled, false)) << dc_->error();
    ASSERT_TRUE(dc_->lock_out(upn("e2e-locked"))) << dc_->error();
    /* 2020-01-01 in 100 ns since 1601. */
    ASSERT_TRUE(dc_->set_account_expires(expired, 132223104000000000LL)) << dc_->error();

    const struct {
        const char *name;
        int32_t status;
        int32_t rc;
        bool reason; /* the trace says why it is suspended */
    } cases[] = {{"e2e-active", ACCOUNT_ACTIVE, RC_OK, false},
                 {"e2e-disabled", ACCOUNT_SUSPENDED, RC_OK, false},
                 {"e2e-locked", ACCOUNT_SUSPENDED, RC_OK, true},
                 {"e2e-expired", ACCOUNT_SUSPENDED, RC_OK, true},
                 {"e2e-nobody", ACCOUNT_UNKNOWN, RC_UNKNOWN_USER, false}};
    for (const auto &c : cases) {
        size_t mark = tavrel_test::trace_messages(trace_path()).size();
        LoginResult result = login(c.name);
        EXPECT_EQ(result.rc, c.rc) << c.name << ": " << result.error.value_or("");
        EXPECT_EQ(result.status(), c.status) << c.name;
        if (c.rc == RC_OK) {
            EXPECT_EQ(result.username(), c.name);
        }
        std::string prefix = std::string("createNewUser(): ") + c.name + ": suspended: ";
        std::string line = line_starting(trace_from(mark), prefix);
        if (c.reason) {
            EXPECT_GT(line.size(), prefix.size()) << c.name << ": no reason in the trace";
            note("trace: " + line);
        } else if (c.status == ACCOUNT_ACTIVE) {
            EXPECT_EQ(line, "") << c.name;
        }
    }
    LoginResult nobody = login("e2e-nobody");
    EXPECT_EQ(nobody.error, "unknown user 'e2e-nobody'");
}

TEST_F(AdEndToEnd, RolesDirectNestedAndThroughTheBulkGroup) {
    std::string member = user("e2e-grace", "Roles#Pass2027");
    std::string direct = group("SiebelRole-Direct");
    std::string middle = group("SiebelRole-Middle");
    std::string top = group("SiebelRole-Top");
    std::string staff = group("e2e-staff"); /* no role prefix: no role */
    std::string apart = group("SiebelRole-Apart");
    ASSERT_TRUE(dc_->add_member(direct, member)) << dc_->error();
    ASSERT_TRUE(dc_->add_member(middle, direct)) << dc_->error();
    ASSERT_TRUE(dc_->add_member(top, middle)) << dc_->error();
    ASSERT_TRUE(dc_->add_member(staff, member)) << dc_->error();
    ASSERT_TRUE(dc_->add_member(std::string("CN=") + kBulkGroup + "," + adtest::kBulkDn, member))
        << dc_->error();

    EXPECT_EQ(roles_of("e2e-grace"), (Strings{"Bulk", "Direct", "Middle", "Top"}));
    /* Members beyond the first range of 1,500 values count as well: the
     * bulk users are disabled, and a suspended user's roles are still read. */
    for (const char *bulk : {"bulk0042", "bulk1599"}) {
        LoginResult result = login(bulk);
        EXPECT_EQ(result.status(), ACCOUNT_SUSPENDED) << bulk;
        EXPECT_EQ(roles_of(bulk), Strings{"Bulk"}) << bulk;
    }
}

TEST_F(AdEndToEnd, SetUserInfoSuspendsAndActivatesByAccountDisableOnly) {
    const std::string password = "Valid#Pass2027";
    std::string dn = user("e2e-heidi", password);
    /* DONT_EXPIRE_PASSWORD (0x10000) beside NORMAL_ACCOUNT: it must stay. */
    const unsigned before = 0x10000 | adtest::kNormalAccount;
    ASSERT_TRUE(dc_->replace(dn, "userAccountControl", {std::to_string(before)})) << dc_->error();

    LoginResult heidi = login("e2e-heidi");
    ASSERT_EQ(heidi.status(), ACCOUNT_ACTIVE) << heidi.error.value_or("");
    std::string message;
    EXPECT_EQ(set_user_info(heidi.user, ACCOUNT_SUSPENDED, nullptr, nullptr, nullptr, &message),
              RC_OK)
        << message;
    EXPECT_EQ(heidi.status(), ACCOUNT_SUSPENDED);
    EXPECT_EQ(dc_->value(dn, "userAccountControl"),
              std::to_string(before | adtest::kAccountDisable));
    EXPECT_EQ(login("e2e-heidi").status(), ACCOUNT_SUSPENDED);
    EXPECT_FALSE(binds("e2e-heidi", password));

    EXPECT_EQ(set_user_info(heidi.user, ACCOUNT_ACTIVE, nullptr, nullptr, nullptr, &message), RC_OK)
        << message;
    EXPECT_EQ(heidi.status(), ACCOUNT_ACTIVE);
    EXPECT_EQ(dc_->value(dn, "userAccountControl"), std::to_string(before));
    EXPECT_EQ(login("e2e-heidi").status(), ACCOUNT_ACTIVE);
    EXPECT_TRUE(binds("e2e-heidi", password));
}

TEST_F(AdEndToEnd, PasswordChangeAndAStoredCredential) {
    const std::string old_password = "Old#Pass20271";
    const std::string new_password = "New#Pass20282";
    g_secrets.push_back(new_password);
    user("e2e-judy", old_password);
    LoginResult judy = login("e2e-judy");
    ASSERT_EQ(judy.rc, RC_OK) << judy.error.value_or("");
    char *error = nullptr;
    int32_t rc = api_.ChangePassword(judy.user, new_password.c_str(), &error);
    EXPECT_EQ(rc, RC_OK) << (error != nullptr ? error : "");
    api_.FreeErrMessage(error);
    /* The harness sets "old password allowed period = 0": the old one is
     * refused at once. */
    EXPECT_TRUE(binds("e2e-judy", new_password));
    EXPECT_FALSE(binds("e2e-judy", old_password));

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
}

/* ------------------------------------------------ registry-admin on the DC */

class RegistryAdminOnAd : public AdEndToEnd {
  protected:
    void SetUp() override {
        AdEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        /* Beyond the library's rights: memberships are registry-admin's
         * alone, and need write on the groups' member (inherited). */
        std::string sid = dc_->sid(std::string("CN=") + kService + "," + adtest::kUsersDn);
        ASSERT_FALSE(sid.empty()) << dc_->error();
        ASSERT_TRUE(dc_->add_ace(adtest::kBaseDn, std::string("(OA;CI;WP;") + kMember + ";" +
                                                      kGroupClass + ";" + sid + ")"))
            << dc_->error();
        password_file_ = dir_.file("service.pw");
        ASSERT_TRUE(tavrel_test::write_file(password_file_, std::string(kServicePassword) + "\n"));
        ASSERT_EQ(chmod(password_file_.c_str(), 0600), 0);
    }
    /* registry-admin --file <the DC's URL> as the service account. */
    ProgramResult admin(const Strings &args, const std::string &input,
                        const std::string &password_file = "") {
        Strings full{"--file",          dc_->url(),
                     "--domain",        "anything",
                     "--admin",         kService,
                     "--password-file", password_file.empty() ? password_file_ : password_file};
        full.insert(full.end(), args.begin(), args.end());
        return tavrel_test::run_program(REGISTRY_ADMIN_PATH, full, input);
    }
    tavrel_test::TempDir dir_;
    std::string password_file_;
};

TEST_F(RegistryAdminOnAd, CommandsAndWhatTheAdapterSees) {
    const std::string password = "Olga#Pass2027";
    std::string dn = user("e2e-olga", password);
    std::string admin_group = group("SiebelRole-Admin");
    const std::string stored = "Olga#Db-secret 2";
    const std::string next = "Olga#Next2028";
    g_secrets.push_back(stored);
    g_secrets.push_back(next);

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
    /* What the adapter reads after them. */
    LoginResult olga = login("e2e-olga");
    ASSERT_NE(olga.user, nullptr) << olga.error.value_or("");
    EXPECT_EQ(olga.status(), ACCOUNT_SUSPENDED);
    EXPECT_EQ(dc_->value(dn, "userAccountControl"),
              std::to_string(adtest::kNormalAccount | adtest::kAccountDisable));
    Stored back = credentials(olga.user, "ServerDataSrc");
    EXPECT_EQ(back.username, "OLGA_DB");
    EXPECT_EQ(back.password, stored);
    int32_t rc = -1;
    EXPECT_EQ(roles(olga.user, &rc), Strings{"Admin"});

    ProgramResult result = admin({"user", "set-valid", "e2e-olga", "yes"}, "");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(binds("e2e-olga", next));
    EXPECT_FALSE(binds("e2e-olga", password));
    result = admin({"member", "remove", "SiebelRole-Admin", "e2e-olga"}, "");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    olga = login("e2e-olga");
    EXPECT_EQ(olga.status(), ACCOUNT_ACTIVE);
    EXPECT_EQ(roles(olga.user, &rc), Strings{});

    /* Refused before any password is asked for: the password file named
     * does not exist, and nothing is read from standard input. */
    result = admin({"user", "add", "e2e-new"}, "", dir_.file("missing.pw"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("on Active Directory"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("missing.pw"), std::string::npos) << result.err;
    adtest::Entry none;
    EXPECT_FALSE(dc_->read("CN=e2e-new," + std::string(adtest::kUsersDn), {"cn"}, &none));
}

/* ---------------------------------------------------------- Kerberos bind */

/* The registry library's own calls, with the Kerberos settings in the
 * environment for the life of the object. */
class KerberosBind : public AdEndToEnd {
  protected:
    void SetUp() override {
        AdEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        /* The DC's KDC by address: nothing of the machine's own Kerberos
         * setup is read, and the names are the URL's as they are. */
        const std::string conf = dc_->folder() + "/krb5.conf";
        ASSERT_TRUE(tavrel_test::write_file(
            conf, std::string("[libdefaults]\n\tdefault_realm = ") + kRealmUpper +
                      "\n\tdns_lookup_kdc = false\n\tdns_lookup_realm = false\n"
                      "\trdns = false\n\tdns_canonicalize_hostname = false\n"
                      "[realms]\n\t" +
                      kRealmUpper + " = {\n\t\tkdc = " + adtest::kAddress +
                      "\n\t}\n[domain_realm]\n\t." + adtest::kRealm + " = " + kRealmUpper + "\n\t" +
                      adtest::kRealm + " = " + kRealmUpper + "\n"));
        setenv("KRB5_CONFIG", conf.c_str(), 1);
        setenv("ZNADMIN_LDAP_SASL_MECH", "GSSAPI", 1);
    }
    void TearDown() override {
        for (const char *name :
             {"KRB5_CONFIG", "ZNADMIN_LDAP_SASL_MECH", "KRB5_CLIENT_KTNAME", "KRB5CCNAME"})
            unsetenv(name);
    }
    /* The keytab of `name`'s principal in the test's folder. */
    std::string keytab(const std::string &name) {
        std::string path = dir_.file(name + ".keytab");
        EXPECT_TRUE(dc_->export_keytab(name + "@" + kRealmUpper, path)) << dc_->error();
        struct stat info;
        EXPECT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        return path;
    }
    /* znadmin_context_createdefault2 as the service account with a text
     * that is not its password, KRB5_CLIENT_KTNAME `keytab_path` and a
     * credential cache of its own (`cache` in the test's folder). */
    znadmin_context open(const std::string &keytab_path, const std::string &cache, uint32_t *code,
                         std::string *message) {
        setenv("KRB5_CLIENT_KTNAME", keytab_path.c_str(), 1);
        setenv("KRB5CCNAME", ("FILE:" + dir_.file(cache)).c_str(), 1);
        znadmin_context context = nullptr;
        znadmin_response response = nullptr;
        int rc = znadmin_context_createdefault2(kService, "not-the-password", "SAMDOM", &context,
                                                &response);
        *code = znadmin_response_getcode(response, 0);
        *message = znadmin_response_getmessage(response, 0);
        znadmin_free(response);
        if (rc != 1) {
            znadmin_free(context);
            return nullptr;
        }
        return context;
    }
    static void release(znadmin_context context) {
        if (context == nullptr) return;
        znadmin_response response = nullptr;
        znadmin_context_delete(context, &response);
        znadmin_free(response);
        znadmin_free(context);
    }
    tavrel_test::TempDir dir_;
};

TEST_F(KerberosBind, TheServiceAccountsKeytabBindsAndServes) {
    std::string member = user("e2e-kerb", "Kerb#Pass2027");
    std::string role = group("SiebelRole-Kerberos");
    ASSERT_TRUE(dc_->add_member(role, member)) << dc_->error();
    const std::string service_keytab = keytab(kService);
    /* Over ldaps no SASL layer is asked for (TLS protects the session);
     * over ldap:// Kerberos signs and seals every message after the bind. */
    const struct {
        const char *name;
        std::string url;
    } cases[] = {
        {"ldaps", dc_->url()},
        {"ldap with a SASL layer", std::string("ldap://") + adtest::kHost + "/" + adtest::kBaseDn}};
    int index = 0;
    for (const auto &c : cases) {
        setenv("ZNADMIN_REGISTRY", c.url.c_str(), 1);
        uint32_t code = 0;
        std::string message;
        znadmin_context context =
            open(service_keytab, "cache-service-" + std::to_string(index++), &code, &message);
        EXPECT_NE(context, nullptr) << c.name << ": " << std::hex << code << " " << message;
        if (context == nullptr) continue;
        znadmin_user handle = nullptr;
        znadmin_response response = nullptr;
        EXPECT_EQ(znadmin_user_get(context, "e2e-kerb", &handle, &response), 1)
            << c.name << ": " << znadmin_response_getmessage(response, 0);
        if (handle != nullptr) {
            EXPECT_EQ(znadmin_user_getaccountvalid(handle), 1) << c.name;
        }
        znadmin_free(handle);
        znadmin_free(response);
        response = nullptr;
        uint32_t count = 0;
        char **list = nullptr;
        EXPECT_EQ(znadmin_user_getmemberships(context, "e2e-kerb", &count, &list, &response), 1)
            << c.name << ": " << znadmin_response_getmessage(response, 0);
        Strings names;
        for (uint32_t i = 0; i < count; ++i) {
            names.push_back(list[i]);
            znadmin_free(list[i]);
        }
        znadmin_free(list);
        znadmin_free(response);
        EXPECT_EQ(names, Strings{"SiebelRole-Kerberos"}) << c.name;
        release(context);
    }
    setenv("ZNADMIN_REGISTRY", dc_->url().c_str(), 1);
}

/* The keytab's principal is who the context acts as: one that is not the
 * adapter's administrator must not make a context, nor may a keytab that
 * is missing or whose keys the account no longer has. */
TEST_F(KerberosBind, AMissingStaleOrOtherAccountsKeytabFails) {
    user("e2e-other", "Other#Pass2027");
    std::string stale_dn = user("e2e-stale", "Stale#Pass2027");
    const std::string stale = keytab("e2e-stale");
    const std::string reset = "Stale#Reset2028";
    g_secrets.push_back(reset);
    std::string diagnostic;
    ASSERT_EQ(dc_->reset_password(stale_dn, reset, &diagnostic), LDAP_SUCCESS) << diagnostic;
    const struct {
        const char *name;
        std::string keytab;
    } cases[] = {{"missing keytab", dir_.file("none.keytab")},
                 {"stale keytab", stale},
                 {"another account's keytab", keytab("e2e-other")}};
    int index = 0;
    for (const auto &c : cases) {
        uint32_t code = 0;
        std::string message;
        znadmin_context context =
            open(c.keytab, "cache-" + std::to_string(index++), &code, &message);
        EXPECT_EQ(context, nullptr) << c.name << ": the context was made";
        if (context == nullptr) {
            EXPECT_NE(message.find("GSSAPI bind"), std::string::npos) << c.name << ": " << message;
        }
        EXPECT_EQ(message.find("not-the-password"), std::string::npos) << message;
        note(std::string(c.name) + ": " + (context == nullptr ? "refused: " : "made: ") + message);
        release(context);
    }
}

/* --------------------------------------------------------- the trace, last */

/* A suite of its own, defined last, so that it runs after every other. */
class AtTheEnd : public AdEndToEnd {};

TEST_F(AtTheEnd, TheTraceHoldsNoPassword) {
    std::string trace = tavrel_test::read_file(trace_path());
    ASSERT_FALSE(trace.empty());
    for (const std::string &secret : g_secrets) {
        EXPECT_EQ(trace.find(secret), std::string::npos) << "a password is in the trace";
    }
    EXPECT_EQ(trace.find("not-the-password"), std::string::npos);
}

} /* namespace */

/* LeakSanitizer's hook (unused without it). Cyrus SASL's GSSAPI plugin
 * (2.1.28) acquires client credentials of its own (gss_acquire_cred) when
 * no security layer is asked for (maxssf=0, a bind over TLS) and never
 * releases them: about 17 KB per such bind, none with a layer. Not this
 * project's memory, and the stack ends in libgssapi_krb5 (no frame
 * pointers); every other leak is still reported. */
extern "C" const char *__lsan_default_suppressions() { return "leak:gss_acquire_cred_from\n"; }

int main(int argc, char **argv) {
    /* Before anything else: the namespaces want a process without threads. */
    std::string why;
    if (!adtest::samba_available(&why)) {
        g_skip = why;
    } else if (!tavrel_test::enter_private_network(adtest::hosts(), &why)) {
        g_skip = "no private network: " + why;
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new DcEnvironment());
    return RUN_ALL_TESTS();
}
