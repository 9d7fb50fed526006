/* The directory storage under a mapping file (ZNADMIN_LDAP_CONFIG): the
 * file's errors, bases outside the URL's base, a missing domain entry, the
 * three group classes with nesting and a cycle, the password policy's lock,
 * paging under a server's size limit, and the searches a session makes with
 * users' DNs remembered. The library's whole suite also runs under the
 * people / groups / services mapping (../vxadminapi_test.cpp). */
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <ldap.h>

#include "ldap_api_calls.h"
#include "temp_dir.h"
#include "vxadmin_test_util.h"

namespace {

using namespace ldapcalls;
using regtest::LdapApiTest;
using regtest::NewUser;
using regtest::Registry;
using Strings = std::vector<std::string>;

const std::string kUsers = std::string("ou=users,ou=corp,") + ldaptest::kSuffix;
// Groups added here directly lie below ou=corp, which is what the default group_base ou=%d,%b
// gives for a domain corp. With group_scope sub they are found without any mapping line.
const std::string kGroups = std::string("ou=groups,ou=corp,") + ldaptest::kSuffix;

/* Writes `text` as the mapping file and names it in ZNADMIN_LDAP_CONFIG. */
void use_mapping(const tavrel_test::TempDir &dir, const std::string &text) {
    // The name is the same for each call, so a later mapping in a test replaces the earlier one,
    // and MappingFileErrorsNameTheLine can spell out the path in the messages it expects.
    std::string path = dir.file("mapping.conf");
    ASSERT_TRUE(tavrel_test::write_file(path, text));
    // The variable is read when a context is created, so a test calls this before create; a
    // context that is already open is no witness for the new file. The last argument, 1,
    // overwrites an earlier value.
    setenv("ZNADMIN_LDAP_CONFIG", path.c_str(), 1);
}

// A directory promises no order for the entries of a search, so the names are sorted before a test
// compares them. Duplicates are kept on purpose: a group reported twice makes the list differ from
// the expected one.
Strings sorted_groups(znadmin_context context, const char *user) {
    Strings names;
    Reply reply = groups(context, user, &names);
    EXPECT_EQ(reply.rc, 1) << reply.message;
    std::sort(names.begin(), names.end());
    return names;
}

// Tests start from the rules in TAVREL_LDAP_DIR and edit the text in memory where they need a
// variation, so they stay tied to those files instead of to a copy.
std::string read_rules(const char *file) {
    return regtest::read_file(std::string(TAVREL_LDAP_DIR) + "/" + file);
}

/* ---------------------------------------------------------------- the file */

struct BadLine {
    const char *line;   /* placed on line 3 */
    const char *reason; /* the message's end */
};

TEST_F(LdapApiTest, MappingFileErrorsNameTheLine) {
    const BadLine cases[] = {
        {"colour blue", "unknown key 'colour'"},
        {"group_scope", "group_scope has no value"},
        {"user_name cn", "user_name was given already on line 2"},
        {"user_scope base", "bad value for user_scope: 'base' is neither 'sub' nor 'one'"},
        {"group_class groupOfNames fooGroup",
         "class 'fooGroup' needs a group_member line naming its membership attribute"},
        {"group_class posixGroup PosixGroup",
         "bad value for group_class: class 'PosixGroup' is listed twice"},
        {"group_class group (x=*)", "bad value for group_class: '(x=*)' is not a class name"},
        {"group_member groupOfNames member",
         "bad value for group_member: 'groupOfNames member' "
         "is not 'CLASS ATTRIBUTE dn|dn-uid|name'"},
        {"group_member groupOfNames member dns",
         "bad value for group_member: 'dns' is none of dn, dn-uid and name"},
        {"group_member groupOfNames member)(x=* dn",
         "bad value for group_member: 'member)(x=*' is not an attribute or class name"},
        {"group_member posixGroup memberUid name",
         "group_member names class 'posixGroup', which group_class does not list"},
        {"nested_groups -1",
         "bad value for nested_groups: '-1' is neither a depth from 0 to 64 nor 'in_chain'"},
        {"nested_groups 65",
         "bad value for nested_groups: '65' is neither a depth from 0 to 64 nor 'in_chain'"},
        {"nested_groups 2x",
         "bad value for nested_groups: '2x' is neither a depth from 0 to 64 nor 'in_chain'"},
        {"lockout never",
         "bad value for lockout: 'never' is none of attribute, ppolicy, "
         "active-directory and nsaccountlock"},
        {"credential_rdn uid",
         "bad value for credential_rdn: 'uid' is neither 'attributes' nor 'cn'"},
        {"password_change plain",
         "bad value for password_change: 'plain' is neither 'extended' nor 'unicodepwd'"},
        {"admin_dn %a@@%n",
         "bad value for admin_dn: '%a@@%n' is neither a distinguished name nor a user principal "
         "name"},
        {"group_name cn)(uid=*",
         "bad value for group_name: 'cn)(uid=*' is not an attribute or class name"},
        {"user_class 2.5.6.6",
         "bad value for user_class: '2.5.6.6' is an OID: give the name, which the server answers "
         "with"},
        {"user_class person*",
         "bad value for user_class: 'person*' is not an attribute or class name"},
        {"user_base ou=people,%x", "bad value for user_base: '%x' is not one of %d, %b, %n, %%"},
        {"user_base cn=%a,%b", "bad value for user_base: '%a' is not one of %d, %b, %n, %%"},
        {"admin_dn cn=%a,%q", "bad value for admin_dn: '%q' is not one of %a, %d, %b, %n, %%"},
        {"credential_base ou=x,%", "bad value for credential_base: a lone '%' at its end"},
        {"group_base not a dn", "bad value for group_base: 'not a dn' is not a distinguished name"},
    };
    // This must be the path that use_mapping writes, since the whole message is compared, path
    // included.
    std::string path = registry_.dir().file("mapping.conf");
    for (const BadLine &c : cases) {
        SCOPED_TRACE(c.line);
        use_mapping(registry_.dir(),
                    std::string("# a comment\nuser_name uid\n") + c.line + "\ngroup_name cn\n");
        // Starting from null and checking for null at the end of the round shows that a refused
        // create hands out no context that somebody would have to release.
        znadmin_context context = nullptr;
        Reply reply = create(&context);
        EXPECT_EQ(reply.code, ZNADMIN_CODE_REGISTRY_UNAVAILABLE);
        EXPECT_EQ(reply.message, "ZNADMIN_LDAP_CONFIG file " + path + ", line 3: " + c.reason);
        EXPECT_EQ(context, nullptr);
    }
    // A variable that names a missing file is an error, not the same as no mapping: falling back
    // to the defaults would hide a mistyped path.
    setenv("ZNADMIN_LDAP_CONFIG", registry_.dir().file("missing.conf").c_str(), 1);
    znadmin_context context = nullptr;
    Reply reply = create(&context);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_REGISTRY_UNAVAILABLE);
    EXPECT_EQ(reply.message, "ZNADMIN_LDAP_CONFIG names " + registry_.dir().file("missing.conf") +
                                 ", which cannot be read: No such file or directory");

