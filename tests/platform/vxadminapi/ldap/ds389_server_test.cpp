/* A private 389 Directory Server (ds389_server.h) and what the registry
 * relies on in it: `dsidm account lock` and nsAccountLock as searches return
 * it, the server's refusal of a locked user's bind, groups found by member
 * and uniqueMember (nested too), the password-modify extended operation
 * (refused without TLS, by the user and by a service account that an ACI
 * allows), ACIs, and the registry's schema in 389's form.
 *
 * One process for the whole program (the server takes about 15 s to
 * start): main() enters a private network namespace first, the server is
 * started once for all tests and each test makes users and groups of its
 * own. Without root, namespaces or 389-ds-base every test is skipped with
 * the reason. Lines starting "[389] " record what the server did, for the
 * reader of the log. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ldap.h>

#include "ds389_server.h"
#include "private_network.h"
#include "vxadminapi.h"
#include "vxadminapi_codes.h"

namespace {

using dstest::Client;
using dstest::Ds389;
using dstest::Entry;
using dstest::Outcome;
using dstest::Transport;
using Found = std::vector<std::pair<std::string, Entry>>;
using Strings = std::vector<std::string>;

// Set by main() when the host lacks something, or by DsEnvironment::SetUp when the system refuses
// the server's namespaces. Ds389Test::SetUp reads it before every test, so whoever writes it must
// do so before the first test runs.
std::string g_skip; /* why every test skips, when set */
// Owned by DsEnvironment, which creates it in SetUp and deletes it in TearDown. It stays null when
// main() has already set g_skip.
Ds389 *g_ds = nullptr;
bool g_started = false;
// Holds a start failure that is not a refusal by the system. It is kept apart from g_skip so that
// the tests then fail with this text instead of being skipped.
std::string g_start_error;

// std::endl flushes each line, so what was recorded stays in the log even if the process dies in a
// later step.
void note(const std::string &text) { std::cout << "[389] " << text << std::endl; }

bool port_open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return open;
}

/* Starts the server once, before the first test, and stops it after the
 * last, checking that nothing of it is left. */
class DsEnvironment : public ::testing::Environment {
  public:
    // Runs once inside RUN_ALL_TESTS, after main() has decided about g_skip. With a reason to skip
    // it returns before creating g_ds, and TearDown recognises that case by the null pointer.
    void SetUp() override {
        if (!g_skip.empty()) return;
        g_ds = new Ds389();
        struct timespec begun, now;
        // The monotonic clock is used because a change of the wall clock during the start would
        // distort the measured time.
        clock_gettime(CLOCK_MONOTONIC, &begun);
        g_started = g_ds->start();
        clock_gettime(CLOCK_MONOTONIC, &now);
        // A refusal must be tested first: it makes the tests skip, while any other failed start
        // goes to g_start_error and makes them fail.
        if (!g_started && g_ds->refused()) {
            g_skip = "the system refused the server's namespaces: " + g_ds->error();
        } else if (!g_started) {
            g_start_error = g_ds->error();
        }
        // The nanosecond difference may be negative and the sum still comes out right: from 10.9 s
        // to 25.1 s gives 15 * 1000 - 800 = 14200 ms.
        note("started with the backend in " +
             std::to_string((now.tv_sec - begun.tv_sec) * 1000 +
                            (now.tv_nsec - begun.tv_nsec) / 1000000) +
             " ms");
    }
    void TearDown() override {
        if (g_ds == nullptr) return;
        // Asked before stop(), because afterwards the answer would no longer tell whether the
        // server had been up. The port checks below are made only if it had been.
        bool was_running = g_ds->running();
        EXPECT_TRUE(g_ds->stop()) << g_ds->error();
        if (was_running) {
            EXPECT_FALSE(port_open(dstest::kPort)) << "something still listens on 3389";
            EXPECT_FALSE(port_open(dstest::kTlsPort)) << "something still listens on 3636";
        }
        // The pointer is cleared after the delete, so ds() must not be used from here on.
        delete g_ds;
        g_ds = nullptr;
    }
};

// The fixture starts nothing itself: all tests share the one server in g_ds, and nothing is reset
// between them. Entries that a test leaves behind stay for the later ones, so the names of users
// and groups must differ from test to test.
class Ds389Test : public ::testing::Test {
  protected:
    // Both macros return from this function, and GoogleTest then leaves out the test body. They do
    // not end a derived class's SetUp that called this one; such a SetUp has to check for itself.
    void SetUp() override {
        if (!g_skip.empty()) GTEST_SKIP() << g_skip;
        ASSERT_TRUE(g_started) << g_start_error;
    }
    // Dereferences g_ds without a check. That holds inside a test body because SetUp lets one run
    // only when g_started is true.
    Ds389 &ds() { return *g_ds; }

    /* A connection as Directory Manager. */
    void manager(Client *client) {
        // ASSERT_ macros contain a plain return and so need a void function, which is why the
        // client comes in by pointer. A failed bind ends this helper but not its caller, which
        // goes on with a client that is not bound.
        Outcome outcome =
            client->bind(ds(), Transport::kPlain, ds().root_dn(), ds().root_password());
        ASSERT_TRUE(outcome.ok()) << outcome.message;
    }
    // Each call binds on a Client of its own, so trying a password never changes the identity of a
    // connection that the test holds open.
    Outcome bind_as(const std::string &dn, const std::string &password,
                    Transport transport = Transport::kPlain) {
        Client client;
        return client.bind(ds(), transport, dn, password);
    }
    /* The DNs a search as Directory Manager finds, in lower case, sorted. */
    Strings find(const std::string &base, const std::string &filter) {
        Client client;
        manager(&client);
        Found found;
        // The attribute name "1.1" is LDAP's way of asking for no attributes, so the entries come
        // back as bare DNs.
        Outcome outcome = client.search(base, LDAP_SCOPE_SUBTREE, filter, {"1.1"}, &found);
        EXPECT_TRUE(outcome.ok()) << filter << ": " << outcome.message;
        Strings dns;
        for (const auto &pair : found) {
            std::string dn = pair.first;
            // The server may return a DN in another case than the one used to create it. Lower
            // case on this side, and lower() on the expected side, makes the comparison
            // independent of that.
            std::transform(dn.begin(), dn.end(), dn.begin(), ::tolower);
            dns.push_back(dn);
        }
        // A search promises no order of entries, so the list is sorted before tests compare it as
        // a whole.
        std::sort(dns.begin(), dns.end());
        return dns;
    }
};

// Takes its argument by value and changes the copy. Tests apply it to the DNs they expect from
// find(), which returns lower case.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    return text;
}

