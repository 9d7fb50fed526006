/* libvxadminapi.so on a directory server, the parts that only a directory
 * has: names that are special in filters and DNs, the administrator's bind,
 * the URL and settings, plain text to other hosts, TLS, outages and
 * timeouts, the example LDIF and the schema in its cn=config form. The
 * behaviour shared with the registry file is in ../vxadminapi_test.cpp. */
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ldap_api_calls.h"
#include "vxadmin_test_util.h"

namespace {

using regtest::kAdmin;
using regtest::kAdminPassword;
using regtest::kDomain;
using regtest::LdapApiTest;
using regtest::NewUser;
using regtest::Registry;
using regtest::Reply;
using regtest::take;

using namespace ldapcalls;

std::string url_with_host(Registry &registry, const std::string &host) {
    std::string url = registry.server().url();
    return "ldap://" + host + url.substr(url.find(':', 7));
}

// Put unescaped into a filter such as (uid=NAME), "*" would match any user, and a name with
// parentheses would add conditions of its own. Three reads and one write take each name, and all
// must answer that there is no such user.
TEST_F(LdapApiTest, FilterMetacharactersInNamesFindNothingElse) {
    registry_.add_user("alice");
    registry_.add_user(NewUser("bob").suspended());
    registry_.add_group("SiebelRole-Admin");
    registry_.add_member("SiebelRole-Admin", "alice");
    registry_.set_credential("alice", "SiebelCred-ServerDataSrc", "ALICE_DB", "db-pw");
    for (const char *name : {"*", "*)(uid=*", "alice)(uid=*", "a*", "*)(|(uid=*", "alice\\",
                             "*)(objectClass=*", "alice)(|(uid=bob"}) {
        EXPECT_EQ(lookup(context_, name).code, ZNADMIN_CODE_UNKNOWN_USER) << name;
        std::vector<std::string> names;
        EXPECT_EQ(groups(context_, name, &names).code, ZNADMIN_CODE_UNKNOWN_USER) << name;
        EXPECT_TRUE(names.empty()) << name;
        EXPECT_EQ(credential(context_, "SiebelCred-ServerDataSrc", name).code,
                  ZNADMIN_CODE_UNKNOWN_USER)
            << name;
        // bob starts out suspended, so a write of 1 that slipped through to him would show in
        // user_valid below.
        znadmin_response response = nullptr;
        EXPECT_EQ(take(znadmin_user_setaccountvalid(context_, name, 1, &response), response).code,
                  ZNADMIN_CODE_UNKNOWN_USER)
            << name;
    }
    // The user is real here, so the answer must be an unknown credential. "SiebelCred-*" would
    // find alice's entry if its star still were a wildcard.
    for (const char *id :
         {"*", "SiebelCred-*", "*)(tavrelResourceId=*", "SiebelCred-ServerDataSrc)(|(x=*"}) {
        EXPECT_EQ(credential(context_, id, "alice").code, ZNADMIN_CODE_UNKNOWN_CREDENTIAL) << id;
    }
    /* Names that are no UTF-8 cannot be a uid. */
    EXPECT_EQ(lookup(context_, "\xff\xfe").code, ZNADMIN_CODE_UNKNOWN_USER);
    EXPECT_EQ(registry_.user_valid("bob"), 0); /* no write reached him */
    int valid = -1;
    // alice is still found by her plain name, so the refusals above do not come from a context
    // that finds nobody.
    EXPECT_EQ(lookup(context_, "alice", &valid).rc, 1);
    EXPECT_EQ(valid, 1);
}

TEST_F(LdapApiTest, DnSpecialCharactersCannotNameAnotherEntry) {
    ldaptest::Directory &directory = registry_.directory();
    registry_.add_user("a,b=c");
    registry_.add_user("bob");
    /* A resource id that would, unescaped, put the entry below bob or give
     * it another type. */
    for (const char *id : {"x,uid=bob", "x+tavrelResourceType=7", "#x", " x "}) {
        znadmin_response response = nullptr;
        ASSERT_EQ(
            take(znadmin_ssocred_create(context_, id, 0, "a,b=c", "u", "p", &response), response)
                .rc,
            1)
            << id;
        std::string sso_user;
        EXPECT_EQ(credential(context_, id, "a,b=c", &sso_user).rc, 1) << id;
        EXPECT_EQ(sso_user, "u");
    }
    // Unescaped, "x+tavrelResourceType=7" would have made an entry with the id x and the type 7,
    // which is what this asks for.
    EXPECT_EQ(credential(context_, "x", "a,b=c", nullptr, 7).code, ZNADMIN_CODE_UNKNOWN_CREDENTIAL);
    EXPECT_TRUE(directory.credentials(kDomain, "bob").empty());
    std::string owner = directory.user_dn(kDomain, "a,b=c");
    // The search covers the whole domain, so an entry created in a wrong place is found as well.
    // Four ids were created, hence four entries.
    std::vector<std::string> made =
        directory.search(ldaptest::Directory::domain_dn(kDomain), "(objectClass=tavrelCredential)");
    ASSERT_EQ(made.size(), 4u);
    for (const std::string &dn : made) {
        /* The server writes hex escapes in capitals. */
        ASSERT_GT(dn.size(), owner.size());
        // Compares the end of the entry's DN with the owner's DN, which must be above it. The size
        // check before it keeps the offset from wrapping below zero.
        EXPECT_EQ(strcasecmp(dn.c_str() + dn.size() - owner.size(), owner.c_str()), 0) << dn;
    }

    /* The administrator's id is one RDN value: "a,b" is not "a". */
    ASSERT_TRUE(directory.add_admin(kDomain, "a,b", "Other-Pw-1")) << directory.error();
    // "a" gets a password of its own, so that a DN cut at the comma would show: "a,b" with the
    // password of "a" must be refused.
    ASSERT_TRUE(directory.add_admin(kDomain, "a", "Plain-Pw-2")) << directory.error();
    znadmin_context other = nullptr;
    EXPECT_EQ(create(&other, "a,b", "Other-Pw-1").rc, 1);
    release(other);
    EXPECT_EQ(create(&other, "a,b", "Plain-Pw-2").code, ZNADMIN_CODE_WRONG_PASSWORD);
    EXPECT_EQ(create(&other, "admin,ou=admins", kAdminPassword).code, ZNADMIN_CODE_WRONG_PASSWORD);
    // The variable named a context earlier in this test, so null here shows that the refused calls
    // left none behind.
    EXPECT_EQ(other, nullptr);
}

// The first three cases are refused by the server, whose result 49 does not tell a wrong password
// from an unknown name. The empty password has a message of its own: in LDAP a simple bind with a
// DN and no password is an unauthenticated bind, which a server may accept without checking
// anything.
TEST_F(LdapApiTest, FailedBindGivesTheDirectorysMessageWithoutThePassword) {
    struct Case {
        const char *name;
        const char *admin;
        const char *password;
        const char *domain;
        const char *text;
    } cases[] = {
        {"wrong password", kAdmin, "Adm1n-S3cret?", kDomain, "Invalid credentials (49)"},
        {"unknown admin", "root", kAdminPassword, kDomain, "Invalid credentials (49)"},
        {"unknown domain", kAdmin, kAdminPassword, "elsewhere", "Invalid credentials (49)"},
        {"empty password", kAdmin, "", kDomain, "password of administrator 'admin' is empty"},
    };
    for (const Case &c : cases) {
        znadmin_context context = nullptr;
        Reply reply = create(&context, c.admin, c.password, c.domain);
        EXPECT_EQ(reply.rc, 0) << c.name;
        EXPECT_EQ(context, nullptr) << c.name;
        EXPECT_EQ(reply.code, ZNADMIN_CODE_WRONG_PASSWORD) << c.name;
        EXPECT_NE(reply.message.find(c.text), std::string::npos) << c.name << ": " << reply.message;
        // "S3cret" is a piece of the wrong password in the first case, so a message that quoted
        // only a part of it would fail too.
        EXPECT_EQ(reply.message.find("S3cret"), std::string::npos) << c.name;
    }
    znadmin_context context = nullptr;
    Reply reply = create(&context, kAdmin, "Adm1n-S3cret?");
    // The full text is checked once, for the DN in it: the administrator's cn, then ou=admins,
    // then the domain as an ou, then the suffix.
    EXPECT_EQ(reply.message, "the directory at " + registry_.server().server_uri() +
                                 " refused the bind as cn=admin,ou=admins,ou=corp," +
                                 ldaptest::kSuffix + ": Invalid credentials (49)");
}

// The code is the same in every case, so the text is what tells which check refused it. 0 and
// 600001 lie just outside the range of 1 to 600000 and so hold it at both ends.
TEST_F(LdapApiTest, UrlAndSettingsAreChecked) {
    std::string url = registry_.server().url();
    std::string uri = registry_.server().server_uri();
    struct Case {
        const char *name;
        std::string registry;
        const char *setting; /* a ZNADMIN_LDAP_ name, or NULL */
        const char *value;
        const char *text;
    } cases[] = {
        {"no base DN", uri, nullptr, nullptr, "must name the directory's host and base DN"},
        /* Without a host DNS names the servers (ldap_srv_test.cpp); a base
         * DN without dc= components names no domain to ask. */
        {"no host, no domain", "ldap:///o=corp", nullptr, nullptr,
         "names no host, and its base DN ends in no dc= components"},
        {"not a URL", "ldap://[127.0.0.1/dc=x", nullptr, nullptr, "is not a valid LDAP URL"},
        {"timeout not a number", url, "ZNADMIN_LDAP_TIMEOUT_MS", "soon",
         "ZNADMIN_LDAP_TIMEOUT_MS is 'soon'"},
        {"timeout zero", url, "ZNADMIN_LDAP_TIMEOUT_MS", "0", "from 1 to 600000"},
        {"timeout too long", url, "ZNADMIN_LDAP_TIMEOUT_MS", "600001", "from 1 to 600000"},
        {"missing CA", url, "ZNADMIN_LDAP_CA", "/nonexistent/ca.pem",
         "ZNADMIN_LDAP_CA names /nonexistent/ca.pem"},
    };
    for (const Case &c : cases) {
        // Each case starts without settings, so that the one before it cannot cause the refusal. A
        // case with no setting name tests the URL alone.
        regtest::clear_ldap_settings();
        setenv("ZNADMIN_REGISTRY", c.registry.c_str(), 1);
        if (c.setting != nullptr) setenv(c.setting, c.value, 1);
        znadmin_context context = nullptr;
        Reply reply = create(&context);
        EXPECT_EQ(reply.code, ZNADMIN_CODE_REGISTRY_UNAVAILABLE) << c.name << ": " << reply.message;
        EXPECT_NE(reply.message.find(c.text), std::string::npos) << c.name << ": " << reply.message;
        EXPECT_EQ(context, nullptr);
    }
    // The last case leaves ZNADMIN_LDAP_CA on a file that does not exist, which would spoil the
    // good URL below. There substr(4) cuts off "ldap", and "LDAP" takes its place.
    regtest::clear_ldap_settings();
    /* The scheme is not case sensitive, and a good timeout is taken. */
    setenv("ZNADMIN_REGISTRY", ("LDAP" + url.substr(4)).c_str(), 1);
    setenv("ZNADMIN_LDAP_TIMEOUT_MS", "2500", 1);
    znadmin_context context = nullptr;
    EXPECT_EQ(create(&context).rc, 1);
    release(context);
}

// The codes tell the two stages apart: REGISTRY_UNAVAILABLE is the refusal to send the password,
// and SERVER_DOWN shows that the library went on and tried to connect.
TEST_F(LdapApiTest, PasswordsGoInTheClearOnlyToLoopbackUnlessAllowed) {
    /* TEST-NET-3: not this machine, and nothing answers there. */
    setenv("ZNADMIN_REGISTRY", "ldap://203.0.113.1:389/dc=example,dc=com", 1);
    // Keeps the allowed attempt below short, because an address that does not answer may end only
    // by the timeout.
    setenv("ZNADMIN_LDAP_TIMEOUT_MS", "300", 1);
    znadmin_context context = nullptr;
    Reply reply = create(&context);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_REGISTRY_UNAVAILABLE);
    EXPECT_EQ(reply.message,
              "refusing to send the administrator password in the clear to 203.0.113.1: use an "
              "ldaps:// URL or ZNADMIN_LDAP_STARTTLS=1, or set ZNADMIN_LDAP_ALLOW_PLAIN=1");
    /* Allowed, the library tries and finds no server. */
    setenv("ZNADMIN_LDAP_ALLOW_PLAIN", "1", 1);
    reply = create(&context);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_SERVER_DOWN) << reply.message;
    EXPECT_EQ(reply.message.find("refusing"), std::string::npos);
    // With the permission still set, the loopback hosts below would pass because of it and prove
    // nothing.
    unsetenv("ZNADMIN_LDAP_ALLOW_PLAIN");
    unsetenv("ZNADMIN_LDAP_TIMEOUT_MS");
    /* Loopback names need no permission. */
    for (const char *host : {"localhost", "127.0.0.1"}) {
        setenv("ZNADMIN_REGISTRY", url_with_host(registry_, host).c_str(), 1);
        EXPECT_EQ(create(&context).rc, 1) << host;
        release(context);
    }
}