    /* Blank lines, comments and blanks around values are fine; every key
     * given as its default gives today's layout. */
    use_mapping(registry_.dir(),
                "\n  # defaults\n\tdomain_dn ou=%d,%b  \nadmin_dn "
                "cn=%a,ou=admins,ou=%d,%b\nuser_base ou=%d,%b\nuser_scope sub\n"
                "user_class inetOrgPerson\nuser_name uid\ngroup_base ou=%d,%b\n"
                "group_scope sub\ngroup_class groupOfNames\ngroup_name cn\n"
                "nested_groups 0\nlockout attribute\n");
    registry_.add_user("alice");
    reply = create(&context);
    ASSERT_EQ(reply.rc, 1) << reply.message;
    // alice was added by the registry in its own layout, so finding her through the spelled-out
    // defaults shows that they lead to the same place.
    EXPECT_EQ(lookup(context, "alice").rc, 1);
    release(context);
}

/* A mapping that cannot be read whole refuses the context: read as empty,
 * it would turn a lockout mode off. Nothing but a regular file of bounded
 * size is read, and a file that is no mapping is not quoted. */
TEST_F(LdapApiTest, MappingFilesThatCannotBeReadWholeAreRefused) {
    const std::string folder = registry_.dir().file("a-folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Nothing ever writes to this pipe. A plain blocking open for reading would wait for a writer
    // without end, so the kind of file has to be found out without such a wait, or the test hangs.
    const std::string fifo = registry_.dir().file("a-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The file has 16 + 70000 = 70016 bytes, above the 65536 of 64 KiB. Its first line is a good
    // one, so a reader that stopped at the limit would take the cut file for a whole mapping;
    // refusing it is the only right answer.
    const std::string large = registry_.dir().file("large.conf");
    ASSERT_TRUE(tavrel_test::write_file(large, "lockout ppolicy\n" + std::string(70000, '#')));
    // The line has no blank and so no key and value. The message is compared in full, which proves
    // that it gives the path and the line number but none of the text, unlike the errors for lines
    // that do look like a mapping.
    const std::string shadow = registry_.dir().file("shadow");
    ASSERT_TRUE(
        tavrel_test::write_file(shadow, "root:$y$j9T$secretsalt$hash:19000:0:99999:7:::\n"));
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {folder, "ZNADMIN_LDAP_CONFIG names " + folder +
                     ", which cannot be read: it is not a regular file"},
        {fifo,
         "ZNADMIN_LDAP_CONFIG names " + fifo + ", which cannot be read: it is not a regular file"},
        {"/dev/zero",
         "ZNADMIN_LDAP_CONFIG names /dev/zero, which cannot be read: it is not a "
         "regular file"},
        {large,
         "ZNADMIN_LDAP_CONFIG names " + large + ", which cannot be read: it is larger than 64 KiB"},
        {shadow, "ZNADMIN_LDAP_CONFIG file " + shadow +
                     ", line 1: not a 'key value' line of a mapping file"},
    };
    // The path goes straight into the variable instead of through use_mapping, which would write a
    // regular file and so defeat the cases.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        setenv("ZNADMIN_LDAP_CONFIG", c.path.c_str(), 1);
        znadmin_context context = nullptr;
        Reply reply = create(&context);
        EXPECT_EQ(reply.code, ZNADMIN_CODE_REGISTRY_UNAVAILABLE);
        EXPECT_EQ(reply.message, c.message);
        EXPECT_EQ(context, nullptr);
    }
}

// The values hold no %b, so they are taken as they stand and can lie outside the base DN. The four
// keys are tried one at a time, each in a file of its own, because the message must name the key
// at fault.
TEST_F(LdapApiTest, BasesOutsideTheBaseDnAndMissingDomainsAreRefused) {
    const std::string base = ldaptest::kSuffix;
    const char *const keys[] = {"domain_dn", "user_base", "group_base", "credential_base"};
    for (const char *key : keys) {
        SCOPED_TRACE(key);
        use_mapping(registry_.dir(), std::string(key) + " ou=people,dc=elsewhere,dc=com\n");
        znadmin_context context = nullptr;
        Reply reply = create(&context);
        EXPECT_EQ(reply.code, ZNADMIN_CODE_REGISTRY_UNAVAILABLE);
        EXPECT_EQ(reply.message, std::string("ZNADMIN_LDAP_CONFIG: ") + key +
                                     " gives 'ou=people,dc=elsewhere,dc=com', which lies "
                                     "outside the base DN '" +
                                     base + "' of ZNADMIN_REGISTRY");
    }
    /* A base that only ends like the base DN is not below it. */
    use_mapping(registry_.dir(), "user_base ou=x,dc=notexample,dc=com\n");
    znadmin_context context = nullptr;
    EXPECT_EQ(create(&context).code, ZNADMIN_CODE_REGISTRY_UNAVAILABLE);

    /* The domain's entry must exist, also when the bind DN lies outside it;
     * the domain is DN-escaped where %d stands. */
    use_mapping(registry_.dir(),
                "domain_dn ou=%d,ou=nowhere,%b\nadmin_dn cn=%a,ou=admins,ou=corp,%b\n");
    // admin_dn is given without %d here, so the bind does not depend on the odd domain name and
    // the error is about the missing entry. The message shows the domain as typed, a,b, but its DN
    // has the comma escaped as a\,b; unescaped, the comma would end the first part of the DN.
    Reply reply = create(&context, kAdmin, kAdminPassword, "a,b");
    EXPECT_EQ(reply.code, ZNADMIN_CODE_UNKNOWN_DOMAIN);
    EXPECT_EQ(reply.message, "unknown domain 'a,b': the directory at " +
                                 registry_.server().server_uri() +
                                 " has no entry ou=a\\,b,ou=nowhere," + base);
    EXPECT_EQ(context, nullptr);
}