// The bind rule of an ACI: it matches only a connection bound under exactly this DN. It has to
// agree with Ds389::service_dn("smoke-service"), the account that the ACI test creates and binds.
const std::string kServiceAci = "userdn=\"ldap:///cn=smoke-service,ou=services,dc=example,dc=com\"";

/* ------------------------------------------------------------------ start */

TEST_F(Ds389Test, ServerRunsTheSuffixThatBackendCreateMade) {
    // A base search on the empty DN reads the server's root entry, which describes the server
    // itself and belongs to no suffix.
    Client client;
    manager(&client);
    Found found;
    ASSERT_TRUE(
        client.search("", LDAP_SCOPE_BASE, "(objectClass=*)", {"vendorVersion"}, &found).ok());
    // Has to be an ASSERT, since the next lines index found[0].
    ASSERT_EQ(found.size(), 1u);
    note("vendorVersion: " + dstest::first_value(found[0].second, "vendorVersion"));
    EXPECT_NE(dstest::first_value(found[0].second, "vendorVersion").find("389-Directory/"),
              std::string::npos);
    // The whole DN is compared below, so a unit of the same name deeper in the tree would not
    // satisfy the check.
    Strings ous = find(dstest::kSuffix, "(objectClass=organizationalUnit)");
    for (const char *ou : {"ou=people,", "ou=groups,", "ou=services,"}) {
        EXPECT_NE(std::find(ous.begin(), ous.end(), ou + std::string(dstest::kSuffix)), ous.end())
            << ou;
    }
    /* The password is the one start() chose; anything else is refused. */
    EXPECT_EQ(bind_as(ds().root_dn(), ds().root_password() + "x").rc, LDAP_INVALID_CREDENTIALS);
    EXPECT_TRUE(bind_as(ds().root_dn(), ds().root_password(), Transport::kLdaps).ok());
    EXPECT_TRUE(bind_as(ds().root_dn(), ds().root_password(), Transport::kStartTls).ok());
}

/* ------------------------------------------------------------ the lock */

TEST_F(Ds389Test, AccountLockSetsNsAccountLockAndTheServerRefusesTheBind) {
    const std::string dn = Ds389::user_dn("lock-user");
    ASSERT_TRUE(ds().add_user("lock-user", "Lock-Pw-1")) << ds().error();
    // The bind succeeds before the lock, so the refusal further down can come only from the lock
    // and not from a wrong password.
    ASSERT_TRUE(bind_as(dn, "Lock-Pw-1").ok());
    Entry entry;
    ASSERT_TRUE(ds().read_entry(dn, {}, &entry)) << ds().error();
    note("a dsidm user's classes: " + [&] {
        std::string all;
        for (const std::string &value : entry["objectClass"]) all += value + " ";
        return all;
    }());

    ASSERT_TRUE(ds().lock(dn)) << ds().error();
    /* Asked for by name, as the registry asks. */
    ASSERT_TRUE(ds().read_entry(dn, {"nsAccountLock"}, &entry)) << ds().error();
    // The name is compared exactly, which pins the spelling the server returns. The value is
    // compared without regard to case, so both "true" and "TRUE" pass.
    std::string name = dstest::attribute_name(entry, "nsAccountLock");
    std::string value = dstest::first_value(entry, "nsAccountLock");
    note("after `dsidm account lock`: " + name + ": " + value);
    EXPECT_EQ(name, "nsAccountLock");
    EXPECT_EQ(strcasecmp(value.c_str(), "true"), 0) << value;
    /* Not a user attribute: the default search and "*" leave it out. */
    ASSERT_TRUE(ds().read_entry(dn, {}, &entry));
    // The same Entry is reused for every read, so these three results rely on read_entry()
    // dropping what the previous read left in it.
    bool by_default = !dstest::attribute_name(entry, "nsAccountLock").empty();
    ASSERT_TRUE(ds().read_entry(dn, {"*"}, &entry));
    bool by_star = !dstest::attribute_name(entry, "nsAccountLock").empty();
    // "+" asks for the operational attributes. What it returns is only logged; the expectations
    // cover the default search and "*".
    ASSERT_TRUE(ds().read_entry(dn, {"+"}, &entry));
    bool by_plus = !dstest::attribute_name(entry, "nsAccountLock").empty();
    note(std::string("nsAccountLock returned without naming it: ") + (by_default ? "yes" : "no") +
         "; with \"*\": " + (by_star ? "yes" : "no") + "; with \"+\": " + (by_plus ? "yes" : "no"));
    // Together these two say that a reader who does not name nsAccountLock sees a locked user as
    // an unlocked one.
    EXPECT_FALSE(by_default);
    EXPECT_FALSE(by_star);
    /* Filters match it in any case. */
    EXPECT_EQ(find(dstest::kPeople, "(&(uid=lock-user)(nsAccountLock=TRUE))"), Strings{lower(dn)});
    EXPECT_EQ(find(dstest::kPeople, "(&(uid=lock-user)(nsAccountLock=true))"), Strings{lower(dn)});

    // The password is the one that worked above. The code tells the two refusals apart:
    // LDAP_UNWILLING_TO_PERFORM for the lock, LDAP_INVALID_CREDENTIALS for a wrong password on an
    // unlocked account.
    Outcome refused = bind_as(dn, "Lock-Pw-1");
    note("a locked user's bind: rc " + std::to_string(refused.rc) + " (" + refused.message + ")");
    EXPECT_EQ(refused.rc, LDAP_UNWILLING_TO_PERFORM);
    /* The lock is checked before the password: a wrong one gets the same. */
    EXPECT_EQ(bind_as(dn, "wrong").rc, LDAP_UNWILLING_TO_PERFORM);

    /* Locked by an LDAP write of "TRUE" works alike; unlock removes it. */
    ASSERT_TRUE(ds().unlock(dn)) << ds().error();
    ASSERT_TRUE(ds().read_entry(dn, {"nsAccountLock"}, &entry));
    EXPECT_EQ(dstest::attribute_name(entry, "nsAccountLock"), "") << "unlock leaves a value";
    EXPECT_TRUE(bind_as(dn, "Lock-Pw-1").ok());
    Client client;
    manager(&client);
    // An add is enough because the unlock above left no value behind.
    ASSERT_TRUE(client.modify(dn, LDAP_MOD_ADD, "nsAccountLock", {"TRUE"}).ok());
    EXPECT_EQ(bind_as(dn, "Lock-Pw-1").rc, LDAP_UNWILLING_TO_PERFORM);
    // Deleting with an empty value list removes the whole attribute, whatever value it holds.
    ASSERT_TRUE(client.modify(dn, LDAP_MOD_DELETE, "nsAccountLock", {}).ok());
    EXPECT_TRUE(bind_as(dn, "Lock-Pw-1").ok());
    /* A value other than true does not lock. */
    ASSERT_TRUE(client.modify(dn, LDAP_MOD_ADD, "nsAccountLock", {"false"}).ok());
    EXPECT_TRUE(bind_as(dn, "Lock-Pw-1").ok());
}

