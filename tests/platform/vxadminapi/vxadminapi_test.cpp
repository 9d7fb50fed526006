/* libvxadminapi.so through its C declarations: contexts and administrator
 * authentication, users, validity, passwords, memberships, stored
 * credentials, literal handling of odd names, bad arguments, and the hidden
 * object header, against every storage (ApiTest); the registry file's own
 * failures (SqliteApiTest). The directory's own cases are in ldap/. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vxadmin_test_util.h"

namespace {

using regtest::ApiTest;
using regtest::get_user;
using regtest::kAdmin;
using regtest::kAdminPassword;
using regtest::kDomain;
using regtest::Reply;
using regtest::SqliteApiTest;
using regtest::StorageKind;
using regtest::take;

// Copies the names into strings and releases each name and then the array, so callers hold nothing
// of the library's and the fixture's live-object check in TearDown still balances. A known user
// without groups and an unknown user both give an empty vector; *reply is what tells them apart.
std::vector<std::string> groups_of(znadmin_context context, const char *user, Reply *reply) {
    // Starts at a wrong value on purpose: the call has to write the count even when it fails. Were
    // 99 left standing, the loop below would index a null array.
    uint32_t count = 99;
    char **names = nullptr;
    znadmin_response response = nullptr;
    *reply = take(znadmin_user_getmemberships(context, user, &count, &names, &response), response);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
        out.emplace_back(names[i]);
        znadmin_free(names[i]);
    }
    // With nothing to list, whether through failure or because the user has no groups, the array
    // must come back null and not as an empty block.
    if (reply->rc != 1 || count == 0) {
        EXPECT_EQ(names, nullptr);
    }
    // The array is an object of its own beside the names, and goes last because the loop reads
    // each name's pointer out of it.
    znadmin_free(names);
    return out;
}

// One credential copied out of its handle, so that it can be compared after the handle is
// released. The resource type is not kept.
struct Listed {
    std::string id;
    std::string user;
    std::string password;
};

// Works as groups_of does, except that the elements are credential handles, which have to be read
// through the accessors before each is released. The count again starts at 99, so a failing call
// must set it to 0 for the loop to be skipped.
std::vector<Listed> credentials_of(znadmin_context context, const char *user, Reply *reply) {
    uint32_t count = 99;
    znadmin_ssocred *list = nullptr;
    znadmin_response response = nullptr;
    *reply = take(znadmin_ssocred_list(context, user, &count, &list, &response), response);
    std::vector<Listed> out;
    for (uint32_t i = 0; i < count; ++i) {
        // All three strings are copied while the handle is live; after the release below it may
        // not be read again.
        out.push_back({znadmin_ssocred_getid(list[i]), znadmin_ssocred_getssouser(list[i]),
                       znadmin_ssocred_getssopassword(list[i])});
        znadmin_free(list[i]);
    }
    znadmin_free(list);
    return out;
}

// The resource type comes last here so that it can default to 0, while the library takes it
// between the id and the user. Four of the parameters are plain strings, so a swapped pair would
// still compile.
Reply create_credential(znadmin_context context, const char *id, const char *user,
                        const char *sso_user, const char *sso_password, int type = 0) {
    znadmin_response response = nullptr;
    return take(znadmin_ssocred_create(context, id, type, user, sso_user, sso_password, &response),
                response);
}

// Assigns *sso_user and *sso_password on success and leaves them untouched on failure. A test that
// reuses the same strings after a failed lookup still holds the earlier values, so it has to look
// at the reply first.
Reply get_credential(znadmin_context context, const char *id, const char *user,
                     std::string *sso_user, std::string *sso_password, int type = 0) {
    znadmin_ssocred credential = nullptr;
    znadmin_response response = nullptr;
    Reply reply =
        take(znadmin_ssocred_get(context, id, type, user, &credential, &response), response);
    if (credential != nullptr) {
        *sso_user = znadmin_ssocred_getssouser(credential);
        *sso_password = znadmin_ssocred_getssopassword(credential);
        EXPECT_STREQ(znadmin_ssocred_getid(credential), id);
    }
    // Holds the return value and the output together: a handle is given exactly when the call
    // returns 1. A failure that hands out a credential and a success without one are both caught
    // here, for every test that uses this helper.
    EXPECT_EQ(credential == nullptr, reply.rc != 1);
    znadmin_free(credential);
    return reply;
}

Reply delete_credential(znadmin_context context, const char *id, const char *user, int type = 0) {
    znadmin_response response = nullptr;
    return take(znadmin_ssocred_delete(context, id, type, user, &response), response);
}

/* Listings by resource id. */
std::map<std::string, Listed> by_id(const std::vector<Listed> &listed) {
    std::map<std::string, Listed> out;
    // A later entry with the same id replaces an earlier one, so the size of the map counts
    // distinct ids and not entries of the listing. Two credentials that differ in type alone would
    // also become one.
    for (const Listed &each : listed) out[each.id] = each;
    return out;
}