/* Domains that share a credential base each keep their users' credentials:
 * a holder is found by the owner it names, and a second user of the same
 * name gets a holder of its own. */
TEST_F(LdapApiTest, DomainsSharingACredentialBaseKeepTheirOwnCredentials) {
    /* The rules that serve any domain, each administrator within its own,
     * and one credential base beside the domains. */
    close_context(context_);
    // The fixture's context belongs to the server it was opened on. It is closed before another
    // directory is opened, and set to null so that the fixture holds no pointer to a closed
    // context.
    context_ = nullptr;
    ldaptest::SlapdOptions options;
    // slapd uses the first access rule whose target matches an entry, so the rule for the shared
    // credential base has to stand before the general ones. It lets the administrators of both
    // domains write there.
    options.access_rules =
        "access to dn.subtree=\"ou=credentials,dc=example,dc=com\" by * write\n" +
        read_rules("slapd-access-any-domain.conf");
    std::string why;
    ASSERT_TRUE(registry_.open_directory(options, &why)) << why;
    ldaptest::Directory &directory = registry_.directory();
    const std::string base = ldaptest::kSuffix;
    ASSERT_TRUE(directory.add_domain("sales", kAdmin, kAdminPassword)) << directory.error();
    ASSERT_TRUE(directory.add("ou=credentials," + base,
                              {{"objectClass", {"organizationalUnit"}}, {"ou", {"credentials"}}}))
        << directory.error();
    // The two users share a name but not a password or a DN. A holder named after the user alone
    // would therefore clash, which is the case under test.
    ASSERT_TRUE(directory.add_user(kDomain, "alice", "Alice-Pw-1", true)) << directory.error();
    ASSERT_TRUE(directory.add_user("sales", "alice", "Alice-Pw-2", true)) << directory.error();
    // There is no %d in this value, so both domains get the same base; with %d each would have its
    // own and nothing could collide.
    use_mapping(registry_.dir(), "credential_base ou=credentials,%b\n");
    znadmin_context corp = nullptr;
    znadmin_context sales = nullptr;
    ASSERT_EQ(create(&corp).rc, 1);
    ASSERT_EQ(create(&sales, kAdmin, kAdminPassword, "sales").rc, 1);
    for (znadmin_context context : {corp, sales}) {
        // Each domain stores a different login under the same credential name, so a mix-up between
        // the holders shows in the value that is read back.
        const char *login = context == corp ? "ALICE_CORP" : "ALICE_SALES";
        znadmin_response response = nullptr;
        Reply made = take(znadmin_ssocred_create(context, "SiebelCred-ServerDataSrc", 0, "alice",
                                                 login, "Db-Pw-1", &response),
                          response);
        EXPECT_EQ(made.rc, 1) << made.message;
    }
    std::string corp_user;
    std::string sales_user;
    // Both are read only after both were written. Had the second create reused the first holder,
    // corp would now read ALICE_SALES.
    EXPECT_EQ(credential(corp, "SiebelCred-ServerDataSrc", "alice", &corp_user).rc, 1);
    EXPECT_EQ(credential(sales, "SiebelCred-ServerDataSrc", "alice", &sales_user).rc, 1);
    EXPECT_EQ(corp_user, "ALICE_CORP");
    EXPECT_EQ(sales_user, "ALICE_SALES");
    // Reading back the right logins is not enough: the count shows that they sit in two holder
    // entries, one for each owner.
    EXPECT_EQ(
        directory.search("ou=credentials," + base, "(objectClass=tavrelCredentialHolder)").size(),
        2u);
    release(corp);
    release(sales);
}

/* ---------------------------------------------------------------- groups */