/* ------------------------------------------------------------- groups */

TEST_F(Ds389Test, GroupsAreFoundByMemberAndUniqueMemberAndNest) {
    // The password is empty because this user never binds; it serves only as a member.
    ASSERT_TRUE(ds().add_user("group-user", "")) << ds().error();
    const std::string user = Ds389::user_dn("group-user");
    ASSERT_TRUE(ds().add_group("smoke-inner")) << ds().error();
    ASSERT_TRUE(ds().add_group("smoke-outer")) << ds().error();
    // This class holds its members in uniqueMember, so the attribute is named when the member is
    // added below. The other two groups use the default member.
    ASSERT_TRUE(ds().add_group("smoke-unique", "groupOfUniqueNames")) << ds().error();
    const std::string inner = Ds389::group_dn("smoke-inner");
    const std::string outer = Ds389::group_dn("smoke-outer");
    const std::string unique = Ds389::group_dn("smoke-unique");
    ASSERT_TRUE(ds().add_member(inner, user)) << ds().error();
    // The user reaches smoke-outer only through smoke-inner, which the filters below depend on.
    ASSERT_TRUE(ds().add_member(outer, inner)) << ds().error();
    ASSERT_TRUE(ds().add_member(unique, user, "uniqueMember")) << ds().error();

    Entry entry;
    ASSERT_TRUE(ds().read_entry(inner, {"objectClass"}, &entry));
    note("`dsidm group create` classes: " + [&] {
        std::string all;
        for (const std::string &value : entry["objectClass"]) all += value + " ";
        return all;
    }());
    // Only the direct group is found, not smoke-outer: the server compares stored values and does
    // not expand nesting. Whoever wants nested groups must search again with each group found, as
    // the third filter does with smoke-inner.
    EXPECT_EQ(find(dstest::kGroups, "(member=" + user + ")"), Strings{lower(inner)});
    EXPECT_EQ(find(dstest::kGroups, "(uniqueMember=" + user + ")"), Strings{lower(unique)});
    EXPECT_EQ(find(dstest::kGroups, "(member=" + inner + ")"), Strings{lower(outer)});
    /* The DN matches in any case and spacing, as distinguishedNameMatch says. */
    EXPECT_EQ(find(dstest::kGroups, "(member=UID=group-user, OU=People,dc=example,dc=com)"),
              Strings{lower(inner)});
}

/* ----------------------------------------------------------- passwords */

TEST_F(Ds389Test, PasswordModifyNeedsTlsAndTheNewPasswordBinds) {
    const std::string dn = Ds389::user_dn("pw-user");
    ASSERT_TRUE(ds().add_user("pw-user", "Old-Pw-1")) << ds().error();

    Client plain;
    // The bind itself works over the plain connection, so the refusal that follows concerns the
    // password change alone.
    ASSERT_TRUE(plain.bind(ds(), Transport::kPlain, dn, "Old-Pw-1").ok());
    // An empty first argument names no user, and the request then applies to the user who is
    // bound.
    Outcome refused = plain.password_modify("", "Old-Pw-1", "New-Pw-2");
    note("password modify without TLS: rc " + std::to_string(refused.rc) + " (" + refused.message +
         ")");
    // That nothing was changed shows in the first row of the table below, which still binds with
    // Old-Pw-1.
    EXPECT_EQ(refused.rc, LDAP_CONFIDENTIALITY_REQUIRED);

    struct Case {
        Transport transport;
        const char *old_password;
        const char *new_password;
    };
    // The rows form a chain and must keep their order: the new password of the first is the old
    // one of the second. After both, the password is New-Pw-3, which the rest of the test uses.
    const Case cases[] = {{Transport::kLdaps, "Old-Pw-1", "New-Pw-2"},
                          {Transport::kStartTls, "New-Pw-2", "New-Pw-3"}};
    for (const Case &c : cases) {
        Client self;
        ASSERT_TRUE(self.bind(ds(), c.transport, dn, c.old_password).ok());
        Outcome changed = self.password_modify(dn, c.old_password, c.new_password);
        EXPECT_TRUE(changed.ok()) << changed.message;
        EXPECT_TRUE(bind_as(dn, c.new_password).ok()) << c.new_password;
        // The change has to replace the old password; a second value beside it would let both
        // bind.
        EXPECT_EQ(bind_as(dn, c.old_password).rc, LDAP_INVALID_CREDENTIALS) << c.old_password;
    }
    /* A wrong old password is refused and changes nothing. */
    Client self;
    ASSERT_TRUE(self.bind(ds(), Transport::kLdaps, dn, "New-Pw-3").ok());
    // Only success is ruled out here; the exact code is left open. The bind after it shows that
    // the stored password stayed as it was.
    EXPECT_NE(self.password_modify(dn, "not-it", "New-Pw-4").rc, LDAP_SUCCESS);
    EXPECT_TRUE(bind_as(dn, "New-Pw-3").ok());
    /* The server keeps a hash of its own. */
    Entry entry;
    ASSERT_TRUE(ds().read_entry(dn, {"userPassword"}, &entry));
    std::string stored = dstest::first_value(entry, "userPassword");
    // Logs the scheme without the hash: for "{SSHA}abc" the brace is at 5 and the first 6
    // characters are printed. With no brace, npos + 1 wraps to 0 and nothing is printed.
    note("userPassword scheme: " + stored.substr(0, stored.find('}') + 1));
    EXPECT_EQ(stored.find("New-Pw-3"), std::string::npos);
}

/* ---------------------------------------------------------------- ACIs */