// For tests that run against every storage, where the order of a listing is not part of what is
// checked; ListingsFollowTheOrderOfCreation checks the order for SQLite. The vector is taken by
// value, so the caller's own is not reordered.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Each case spoils one input of a creation that would otherwise succeed, so the expected code can
// be put down to that input alone.
TEST_F(SqliteApiTest, ContextCreationFailuresHaveDistinctCodesAndMessages) {
    std::string garbage = registry_.dir().path() + "/garbage.db";
    ASSERT_TRUE(tavrel_test::write_file(garbage, "this is not a database"));
    /* A blank at either end is named, not taken for part of a file name. */
    const std::string leading = " " + registry_.path();
    // These strings are named variables because the table below keeps their c_str() pointers;
    // temporaries would be gone before the loop reads them.
    const std::string trailing = registry_.path() + "\n";
    const std::string spaced_url = " ldap://127.0.0.1:1/";
    // One creation attempt and what it must answer. The text is looked for anywhere in the
    // message, so a case may give just the part that matters.
    struct Case {
        const char *name;
        const char *registry; /* value of ZNADMIN_REGISTRY, NULL: unset */
        const char *admin;
        const char *password;
        const char *domain;
        uint32_t code;
        const char *text;
    } cases[] = {
        {"unset", nullptr, kAdmin, kAdminPassword, kDomain, ZNADMIN_CODE_REGISTRY_UNAVAILABLE,
         "ZNADMIN_REGISTRY is not set"},
        {"missing file", "/nonexistent/registry.db", kAdmin, kAdminPassword, kDomain,
         ZNADMIN_CODE_REGISTRY_UNAVAILABLE, "ZNADMIN_REGISTRY (/nonexistent/registry.db)"},
        {"leading space", leading.c_str(), kAdmin, kAdminPassword, kDomain,
         ZNADMIN_CODE_REGISTRY_UNAVAILABLE,
         "begins or ends with a blank, which no registry location has"},
        {"trailing line feed", trailing.c_str(), kAdmin, kAdminPassword, kDomain,
         ZNADMIN_CODE_REGISTRY_UNAVAILABLE, "begins or ends with a blank"},
        {"spaced URL", spaced_url.c_str(), kAdmin, kAdminPassword, kDomain,
         ZNADMIN_CODE_REGISTRY_UNAVAILABLE, "ZNADMIN_REGISTRY ' ldap://127.0.0.1:1/' begins"},
        {"not a registry", garbage.c_str(), kAdmin, kAdminPassword, kDomain,
         ZNADMIN_CODE_REGISTRY_UNAVAILABLE, "is not a registry file"},
        {"unknown domain", registry_.path().c_str(), kAdmin, kAdminPassword, "elsewhere",
         ZNADMIN_CODE_UNKNOWN_DOMAIN, "unknown domain 'elsewhere'"},
        {"unknown admin", registry_.path().c_str(), "root", kAdminPassword, kDomain,
         ZNADMIN_CODE_UNKNOWN_ADMIN, "unknown administrator 'root'"},
        {"wrong password", registry_.path().c_str(), kAdmin, "Adm1n-S3cret?", kDomain,
         ZNADMIN_CODE_WRONG_PASSWORD, "wrong password for administrator 'admin'"},
        {"null password", registry_.path().c_str(), kAdmin, nullptr, kDomain,
         ZNADMIN_CODE_BAD_ARGUMENT, "administrator password is missing"},
        {"null domain", registry_.path().c_str(), kAdmin, kAdminPassword, nullptr,
         ZNADMIN_CODE_BAD_ARGUMENT, "domain is missing"},
    };
    std::set<uint32_t> codes;
    for (const Case &c : cases) {
        // Each case sets or removes the variable itself, so none depends on the one before it. The
        // fixture's own context was opened in SetUp, before these changes.
        if (c.registry != nullptr) {
            setenv("ZNADMIN_REGISTRY", c.registry, 1);
        } else {
            unsetenv("ZNADMIN_REGISTRY");
        }
        // Starts as a non-null address that is not a context, so the null check below proves that
        // the failing call cleared the output. Starting from null would prove nothing.
        znadmin_context context = reinterpret_cast<znadmin_context>(&codes);
        znadmin_response response = nullptr;
        Reply reply =
            take(znadmin_context_createdefault2(c.admin, c.password, c.domain, &context, &response),
                 response);
        EXPECT_EQ(reply.rc, 0) << c.name;
        EXPECT_EQ(context, nullptr) << c.name;
        EXPECT_EQ(reply.code, c.code) << c.name;
        EXPECT_NE(reply.message.find(c.text), std::string::npos) << c.name << ": " << reply.message;
        // The wrong-password case passes 'Adm1n-S3cret?'. Messages may name the administrator or
        // the domain, but must not repeat the password that was tried.
        EXPECT_EQ(reply.message.find("S3cret"), std::string::npos) << c.name;
        codes.insert(reply.code);
    }
    // Eleven cases come down to five codes: the first six all give
    // ZNADMIN_CODE_REGISTRY_UNAVAILABLE and differ in their text, then come unknown domain,
    // unknown administrator, wrong password and bad argument. If two of these constants had the
    // same value, the set would be smaller.
    EXPECT_EQ(codes.size(), 5u); /* the two bad-argument cases share one code */
    // The one extra context is the fixture's; none of the failed creations may leave one behind.
    EXPECT_EQ(znadmin_control_live_contexts(), contexts_at_start_ + 1);
}