TEST_F(LdapApiTest, GroupClassesAndNestingCountEachGroupOnceAndEndCycles) {
    /* A server with the nis schema, for posixGroup. */
    close_context(context_);
    context_ = nullptr;
    ldaptest::SlapdOptions options;
    options.schemas = {"nis"};
    std::string why;
    ASSERT_TRUE(registry_.open_directory(options, &why)) << why;
    ldaptest::Directory &directory = registry_.directory();
    registry_.add_user("alice");
    registry_.add_user("bob");
    std::string alice = directory.user_dn(kDomain, "alice");
    /* The unique id that a uniqueMember may add after the DN. */
    ASSERT_TRUE(directory.add_values(alice, "x500UniqueIdentifier", {"'0101'B"}))
        << directory.error();
    // Puts a group's short name under the common group base, so the members below can name groups
    // as well as users.
    auto dn = [](const char *cn) { return std::string("cn=") + cn + "," + kGroups; };
    // The class groupOfNames requires a member, so a group gets its members when it is made. The
    // ASSERT leaves only this lambda; the test itself goes on after a failure.
    auto names_group = [&](const char *cn, Strings members) {
        ASSERT_TRUE(directory.add(
            dn(cn), {{"objectClass", {"groupOfNames"}}, {"cn", {cn}}, {"member", members}}))
            << directory.error();
    };
    auto unique_group = [&](const char *cn, Strings members) {
        ASSERT_TRUE(directory.add(
            dn(cn),
            {{"objectClass", {"groupOfUniqueNames"}}, {"cn", {cn}}, {"uniqueMember", members}}))
            << directory.error();
    };
    /* alice is in G1 (member), G2 (uniqueMember with a #uid suffix) and P
     * (memberUid). G1 and G2 are in N1 (two ways to N1), N1 in N2, N2 in G1
     * (a cycle) and in N3, one level further. bob is in none. */
    names_group("G1", {alice});
    // The value is alice's DN followed by # and a bit string, the form that uniqueMember's syntax
    // allows. The group is found only if a search allows for that suffix, since the plain DN is a
    // different value.
    unique_group("G2", {alice + "#'0101'B"});
    // memberUid holds the bare user name, not a DN. A group therefore cannot be a member here by
    // its DN, and P plays no part in the nesting. gidNumber is there because the class requires
    // it.
    ASSERT_TRUE(directory.add(dn("P"), {{"objectClass", {"posixGroup"}},
                                        {"cn", {"P"}},
                                        {"gidNumber", {"1000"}},
                                        {"memberUid", {"alice"}}}))
        << directory.error();
    names_group("N1", {dn("G1"), dn("G2")});
    unique_group("N2", {dn("N1")});
    // Closes the cycle once its groups exist: G1 is in N1, N1 in N2, and N2 now in G1.
    ASSERT_TRUE(directory.add_values(dn("G1"), "member", {dn("N2")})) << directory.error();
    names_group("N3", {dn("N2")});
    // This gives bob a group that has no tie to the others, so his list shows that following
    // alice's groups adds nothing to his.
    names_group("Other", {directory.user_dn(kDomain, "bob")});

    struct Case {
        const char *mapping;
        Strings alice;
        Strings bob;
    };
    const Strings other = {"Other"};
    // The direct groups are G1, G2 and P. Depth 1 adds N1, which holds G1 and G2; depth 2 adds N2.
    // The next step finds N3 and, through the cycle, G1 again, which is known already; after that
    // nothing new turns up, so depth 64 gives the same list as depth 3 would. With
    // groupOfUniqueNames alone bob has nothing, as Other is a groupOfNames.
    const Case cases[] = {
        {"", {"G1"}, other}, /* today's layout: groupOfNames only, no nesting */
        {"group_class groupOfUniqueNames\n", {"G2"}, {}},
        {"group_class posixGroup\nnested_groups 5\n", {"P"}, {}},
        {"group_class groupOfNames groupOfUniqueNames posixGroup\n", {"G1", "G2", "P"}, other},
        {"group_class groupOfNames groupOfUniqueNames posixGroup\nnested_groups 1\n",
         {"G1", "G2", "N1", "P"},
         other},
        {"group_class groupOfNames groupOfUniqueNames posixGroup\nnested_groups 2\n",
         {"G1", "G2", "N1", "N2", "P"},
         other},
        {"group_class groupOfNames groupOfUniqueNames posixGroup\nnested_groups 64\n",
         {"G1", "G2", "N1", "N2", "N3", "P"},
         other},
        /* Without groupOfUniqueNames the chain through N2 is cut. */
        {"group_class groupOfNames\nnested_groups 64\n", {"G1", "N1"}, other},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mapping);
        // The first case writes an empty file, which is a valid mapping that leaves each key at
        // its default.
        use_mapping(registry_.dir(), c.mapping);
        znadmin_context context = nullptr;
        ASSERT_EQ(create(&context).rc, 1);
        // The comparison is of whole lists, so N1, reachable through both G1 and G2, must be
        // reported once.
        EXPECT_EQ(sorted_groups(context, "alice"), c.alice);
        EXPECT_EQ(sorted_groups(context, "bob"), c.bob);
        release(context);
    }
}

TEST_F(LdapApiTest, PagingKeepsEveryGroupUnderTheServersSizeLimit) {
    /* The shipped rules with a size limit of 3 for the administrators, whose
     * paged searches may go on in pages of at most 3. */
    close_context(context_);
    context_ = nullptr;
    std::string rules = read_rules("slapd-access.conf");
    // Everything from the first limits line on is replaced, so the rules before it stay as they
    // are. The search text begins with the line break, and limits + 1 keeps that break in front of
    // the new line.
    size_t limits = rules.find("\nlimits ");
    ASSERT_NE(limits, std::string::npos);
    rules = rules.substr(0, limits + 1) +
            "limits dn.children=\"ou=admins,ou=corp,dc=example,dc=com\" size.soft=3 "
            "size.hard=3 size.pr=3 size.prtotal=unlimited\n";
    ldaptest::SlapdOptions options;
    options.access_rules = rules;
    std::string why;
    ASSERT_TRUE(registry_.open_directory(options, &why)) << why;
    registry_.add_user("alice");
    Strings expected;
    for (int i = 0; i < 12; ++i) {
        // Numbers from 10 to 21 have two digits each, so the order in which the groups are made is
        // also their sorted order, and expected needs no sort.
        std::string group = "group-" + std::to_string(10 + i);
        registry_.add_group(group.c_str());
        registry_.add_member(group.c_str(), "alice");
        expected.push_back(group);
    }
    // The context is opened after the server was replaced. Twelve groups at three to a page take
    // at least four pages, so a client that took only the first page, or lost the cookie between
    // pages, would return too few.
    context_ = open_context();
    ASSERT_NE(context_, nullptr);
    EXPECT_EQ(sorted_groups(context_, "alice"), expected);

    /* Without paging the server stops at 3. */
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_initialize(&ld, registry_.server().server_uri().c_str()), LDAP_SUCCESS);
    // libldap starts with protocol version 2 unless told otherwise, and slapd refuses version 2
    // binds by default, so this comes before the bind.
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    std::string admin = ldaptest::Directory::admin_dn(kDomain, kAdmin);
    struct berval password = {strlen(kAdminPassword), const_cast<char *>(kAdminPassword)};
    ASSERT_EQ(
        ldap_sasl_bind_s(ld, admin.c_str(), LDAP_SASL_SIMPLE, &password, nullptr, nullptr, nullptr),
        LDAP_SUCCESS);
    // This is the counterproof. The search asks for no limit of its own (the 0 before the result),
    // so the server's limit of 3 applies to the 12 groups. If it did not stop here, the limits
    // line would have no effect and the paged result above would prove nothing.
    LDAPMessage *result = nullptr;
    EXPECT_EQ(
        ldap_search_ext_s(ld, kGroups.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=groupOfNames)",
                          nullptr, 0, nullptr, nullptr, nullptr, 0, &result),
        LDAP_SIZELIMIT_EXCEEDED);
    // A search that ends at the size limit can still deliver the entries it reached, so the result
    // is freed although the call reported an error.
    ldap_msgfree(result);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
}

/* ---------------------------------------------------------------- lockout */