TEST_F(Ds389Test, AcisDecideWhatAServiceAccountMayDo) {
    // This DN must be the one written out in kServiceAci, or the rule added below would not apply
    // to the account.
    const std::string service = Ds389::service_dn("smoke-service");
    ASSERT_TRUE(ds().add_service("smoke-service", "Service-Pw-1")) << ds().error();
    const std::string dn = Ds389::user_dn("aci-user");
    ASSERT_TRUE(ds().add_user("aci-user", "Aci-Pw-1")) << ds().error();

    /* Before: the suffix's default ACIs let anyone read uid, not reset a
     * password. */
    Client before;
    // TLS is needed for a meaningful answer: over a plain connection the server would refuse with
    // LDAP_CONFIDENTIALITY_REQUIRED, which says nothing about access rights.
    ASSERT_TRUE(before.bind(ds(), Transport::kLdaps, service, "Service-Pw-1").ok());
    // A reset of someone else's password: the target is named and the old password, which the
    // service does not know, is left empty.
    Outcome denied = before.password_modify(dn, "", "Reset-Pw-2");
    note("a reset without an ACI: rc " + std::to_string(denied.rc) + " (" + denied.message + ")");
    EXPECT_EQ(denied.rc, LDAP_INSUFFICIENT_ACCESS);
    EXPECT_EQ(before.modify(dn, LDAP_MOD_ADD, "nsAccountLock", {"TRUE"}).rc,
              LDAP_INSUFFICIENT_ACCESS);

    /* A malformed ACI is refused. */
    Client client;
    manager(&client);
    // The value stops after an unclosed target and has neither a version nor a permission part.
    Outcome bad = client.modify(dstest::kPeople, LDAP_MOD_ADD, "aci", {"(targetattr=\"uid\""});
    note("a malformed ACI: rc " + std::to_string(bad.rc) + " (" + bad.message + ")");
    EXPECT_NE(bad.rc, LDAP_SUCCESS);

    // The rule sits on the people container, but both target parts must hold: only these two
    // attributes, and only on entries that match uid=aci-user. It grants write and nothing else,
    // to the one account in kServiceAci.
    const std::string aci =
        "(targetattr=\"userPassword || nsAccountLock\")"
        "(targetfilter=\"(uid=aci-user)\")"
        "(version 3.0; acl \"smoke: reset aci-user\"; allow (write) " +
        kServiceAci + ";)";
    ASSERT_TRUE(ds().add_aci(dstest::kPeople, aci)) << ds().error();
    Client after;
    ASSERT_TRUE(after.bind(ds(), Transport::kLdaps, service, "Service-Pw-1").ok());
    // The same call as before the rule, so the different result is due to the ACI alone.
    Outcome reset = after.password_modify(dn, "", "Reset-Pw-2");
    EXPECT_TRUE(reset.ok()) << reset.message;
    EXPECT_TRUE(bind_as(dn, "Reset-Pw-2").ok());
    EXPECT_EQ(bind_as(dn, "Aci-Pw-1").rc, LDAP_INVALID_CREDENTIALS);
    // The second attribute in the rule's targetattr lets the same account lock and unlock the
    // user.
    EXPECT_TRUE(after.modify(dn, LDAP_MOD_ADD, "nsAccountLock", {"TRUE"}).ok());
    // The password is the new one, so the refusal shows that a lock written by the service account
    // is enforced like any other.
    EXPECT_EQ(bind_as(dn, "Reset-Pw-2").rc, LDAP_UNWILLING_TO_PERFORM);
    EXPECT_TRUE(after.modify(dn, LDAP_MOD_DELETE, "nsAccountLock", {}).ok());
    /* The rule names one user: another stays out of reach. */
    ASSERT_TRUE(ds().add_user("aci-other", "Other-Pw-1")) << ds().error();
    // This user lives in the same container and the attribute is the same; only the targetfilter
    // keeps the service account out.
    EXPECT_EQ(after.password_modify(Ds389::user_dn("aci-other"), "", "x-Pw-9").rc,
              LDAP_INSUFFICIENT_ACCESS);
    // Clears another container than the one that got the rule above. That rule stays on the people
    // container until make_layout() removes the ACIs there.
    ASSERT_TRUE(ds().remove_acis(dstest::kServices)) << ds().error();
    Entry entry;
    ASSERT_TRUE(ds().read_entry(dstest::kServices, {"aci"}, &entry));
    EXPECT_EQ(dstest::attribute_name(entry, "aci"), "");
}

/* -------------------------------------------------------------- schema */

TEST_F(Ds389Test, TheRegistrySchemaLoadsInto389sForm) {
    ASSERT_TRUE(ds().load_registry_schema()) << ds().error();
    /* 389 takes the same definitions again without complaint. */
    EXPECT_TRUE(ds().load_registry_schema()) << ds().error();
    Client reader;
    manager(&reader);
    Found schema;
    // The server publishes its schema as the entry cn=schema. The attribute is asked for by name.
    ASSERT_TRUE(
        reader.search("cn=schema", LDAP_SCOPE_BASE, "(objectClass=*)", {"objectClasses"}, &schema)
            .ok());
    ASSERT_EQ(schema.size(), 1u);
    int holders = 0;
    for (const auto &pair : schema[0].second) {
        for (const std::string &value : pair.second) {
            // The quotes belong to the search text: schema definitions write names in single
            // quotes, so a longer name that merely begins alike is not counted.
            if (value.find("'tavrelCredentialHolder'") != std::string::npos) ++holders;
        }
    }
    EXPECT_EQ(holders, 1) << "loaded twice, defined once";

    ASSERT_TRUE(ds().add_user("schema-user", "")) << ds().error();
    const std::string owner = Ds389::user_dn("schema-user");
    // This test puts the holder below ou=services by hand. The registry itself writes its holders
    // below ou=credentials.
    const std::string holder = "cn=schema-user,ou=services,dc=example,dc=com";
    ASSERT_TRUE(ds().add_entry(holder, {{"objectClass", {"top", "tavrelCredentialHolder"}},
                                        {"cn", {"schema-user"}},
                                        {"tavrelCredentialOwner", {owner}}}))
        << ds().error();
    // The RDN joins two attributes with "+", so the resource id is unique only together with its
    // type. Both values must also be present as attributes of the entry, and the holder must exist
    // first because it is the parent.
    const std::string credential = "tavrelResourceId=SiebelCred-X+tavrelResourceType=0," + holder;
    ASSERT_TRUE(ds().add_entry(credential, {{"objectClass", {"top", "tavrelCredential"}},
                                            {"tavrelResourceId", {"SiebelCred-X"}},
                                            {"tavrelResourceType", {"0"}},
                                            {"tavrelStoredUser", {"X_DB"}},
                                            {"tavrelStoredPassword", {"x-db-pw"}},
                                            {"tavrelCredentialOwner", {owner}}}))
        << ds().error();
    Entry entry;
    ASSERT_TRUE(ds().read_entry(credential, {}, &entry)) << ds().error();
    EXPECT_EQ(dstest::first_value(entry, "tavrelStoredUser"), "X_DB");
    EXPECT_EQ(dstest::first_value(entry, "tavrelStoredPassword"), "x-db-pw");
    EXPECT_EQ(find(dstest::kSuffix, "(&(tavrelResourceId=SiebelCred-X)(tavrelResourceType=0))"),
              Strings{lower(credential)});
    // Two entries carry the owner: the holder and the credential below it.
    EXPECT_EQ(find(dstest::kSuffix, "(tavrelCredentialOwner=" + owner + ")").size(), 2u);
    /* The account class, and the schema's checks: single-valued, MUST. */
    Client client;
    manager(&client);
    // The class is added first, because the schema check refuses an attribute that none of the
    // entry's classes allows.
    EXPECT_TRUE(client.modify(owner, LDAP_MOD_ADD, "objectClass", {"tavrelAccount"}).ok());
    EXPECT_TRUE(client.modify(owner, LDAP_MOD_ADD, "tavrelAccountValid", {"FALSE"}).ok());
    /* 389 answers a second value of a single-valued attribute with
     * objectClassViolation (65), where slapd says constraintViolation. */
    EXPECT_EQ(client.modify(owner, LDAP_MOD_ADD, "tavrelAccountValid", {"TRUE"}).rc,
              LDAP_OBJECT_CLASS_VIOLATION);
    // The entry has its class and the attribute of its RDN, but no type, stored user, stored
    // password or owner, so it is refused for what is absent.
    EXPECT_EQ(client
                  .add("tavrelResourceId=Y," + holder,
                       {{"objectClass", {"top", "tavrelCredential"}}, {"tavrelResourceId", {"Y"}}})
                  .rc,
              LDAP_OBJECT_CLASS_VIOLATION);
    // The credential goes before its holder, since an LDAP delete removes only entries without
    // children.
    EXPECT_TRUE(client.remove(credential).ok());
    EXPECT_TRUE(client.remove(holder).ok());
}

