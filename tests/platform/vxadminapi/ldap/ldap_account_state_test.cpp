/* Account state by the mapping's lockout modes for Active Directory and 389
 * Directory Server, on a slapd that carries their attributes as plain
 * strings (account-state.schema): every readable state, and the storage
 * failing closed on what it cannot read. The same roads against the real
 * servers are in the ad and 389ds suites. */
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ldap.h>

#include "ldap_api_calls.h"
#include "vxadmin_test_util.h"

/* Run once before the library's next modify reaches the server, when set:
 * the program exports its symbols, so libvxadminapi.so's calls of
 * ldap_modify_ext_s reach this definition first. A test uses it to change
 * an entry between the library's read and its write. */
static std::function<void()> before_next_modify;

extern "C" int ldap_modify_ext_s(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **server,
                                 LDAPControl **client) {
    using Modify = int (*)(LDAP *, const char *, LDAPMod **, LDAPControl **, LDAPControl **);
    static Modify next = reinterpret_cast<Modify>(dlsym(RTLD_NEXT, "ldap_modify_ext_s"));
    if (before_next_modify) {
        std::function<void()> hook = std::move(before_next_modify);
        before_next_modify = nullptr;
        hook();
    }
    return next(ld, dn, mods, server, client);
}

namespace {

using namespace ldapcalls;
using regtest::LdapApiTest;
using Strings = std::vector<std::string>;

std::string schema_file() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/account-state.schema";
}

/* Active Directory's time: 100 ns steps since 1601-01-01 UTC. */
std::string filetime(long long seconds_from_now) {
    long long now = static_cast<long long>(time(nullptr)) + seconds_from_now;
    return std::to_string(now * 10000000LL + 116444736000000000LL);
}

class AccountStateTest : public LdapApiTest {
  protected:
    void SetUp() override {
        LdapApiTest::SetUp();
        close_context(context_);
        context_ = nullptr;
        ldaptest::SlapdOptions options;
        options.schemas = {schema_file()};
        options.monitor = true;
        std::string why;
        ASSERT_TRUE(registry_.open_directory(options, &why)) << why;
    }

    /* A user whose entry holds exactly `values` of the account attributes
     * (an empty value list leaves one out). */
    std::string make_user(const std::string &name,
                          const std::vector<std::pair<std::string, Strings>> &values) {
        registry_.add_user(name.c_str());
        ldaptest::Directory &directory = registry_.directory();
        std::string dn = directory.user_dn(kDomain, name);
        EXPECT_TRUE(directory.add_values(dn, "objectClass", {"testAccountState"}))
            << directory.error();
        for (const auto &value : values) {
            if (!value.second.empty()) {
                EXPECT_TRUE(directory.replace(dn, value.first, value.second)) << directory.error();
            }
        }
        return dn;
    }

    /* Searches the server began during `work`, less those of the counting
     * itself (cn=Monitor). */
    template <typename Work>
    long count_searches(Work work) {
        auto searches = [this] {
            Strings done = registry_.directory().values("cn=Search,cn=Operations,cn=Monitor",
                                                        "monitorOpInitiated");
            return done.empty() ? -1 : atol(done[0].c_str());
        };
        long first = searches();
        long second = searches();
        work();
        long after = searches();
        return after - second - (second - first);
    }

    void use_mapping(const std::string &text) {
        std::string path = registry_.dir().file("mapping.conf");
        ASSERT_TRUE(tavrel_test::write_file(path, text));
        setenv("ZNADMIN_LDAP_CONFIG", path.c_str(), 1);
    }
};

struct StateCase {
    const char *name;
    Strings control;  /* userAccountControl */
    Strings computed; /* msDS-User-Account-Control-Computed */
    Strings expires;  /* accountExpires */
    int valid;
    const char *note; /* the response's message, for a suspended user */
};