TEST(LdapPolicyTest, PolicyLockSuspendsStopsOwnBindsAndSurvivesAPasswordChange) {
    std::string skip;
    // Without a slapd to run, the test is skipped and not failed. The string gets the reason here,
    // and the error text of registry.open below.
    if (!ldaptest::slapd_available(&skip)) GTEST_SKIP() << skip;
    Registry registry;
    ASSERT_TRUE(registry.open(regtest::StorageKind::kLdapPeople, &skip)) << skip;
    registry.add_user(NewUser("alice").password("Alice-Pw-1"));
    ldaptest::Directory &directory = registry.directory();
    std::string alice = directory.user_dn(kDomain, "alice");
    /* The unique id that a uniqueMember may add after the DN. */
    ASSERT_TRUE(directory.add_values(alice, "x500UniqueIdentifier", {"'0101'B"}))
        << directory.error();
    ASSERT_EQ(alice, std::string("uid=alice,ou=people,") + ldaptest::kSuffix);
    // The bind works before the lock, so the refusals further down can be put down to the lock and
    // not to a wrong DN or password.
    EXPECT_TRUE(directory.can_bind(alice, "Alice-Pw-1"));

    znadmin_context context = nullptr;
    ASSERT_EQ(create(&context).rc, 1);
    znadmin_response response = nullptr;
    ASSERT_EQ(take(znadmin_user_setaccountvalid(context, "alice", 0, &response), response).rc, 1);
    // This value is the one by which the password policy marks a lock without end. It is compared
    // exactly because a real time would let the lock run out after pwdLockoutDuration.
    EXPECT_EQ(directory.values(alice, "pwdAccountLockedTime"), Strings{"000001010000Z"});
    EXPECT_FALSE(directory.can_bind(alice, "Alice-Pw-1"));
    // The start value is neither 0 nor 1, so a lookup that leaves it unset cannot pass for an
    // answer.
    int valid = -1;
    EXPECT_EQ(lookup(context, "alice", &valid).rc, 1);
    EXPECT_EQ(valid, 0);

    /* The policy lifts a lock when the password changes; the library puts
     * it back. */
    EXPECT_EQ(
        take(znadmin_user_setpassword(context, "alice", "Alice-Pw-2", &response), response).rc, 1);
    EXPECT_EQ(directory.values(alice, "pwdAccountLockedTime"), Strings{"000001010000Z"});
    EXPECT_FALSE(directory.can_bind(alice, "Alice-Pw-2"));

    // The first round removes the lock. The second finds no pwdAccountLockedTime to remove and
    // must still report success.
    for (int round = 0; round < 2; ++round) { /* reinstating twice is fine */
        EXPECT_EQ(take(znadmin_user_setaccountvalid(context, "alice", 1, &response), response).rc,
                  1);
    }
    EXPECT_TRUE(directory.values(alice, "pwdAccountLockedTime").empty());
    // The second password works now, which shows that the change made during the suspension did
    // take effect and that only the lock had held back the bind.
    EXPECT_TRUE(directory.can_bind(alice, "Alice-Pw-2"));
    EXPECT_EQ(lookup(context, "alice", &valid).rc, 1);
    EXPECT_EQ(valid, 1);
    release(context);
}

/* A lock made by wrong passwords lasts the policy's pwdLockoutDuration,
 * as the server's own rule says; the permanent value, a duration of 0 or
 * none lasts until an administrator acts. */
TEST(LdapPolicyTest, TemporaryLocksLastThePolicysDuration) {
    std::string skip;
    if (!ldaptest::slapd_available(&skip)) GTEST_SKIP() << skip;
    Registry registry;
    ASSERT_TRUE(registry.open(regtest::StorageKind::kLdapPeople, &skip)) << skip;
    registry.add_user(NewUser("alice").password("Alice-Pw-1"));
    ldaptest::Directory &directory = registry.directory();
    const std::string alice = directory.user_dn(kDomain, "alice");
    // Gives a moment in the past in the directory's time format. The Z stands for UTC, hence
    // gmtime_r; local time would shift the lock by the zone's offset and spoil the cases.
    auto ago = [](long seconds) {
        time_t when = time(nullptr) - seconds;
        struct tm parts;
        gmtime_r(&when, &parts);
        char text[32];
        strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &parts);
        return std::string(text);
    };
    // With a duration of 300, a lock of 10 seconds ago has 290 left, enough for a slow run, and
    // the user is not valid. A lock of 1000 seconds ago ended 700 seconds ago, so the user is
    // valid. The same old lock with duration 0 or none still holds.
    const struct {
        const char *name;
        Strings duration;
        std::string locked_at;
        int valid;
    } cases[] = {
        {"within the duration", {"300"}, ago(10), 0},
        {"past the duration", {"300"}, ago(1000), 1},
        {"duration 0", {"0"}, ago(1000), 0},
        {"no duration", {}, ago(1000), 0},
        {"the permanent lock", {"300"}, "000001010000Z", 0},
    };
    znadmin_context context = nullptr;
    ASSERT_EQ(create(&context).rc, 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty list of values in a replace removes the attribute, which is how the case
        // without a duration is made.
        ASSERT_TRUE(directory.replace(ldaptest::kPolicyDn, "pwdLockoutDuration", c.duration))
            << directory.error();
        ASSERT_TRUE(directory.replace(alice, "pwdAccountLockedTime", {c.locked_at}))
            << directory.error();
        int valid = -1;
        EXPECT_EQ(lookup(context, "alice", &valid).rc, 1);
        EXPECT_EQ(valid, c.valid);
    }
    release(context);
}

/* The policy lifts a lock when the password changes, and the library puts
 * it back: a suspension made meanwhile by another thread is never lost,
 * and no lookup sees a suspended user active while its password changes. */