TEST_F(LdapApiTest, StoppedServerGivesServerDownAndTheContextStaysBroken) {
    registry_.add_user("alice");
    ASSERT_EQ(lookup(context_, "alice").rc, 1);
    // signal returns the handler it replaces, so the comparison fails if something had already
    // changed SIGPIPE. Under the default action, a write to the closed connection that raised the
    // signal would kill the program, so the library has to prevent that itself.
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL) << "SIGPIPE must be able to end this test";
    ASSERT_TRUE(registry_.server().stop());

    // The lookup before the stop used this connection, so its loss is met inside a call. The new
    // context below fails while connecting instead, and its message differs.
    Reply reply = lookup(context_, "alice");
    EXPECT_EQ(reply.rc, 0);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_SERVER_DOWN);
    EXPECT_NE(reply.message.find("directory unavailable: " + registry_.server().server_uri()),
              std::string::npos)
        << reply.message;
    znadmin_context context = nullptr;
    reply = create(&context);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_SERVER_DOWN);
    EXPECT_NE(reply.message.find("cannot reach the directory at"), std::string::npos)
        << reply.message;

    /* Back again: the old context stays broken, a new one works. */
    ASSERT_TRUE(registry_.server().restart()) << registry_.server().error();
    // The old context does not reconnect: a write also fails, with a message that the connection
    // was lost, although the server is up. The new context finds the server through the same
    // ZNADMIN_REGISTRY, which the restart leaves valid.
    znadmin_response response = nullptr;
    reply = take(znadmin_ssocred_create(context_, "r", 0, "alice", "u", "p", &response), response);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_SERVER_DOWN);
    EXPECT_NE(reply.message.find("was lost"), std::string::npos) << reply.message;
    ASSERT_EQ(create(&context).rc, 1);
    EXPECT_EQ(lookup(context, "alice").rc, 1);
    release(context);
}