TEST_P(ApiTest, UserLookupAndAccountValidity) {
    registry_.add_user("active");
    registry_.add_user(regtest::NewUser("suspended").suspended());
    int valid = -1;
    Reply reply = get_user(context_, "active", &valid);
    EXPECT_EQ(reply.rc, 1);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_OK);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(get_user(context_, "suspended", &valid).rc, 1);
    EXPECT_EQ(valid, 0);

    reply = get_user(context_, "nobody", &valid);
    EXPECT_EQ(reply.rc, 0);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_UNKNOWN_USER);
    EXPECT_EQ(reply.message, "unknown user 'nobody'");
    // get_user reports -1 when no user object came back, which keeps an unknown user apart from a
    // suspended one, whose validity is 0.
    EXPECT_EQ(valid, -1);
    /* Names are exact: no case folding, no trimming. */
    EXPECT_EQ(get_user(context_, "Active", &valid).code, ZNADMIN_CODE_UNKNOWN_USER);
    EXPECT_EQ(get_user(context_, "active ", &valid).code, ZNADMIN_CODE_UNKNOWN_USER);

    znadmin_response response = nullptr;
    // The same response variable serves call after call because take releases it and sets it back
    // to null.
    EXPECT_EQ(take(znadmin_user_setaccountvalid(context_, "active", 0, &response), response).rc, 1);
    EXPECT_EQ(take(znadmin_user_setaccountvalid(context_, "suspended", 1, &response), response).rc,
              1);
    // Setting the validity of an unknown user has to fail; it must not create the user.
    reply = take(znadmin_user_setaccountvalid(context_, "nobody", 1, &response), response);
    EXPECT_EQ(reply.rc, 0);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_UNKNOWN_USER);

    /* Another context (another connection) sees the change. */
    znadmin_context other = open_context();
    // The two users have changed places: 'active' was 1 and is now 0, 'suspended' was 0 and is now
    // 1. Reading through a second context means that a value remembered in context_ alone could
    // not satisfy these checks.
    EXPECT_EQ(get_user(other, "active", &valid).rc, 1);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(get_user(other, "suspended", &valid).rc, 1);
    EXPECT_EQ(valid, 1);
    // Has to be closed here, as TearDown closes context_ alone and then expects the number of live
    // contexts to be back where it started.
    close_context(other);
}

TEST_P(ApiTest, SetPasswordStoresANewSaltedHash) {
    registry_.add_user(regtest::NewUser("alice").password("Old-Password-1"));
    znadmin_response response = nullptr;
    Reply reply =
        take(znadmin_user_setpassword(context_, "alice", "New-Password-2", &response), response);
    ASSERT_EQ(reply.rc, 1) << reply.message;
    // Three separate checks on what was stored: the new password is accepted, the old one no
    // longer is, and the stored form is a hash. The second would fail if the new password were
    // added beside the old one.
    EXPECT_TRUE(registry_.password_matches("alice", "New-Password-2"));
    EXPECT_FALSE(registry_.password_matches("alice", "Old-Password-1"));
    EXPECT_TRUE(registry_.password_hashed("alice", "New-Password-2"));

    reply = take(znadmin_user_setpassword(context_, "nobody", "x", &response), response);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_UNKNOWN_USER);
    // The password tried here is the single letter x. It is searched for together with a closing
    // quote, as it would stand if the message quoted it, since a bare x could turn up in any word.
    EXPECT_EQ(reply.message.find("x'"), std::string::npos);
}

// The order in which alice joins (Admin, staff, Sales) differs both from the order in which the
// groups are made (staff, Sales, Admin) and from the alphabetical one (Admin, Sales, staff).
// ListingsFollowTheOrderOfCreation relies on this to tell which order a listing follows, so keep
// the three different.
void add_alice_with_three_groups(regtest::Registry &registry) {
    registry.add_user("alice");
    for (const char *group : {"staff", "SiebelRole-Sales", "SiebelRole-Admin"}) {
        registry.add_group(group);
    }
    registry.add_member("SiebelRole-Admin", "alice");
    registry.add_member("staff", "alice");
    registry.add_member("SiebelRole-Sales", "alice");
}