TEST(LdapPolicyTest, SuspensionsSurviveConcurrentPasswordChanges) {
    std::string skip;
    if (!ldaptest::slapd_available(&skip)) GTEST_SKIP() << skip;
    Registry registry;
    ASSERT_TRUE(registry.open(regtest::StorageKind::kLdapPeople, &skip)) << skip;
    registry.add_user(NewUser("bob").password("Bob-Pw-1"));
    znadmin_context changer = nullptr;
    znadmin_context suspender = nullptr;
    znadmin_context reader = nullptr;
    // Each of the three threads works on a context of its own, so the race is between sessions at
    // the directory and not inside one context.
    ASSERT_EQ(create(&changer).rc, 1);
    ASSERT_EQ(create(&suspender).rc, 1);
    ASSERT_EQ(create(&reader).rc, 1);
    // Both counters are plain integers. The main thread alone writes lost, and the looking thread
    // alone writes seen_active, which is read after that thread has been joined.
    int lost = 0;
    int seen_active = 0;
    for (int round = 0; round < 300; ++round) {
        // The round before left bob suspended, so each one starts by reinstating him. The ASSERT
        // stands before the threads are started, since returning with a thread not yet joined
        // would end the program.
        ASSERT_EQ(set_valid(suspender, "bob", 1).rc, 1);
        std::atomic<bool> suspended{false};
        std::atomic<bool> done{false};
        std::thread change([&] {
            // Two changes in a row widen the time in which the suspension can fall between the
            // server lifting the lock and the library restoring it.
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(set_password(changer, "bob", i == 0 ? "Bob-Pw-2" : "Bob-Pw-3").rc, 1);
            }
        });
        std::thread suspend([&] {
            EXPECT_EQ(set_valid(suspender, "bob", 0).rc, 1);
            // Set after the call has returned, so the flag means that the suspension is complete,
            // not merely asked for.
            suspended = true;
        });
        std::thread look([&] {
            while (!done) {
                // The flag is read before the lookup starts. A lookup that began earlier may
                // rightly see bob active; one that began after the suspension returned may not.
                // Reading the flag afterwards would count the first kind as errors.
                bool before = suspended;
                int valid = -1;
                lookup(reader, "bob", &valid);
                // A lookup that fails leaves valid at -1 and is counted too, so an error cannot
                // hide a gap.
                if (before && valid != 0) ++seen_active;
            }
        });
        // The reader is stopped last, so that it keeps looking until both the password changes and
        // the suspension are over.
        change.join();
        suspend.join();
        done = true;
        look.join();
        int valid = -1;
        // Whichever of the two finished last, bob must end up suspended. A password change that
        // restored only the state it had seen at its start would lose a suspension made in
        // between.
        EXPECT_EQ(lookup(reader, "bob", &valid).rc, 1);
        if (valid != 0) ++lost;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(seen_active, 0);
    release(changer);
    release(suspender);
    release(reader);
}

/* ---------------------------------------------------------------- searches */

/* Search operations the server has begun (cn=Monitor); counted when an
 * operation starts, so that no answer races the count. */
long searches(ldaptest::Directory &directory) {
    // Reading the counter is itself a search and appears in the value, which is why count_searches
    // reads it twice before the work.
    Strings done = directory.values("cn=Search,cn=Operations,cn=Monitor", "monitorOpInitiated");
    return done.empty() ? -1 : atol(done[0].c_str());
}

// Swaps the fixture's server for one with cn=Monitor, where the search counter lives, and opens a
// new context on it. The tests thus begin with a context that has not yet looked up any user.
class LdapSessionTest : public LdapApiTest {
  protected:
    void SetUp() override {
        LdapApiTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function. Without
        // this check the code below would go on to use a registry that may not be open.
        if (IsSkipped() || HasFatalFailure()) return;
        close_context(context_);
        context_ = nullptr;
        ldaptest::SlapdOptions options;
        options.monitor = true;
        std::string why;
        ASSERT_TRUE(registry_.open_directory(options, &why)) << why;
        context_ = open_context();
        ASSERT_NE(context_, nullptr);
    }

    /* Searches made by `work`, less those of the counting itself. */
    template <typename Work>
    long count_searches(Work work) {
        ldaptest::Directory &directory = registry_.directory();
        // The two readings in a row give the cost of one reading, which is then taken off. With
        // counts of 10 and 11 and five searches in the work, the last reading is 17, and 17 - 11 -
        // 1 = 5. This holds as long as nothing else searches the server meanwhile.
        long first = searches(directory);
        long second = searches(directory);
        work();
        long after = searches(directory);
        return after - second - (second - first);
    }
};

TEST_F(LdapSessionTest, ASessionMakesOneSearchPerOperation) {
    registry_.add_user("alice");
    registry_.add_group("SiebelRole-Admin");
    registry_.add_member("SiebelRole-Admin", "alice");
    registry_.set_credential("alice", "SiebelCred-ServerDataSrc", "alice_db", "Db-Pw");
    /* Login, one credential, roles, user information with one credential. */
    long made = count_searches([&] {
        // This first lookup is what makes the context remember alice's DN; the calls after it go
        // straight to what they need. The second lookup still costs a search, because it must see
        // the user's current state.
        EXPECT_EQ(lookup(context_, "alice").rc, 1);
        EXPECT_EQ(credential(context_, "SiebelCred-ServerDataSrc", "alice").rc, 1);
        EXPECT_EQ(sorted_groups(context_, "alice"), Strings{"SiebelRole-Admin"});
        EXPECT_EQ(lookup(context_, "alice").rc, 1);
        uint32_t count = 0;
        znadmin_ssocred *list = nullptr;
        znadmin_response response = nullptr;
        EXPECT_EQ(
            take(znadmin_ssocred_list(context_, "alice", &count, &list, &response), response).rc,
            1);
        EXPECT_EQ(count, 1u);
        // The entries are freed one by one and then the array that held them.
        for (uint32_t i = 0; i < count; ++i) znadmin_free(list[i]);
        znadmin_free(list);
    });
    EXPECT_EQ(made, 5);
    /* A context that has not seen the user looks it up first. */
    znadmin_context other = open_context();
    // One search finds the user's DN and one fetches the credential. The count of 1 for the same
    // call in the session above is what remembering saves.
    EXPECT_EQ(count_searches(
                  [&] { EXPECT_EQ(credential(other, "SiebelCred-ServerDataSrc", "alice").rc, 1); }),
              2);
    release(other);
}

