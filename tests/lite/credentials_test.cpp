/* Data-source logins of the configuration-backed adapter: the per-data-source
 * settings, the gateway data source and the administrator list. */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "lite_host.h"

namespace {

using lite_test::Answer;
using lite_test::LiteHost;
using lite_test::Settings;
using Lines = std::vector<std::string>;

// The tests hand lookups a record built here instead of one returned by a login, so the user's
// name can be chosen freely. Their logins as "x" only put a configuration in force; who may have
// the gateway login then follows from the name in the record and the administrator list of that
// configuration.
class LiteCredentials : public LiteHost {
  protected:
    /* A record the way the host holds one; its name is the test's own text. */
    AdapterUser user_named(const char *name) {
        // The record points into the fixture's own copy of the name, so it must not outlive the
        // fixture and is never passed to release_user. The name must not be null, because a
        // std::string is built from it.
        names.emplace_back(name);
        // For an empty name, element 0 is the string's terminator, so the record holds a valid
        // empty text and not a null pointer.
        return AdapterUser{&names.back()[0], 0};
    }
    // Adding at the end of a deque leaves references to its elements valid. A vector could move
    // its strings when it grows, and a short text kept inside the string object would then change
    // address under an earlier record.
    std::deque<std::string> names; /* stable addresses for the records' names */
};

TEST_F(LiteCredentials, BeforeAnyLoginNothingIsFoundOrTraced) {
    AdapterUser admin = user_named("opsuser");
    for (const char *data_source : {"ServerDataSrc", "GatewayDataSrc", ""}) {
        EXPECT_EQ(ask(&admin, data_source), Answer::none()) << data_source;
    }
    // User information still succeeds with nothing configured: the list itself is there and its
    // first entry is the terminating null, so a caller can walk it without a special case.
    AdapterUserInfo *info = nullptr;
    EXPECT_EQ(api.GetUserInfo(&admin, nullptr, &info, nullptr), 0);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->credentials, nullptr);
    EXPECT_EQ(info->credentials[0], nullptr);
    release_info(info);
    struct stat st;
    // stat fails while the file does not exist, so this shows that none of the calls above created
    // a trace file.
    EXPECT_NE(stat(trace_path.c_str(), &st), 0);
}

/* The setting names are the asked name lower-cased (ASCII letters only); the
 * credential keeps the name exactly as it was asked. */
TEST_F(LiteCredentials, LookupIgnoresAsciiCaseAndKeepsTheAskedName) {
    // The second pair of names holds the two bytes C3 89 between ASCII letters. Asking for D, C3
    // 89, POT must fold only the letters to reach it, while C3 A9, the small form of the same
    // letter in UTF-8, must miss it.
    release_user(login("x", traced({{"serverdatasrcusername", "dbuser"},
                                    {"serverdatasrcpassword", "db-secret"},
                                    {"d\xC3\x89potusername", "depot"},
                                    {"d\xC3\x89potpassword", "depot-secret"}})));
    AdapterUser alice = user_named("alice");
    struct Row {
        const char *asked;
        Answer expected;
    };
    const Row rows[] = {
        {"ServerDataSrc", Answer::login("db-secret", "ServerDataSrc", "dbuser")},
        {"SERVERDATASRC", Answer::login("db-secret", "SERVERDATASRC", "dbuser")},
        {"serverdatasrc", Answer::login("db-secret", "serverdatasrc", "dbuser")},
        {"sErVeRdAtAsRc", Answer::login("db-secret", "sErVeRdAtAsRc", "dbuser")},
        /* Bytes above 127 are never folded: only the ASCII letters around them. */
        {"D\xC3\x89POT", Answer::login("depot-secret", "D\xC3\x89POT", "depot")},
        {"d\xC3\xA9pot", Answer::none()},
        {"ServerDataSrc ", Answer::none()},
        {"ServerData", Answer::none()},
    };
    for (const Row &row : rows) {
        // The trace grows over the whole test, so its length is taken before each call and only
        // the lines added since are compared.
        size_t before = trace().size();
        EXPECT_EQ(ask(&alice, row.asked), row.expected) << row.asked;
        Lines expected_lines = {
            std::string("SecurityGetCredentials8(): entry (alice,") + row.asked + ")",
            "SecurityGetCredentials8(): exit. rc = " + std::to_string(row.expected.rc)};
        // Only a successful lookup adds a third line, with the user name in clear and the password
        // masked. The dereference below needs an expected user name, which each row with rc 0 has.
        if (row.expected.rc == 0) {
            expected_lines.push_back("SecurityGetCredentials8(): credentials are (" +
                                     *row.expected.username + ",*****)");
        }
        EXPECT_EQ(trace_from(before), expected_lines) << row.asked;
    }
}