TEST_P(ApiTest, Memberships) {
    add_alice_with_three_groups(registry_);
    registry_.add_user("loner");
    registry_.add_group("others");
    registry_.add_member("others", "loner");
    registry_.add_user("nogroups");

    Reply reply;
    // The sort compares bytes, so the capital S of the SiebelRole names comes before the small s
    // of 'staff'.
    EXPECT_EQ(sorted(groups_of(context_, "alice", &reply)),
              (std::vector<std::string>{"SiebelRole-Admin", "SiebelRole-Sales", "staff"}));
    EXPECT_EQ(reply.rc, 1);
    EXPECT_EQ(groups_of(context_, "loner", &reply), (std::vector<std::string>{"others"}));
    // An empty result is a success for a user without groups and a failure for an unknown user, so
    // the return value is checked in both cases.
    EXPECT_TRUE(groups_of(context_, "nogroups", &reply).empty());
    EXPECT_EQ(reply.rc, 1);
    EXPECT_TRUE(groups_of(context_, "nobody", &reply).empty());
    EXPECT_EQ(reply.rc, 0);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_UNKNOWN_USER);
}

TEST_P(ApiTest, CredentialsGetListCreateDelete) {
    registry_.add_user("alice");
    registry_.add_user("bob");
    // Written through the test's registry helper and not through the library's create call, so the
    // lookup below does not depend on that call.
    registry_.set_credential("alice", "SiebelCred-ServerDataSrc", "alice_db", "db-secret");

    std::string user, password;
    Reply reply = get_credential(context_, "SiebelCred-ServerDataSrc", "alice", &user, &password);
    ASSERT_EQ(reply.rc, 1) << reply.message;
    EXPECT_EQ(user, "alice_db");
    EXPECT_EQ(password, "db-secret");

    reply = get_credential(context_, "SiebelCred-Other", "alice", &user, &password);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_UNKNOWN_CREDENTIAL);
    EXPECT_EQ(reply.message, "user 'alice' has no stored credential 'SiebelCred-Other' of type 0");
    // bob exists but has no such credential, while carol does not exist at all. The two must give
    // different codes, so the library has to tell a missing user from a missing credential.
    EXPECT_EQ(get_credential(context_, "SiebelCred-ServerDataSrc", "bob", &user, &password).code,
              ZNADMIN_CODE_UNKNOWN_CREDENTIAL);
    EXPECT_EQ(get_credential(context_, "SiebelCred-ServerDataSrc", "carol", &user, &password).code,
              ZNADMIN_CODE_UNKNOWN_USER);
    /* The resource type is part of the key. */
    EXPECT_EQ(
        get_credential(context_, "SiebelCred-ServerDataSrc", "alice", &user, &password, 1).code,
        ZNADMIN_CODE_UNKNOWN_CREDENTIAL);

    EXPECT_EQ(create_credential(context_, "SiebelCred-Gateway", "alice", "gw", "gw-pw").rc, 1);
    // An empty password is a valid value, stored and listed as such below; a null one is refused
    // as a bad argument in NullArgumentsGiveBadArgumentResponses.
    EXPECT_EQ(create_credential(context_, "plain", "alice", "p", "").rc, 1);
    // A second create under the same user, id and type is refused and must change nothing: the
    // listing below still has 'gw' and 'gw-pw', not the values given here.
    reply = create_credential(context_, "SiebelCred-Gateway", "alice", "gw2", "gw-pw2");
    EXPECT_EQ(reply.rc, 0);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_DUPLICATE_CREDENTIAL);
    EXPECT_EQ(reply.message.find("gw-pw2"), std::string::npos);
    EXPECT_EQ(create_credential(context_, "SiebelCred-Gateway", "carol", "gw", "pw").code,
              ZNADMIN_CODE_UNKNOWN_USER);

    std::map<std::string, Listed> listed = by_id(credentials_of(context_, "alice", &reply));
    EXPECT_EQ(reply.rc, 1);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed["SiebelCred-ServerDataSrc"].user, "alice_db");
    EXPECT_EQ(listed["SiebelCred-ServerDataSrc"].password, "db-secret");
    EXPECT_EQ(listed["SiebelCred-Gateway"].user, "gw");
    EXPECT_EQ(listed["SiebelCred-Gateway"].password, "gw-pw");
    EXPECT_EQ(listed["plain"].user, "p");
    EXPECT_EQ(listed["plain"].password, "");
    // A known user with nothing stored gets an empty listing and a return value of 1; carol's
    // listing next fails instead.
    EXPECT_TRUE(credentials_of(context_, "bob", &reply).empty());
    EXPECT_EQ(reply.rc, 1);
    credentials_of(context_, "carol", &reply);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_UNKNOWN_USER);

    EXPECT_EQ(delete_credential(context_, "SiebelCred-Gateway", "alice").rc, 1);
    // Deleting is not silent about what is already gone: the second delete reports an unknown
    // credential, so a caller can tell whether it removed something.
    reply = delete_credential(context_, "SiebelCred-Gateway", "alice");
    EXPECT_EQ(reply.rc, 0);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_UNKNOWN_CREDENTIAL);
    EXPECT_EQ(delete_credential(context_, "plain", "carol").code, ZNADMIN_CODE_UNKNOWN_USER);
    // Three were listed above and one delete succeeded. The failed deletes, the repeated one and
    // the one for carol, must not have touched alice's 'plain'.
    EXPECT_EQ(credentials_of(context_, "alice", &reply).size(), 2u);
}