/* ------------------------------------------------- the registry on 389 */

/* Return value, code and message 0 of one call; the response released. */
struct Reply {
    // Unlike LDAP codes, 1 means success here. The code is the more exact reason, read from the
    // response.
    int rc;
    uint32_t code;
    std::string message;
};

// The response is taken by reference for a reason: callers write the API call and the response
// variable as arguments of one expression, whose order of evaluation is not fixed. The reference
// is read only in here, after the call has filled the variable; a copy might have been made
// before.
Reply take(int rc, znadmin_response &response) {
    const char *message = znadmin_response_getmessage(response, 0);
    // The message is copied into a std::string before the response is freed, and a null message
    // becomes an empty one.
    Reply reply{rc, znadmin_response_getcode(response, 0), message != nullptr ? message : ""};
    znadmin_free(response);
    // Cleared so that the caller can pass the same variable to its next call.
    response = nullptr;
    return reply;
}

// TAVREL_LDAP_DIR has to be a string macro set by the build. The file serves twice: the registry
// reads it as its configuration, and make_layout() takes its LDIF from it, so the tests check the
// two against each other.
const std::string kShippedMap = std::string(TAVREL_LDAP_DIR) + "/389-directory-server.map";
const char kService[] = "tavrel-registry";
const char kServicePassword[] = "Registry-Service-Pw-1";

// A file that cannot be opened gives an empty string, just as an empty file does. make_layout()
// reports both as a map without LDIF.
std::string read_text(const std::string &path) {
    std::string text;
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) return text;
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    fclose(file);
    return text;
}

/* The LDIF between the map comment's markers, with the "# " taken off. */
std::string map_ldif(const std::string &map) {
    // Without a begin marker the result is empty, which the caller treats as an error. Reading
    // stops at the first end marker, so only one block is used.
    std::istringstream lines(map);
    std::string line, ldif;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (line.find("---- begin LDIF ----") != std::string::npos) {
            inside = true;
        } else if (line.find("---- end LDIF ----") != std::string::npos) {
            break;
        } else if (inside) {
            // "# dn: x" becomes "dn: x", and a bare "#" becomes the empty line that separates LDIF
            // records. Only one space is taken off, so a continuation line keeps its leading
            // space. Each line between the markers needs at least its "#".
            ldif += (line.compare(0, 2, "# ") == 0 ? line.substr(2) : line.substr(1)) + "\n";
        }
    }
    return ldif;
}

/* The directory as the map expects it, made once: the registry's schema,
 * the suffix's default ACIs removed, the map's LDIF (ou=credentials and
 * the ACIs) and the service account. */
bool g_layout = false;
// A text here also records that the preparation was tried and failed, so make_layout() does not
// try again.
std::string g_layout_error;

// Does its work in the first registry test and afterwards returns the stored result, success or
// failure. A second run would repeat the additions on a directory already changed. The changes
// last as long as the server, so tests that run later see them too.
bool make_layout(Ds389 &ds) {
    if (g_layout || !g_layout_error.empty()) return g_layout;
    std::string ldif = map_ldif(read_text(kShippedMap));
    bool ok = !ldif.empty();
    if (ldif.empty()) g_layout_error = "no LDIF between the markers of " + kShippedMap;
    for (const std::string &dn : {std::string(dstest::kSuffix), std::string(dstest::kPeople),
                                  std::string(dstest::kGroups), std::string(dstest::kServices)}) {
        // Once a step has failed, "ok &&" keeps the later ones from running, so ds.error() still
        // describes the step that failed.
        ok = ok && ds.remove_acis(dn);
    }
    // The order matters: the old ACIs must be gone before the LDIF brings the map's own, or the
    // removal would take those as well.
    ok = ok && ds.load_registry_schema() && ds.ldapmodify(ldif) &&
         ds.add_service(kService, kServicePassword);
    // The message about missing LDIF is kept if it was set, as no server call has failed in that
    // case.
    if (!ok && g_layout_error.empty()) g_layout_error = ds.error();
    g_layout = ok;
    return ok;
}