TEST_F(LdapApiTest, UnresponsiveServerTimesOutWithServerDown) {
    registry_.add_user("alice");
    // Set after context_ was opened, so only the contexts made from here on get the 300 ms.
    // context_ is the control at the end of the test.
    setenv("ZNADMIN_LDAP_TIMEOUT_MS", "300", 1);
    znadmin_context context = nullptr;
    ASSERT_EQ(create(&context).rc, 1);
    ASSERT_TRUE(registry_.server().pause());
    auto start = std::chrono::steady_clock::now();
    Reply reply = lookup(context, "alice");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.code, ZNADMIN_CODE_SERVER_DOWN) << reply.message;
    /* Well short of the default of five seconds: the setting applies. */
    EXPECT_LT(waited, std::chrono::seconds(4));
    /* A new context cannot bind to it either. */
    znadmin_context another = nullptr;
    reply = create(&another);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_SERVER_DOWN) << reply.message;
    EXPECT_EQ(another, nullptr);
    ASSERT_TRUE(registry_.server().resume());
    // A timeout breaks a context for good, as a lost connection does: the server answers again,
    // but this context stays down.
    EXPECT_EQ(lookup(context, "alice").code, ZNADMIN_CODE_SERVER_DOWN);
    release(context);
    EXPECT_EQ(lookup(context_, "alice").rc, 1); /* opened before, never timed out */
}