TEST_P(ApiTest, NamesWithQuotesAndQueryMetacharactersAreStoredAndFoundLiterally) {
    std::vector<std::string> names = {
        "o'brien",
        "\"quoted\"",
        "x'; DROP TABLE users; --",
        "Robert'); DELETE FROM credentials; --",
        "100%",
        "_",
        "%",
        "a\\b",
        "semi;colon",
        "/* comment */",
        "%s%n%x",
        "caf\xc3\xa9",
        /* Special in search filters and distinguished names. */
        "*)(uid=*",
        "a,b=c",
        "*",
        "x)(|(objectClass=*",
        "\\2a",
        "cn=evil,ou=admins",
        "+plus<less>;semi\"quote",
        "#hash",
        " leading",
        "trailing ",
    };
    if (GetParam() == StorageKind::kSqlite) {
        /* Directory strings are UTF-8, and a directory bounds the length of
         * the names of its entries. */
        names.push_back("\xff\xfe not utf-8");
        names.push_back(std::string(5000, 'n'));
    }
    registry_.add_user("plain");
    registry_.add_group("grp");
    registry_.add_member("grp", "plain");
    // All names are stored before the first is looked up. By then a name such as '%' or '*' has
    // many others it could match if it were taken as a pattern. Each name also serves as group,
    // credential id, sign-on user and password, so it passes through each kind of stored value.
    for (const std::string &name : names) {
        registry_.add_user(name.c_str());
        registry_.add_group(("g-" + name).c_str());
        registry_.add_member(("g-" + name).c_str(), name.c_str());
        ASSERT_EQ(create_credential(context_, ("r-" + name).c_str(), name.c_str(), name.c_str(),
                                    name.c_str())
                      .rc,
                  1)
            << name;
    }
    for (const std::string &name : names) {
        int valid = -1;
        EXPECT_EQ(get_user(context_, name.c_str(), &valid).rc, 1) << name;
        Reply reply;
        // Exactly one group is expected, the name's own. Taken as a pattern, '*' or '%' would
        // bring in the groups of other users as well.
        EXPECT_EQ(groups_of(context_, name.c_str(), &reply),
                  (std::vector<std::string>{"g-" + name}));
        std::string user, password;
        ASSERT_EQ(
            get_credential(context_, ("r-" + name).c_str(), name.c_str(), &user, &password).rc, 1);
        EXPECT_EQ(user, name);
        EXPECT_EQ(password, name);
    }
    /* Wildcards match only themselves, and nothing was dropped or deleted. */
    int valid = -1;
    // As patterns these would find something: '_' stands for one character in SQL's LIKE, so
    // 'o_brien' would match "o'brien", and '10%' would match '100%'. The next two would match if
    // blanks were trimmed from ' leading' and 'trailing '.
    EXPECT_EQ(get_user(context_, "o_brien", &valid).code, ZNADMIN_CODE_UNKNOWN_USER);
    EXPECT_EQ(get_user(context_, "10%", &valid).code, ZNADMIN_CODE_UNKNOWN_USER);
    EXPECT_EQ(get_user(context_, "leading", &valid).code, ZNADMIN_CODE_UNKNOWN_USER);
    EXPECT_EQ(get_user(context_, "trailing", &valid).code, ZNADMIN_CODE_UNKNOWN_USER);
    // Every name plus the user 'plain'. A smaller number would mean that a name had merged with
    // another or that one of the embedded statements had run.
    EXPECT_EQ(registry_.user_count(), names.size() + 1);
    Reply reply;
    EXPECT_EQ(credentials_of(context_, "o'brien", &reply).size(), 1u);
}