// Adds a registry context to the shared server: the calls under test go through context_ as the
// service account, while ds() and manager() look at the same entries with full rights. That lets a
// test check what the registry wrote without asking the registry.
class Ds389RegistryTest : public Ds389Test {
  protected:
    void SetUp() override {
        Ds389Test::SetUp();
        // A skip or failure in the base SetUp returns only from that function. Without this check
        // the next line would use ds() with no server behind it.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(make_layout(ds())) << g_layout_error;
        // The address, the CA file and the map reach the registry through the environment, so they
        // must be set before open() creates the context.
        setenv("ZNADMIN_REGISTRY", ds().ldaps_url().c_str(), 1);
        setenv("ZNADMIN_LDAP_CA", ds().ca_file().c_str(), 1);
        setenv("ZNADMIN_LDAP_CONFIG", kShippedMap.c_str(), 1);
        // The ASSERT inside open() ends only open(); this macro turns its failure into the end of
        // SetUp, so that no test runs with a null context.
        ASSERT_NO_FATAL_FAILURE(open(&context_));
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp skipped or failed, so context_ may be null
        // here, which release() accepts.
        release(context_);
        unsetenv("ZNADMIN_REGISTRY");
        unsetenv("ZNADMIN_LDAP_CA");
        unsetenv("ZNADMIN_LDAP_CONFIG");
        // SetUp never sets this one. It is cleared for the password test, which may stop while the
        // variable is set.
        unsetenv("ZNADMIN_LDAP_STARTTLS");
    }
    /* A context as the service account, under the environment's settings. */
    void open(znadmin_context *context) {
        znadmin_response response = nullptr;
        *context = nullptr;
        Reply reply = take(
            znadmin_context_createdefault2(kService, kServicePassword, "corp", context, &response),
            response);
        ASSERT_EQ(reply.rc, 1) << reply.message;
    }
    // Takes the pointer by reference so that it can clear it, which makes a second call do
    // nothing. Deleting the context leaves the caller's handle in place, and that is freed
    // afterwards.
    static void release(znadmin_context &context) {
        if (context == nullptr) return;
        znadmin_response response = nullptr;
        znadmin_context_delete(context, &response);
        znadmin_free(response);
        znadmin_free(context);
        context = nullptr;
    }
    // Null stands for the fixture's own context, so tests pass one only when they opened another.
    znadmin_context with(znadmin_context context) {
        return context != nullptr ? context : context_;
    }
    /* znadmin_user_get; *valid is the validity, or -1 without a user. */
    Reply lookup(const std::string &name, int *valid, znadmin_context context = nullptr) {
        // Starts as null, so a call that yields no user is reported as -1, distinct from both
        // validity values.
        znadmin_user user = nullptr;
        znadmin_response response = nullptr;
        Reply reply =
            take(znadmin_user_get(with(context), name.c_str(), &user, &response), response);
        *valid = user != nullptr ? znadmin_user_getaccountvalid(user) : -1;
        znadmin_free(user);
        return reply;
    }
    // Direct and nested groups arrive in one list. The array and each string in it are freed
    // separately, after the name has been copied; the names are sorted because tests compare the
    // list as a whole.
    Strings roles(const std::string &name) {
        uint32_t count = 0;
        char **list = nullptr;
        znadmin_response response = nullptr;
        Reply reply =
            take(znadmin_user_getmemberships(context_, name.c_str(), &count, &list, &response),
                 response);
        EXPECT_EQ(reply.rc, 1) << name << ": " << reply.message;
        Strings names;
        for (uint32_t i = 0; i < count; ++i) {
            names.push_back(list[i]);
            znadmin_free(list[i]);
        }
        znadmin_free(list);
        std::sort(names.begin(), names.end());
        return names;
    }
    // 0 suspends the account and 1 activates it.
    Reply set_valid(const std::string &name, int valid) {
        znadmin_response response = nullptr;
        return take(znadmin_user_setaccountvalid(context_, name.c_str(), valid, &response),
                    response);
    }
    // No old password is passed: the change is made with the rights of the service account, not as
    // the user.
    Reply set_password(const std::string &name, const std::string &password,
                       znadmin_context context = nullptr) {
        znadmin_response response = nullptr;
        return take(
            znadmin_user_setpassword(with(context), name.c_str(), password.c_str(), &response),
            response);
    }
    /* The lock as Directory Manager reads it ("" when there is none). */
    std::string lock_value(const std::string &dn) {
        // Read through ds() and not through the registry, so a mistake made in both writing and
        // reading the lock would still show.
        Entry entry;
        EXPECT_TRUE(ds().read_entry(dn, {"nsAccountLock"}, &entry)) << ds().error();
        return dstest::attribute_name(entry, "nsAccountLock").empty()
                   ? ""
                   : dstest::first_value(entry, "nsAccountLock");
    }
    znadmin_context context_ = nullptr;
};

TEST_F(Ds389RegistryTest, AccountStatesFollowNsAccountLock) {
    // The expected value follows the lock's meaning and not its presence: "TRUE" and "True"
    // suspend, while "false" leaves the account valid, as does no lock at all.
    const struct {
        const char *name;
        const char *lock; /* nullptr: none; "dsidm": `dsidm account lock` */
        int valid;
    } cases[] = {{"rs-active", nullptr, 1},
                 {"rs-dsidm", "dsidm", 0},
                 {"rs-upper", "TRUE", 0},
                 {"rs-mixed", "True", 0},
                 {"rs-false", "false", 1}};
    Client client;
    manager(&client);
    for (const auto &c : cases) {
        ASSERT_TRUE(ds().add_user(c.name, "State-Pw-1")) << ds().error();
        std::string dn = Ds389::user_dn(c.name);
        if (c.lock == nullptr) continue;
        // "dsidm" is a marker that selects the command; any other text is written to the attribute
        // as it stands.
        if (strcmp(c.lock, "dsidm") == 0) {
            ASSERT_TRUE(ds().lock(dn)) << ds().error();
        } else {
            ASSERT_TRUE(client.modify(dn, LDAP_MOD_ADD, "nsAccountLock", {c.lock}).ok());
        }
    }
    for (const auto &c : cases) {
        // -2 is a value that lookup() never stores by itself, so a result left over from an
        // earlier user cannot pass unnoticed.
        int valid = -2;
        Reply reply = lookup(c.name, &valid);
        EXPECT_EQ(reply.rc, 1) << c.name << ": " << reply.message;
        EXPECT_EQ(valid, c.valid) << c.name;
    }
    int valid = -2;
    Reply reply = lookup("rs-nobody", &valid);
    EXPECT_NE(reply.rc, 1);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_UNKNOWN_USER) << reply.message;
    // No user object was returned along with the error.
    EXPECT_EQ(valid, -1);
    /* The service account's own password decides its context. */
    znadmin_context refused = nullptr;
    znadmin_response response = nullptr;
    reply = take(
        znadmin_context_createdefault2(kService, "not-the-password", "corp", &refused, &response),
        response);
    EXPECT_NE(reply.rc, 1);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_WRONG_PASSWORD) << reply.message;
    // release() accepts null, so this is right whether or not the failed call left a context.
    release(refused);
    /* The service entry is no user: it lies outside ou=people. */
    reply = lookup(kService, &valid);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_UNKNOWN_USER) << reply.message;
}