TEST_F(LiteCredentials, OneOfTheTwoSettingsIsNotEnough) {
    AdapterUser alice = user_named("alice");
    // The order of the first two rows matters: the first gives only the user name, the second only
    // the password. If a login merged its settings into the earlier ones instead of replacing
    // them, the second lookup would find both halves. In the third row a space inside the name
    // makes it a different setting.
    const Settings rows[] = {
        {{"serverdatasrcusername", "dbuser"}},
        {{"serverdatasrcpassword", "db-secret"}},
        {{"serverdatasrcusername", "dbuser"}, {"serverdatasrc password", "db-secret"}},
    };
    for (const Settings &row : rows) {
        release_user(login("x", traced(row)));
        size_t before = trace().size();
        EXPECT_EQ(ask(&alice, "ServerDataSrc"), Answer::none());
        EXPECT_EQ(trace_from(before),
                  (Lines{"SecurityGetCredentials8(): entry (alice,ServerDataSrc)",
                         "SecurityGetCredentials8(): exit. rc = 7"}));
    }
}

/* Which asked names mean the gateway data source. Every name in the table
 * also has settings of its own, so a name that is wrongly treated as an
 * ordinary data source (or the other way round) shows in the answer. */
TEST_F(LiteCredentials, GatewayTestTable) {
    // The gateway's own pairs must stay in front. The loop below adds gatewaydatasrcusername and
    // gatewaydatasrcpassword again with "own-" values, and the first pair of a name is the one in
    // force, so gwuser and gw-secret still apply.
    Settings settings = {{"gatewaydatasrcusername", "gwuser"},
                         {"gatewaydatasrcpassword", "gw-secret"},
                         {"administrators", "opsuser"}};
    const char *const names_with_settings[] = {
        "", "G", "Gateway", "GatewayDataSrc", "gatewaydatasrc", "GatewayDataSrc2", "Gatewaydata"};
    for (const char *name : names_with_settings) {
        std::string key = name;
        // Setting names are stored in lower case because the lookup folds the asked name before it
        // searches. The empty name gives the plain keys "username" and "password".
        for (char &c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        settings.push_back({key + "username", "own-" + key});
        settings.push_back({key + "password", "own-secret-" + key});
    }
    release_user(login("x", traced(settings)));
    AdapterUser admin = user_named("opsuser");
    AdapterUser other = user_named("alice");

    struct Row {
        const char *asked;
        bool gateway;
    };
    // The rows show two ways to mean the gateway: a leading part of GatewayDataSrc in exactly that
    // case, down to the empty text, or the full name in any case. "Gatewaydata" is a leading part
    // only if case is ignored, so it counts as an ordinary data source.
    const Row rows[] = {{"", true},
                        {"G", true},
                        {"Gateway", true},
                        {"GatewayDataSrc", true},
                        {"gatewaydatasrc", true},
                        {"GATEWAYDATASRC", true},
                        {"GatewayDataSrc2", false},
                        {"Gatewaydata", false}};
    for (const Row &row : rows) {
        std::string key = row.asked;
        for (char &c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        // For "GatewayDataSrc2" this gives own-gatewaydatasrc2 with own-secret-gatewaydatasrc2,
        // while the data source keeps the capitals as asked.
        Answer own = Answer::login("own-secret-" + key, std::string(row.asked), "own-" + key);
        Answer for_admin =
            row.gateway ? Answer::login("gw-secret", std::string(row.asked), "gwuser") : own;
        // A user who is not an administrator gets nothing at a gateway name, even though settings
        // of that very name exist: there is no falling back to the ordinary lookup.
        Answer for_other = row.gateway ? Answer::none() : own;
        EXPECT_EQ(ask(&admin, row.asked), for_admin) << '"' << row.asked << '"';
        EXPECT_EQ(ask(&other, row.asked), for_other) << '"' << row.asked << '"';
    }

    /* The whole lines of both outcomes at the gateway. */
    size_t before = trace().size();
    // The answers were checked in the table, so these two calls are made only for their trace
    // lines. The refusal leaves the same two lines as a data source that is not configured; the
    // trace does not tell them apart.
    ask(&admin, "gatewaydatasrc");
    ask(&other, "GatewayDataSrc");
    EXPECT_EQ(trace_from(before),
              (Lines{"SecurityGetCredentials8(): entry (opsuser,gatewaydatasrc)",
                     "SecurityGetCredentials8(): exit. rc = 0",
                     "SecurityGetCredentials8(): credentials are (gwuser,*****)",
                     "SecurityGetCredentials8(): entry (alice,GatewayDataSrc)",
                     "SecurityGetCredentials8(): exit. rc = 7"}));
}

/* Who is on the administrator list, asked twice per user to catch a list
 * that is altered by reading it. */
TEST_F(LiteCredentials, AdministratorListTable) {
    struct Row {
        const char *list;
        const char *user;
        bool administrator;
    };
    // The list is split at commas and nothing is trimmed: "opsuser, dbadmin" holds the entry "
    // dbadmin" with its space. An entry must equal the whole user name, ignoring case for ASCII
    // letters only. Empty entries are passed over without ending the list, and an empty user name
    // matches none of them.
    const Row rows[] = {
        {"opsuser,dbadmin", "opsuser", true},
        {"opsuser,dbadmin", "OPSUSER", true},
        {"opsuser,dbadmin", "DbAdmin", true},
        {"opsuser,dbadmin", "dbadmin", true},
        {"opsuser,dbadmin", "ops", false},
        {"opsuser,dbadmin", "opsuser2", false},
        {"opsuser,dbadmin", "dbadmins", false},
        {"opsuser,dbadmin", "opsuser,dbadmin", false},
        {"opsuser, dbadmin", "dbadmin", false},
        {"opsuser, dbadmin", " dbadmin", true},
        {"opsuser, dbadmin", "opsuser", true},
        {",,opsuser,", "opsuser", true},
        {",,opsuser,", "", false},
        {"opsuser,,dbadmin", "dbadmin", true},
        {",", "", false},
        {"", "", false},
        {"ops", "opsuser", false},
        {"opsuser", "ops", false},
        {"\xC3\x89LISE", "\xC3\xA9lise", false},
        {"\xC3\x89LISE", "\xC3\x89lise", true},
    };
    for (const Row &row : rows) {
        // Each row logs in again, so its list replaces the one before and no administrator carries
        // over.
        release_user(login("x", Settings{{"gatewaydatasrcusername", "gwuser"},
                                         {"gatewaydatasrcpassword", "gw-secret"},
                                         {"administrators", row.list}}));
        AdapterUser user = user_named(row.user);
        Answer expected = row.administrator ? Answer::login("gw-secret", "GatewayDataSrc", "gwuser")
                                            : Answer::none();
        for (int call = 1; call <= 2; ++call) {
            EXPECT_EQ(ask(&user, "GatewayDataSrc"), expected)
                << "list \"" << row.list << "\", user \"" << row.user << "\", call " << call;
        }
    }
}

TEST_F(LiteCredentials, AdministratorGetsTheGatewayLoginEvenWithoutItsSettings) {
    AdapterUser admin = user_named("opsuser");
    release_user(login(
        "x", traced({{"gatewaydatasrcpassword", "gw-secret"}, {"administrators", "opsuser"}})));
    size_t before = trace().size();
    // An ordinary data source needs both settings, but for an administrator the gateway lookup
    // succeeds with whatever is there: the missing user name comes back as null and is traced as
    // "(null)".
    EXPECT_EQ(ask(&admin, "GatewayDataSrc"),
              Answer::login("gw-secret", "GatewayDataSrc", std::nullopt));
    EXPECT_EQ(trace_from(before),
              (Lines{"SecurityGetCredentials8(): entry (opsuser,GatewayDataSrc)",
                     "SecurityGetCredentials8(): exit. rc = 0",
                     "SecurityGetCredentials8(): credentials are ((null),*****)"}));
    // With neither gateway setting the result is still 0, with a credential that holds only the
    // data source as asked.
    release_user(login("x", Settings{{"administrators", "opsuser"}}));
    EXPECT_EQ(ask(&admin, "G"), Answer::login(std::nullopt, "G", std::nullopt));
}

TEST_F(LiteCredentials, NullNamesGiveSevenWithoutACredential) {
    release_user(login("x", traced({{"serverdatasrcusername", "dbuser"},
                                    {"serverdatasrcpassword", "db-secret"},
                                    {"gatewaydatasrcusername", "gwuser"},
                                    {"administrators", "opsuser"}})));
    AdapterUser admin = user_named("opsuser");
    // Built by hand because user_named cannot take a null name.
    AdapterUser nameless{nullptr, 0};
    size_t before = trace().size();
    // The user is an administrator on purpose: an empty data source would give opsuser the gateway
    // login, so the 7 here shows that null is not treated as empty.
    EXPECT_EQ(ask(&admin, nullptr), Answer::none());
    EXPECT_EQ(ask(&nameless, "GatewayDataSrc"), Answer::none());
    // Only the missing user name gets an error line of its own, between entry and exit; a missing
    // data source shows just as "(null)" in the entry line.
    EXPECT_EQ(trace_from(before), (Lines{"SecurityGetCredentials8(): entry (opsuser,(null))",
                                         "SecurityGetCredentials8(): exit. rc = 7",
                                         "SecurityGetCredentials8(): entry ((null),GatewayDataSrc)",
                                         "SecurityGetCredentials8(): Error no username.",
                                         "SecurityGetCredentials8(): exit. rc = 7"}));
}

/* Many settings, some names given twice: the first pair of a name is the one
 * in force, also for the settings read at login, and a name that is not there
 * is not found. The same holds when the index over the pairs cannot be
 * allocated (the last allocation of a login without a trace file or user
 * name): the lookups then scan the pairs, with the same answers. */
TEST_F(LiteCredentials, ManySettingsFirstPairWinsWithOrWithoutTheIndex) {
    Settings settings;
    for (int i = 0; i < 500; ++i) {
        std::string n = std::to_string(i);
        settings.push_back({"datasrc" + n + "username", "user" + n});
        settings.push_back({"datasrc" + n + "password", "pass" + n + "-secret"});
    }
    // Position 250 lies between the pairs of datasrc124 and those of datasrc125, so these three
    // settings sit deep inside the list. The password of serverdatasrc follows only after all the
    // numbered pairs, so its two halves are far apart.
    settings.insert(settings.begin() + 250, {{"serverdatasrcusername", "dbuser"},
                                             {"administrators", "opsuser"},
                                             {"gatewaydatasrcusername", "gwuser"}});
    settings.push_back({"serverdatasrcpassword", "db-secret"});
    // From here on, most pairs repeat a name given earlier, with a value that would show in an
    // answer if the last pair won; for administrators it would let alice in. The final pair is a
    // user name without a password.
    settings.push_back({"serverdatasrcusername", "shadowed"});
    settings.push_back({"datasrc7password", "shadowed-secret"});
    settings.push_back({"administrators", "alice"});
    settings.push_back({"gatewaydatasrcusername", "shadowed"});
    settings.push_back({"onlylaterusername", "later"});
    // Both logins below use this same array, so that the number of allocations counted in the
    // first also fits the second.
    std::vector<AdapterParam> array = lite_test::host_array(settings);

    AdapterUser admin = user_named("opsuser");
    AdapterUser alice = user_named("alice");
    auto expect_first_pairs = [&](const char *label) {
        EXPECT_EQ(ask(&admin, "ServerDataSrc"),
                  Answer::login("db-secret", "ServerDataSrc", "dbuser"))
            << label;
        EXPECT_EQ(ask(&admin, "DataSrc7"), Answer::login("pass7-secret", "DataSrc7", "user7"))
            << label;
        EXPECT_EQ(ask(&admin, "datasrc499"),
                  Answer::login("pass499-secret", "datasrc499", "user499"))
            << label;
        EXPECT_EQ(ask(&admin, "GatewayDataSrc"),
                  Answer::login(std::nullopt, "GatewayDataSrc", "gwuser"))
            << label;
        // DataSrc500 is one past the last number, DataSrc is only the start of existing names, and
        // OnlyLater has no password. "datasrc7user" would need "datasrc7userusername", so it must
        // not match on a part of "datasrc7username".
        for (const char *missing : {"DataSrc500", "DataSrc", "OnlyLater", "datasrc7user"}) {
            EXPECT_EQ(ask(&admin, missing), Answer::none()) << label << ": " << missing;
        }
        EXPECT_EQ(ask(&alice, "GatewayDataSrc"), Answer::none()) << label;
    };

    // The counter is cleared right before the login and read right after it, because the lookups
    // that follow allocate too. The count is then the position of the login's last allocation.
    tavrel_test::alloc_reset();
    AdapterUser *untouched = nullptr;
    ASSERT_EQ(api.Login(nullptr, nullptr, array.data(), &untouched, nullptr), 0);
    uint64_t allocations = tavrel_test::alloc_calls();
    expect_first_pairs("with the index");

    /* An empty configuration first, so that nothing of the last one remains. */
    release_user(login("x", Settings{}));
    // Without this check, the second round could pass on settings left from the first login.
    ASSERT_EQ(ask(&admin, "ServerDataSrc"), Answer::none());
    tavrel_test::alloc_fail_at(allocations);
    ASSERT_EQ(api.Login(nullptr, nullptr, array.data(), &untouched, nullptr), 0);
    // Shows that the fault really struck; otherwise the second round would only repeat the first
    // one with the index in place. It must be read before the reset, and the reset must come
    // before the lookups so that they run without faults.
    EXPECT_TRUE(tavrel_test::alloc_failure_happened());
    tavrel_test::alloc_reset();
    expect_first_pairs("without the index");
    // A login without a user name succeeds but hands out no record, so neither of the two logins
    // leaves anything to release.
    EXPECT_EQ(untouched, nullptr);
}

/* Every allocation of a lookup failed in turn: 7 with no credential, or 0
 * with a complete one; nothing leaks (address-sanitizer build). */
TEST_F(LiteCredentials, AllocationFailuresGiveSevenAndLeakNothing) {
    release_user(login("x", traced({{"serverdatasrcusername", "dbuser"},
                                    {"serverdatasrcpassword", "db-secret"},
                                    {"gatewaydatasrcusername", "gwuser"},
                                    {"gatewaydatasrcpassword", "gw-secret"},
                                    {"administrators", "opsuser"}})));
    // Made before any fault is set, since copying the name may allocate.
    AdapterUser admin = user_named("opsuser");
    for (const char *data_source : {"ServerDataSrc", "GatewayDataSrc"}) {
        Answer complete = std::string(data_source) == "ServerDataSrc"
                              ? Answer::login("db-secret", "ServerDataSrc", "dbuser")
                              : Answer::login("gw-secret", "GatewayDataSrc", "gwuser");
        int sevens = 0;
        // Each round fails a later allocation, until one round ends with no failure because nth is
        // past the last allocation. With four allocations, rounds 1 to 4 are struck and round 5
        // gives the complete answer and leaves the loop. The limit of 100 only keeps the loop
        // finite.
        for (uint64_t nth = 1; nth < 100; ++nth) {
            tavrel_test::alloc_fail_at(nth);
            Answer answer = ask(&admin, data_source);
            // Taken before the reset, as in the index test, and the reset comes before the
            // comparisons so that they do not run with a fault still set.
            bool failed = tavrel_test::alloc_failure_happened();
            tavrel_test::alloc_reset();
            if (answer.rc == 7) {
                ++sevens;
                EXPECT_EQ(answer, Answer::none());
            } else {
                // Reached also when an allocation failed but the lookup could do without it; the
                // credential must then still be whole, with no text missing.
                EXPECT_EQ(answer, complete) << data_source << ", allocation " << nth;
            }
            if (!failed) break;
        }
        // Guards against a loop that tests nothing: if no fault ever struck, the first round would
        // give the complete answer and end the loop with a count of 0.
        EXPECT_GE(sevens, 4) << data_source << ": the record and each of its three texts";
    }
}

} /* namespace */