TEST_P(ApiTest, NullArgumentsGiveBadArgumentResponses) {
    registry_.add_user("alice");
    // The calls below capture these outputs by reference, so each case passes real places for
    // everything but the one argument it leaves out.
    uint32_t count = 0;
    char **names = nullptr;
    znadmin_ssocred credential = nullptr;
    znadmin_ssocred *list = nullptr;
    znadmin_user user = nullptr;
    struct Case {
        const char *name;
        // Takes the response output as its parameter so that the loop can make the same call
        // twice, once with a place for the response and once with null.
        std::function<int(znadmin_response *)> call;
    } cases[] = {
        {"user_get name",
         [&](znadmin_response *r) { return znadmin_user_get(context_, nullptr, &user, r); }},
        {"user_get out",
         [&](znadmin_response *r) { return znadmin_user_get(context_, "alice", nullptr, r); }},
        {"user_get context",
         [&](znadmin_response *r) { return znadmin_user_get(nullptr, "alice", &user, r); }},
        {"setaccountvalid",
         [&](znadmin_response *r) {
             return znadmin_user_setaccountvalid(context_, nullptr, 1, r);
         }},
        {"setpassword name",
         [&](znadmin_response *r) { return znadmin_user_setpassword(context_, nullptr, "p", r); }},
        {"setpassword password",
         [&](znadmin_response *r) {
             return znadmin_user_setpassword(context_, "alice", nullptr, r);
         }},
        {"getmemberships name",
         [&](znadmin_response *r) {
             return znadmin_user_getmemberships(context_, nullptr, &count, &names, r);
         }},
        {"getmemberships count",
         [&](znadmin_response *r) {
             return znadmin_user_getmemberships(context_, "alice", nullptr, &names, r);
         }},
        {"ssocred_get id",
         [&](znadmin_response *r) {
             return znadmin_ssocred_get(context_, nullptr, 0, "alice", &credential, r);
         }},
        {"ssocred_get user",
         [&](znadmin_response *r) {
             return znadmin_ssocred_get(context_, "x", 0, nullptr, &credential, r);
         }},
        {"ssocred_list out",
         [&](znadmin_response *r) {
             return znadmin_ssocred_list(context_, "alice", &count, nullptr, r);
         }},
        {"ssocred_list user",
         [&](znadmin_response *r) {
             return znadmin_ssocred_list(context_, nullptr, &count, &list, r);
         }},
        {"ssocred_delete",
         [&](znadmin_response *r) {
             return znadmin_ssocred_delete(context_, nullptr, 0, "alice", r);
         }},
        {"ssocred_create sso user",
         [&](znadmin_response *r) {
             return znadmin_ssocred_create(context_, "x", 0, "alice", nullptr, "p", r);
         }},
        {"ssocred_create sso password",
         [&](znadmin_response *r) {
             return znadmin_ssocred_create(context_, "x", 0, "alice", "u", nullptr, r);
         }},
        {"context_delete", [&](znadmin_response *r) { return znadmin_context_delete(nullptr, r); }},
        {"createdefault2 out",
         [&](znadmin_response *r) {
             return znadmin_context_createdefault2(kAdmin, kAdminPassword, kDomain, nullptr, r);
         }},
    };
    for (const Case &c : cases) {
        znadmin_response response = nullptr;
        Reply reply = take(c.call(&response), response);
        EXPECT_EQ(reply.rc, 0) << c.name;
        EXPECT_EQ(reply.code, ZNADMIN_CODE_BAD_ARGUMENT) << c.name;
        EXPECT_NE(reply.message.find("is missing"), std::string::npos) << c.name;
        /* Without a response output the call fails the same way. */
        EXPECT_EQ(c.call(nullptr), 0) << c.name;
    }
    // The refused calls must not have put anything in the outputs they were given; an object left
    // here would also never be released.
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(credential, nullptr);

    /* Accessors and response readers on NULL or past message 0. */
    EXPECT_EQ(znadmin_user_getaccountvalid(nullptr), 0);
    // Accessors answer an empty string for null, not a null pointer, so a caller may print or
    // compare the result without a check.
    EXPECT_STREQ(znadmin_ssocred_getid(nullptr), "");
    EXPECT_STREQ(znadmin_ssocred_getssouser(nullptr), "");
    EXPECT_STREQ(znadmin_ssocred_getssopassword(nullptr), "");
    EXPECT_EQ(znadmin_response_getcode(nullptr, 0), 0u);
    EXPECT_STREQ(znadmin_response_getmessage(nullptr, 0), "");
    znadmin_response response = nullptr;
    // Looking up an unknown user fills the response with message 0. Index 1 is then just past the
    // end and must read as code 0 and an empty text.
    znadmin_user_get(context_, "nobody", &user, &response);
    EXPECT_EQ(znadmin_response_getcode(response, 1), 0u);
    EXPECT_STREQ(znadmin_response_getmessage(response, 1), "");
    znadmin_free(response);
    znadmin_free(nullptr);
}