TEST_F(Ds389RegistryTest, RolesComeDirectAndNestedFromBothGroupClasses) {
    ASSERT_TRUE(ds().add_user("rr-grace", "")) << ds().error();
    ASSERT_TRUE(ds().add_user("rr-other", "")) << ds().error();
    const std::string user = Ds389::user_dn("rr-grace");
    // Four groups of the default class. The first three are linked into a chain below, and
    // rr-apart gets only the other user.
    for (const char *name : {"rr-direct", "rr-middle", "rr-top", "rr-apart"}) {
        ASSERT_TRUE(ds().add_group(name)) << ds().error();
    }
    ASSERT_TRUE(ds().add_group("rr-unique", "groupOfUniqueNames")) << ds().error();
    ASSERT_TRUE(ds().add_member(Ds389::group_dn("rr-direct"), user)) << ds().error();
    ASSERT_TRUE(ds().add_member(Ds389::group_dn("rr-unique"), user, "uniqueMember"))
        << ds().error();
    // The first argument is the group and the second its member, so rr-middle contains rr-direct,
    // and a member of rr-direct belongs to rr-middle by nesting.
    ASSERT_TRUE(ds().add_member(Ds389::group_dn("rr-middle"), Ds389::group_dn("rr-direct")))
        << ds().error();
    ASSERT_TRUE(ds().add_member(Ds389::group_dn("rr-top"), Ds389::group_dn("rr-middle")))
        << ds().error();
    /* A cycle back to the first group. */
    ASSERT_TRUE(ds().add_member(Ds389::group_dn("rr-direct"), Ds389::group_dn("rr-top")))
        << ds().error();
    ASSERT_TRUE(ds().add_member(Ds389::group_dn("rr-apart"), Ds389::user_dn("rr-other")))
        << ds().error();

    // From rr-direct the way leads to rr-middle, rr-top and back to rr-direct. The walk has to end
    // there and name each group once; rr-unique joins through its own attribute, and rr-apart must
    // be absent.
    EXPECT_EQ(roles("rr-grace"), (Strings{"rr-direct", "rr-middle", "rr-top", "rr-unique"}));
    EXPECT_EQ(roles("rr-other"), Strings{"rr-apart"});
}

TEST_F(Ds389RegistryTest, SuspendAndActivateWriteNsAccountLock) {
    const std::string dn = Ds389::user_dn("rv-heidi");
    ASSERT_TRUE(ds().add_user("rv-heidi", "Valid-Pw-1")) << ds().error();

    Reply reply = set_valid("rv-heidi", 0);
    ASSERT_EQ(reply.rc, 1) << reply.message;
    // The exact text is checked here, so a change in the spelling that the registry writes would
    // show.
    EXPECT_EQ(lock_value(dn), "TRUE");
    int valid = -2;
    lookup("rv-heidi", &valid);
    EXPECT_EQ(valid, 0);
    // Shows that the server itself enforces what the registry wrote, not just that the registry
    // reads it back.
    EXPECT_EQ(bind_as(dn, "Valid-Pw-1").rc, LDAP_UNWILLING_TO_PERFORM);
    /* Suspending again changes nothing. */
    EXPECT_EQ(set_valid("rv-heidi", 0).rc, 1);
    EXPECT_EQ(lock_value(dn), "TRUE");

    reply = set_valid("rv-heidi", 1);
    ASSERT_EQ(reply.rc, 1) << reply.message;
    // Activating removes the attribute; it does not write "FALSE" into it.
    EXPECT_EQ(lock_value(dn), "");
    lookup("rv-heidi", &valid);
    EXPECT_EQ(valid, 1);
    EXPECT_TRUE(bind_as(dn, "Valid-Pw-1").ok());
    EXPECT_EQ(set_valid("rv-heidi", 1).rc, 1) << "activating an active user";

    /* A lock that dsidm set is lifted by the registry too. */
    ASSERT_TRUE(ds().lock(dn)) << ds().error();
    reply = set_valid("rv-heidi", 1);
    EXPECT_EQ(reply.rc, 1) << reply.message;
    EXPECT_EQ(lock_value(dn), "");
    EXPECT_TRUE(bind_as(dn, "Valid-Pw-1").ok());
}

TEST_F(Ds389RegistryTest, PasswordChangesBindAndNeedTls) {
    const std::string dn = Ds389::user_dn("rp-judy");
    ASSERT_TRUE(ds().add_user("rp-judy", "Old-Judy-Pw-1")) << ds().error();
    // Uses the fixture's context, which was opened on the LDAPS address.
    Reply reply = set_password("rp-judy", "New-Judy-Pw-2");
    ASSERT_EQ(reply.rc, 1) << reply.message;
    EXPECT_TRUE(bind_as(dn, "New-Judy-Pw-2").ok());
    EXPECT_EQ(bind_as(dn, "Old-Judy-Pw-1").rc, LDAP_INVALID_CREDENTIALS);

    /* StartTLS on the plain port does as well. */
    setenv("ZNADMIN_REGISTRY", ds().url().c_str(), 1);
    // Both settings have to be in place before open(), because only a context created after the
    // change is meant to use StartTLS.
    setenv("ZNADMIN_LDAP_STARTTLS", "1", 1);
    znadmin_context starttls = nullptr;
    ASSERT_NO_FATAL_FAILURE(open(&starttls));
    reply = set_password("rp-judy", "Third-Judy-Pw-3", starttls);
    EXPECT_EQ(reply.rc, 1) << reply.message;
    release(starttls);
    EXPECT_TRUE(bind_as(dn, "Third-Judy-Pw-3").ok());

    /* Plain LDAP on loopback: the registry binds and reads, but 389 takes
     * no password change without TLS. */
    unsetenv("ZNADMIN_LDAP_STARTTLS");
    znadmin_context plain = nullptr;
    ASSERT_NO_FATAL_FAILURE(open(&plain));
    int valid = -2;
    // The read works on this connection, so the failure of the change that follows is not a
    // failure to connect or bind.
    EXPECT_EQ(lookup("rp-judy", &valid, plain).rc, 1);
    EXPECT_EQ(valid, 1);
    reply = set_password("rp-judy", "Plain-Judy-Pw-4", plain);
    release(plain);
    note("a password change over plain LDAP: rc " + std::to_string(reply.rc) + ", code 0x" +
         [&] {
             char text[16];
             // Eight hex digits and the terminating null take 9 of the 16 bytes.
             snprintf(text, sizeof text, "%08X", reply.code);
             return std::string(text);
         }() +
         ": " + reply.message);
    EXPECT_NE(reply.rc, 1);
    // The error text must not repeat the password that was to be set, since messages end up in
    // logs.
    EXPECT_EQ(reply.message.find("Plain-Judy-Pw-4"), std::string::npos);
    // The refused change left the previous password in force.
    EXPECT_TRUE(bind_as(dn, "Third-Judy-Pw-3").ok());
}