TEST_F(AccountStateTest, ActiveDirectoryStateFailsClosed) {
    const std::string never = "9223372036854775807";
    const StateCase cases[] = {
        {"active", {"512"}, {"0"}, {never}, 1, ""},
        {"nonexpiring", {"66048"}, {"0"}, {"0"}, 1, ""},
        {"future", {"512"}, {"0"}, {filetime(86400)}, 1, ""},
        {"disabled",
         {"514"},
         {"0"},
         {never},
         0,
         "the account is disabled (userAccountControl 514)"},
        {"lockedout", {"512"}, {"16"}, {never}, 0, "the account is locked out"},
        {"expired",
         {"512"},
         {"0"},
         {"116444736000000000"},
         0,
         "the account expired (accountExpires 116444736000000000)"},
        {"unsigned",
         {"4294967042"},
         {"0"},
         {never},
         0,
         "the account is disabled (userAccountControl 4294967042)"},
        {"notanumber",
         {"abc"},
         {"0"},
         {never},
         0,
         "userAccountControl 'abc' is not a number: counted as suspended"},
        {"hugecontrol",
         {"4294967296"},
         {"0"},
         {never},
         0,
         "userAccountControl '4294967296' is not a number: counted as suspended"},
        {"badexpiry",
         {"512"},
         {"0"},
         {"-5"},
         0,
         "accountExpires '-5' is not a time: counted as suspended"},
        {"nocomputed",
         {"512"},
         {},
         {never},
         0,
         "msDS-User-Account-Control-Computed was not returned (not readable by the registry's "
         "account?): counted as suspended"},
        {"nocontrol",
         {},
         {"0"},
         {never},
         0,
         "userAccountControl was not returned (not readable by the registry's account?): "
         "counted as suspended"},
        {"noexpiry",
         {"512"},
         {"0"},
         {},
         0,
         "accountExpires was not returned (not readable by the registry's account?): counted as "
         "suspended"},
    };
    for (const StateCase &c : cases) {
        make_user(c.name, {{"userAccountControl", c.control},
                           {"msDS-User-Account-Control-Computed", c.computed},
                           {"accountExpires", c.expires}});
    }
    use_mapping("lockout active-directory\n");
    znadmin_context context = nullptr;
    ASSERT_EQ(create(&context).rc, 1);
    for (const StateCase &c : cases) {
        SCOPED_TRACE(c.name);
        int valid = -1;
        Reply reply = lookup(context, c.name, &valid);
        EXPECT_EQ(reply.rc, 1) << reply.message;
        EXPECT_EQ(valid, c.valid);
        EXPECT_EQ(reply.code, ZNADMIN_CODE_OK);
        if (c.valid == 0) {
            EXPECT_EQ(reply.message, c.note);
        }
    }
    release(context);
}

/* The computed lockout is asked for again, of the entry alone, only when
 * the search of the users left it out: a login makes one or two searches. */
TEST_F(AccountStateTest, ActiveDirectoryLoginMakesAtMostTwoSearches) {
    make_user("withcomputed", {{"userAccountControl", {"512"}},
                               {"msDS-User-Account-Control-Computed", {"0"}},
                               {"accountExpires", {"0"}}});
    make_user("without", {{"userAccountControl", {"512"}}, {"accountExpires", {"0"}}});
    use_mapping("lockout active-directory\n");
    znadmin_context context = nullptr;
    ASSERT_EQ(create(&context).rc, 1);
    EXPECT_EQ(count_searches([&] { EXPECT_EQ(lookup(context, "withcomputed").rc, 1); }), 1);
    EXPECT_EQ(count_searches([&] { EXPECT_EQ(lookup(context, "without").rc, 1); }), 2);
    release(context);
}