TEST_F(LdapSessionTest, ARememberedDnThatMovedIsLookedUpAgain) {
    ldaptest::Directory &directory = registry_.directory();
    registry_.add_user("alice");
    registry_.set_credential("alice", "first", "u1", "p1");
    /* Both contexts remember alice's DN. */
    ASSERT_EQ(credential(context_, "first", "alice").rc, 1);
    znadmin_context other = open_context();
    // The two contexts remember the same DN but test different paths: context_ meets the move in a
    // credential call, other in a groups call.
    ASSERT_EQ(lookup(other, "alice").rc, 1);

    /* alice moves: her old entry goes, a new one elsewhere has groups and
     * other credentials. */
    registry_.remove_user("alice");
    // The new place is still below ou=corp, so a search of the domain's subtree finds alice there,
    // while the remembered DN names an entry that is gone.
    std::string moved = "ou=moved,ou=corp," + std::string(ldaptest::kSuffix);
    ASSERT_TRUE(directory.add(moved, {{"objectClass", {"organizationalUnit"}}, {"ou", {"moved"}}}));
    ASSERT_TRUE(directory.add("uid=alice," + moved, {{"objectClass", {"inetOrgPerson"}},
                                                     {"uid", {"alice"}},
                                                     {"cn", {"alice"}},
                                                     {"sn", {"alice"}}}))
        << directory.error();
    registry_.add_group("new");
    registry_.add_member("new", "alice");
    registry_.set_credential("alice", "second", "u2", "p2");

    std::string sso_user;
    // The remembered DN no longer leads to the credential, so the call must find alice anew and
    // try again there, without the caller noticing.
    EXPECT_EQ(credential(context_, "second", "alice", &sso_user).rc, 1);
    EXPECT_EQ(sso_user, "u2");
    // The code is for an unknown credential, not an unknown user: alice exists at her new place,
    // but what was stored for the old entry did not come along.
    EXPECT_EQ(credential(context_, "first", "alice").code, ZNADMIN_CODE_UNKNOWN_CREDENTIAL);
    /* No groups at the old DN: worth a look where alice is now. */
    EXPECT_EQ(sorted_groups(other, "alice"), Strings{"new"});
    release(other);

    /* Gone for good: unknown, and forgotten. */
    registry_.remove_user("alice");
    EXPECT_EQ(credential(context_, "second", "alice").code, ZNADMIN_CODE_UNKNOWN_USER);
    // A second call after the removal must give the same answer, so the first one cannot have left
    // a DN behind that makes alice seem to exist.
    EXPECT_EQ(lookup(context_, "alice").code, ZNADMIN_CODE_UNKNOWN_USER);
}

} /* namespace */

namespace {

/* ---------------------------------------------------------------- example */

/* A connection bound as `dn`, for looking at what the rules allow. */
struct Bound {
    Bound(const std::string &uri, const std::string &dn, const std::string &password) {
        int version = LDAP_VERSION3;
        struct berval secret = {password.size(), const_cast<char *>(password.data())};
        // The steps run in order and stop at the first failure, leaving ok false. The protocol
        // version must be set before the bind, and the secret is passed with its length and not as
        // a terminated string.
        ok = ldap_initialize(&ld, uri.c_str()) == LDAP_SUCCESS &&
             ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS &&
             ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &secret, nullptr, nullptr,
                              nullptr) == LDAP_SUCCESS;
    }
    ~Bound() {
        // The test is on ld and not on ok, because a failed bind leaves a handle that still has to
        // be released. The unbind call also frees the handle.
        if (ld != nullptr) ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
    /* The values of `attribute` this connection may read on `dn`. */
    Strings read(const std::string &dn, const char *attribute) {
        Strings out;
        const char *attributes[] = {attribute, nullptr};
        LDAPMessage *result = nullptr;
        // A base search reads just this entry. A hidden attribute, an absent one and an entry that
        // cannot be found all give an empty list, so a caller that expects nothing needs another
        // read to show that the entry can be reached.
        if (ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                              const_cast<char **>(attributes), 0, nullptr, nullptr, nullptr, 0,
                              &result) == LDAP_SUCCESS) {
            LDAPMessage *entry = ldap_first_entry(ld, result);
            struct berval **values =
                entry != nullptr ? ldap_get_values_len(ld, entry, attribute) : nullptr;
            // values is null when no entry came back or the entry lacks the attribute; otherwise
            // the array ends with a null pointer. Copying by length keeps values that contain zero
            // bytes whole.
            for (size_t i = 0; values != nullptr && values[i] != nullptr; ++i) {
                out.emplace_back(values[i]->bv_val, values[i]->bv_len);
            }
            ldap_value_free_len(values);
        }
        // Freed outside the condition, since a failed search may also have delivered a result.
        ldap_msgfree(result);
        return out;
    }
    // Returns the plain LDAP result code, so a caller can tell a refusal by the access rules from
    // a bad value or a missing entry.
    int replace(const std::string &dn, const char *attribute, const char *value) {
        char *values[] = {const_cast<char *>(value), nullptr};
        LDAPMod mod = {};
        // Without the LDAP_MOD_BVALUES flag libldap reads mod_values, an array of terminated
        // strings; both that array and the list of changes end with a null pointer.
        mod.mod_op = LDAP_MOD_REPLACE;
        mod.mod_type = const_cast<char *>(attribute);
        mod.mod_values = values;
        LDAPMod *mods[] = {&mod, nullptr};
        return ldap_modify_ext_s(ld, dn.c_str(), mods, nullptr, nullptr);
    }
    LDAP *ld = nullptr;
    bool ok = false;
};