TEST_F(Ds389RegistryTest, AStoredCredentialLivesInOuCredentials) {
    ASSERT_TRUE(ds().add_user("rc-karl", "Karl-Pw-1")) << ds().error();
    const std::string owner = Ds389::user_dn("rc-karl");
    znadmin_response response = nullptr;
    Reply reply = take(znadmin_ssocred_create(context_, "SiebelCred-ServerDataSrc", 0, "rc-karl",
                                              "dbuser", "db#secret", &response),
                       response);
    ASSERT_EQ(reply.rc, 1) << reply.message;
    // Same resource, type and owner as before, only with another stored user and password. The
    // values read back below are still the first ones, so a duplicate does not overwrite.
    reply = take(znadmin_ssocred_create(context_, "SiebelCred-ServerDataSrc", 0, "rc-karl", "again",
                                        "again", &response),
                 response);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_DUPLICATE_CREDENTIAL) << reply.message;

    znadmin_ssocred found = nullptr;
    reply = take(
        znadmin_ssocred_get(context_, "SiebelCred-ServerDataSrc", 0, "rc-karl", &found, &response),
        response);
    ASSERT_EQ(reply.rc, 1) << reply.message;
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(znadmin_ssocred_getssouser(found), "dbuser");
    EXPECT_STREQ(znadmin_ssocred_getssopassword(found), "db#secret");
    znadmin_free(found);

    // The entries are looked at as Directory Manager, whose view is not narrowed by the map's
    // ACIs.
    Client client;
    manager(&client);
    Found entries;
    ASSERT_TRUE(client
                    .search("ou=credentials,dc=example,dc=com", LDAP_SCOPE_SUBTREE,
                            "(tavrelCredentialOwner=" + owner + ")",
                            {"objectClass", "tavrelResourceId", "tavrelStoredUser"}, &entries)
                    .ok());
    ASSERT_EQ(entries.size(), 2u); /* the holder and the credential */
    for (const auto &pair : entries) note("the registry wrote " + pair.first);
    /* The people subtree got nothing. */
    Found below;
    // One level below the user's own entry, where a credential would sit if it were stored under
    // its owner.
    ASSERT_TRUE(client.search(owner, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", {"1.1"}, &below).ok());
    EXPECT_TRUE(below.empty());

    reply =
        take(znadmin_ssocred_delete(context_, "SiebelCred-ServerDataSrc", 0, "rc-karl", &response),
             response);
    EXPECT_EQ(reply.rc, 1) << reply.message;
    reply = take(
        znadmin_ssocred_get(context_, "SiebelCred-ServerDataSrc", 0, "rc-karl", &found, &response),
        response);
    // After the delete the lookup has to name the missing credential as the reason, not merely
    // fail.
    EXPECT_EQ(reply.code, ZNADMIN_CODE_UNKNOWN_CREDENTIAL) << reply.message;
    znadmin_free(found);
}

/* What the map's ACIs do not give the service account. */
TEST_F(Ds389RegistryTest, TheServiceAccountGetsNoMoreThanTheMapSays) {
    ASSERT_TRUE(ds().add_user("rl-lena", "Lena-Pw-1")) << ds().error();
    ASSERT_TRUE(ds().add_group("rl-group")) << ds().error();
    const std::string dn = Ds389::user_dn("rl-lena");
    const std::string group = Ds389::group_dn("rl-group");
    ASSERT_TRUE(ds().add_member(group, dn)) << ds().error();

    // Binds to the server directly as the service account, so the results below come from the ACIs
    // alone and not from checks in the registry.
    Client service;
    ASSERT_TRUE(
        service.bind(ds(), Transport::kLdaps, Ds389::service_dn(kService), kServicePassword).ok());
    Found found;
    ASSERT_TRUE(service
                    .search(dstest::kPeople, LDAP_SCOPE_ONELEVEL, "(uid=rl-lena)",
                            {"uid", "cn", "displayName", "userPassword", "uidNumber"}, &found)
                    .ok());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(dstest::first_value(found[0].second, "uid"), "rl-lena");
    // An attribute that may not be read is left out of the entry without an error, so the search
    // succeeds and only the missing names show the restriction.
    for (const char *hidden : {"cn", "displayName", "userPassword", "uidNumber"}) {
        EXPECT_EQ(dstest::attribute_name(found[0].second, hidden), "") << hidden;
    }
    /* Not findable by an attribute it may not search. */
    ASSERT_TRUE(
        service.search(dstest::kPeople, LDAP_SCOPE_ONELEVEL, "(cn=rl-lena)", {"uid"}, &found).ok());
    // A filter on an attribute without search rights matches nothing, and the search still
    // succeeds. An error code would not reveal this; only the empty result does.
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(service.modify(dn, LDAP_MOD_REPLACE, "displayName", {"x"}).rc,
              LDAP_INSUFFICIENT_ACCESS);
    // Changing group membership is refused: the service may read roles but not hand them out.
    EXPECT_EQ(service.modify(group, LDAP_MOD_DELETE, "member", {dn}).rc, LDAP_INSUFFICIENT_ACCESS);
    EXPECT_EQ(service
                  .add(Ds389::user_dn("rl-new"), {{"objectClass", {"top", "nsPerson"}},
                                                  {"cn", {"rl-new"}},
                                                  {"displayName", {"rl-new"}}})
                  .rc,
              LDAP_INSUFFICIENT_ACCESS);
    // The account creates and deletes entries below this container, yet the container itself stays
    // out of its reach.
    EXPECT_EQ(service.remove("ou=credentials,dc=example,dc=com").rc, LDAP_INSUFFICIENT_ACCESS);
    /* The user changes its own password under the map's last ACI. */
    Client self;
    ASSERT_TRUE(self.bind(ds(), Transport::kLdaps, dn, "Lena-Pw-1").ok());
    EXPECT_TRUE(self.password_modify("", "Lena-Pw-1", "Lena-Pw-2").ok());
    EXPECT_TRUE(bind_as(dn, "Lena-Pw-2").ok());
    /* Anonymous sees nothing of people now that the defaults are gone. */
    Client anonymous;
    // An empty DN with an empty password is an anonymous bind, which the server accepts; the
    // restriction shows only in the search.
    ASSERT_TRUE(anonymous.bind(ds(), Transport::kPlain, "", "").ok());
    ASSERT_TRUE(
        anonymous.search(dstest::kPeople, LDAP_SCOPE_ONELEVEL, "(uid=*)", {"uid"}, &found).ok());
    EXPECT_TRUE(found.empty());
}

} /* namespace */

// A missing requirement does not end the program: it becomes g_skip, and the tests still run and
// report themselves as skipped with that reason.
int main(int argc, char **argv) {
    /* Before anything else: the namespaces want a process without threads. */
    std::string why;
    // Checked first, so the network namespace is entered only when the server can be used at all.
    if (!dstest::ds389_available(&why)) {
        g_skip = why;
    } else if (!tavrel_test::enter_private_network({}, &why)) {
        g_skip = "no private network: " + why;
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new DsEnvironment());
    // Runs DsEnvironment's SetUp, all tests and its TearDown. Skipped tests do not make the exit
    // status a failure.
    return RUN_ALL_TESTS();
}