TEST_F(LdapApiTest, OtherDomainsAndAmbiguousUsersAreNotServed) {
    /* Several domains on one server: the rules for any number of them. */
    close_context(context_);
    // Leaves no stale pointer if an assertion below ends the test before context_ is opened again.
    context_ = nullptr;
    ldaptest::SlapdOptions options;
    options.access_rules =
        regtest::read_file(std::string(TAVREL_LDAP_DIR) + "/slapd-access-any-domain.conf");
    std::string why;
    ASSERT_TRUE(registry_.open_directory(options, &why)) << why;
    context_ = open_context();
    ASSERT_NE(context_, nullptr);
    ldaptest::Directory &directory = registry_.directory();
    // eve exists in "other" alone, so context_ must not know her although one server holds both
    // domains. The lookup through a context of "other" shows that she is really there.
    ASSERT_TRUE(directory.add_domain("other", "admin", "Other-Adm1n")) << directory.error();
    ASSERT_TRUE(directory.add_user("other", "eve", "pw", true)) << directory.error();
    EXPECT_EQ(lookup(context_, "eve").code, ZNADMIN_CODE_UNKNOWN_USER);
    /* Each domain's administrator opens a context of that domain only. */
    znadmin_context other = nullptr;
    ASSERT_EQ(create(&other, "admin", "Other-Adm1n", "other").rc, 1);
    EXPECT_EQ(lookup(other, "eve").rc, 1);
    release(other);
    EXPECT_EQ(create(&other, "admin", "Other-Adm1n", kDomain).code, ZNADMIN_CODE_WRONG_PASSWORD);

    /* Two entries with one uid in a domain: the library will not choose. */
    registry_.add_user("twin");
    // The two DNs differ in their parent, so the server accepts a second entry with the same uid.
    // The lookup must then report an error, and neither pick one of the two nor call the user
    // unknown.
    ASSERT_TRUE(directory.add("ou=more," + ldaptest::Directory::domain_dn(kDomain),
                              {{"objectClass", {"organizationalUnit"}}, {"ou", {"more"}}}));
    ASSERT_TRUE(directory.add("uid=twin,ou=more," + ldaptest::Directory::domain_dn(kDomain),
                              {{"objectClass", {"inetOrgPerson"}},
                               {"uid", {"twin"}},
                               {"cn", {"twin"}},
                               {"sn", {"twin"}}}))
        << directory.error();
    Reply reply = lookup(context_, "twin");
    EXPECT_EQ(reply.code, ZNADMIN_CODE_DATABASE_ERROR);
    EXPECT_EQ(reply.message, "several users of domain 'corp' are named 'twin'");
}