TEST_P(ApiTest, DeletedContextRefusesWorkAndFreeClosesAnOpenOne) {
    znadmin_context doomed = open_context();
    znadmin_response response = nullptr;
    EXPECT_EQ(take(znadmin_context_delete(doomed, &response), response).rc, 1);
    // No user 'alice' was added in this test. The expected code is that of a deleted context and
    // not of an unknown user, so the state of the context is checked before the name is looked up.
    int valid = 0;
    Reply reply = get_user(doomed, "alice", &valid);
    EXPECT_EQ(reply.rc, 0);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_CONTEXT_DELETED);
    EXPECT_EQ(take(znadmin_context_delete(doomed, &response), response).code,
              ZNADMIN_CODE_CONTEXT_DELETED);
    // znadmin_context_delete closes the context but leaves the handle readable, which is what lets
    // the calls above be refused. The handle itself goes away here, and must not be used
    // afterwards.
    znadmin_free(doomed);

    /* A context released without znadmin_context_delete is closed too. */
    znadmin_context open = open_context();
    // Two above the start: the fixture's context and this one. The deleted one no longer counts.
    // Releasing this one brings the count back to one above.
    EXPECT_EQ(znadmin_control_live_contexts(), contexts_at_start_ + 2);
    znadmin_free(open);
    EXPECT_EQ(znadmin_control_live_contexts(), contexts_at_start_ + 1);
}

TEST_F(SqliteApiTest, RemovedDatabaseFileGivesServerDown) {
    registry_.add_user("alice");
    int valid = 0;
    // Shows that the context works while the file is there, so the failure after the removal is
    // due to the removal.
    ASSERT_EQ(get_user(context_, "alice", &valid).rc, 1);
    // On POSIX systems an unlinked file stays usable to whoever has it open, so an open connection
    // could go on answering from a file that no longer has a name. The next lookup must fail
    // instead of doing that.
    ASSERT_EQ(unlink(registry_.path().c_str()), 0);
    Reply reply = get_user(context_, "alice", &valid);
    EXPECT_EQ(reply.rc, 0);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_SERVER_DOWN);
    EXPECT_NE(reply.message.find("registry unavailable"), std::string::npos) << reply.message;
    znadmin_response response = nullptr;
    EXPECT_EQ(
        take(znadmin_ssocred_create(context_, "r", 0, "alice", "u", "p", &response), response).code,
        ZNADMIN_CODE_SERVER_DOWN);
    /* A new context cannot be opened on the missing file either. */
    znadmin_context context = nullptr;
    reply =
        take(znadmin_context_createdefault2(kAdmin, kAdminPassword, kDomain, &context, &response),
             response);
    // The same missing file gives two codes: a context that was already open reports the server
    // down, while opening a new one reports the registry unavailable.
    EXPECT_EQ(reply.code, ZNADMIN_CODE_REGISTRY_UNAVAILABLE);
    EXPECT_EQ(context, nullptr);
}

TEST_F(SqliteApiTest, ReplacedDatabaseFileGivesServerDown) {
    registry_.add_user("alice");
    std::string other = registry_.dir().path() + "/other.db";
    regstore *store = nullptr;
    // The replacement is a valid registry without alice. Going on with the old open file would
    // find her, and quietly opening the new one would give unknown user, so the expected code
    // rules out both.
    ASSERT_EQ(regstore_open(other.c_str(), REGSTORE_OPEN_CREATE, &store, nullptr), REGSTORE_OK);
    regstore_close(store);
    // rename puts the new file in place of the old one in one step, so the path never goes
    // missing; noticing a missing file would not be enough to pass this test.
    ASSERT_EQ(rename(other.c_str(), registry_.path().c_str()), 0);
    int valid = 0;
    EXPECT_EQ(get_user(context_, "alice", &valid).code, ZNADMIN_CODE_SERVER_DOWN);
}

TEST_F(SqliteApiTest, WriteLockHeldPastTheTimeoutGivesServerDown) {
    registry_.add_user("alice");
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(registry_.path().c_str(), &db), SQLITE_OK);
    // IMMEDIATE takes SQLite's write lock at once, with no need to write anything. A plain BEGIN
    // would take no lock until the first statement, and the library's write would go through.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    znadmin_response response = nullptr;
    Reply reply = take(znadmin_user_setaccountvalid(context_, "alice", 0, &response), response);
    EXPECT_EQ(reply.rc, 0);
    EXPECT_EQ(reply.code, ZNADMIN_CODE_SERVER_DOWN);
    /* Readers are not blocked by a writer. */
    int valid = 0;
    EXPECT_EQ(get_user(context_, "alice", &valid).rc, 1);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // The same context works again once the lock is gone: a write that timed out must not leave
    // the context unusable.
    EXPECT_EQ(take(znadmin_user_setaccountvalid(context_, "alice", 0, &response), response).rc, 1);
}