TEST_F(AccountStateTest, ActiveDirectorySuspensionFlipsOnlyAccountDisable) {
    /* 0x10200: a normal account whose password never expires. */
    std::string dn = make_user("dora", {{"userAccountControl", {"66048"}},
                                        {"msDS-User-Account-Control-Computed", {"0"}},
                                        {"accountExpires", {"0"}}});
    use_mapping("lockout active-directory\n");
    znadmin_context context = nullptr;
    ASSERT_EQ(create(&context).rc, 1);
    ldaptest::Directory &directory = registry_.directory();
    const struct {
        int valid;
        const char *control;
    } steps[] = {{0, "66050"}, {0, "66050"}, {1, "66048"}, {1, "66048"}};
    for (const auto &step : steps) {
        Reply reply = set_valid(context, "dora", step.valid);
        EXPECT_EQ(reply.rc, 1) << reply.message;
        EXPECT_EQ(directory.values(dn, "userAccountControl"), Strings{step.control});
        int valid = -1;
        EXPECT_EQ(lookup(context, "dora", &valid).rc, 1);
        EXPECT_EQ(valid, step.valid);
    }
    /* A value the storage cannot read is never overwritten. */
    ASSERT_TRUE(directory.replace(dn, "userAccountControl", {"garbage"}));
    Reply reply = set_valid(context, "dora", 1);
    EXPECT_EQ(reply.rc, 0);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_DATABASE_ERROR);
    EXPECT_EQ(directory.values(dn, "userAccountControl"), Strings{"garbage"});
    release(context);
}

/* A change of userAccountControl made by another client between the
 * library's read and its write is kept: the write deletes the value it read,
 * the server refuses it, and the library reads the value again. */
TEST_F(AccountStateTest, ActiveDirectorySuspensionKeepsAConcurrentChange) {
    std::string dn = make_user("erin", {{"userAccountControl", {"512"}},
                                        {"msDS-User-Account-Control-Computed", {"0"}},
                                        {"accountExpires", {"0"}}});
    use_mapping("lockout active-directory\n");
    znadmin_context context = nullptr;
    ASSERT_EQ(create(&context).rc, 1);
    ldaptest::Directory &directory = registry_.directory();
    /* Another administrator sets DONT_EXPIRE_PASSWORD (0x10000) meanwhile. */
    before_next_modify = [&] {
        EXPECT_TRUE(directory.replace(dn, "userAccountControl", {"66048"})) << directory.error();
    };
    Reply reply = set_valid(context, "erin", 0);
    EXPECT_EQ(reply.rc, 1) << reply.message;
    EXPECT_FALSE(before_next_modify);
    EXPECT_EQ(directory.values(dn, "userAccountControl"), Strings{"66050"});
    release(context);
}

TEST_F(AccountStateTest, NsAccountLockStateFailsClosedAndIsWrittenAsTrue) {
    const StateCase cases[] = {
        {"plain", {}, {}, {}, 1, ""},
        {"unlocked", {"false"}, {}, {}, 1, ""},
        {"locked", {"true"}, {}, {}, 0, "success"},
        {"lockedupper", {"TRUE"}, {}, {}, 0, "success"},
        {"unclear",
         {"maybe"},
         {},
         {},
         0,
         "nsAccountLock 'maybe' is neither TRUE nor FALSE: counted as suspended"},
    };
    for (const StateCase &c : cases) make_user(c.name, {{"nsAccountLock", c.control}});
    use_mapping("lockout nsaccountlock\n");
    znadmin_context context = nullptr;
    ASSERT_EQ(create(&context).rc, 1);
    for (const StateCase &c : cases) {
        SCOPED_TRACE(c.name);
        int valid = -1;
        Reply reply = lookup(context, c.name, &valid);
        EXPECT_EQ(reply.rc, 1) << reply.message;
        EXPECT_EQ(valid, c.valid);
        if (c.valid == 0) {
            EXPECT_EQ(reply.message, c.note);
        }
    }
    ldaptest::Directory &directory = registry_.directory();
    std::string dn = directory.user_dn(kDomain, "plain");
    EXPECT_EQ(set_valid(context, "plain", 0).rc, 1);
    EXPECT_EQ(directory.values(dn, "nsAccountLock"), Strings{"TRUE"});
    EXPECT_EQ(set_valid(context, "plain", 1).rc, 1);
    EXPECT_EQ(directory.values(dn, "nsAccountLock"), Strings{});
    EXPECT_EQ(set_valid(context, "plain", 1).rc, 1); /* not locked: nothing to remove */
    release(context);
}

} /* namespace */