TEST_F(LdapApiTest, EmptyPasswordIsRefused) {
    /* The password-modify operation without a new password asks the server
     * to make one up. */
    registry_.add_user(NewUser("alice").password("Old-Pw-1"));
    znadmin_response response = nullptr;
    Reply reply = take(znadmin_user_setpassword(context_, "alice", "", &response), response);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_BAD_ARGUMENT);
    EXPECT_EQ(reply.message, "the directory takes no empty password");
    // The old password still matches, so no change had reached the server by the time of the
    // refusal.
    EXPECT_TRUE(registry_.password_matches("alice", "Old-Pw-1"));
}

TEST(LdapExampleTest, ExampleLdifServesTheAdaptersDefaults) {
    std::string skip;
    if (!ldaptest::slapd_available(&skip)) GTEST_SKIP() << skip;
    // This test has no fixture, so it clears settings left in the environment itself.
    regtest::clear_ldap_settings();
    Registry registry;
    ldaptest::SlapdOptions options;
    options.ldif = std::string(TAVREL_LDAP_DIR) + "/example.ldif";
    std::string why;
    ASSERT_TRUE(registry.open_directory(options, &why)) << why;
    ldaptest::Directory &directory = registry.directory();
    // Gives the loaded administrator entry a password that the test knows, which the bind of the
    // context below needs.
    ASSERT_TRUE(directory.set_password(ldaptest::Directory::admin_dn("corp", "siebeladmin"),
                                       "Example-Adm1n"))
        << directory.error();

    znadmin_context context = nullptr;
    ASSERT_EQ(create(&context, "siebeladmin", "Example-Adm1n", "corp").rc, 1);
    int valid = -1;
    EXPECT_EQ(lookup(context, "alice", &valid).rc, 1);
    EXPECT_EQ(valid, 1);
    // The same variable takes the values 1, 0 and 1 in turn, so a lookup that left it untouched
    // would be noticed.
    EXPECT_EQ(lookup(context, "bob", &valid).rc, 1);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(lookup(context, "carol", &valid).rc, 1);
    EXPECT_EQ(valid, 1); /* no tavrelAccount: valid */
    std::vector<std::string> names;
    EXPECT_EQ(groups(context, "alice", &names).rc, 1);
    // A directory promises no order for its search results, so the names are sorted before they
    // are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"SiebelRole-Admin", "SiebelRole-Sales", "staff"}));
    std::string sso_user;
    EXPECT_EQ(credential(context, "SiebelCred-ServerDataSrc", "alice", &sso_user).rc, 1);
    EXPECT_EQ(sso_user, "ALICE_DB");

    /* Carol's entry gains the class with her validity. */
    znadmin_response response = nullptr;
    EXPECT_EQ(take(znadmin_user_setaccountvalid(context, "carol", 0, &response), response).rc, 1);
    EXPECT_EQ(lookup(context, "carol", &valid).rc, 1);
    EXPECT_EQ(valid, 0);
    // The exact list shows that tavrelAccount was added once, beside the class that was there. A
    // directory refuses an attribute that no class of the entry allows, so the class and the
    // validity have to arrive together.
    EXPECT_EQ(directory.values(directory.user_dn("corp", "carol"), "objectClass"),
              (std::vector<std::string>{"inetOrgPerson", "tavrelAccount"}));
    release(context);
}

class LdapTlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string skip;
        if (!ldaptest::slapd_available(&skip)) GTEST_SKIP() << skip;
        regtest::clear_ldap_settings();
        ldaptest::SlapdOptions options;
        options.tls = true;
        std::string why;
        ASSERT_TRUE(registry_.open_directory(options, &why)) << why;
    }
    // The settings are environment variables of the whole program, so they are cleared after the
    // test as well as before it.
    void TearDown() override { regtest::clear_ldap_settings(); }

    Registry registry_;
};

// Both ways into TLS are tried with the CA of the server and with another one. All four cases run
// in one process, so a CA remembered from the first case would wrongly let the second connect.
TEST_F(LdapTlsTest, LdapsAndStartTlsVerifyTheServerAgainstTheCa) {
    ldaptest::Slapd &server = registry_.server();
    struct Case {
        const char *name;
        std::string registry;
        std::string ca;
        bool start_tls;
        bool works;
    } cases[] = {
        {"ldaps, its CA", server.ldaps_url(), server.ca_file(), false, true},
        {"ldaps, another CA", server.ldaps_url(), server.other_ca_file(), false, false},
        {"StartTLS, its CA", server.url(), server.ca_file(), true, true},
        {"StartTLS, another CA", server.url(), server.other_ca_file(), true, false},
    };
    for (const Case &c : cases) {
        setenv("ZNADMIN_REGISTRY", c.registry.c_str(), 1);
        setenv("ZNADMIN_LDAP_CA", c.ca.c_str(), 1);
        if (c.start_tls) {
            setenv("ZNADMIN_LDAP_STARTTLS", "1", 1);
        } else {
            // Keeps StartTLS of an earlier case from carrying over, in whatever order the cases
            // stand.
            unsetenv("ZNADMIN_LDAP_STARTTLS");
        }
        znadmin_context context = nullptr;
        Reply reply = create(&context);
        EXPECT_EQ(reply.rc, c.works ? 1 : 0) << c.name << ": " << reply.message;
        if (c.works) {
            // An unknown user is an answer to a search, so the connection carries requests and not
            // just the handshake and the bind.
            EXPECT_EQ(lookup(context, "nobody").code, ZNADMIN_CODE_UNKNOWN_USER) << c.name;
        } else {
            EXPECT_NE(reply.code, ZNADMIN_CODE_OK) << c.name;
            EXPECT_EQ(reply.message.find(kAdminPassword), std::string::npos) << c.name;
        }
        release(context);
    }
}