TEST_F(SqliteApiTest, ListingsFollowTheOrderOfCreation) {
    add_alice_with_three_groups(registry_);
    Reply reply;
    // Follows the order in which alice joined the groups, not the order in which the groups were
    // made, which began with 'staff'.
    EXPECT_EQ(groups_of(context_, "alice", &reply),
              (std::vector<std::string>{"SiebelRole-Admin", "staff", "SiebelRole-Sales"}));
    // Neither sorted nor reversed, so a listing ordered by id could not pass for one in order of
    // creation.
    for (const char *id : {"c", "a", "b"}) {
        ASSERT_EQ(create_credential(context_, id, "alice", "u", "p").rc, 1);
    }
    registry_.set_credential("alice", "a", "replaced", "p2"); /* keeps its place */
    std::vector<Listed> listed = credentials_of(context_, "alice", &reply);
    ASSERT_EQ(listed.size(), 3u);
    // The order stays c, a, b although 'a' was written last; had the replacement removed the entry
    // and added it anew, 'a' would now come third.
    EXPECT_EQ(listed[0].id, "c");
    EXPECT_EQ(listed[1].id, "a");
    EXPECT_EQ(listed[1].user, "replaced");
    EXPECT_EQ(listed[2].id, "b");
}

// The TEST_P tests are patterns until they are instantiated, which happens here for each storage;
// the TEST_F tests run once, on SQLite.
INSTANTIATE_LIBRARY_STORAGES(ApiTest);

/* A death test's child runs the fixture's set-up again and then aborts, so
 * its destructors never run: each dying statement first removes the child's
 * own registry folder. */
class ApiDeathTest : public SqliteApiTest {
  protected:
    void remove_own_files() {
        // With an error_code, remove_all reports a failure of the file system instead of throwing,
        // so a folder that cannot be removed does not get in the way of the abort the test waits
        // for.
        std::error_code ignored;
        std::filesystem::remove_all(registry_.dir().path(), ignored);
    }
};

TEST_F(ApiDeathTest, FreeAbortsOnAForeignPointer) {
    // The threadsafe style starts the test program again for the child, which therefore sets up a
    // registry folder of its own. Under the fast style the child is a plain fork that shares the
    // parent's folder, and remove_own_files would delete it under the running parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    /* A pointer into a block of our own with a garbage "header" before it,
     * so that the library's check, not a memory checker, sees it first. */
    char *block = static_cast<char *>(malloc(256));
    memset(block, 0x5a, 256);
    // The comma expression clears the child's folder before the call that aborts, as nothing after
    // that call runs. The pointer sits in the middle of the block, so a header read just in front
    // of it still lies within memory the test owns.
    EXPECT_DEATH((remove_own_files(), znadmin_free(block + 128)),
                 "znadmin_free: 0x[0-9a-f]+ is not an object of libvxadminapi");
    // The abort took place in the child; the parent's block is untouched and still has to be
    // released.
    free(block);
}

// The response is made inside the dying statement, so the parent never holds one and its
// live-object count stays even. The folder is removed before the first release, since the second
// is expected to end the child.
TEST_F(ApiDeathTest, FreeAbortsOnAnAlreadyReleasedObject) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    /* The second release reads a dead header; a memory checker, where one
     * runs, may be the first to object, which is just as loud. */
    EXPECT_DEATH(
        {
            znadmin_response response = nullptr;
            znadmin_user user = nullptr;
            znadmin_user_get(context_, "nobody", &user, &response);
            remove_own_files();
            znadmin_free(response);
            znadmin_free(response);
        },
        "znadmin_free: 0x[0-9a-f]+ (was released already|is not an object)|use-after-free");
}

TEST_F(ApiDeathTest, AccessorsAbortOnAnObjectOfAnotherKind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    znadmin_response response = nullptr;
    znadmin_user user = nullptr;
    // The lookup fails, so user stays null and the response is the one object made. It serves
    // below as an object of the wrong kind: a real one with a good header, unlike the garbage
    // block above.
    znadmin_user_get(context_, "nobody", &user, &response);
    EXPECT_DEATH((remove_own_files(),
                  znadmin_user_getaccountvalid(reinterpret_cast<znadmin_user>(response))),
                 "znadmin_user_getaccountvalid: 0x[0-9a-f]+ is a response, not a user");
    // The message has to name both the kind that was passed and the kind that was expected. The
    // context is the fixture's, and in the parent it stays open for TearDown.
    EXPECT_DEATH((remove_own_files(),
                  znadmin_ssocred_getssopassword(reinterpret_cast<znadmin_ssocred>(context_))),
                 "is a context, not a credential");
    // The aborting calls ran in children, so the parent still owns this response; without the
    // release the live-object check in TearDown would fail.
    znadmin_free(response);
}

} /* namespace */