TEST(LdapExampleTest, PeopleGroupsServicesExampleServesTheRegistryWithLeastAccess) {
    std::string skip;
    if (!ldaptest::slapd_available(&skip)) GTEST_SKIP() << skip;
    // Environment variables outlast the test that set them within one process, and this test uses
    // no LdapApiTest fixture, so it starts by clearing the settings.
    regtest::clear_ldap_settings();
    Registry registry;
    ldaptest::SlapdOptions options;
    options.ldif = std::string(TAVREL_LDAP_DIR) + "/people-groups-services.ldif";
    options.access_rules = read_rules("people-groups-services-access.conf");
    std::string why;
    ASSERT_TRUE(registry.open_people_directory(options, &why)) << why;
    ldaptest::Directory &directory = registry.directory();
    const std::string base = ldaptest::kSuffix;
    const std::string service = "cn=tavrel-registry,ou=services," + base;
    const std::string alice = "uid=alice,ou=people," + base;
    // The password is set through the directory before create, which binds as this service entry
    // with the same password.
    ASSERT_TRUE(directory.set_password(service, "Service-Pw-1")) << directory.error();

    /* The adapter's "domain" plays no part in this layout. */
    znadmin_context context = nullptr;
    ASSERT_EQ(create(&context, "tavrel-registry", "Service-Pw-1", "any").rc, 1);
    int valid = -1;
    EXPECT_EQ(lookup(context, "alice", &valid).rc, 1);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(lookup(context, "bob", &valid).rc, 1);
    // bob is suspended from the start by the example's own data; nothing in this test locks him.
    // The group lists below come from the same LDIF, so a change to that file has to be followed
    // here.
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(sorted_groups(context, "alice"), (Strings{"SiebelRole-Admin", "SiebelRole-Sales"}));
    EXPECT_EQ(sorted_groups(context, "bob"), Strings{"SiebelRole-Sales"});
    EXPECT_EQ(sorted_groups(context, "carol"), Strings{"staff"});
    std::string sso_user;
    EXPECT_EQ(credential(context, "SiebelCred-ServerDataSrc", "alice", &sso_user).rc, 1);
    EXPECT_EQ(sso_user, "alice_db");

    /* Everything the registry writes, the service may write. */
    znadmin_response response = nullptr;
    EXPECT_EQ(
        take(znadmin_user_setpassword(context, "carol", "Carol-Pw-1", &response), response).rc, 1);
    // A bind as carol herself shows that the server took the new password, beyond the library's
    // word for it. It also makes the refused bind after the suspension meaningful.
    EXPECT_TRUE(directory.can_bind("uid=carol,ou=people," + base, "Carol-Pw-1"));
    EXPECT_EQ(take(znadmin_ssocred_create(context, "SiebelCred-Other", 0, "carol", "carol_db",
                                          "Carol-Db-1", &response),
                   response)
                  .rc,
              1);
    // The credential lies in a holder entry beside the people, and the holder names its owner by
    // DN. That is why the service needs write access there and not to the person's entry.
    EXPECT_EQ(directory.values("cn=carol,ou=credentials," + base, "tavrelCredentialOwner"),
              Strings{"uid=carol,ou=people," + base});
    EXPECT_EQ(take(znadmin_user_setaccountvalid(context, "carol", 0, &response), response).rc, 1);
    EXPECT_FALSE(directory.can_bind("uid=carol,ou=people," + base, "Carol-Pw-1"));
    EXPECT_EQ(take(znadmin_user_setaccountvalid(context, "carol", 1, &response), response).rc, 1);
    EXPECT_EQ(
        take(znadmin_ssocred_delete(context, "SiebelCred-Other", 0, "carol", &response), response)
            .rc,
        1);
    release(context);

    /* And no more: no password read, no other attribute of a person, no
     * write to groups. */
    Bound bound(registry.server().server_uri(), service, "Service-Pw-1");
    // Without a working bind the reads below would come back empty and pass for the wrong reason.
    ASSERT_TRUE(bound.ok);
    // carol's password was set above, so there is a value here that the rules must keep back.
    EXPECT_TRUE(bound.read("uid=carol,ou=people," + base, "userPassword").empty());
    EXPECT_TRUE(bound.read(alice, "cn").empty());
    // The readable uid shows that the connection reaches alice's entry, so the empty cn before it
    // is the work of the rules and not of a wrong DN.
    EXPECT_EQ(bound.read(alice, "uid"), Strings{"alice"});
    EXPECT_EQ(bound.replace(alice, "cn", "Mallory"), LDAP_INSUFFICIENT_ACCESS);
    // The value offered is a well-formed DN, as uniqueMember requires, and the exact code is
    // compared, so that the refusal comes from the access rules and not from the syntax check.
    EXPECT_EQ(bound.replace("cn=staff,ou=groups," + base, "uniqueMember", service.c_str()),
              LDAP_INSUFFICIENT_ACCESS);
}

/* Rules that let the service write a password but not the lock: a password
 * change of a suspended user must not leave it unlocked behind a failed
 * call. It fails before the password changes, and the user stays locked. */
TEST(LdapExampleTest, APasswordChangeTheLockCannotSurviveFailsWithTheUserStillLocked) {
    std::string skip;
    if (!ldaptest::slapd_available(&skip)) GTEST_SKIP() << skip;
    regtest::clear_ldap_settings();
    Registry registry;
    ldaptest::SlapdOptions options;
    options.ldif = std::string(TAVREL_LDAP_DIR) + "/people-groups-services.ldif";
    std::string rules = read_rules("people-groups-services-access.conf");
    // The text must match the rules file to the letter, line break and tab included. If the layout
    // of that file changes, the ASSERT after the search stops the test instead of letting it run
    // with unchanged rules.
    const std::string lock_rule =
        "attrs=pwdAccountLockedTime\n\tby "
        "dn.exact=\"cn=tavrel-registry,ou=services,dc=example,dc=com\" write";
    size_t at = rules.find(lock_rule);
    ASSERT_NE(at, std::string::npos) << "the shipped rules changed";
    // The rule's last five characters are the word write; they alone become read. The service can
    // thus still see the lock and still write passwords, but can no longer restore a lock.
    rules.replace(at + lock_rule.size() - 5, 5, "read");
    options.access_rules = rules;
    std::string why;
    ASSERT_TRUE(registry.open_people_directory(options, &why)) << why;
    ldaptest::Directory &directory = registry.directory();
    const std::string base = ldaptest::kSuffix;
    const std::string alice = "uid=alice,ou=people," + base;
    ASSERT_TRUE(directory.set_password("cn=tavrel-registry,ou=services," + base, "Service-Pw-1"))
        << directory.error();
    // The lock is set through the directory's own access, because the service can no longer write
    // it under these rules.
    ASSERT_TRUE(directory.replace(alice, "pwdAccountLockedTime", {"000001010000Z"}))
        << directory.error();

    znadmin_context context = nullptr;
    ASSERT_EQ(create(&context, "tavrel-registry", "Service-Pw-1", "any").rc, 1);
    znadmin_response response = nullptr;
    Reply changed =
        take(znadmin_user_setpassword(context, "alice", "Alice-New-Pw-1", &response), response);
    EXPECT_NE(changed.rc, 1);
    // The message has to tell the administrator that the old password still stands, as a bare
    // failure would leave that open.
    EXPECT_NE(changed.message.find("the password was not changed"), std::string::npos)
        << changed.message;
    EXPECT_EQ(directory.values(alice, "pwdAccountLockedTime"), Strings{"000001010000Z"});
    int valid = -1;
    EXPECT_EQ(lookup(context, "alice", &valid).rc, 1);
    // The lock was never lifted, so a lookup by the service, which may still read the attribute,
    // reports alice as suspended.
    EXPECT_EQ(valid, 0);
    /* Unlocked by hand: the old password is still the one. */
    ASSERT_TRUE(directory.replace(alice, "pwdAccountLockedTime", {})) << directory.error();
    // With the lock gone, a refused bind can only mean that the new password was not stored.
    // Checked while alice was locked, it would have proved nothing.
    EXPECT_FALSE(directory.can_bind(alice, "Alice-New-Pw-1"));
    release(context);
}

} /* namespace */