TEST(LdapSchemaTest, ConfigFormOfTheSchemaLoadsIntoCnConfig) {
    std::string skip;
    if (!ldaptest::slapd_available(&skip)) GTEST_SKIP() << skip;
    /* A minimal cn=config with the standard schemas and ours, loaded with
     * slapadd as a server's configuration database would be. */
    tavrel_test::TempDir dir;
    // An LDIF entry must come after its parent, so cn=config and cn=schema go first and the schema
    // files add their entries below them.
    std::string combined =
        "dn: cn=config\nobjectClass: olcGlobal\ncn: config\n\n"
        "dn: cn=schema,cn=config\nobjectClass: olcSchemaConfig\ncn: schema\n\n";
    // The order matters: cosine builds on core, inetorgperson on both, and the registry's schema
    // comes last. slapd numbers the schema entries from 0 as they come, which gives the fourth the
    // {3} in the file name read below.
    for (std::string file :
         {std::string("/etc/ldap/schema/core.ldif"), std::string("/etc/ldap/schema/cosine.ldif"),
          std::string("/etc/ldap/schema/inetorgperson.ldif"),
          std::string(TAVREL_LDAP_DIR) + "/tavrel-registry.ldif"}) {
        std::ifstream in(file);
        ASSERT_TRUE(in) << file;
        combined +=
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // An empty line separates LDIF entries. This newline makes one where a file ends in a
        // single newline, so that its last entry does not run into the first of the next file.
        combined += "\n";
    }
    ASSERT_TRUE(tavrel_test::write_file(dir.file("config.ldif"), combined));
    // slapadd writes the configuration as a tree of files into this directory, which has to exist
    // before. The option -n0 below selects the configuration database.
    ASSERT_EQ(mkdir(dir.file("slapd.d").c_str(), 0700), 0);
    EXPECT_TRUE(ldaptest::run_program(
        {"/usr/sbin/slapadd", "-n0", "-F", dir.file("slapd.d"), "-l", dir.file("config.ldif")},
        dir.file("slapadd.log")))
        << regtest::read_file(dir.file("slapadd.log"));
    std::string loaded =
        regtest::read_file(dir.file("slapd.d/cn=config/cn=schema/cn={3}tavrel-registry.ldif"));
    // Looks into the stored schema entry itself, so that a successful exit of slapadd is not the
    // only sign that the definitions were taken.
    EXPECT_NE(loaded.find("tavrelStoredPassword"), std::string::npos);
}

} /* namespace */
