/* SecurityLogin8 end to end through dlopen of libTavrel.so: initialisation
 * from the settings, the user lookup and its results, on a registry file and
 * on a directory. */
#include <stdint.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fault.h"
#include "registry_fixture.h"
#include "trace_file.h"
#include "vxadminapi_control.h"

namespace {

using tavrel_registry::AdapterTest;
using tavrel_registry::live_contexts;
using tavrel_registry::live_objects;
using tavrel_registry::LoginResult;
using tavrel_registry::NewUser;
using tavrel_registry::Params;
using tavrel_registry::StorageCaseTest;
using tavrel_registry::StorageTest;
using Lines = std::vector<std::string>;

/* The lines of one initialisation with every setting at its default. */
Lines default_settings_lines() {
    // The tests compare whole traces and also pick lines by position, so the order here is part of
    // the check: index 3 is the decryption line, 5 the pool size and 7 the role prefix. A line
    // added or moved shifts those indexes in the tests below.
    return {"SecurityLogin8(): trace initialized.",
            "SecurityLogin8(): admin id = admin",
            "SecurityLogin8(): admin pw = *****",
            "SecurityLogin8(): Decrypt Password is disabled.",
            "SecurityLogin8(): domain id = corp",
            "SecurityLogin8(): pool size = 5",
            "SecurityLogin8(): VXMgrd retry timeout = 5",
            "SecurityLogin8(): role prefix = SiebelRole-",
            "SecurityLogin8(): credential prefix = SiebelCred-",
            "SecurityLogin8(): Strip Role Prefix is enabled.",
            "SecurityLogin8(): ChangePassword() is enabled.",
            "SecurityLogin8(): SetUserInfo() is enabled."};
}

// Holds only what a login writes once the pool exists. A trace that equals this list from a mark
// onwards therefore also proves that no setting was read and no pool made in between.
Lines active_login_lines(const std::string &name) {
    return {"createNewUser(): entry.", "Username: " + name, "createNewUser(): exit.",
            "SecurityLogin8(): " + name + ": user is active.", "Exit SecurityLogin8(): rc = 0"};
}

// The first list is taken by value, so appending to it leaves the caller's own list as it was.
Lines concat(Lines a, const Lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/* Logins that reach the registry run on both storages. */
class LoginTest : public StorageTest<> {};

/* What ends before the adapter asks the registry anything (settings, pool
 * size, decryption): the storage plays no part, so the registry file alone. */
class LoginBeforeRegistryTest : public AdapterTest {};

// One login needs a single context, so five creations show that the pool is filled to its default
// size during initialisation and not on demand.
TEST_P(LoginTest, FirstLoginWithDefaultsTracesEverySettingAndCreatesFiveContexts) {
    registry.add_user("alice");
    Params params = default_params();
    LoginResult r = login("alice", params);
    EXPECT_EQ(r.rc, 0);
    Lines expected = default_settings_lines();
    expected.push_back("SecurityLogin8(): context pool created.");
    EXPECT_EQ(trace(), concat(expected, active_login_lines("alice")));
    EXPECT_EQ(live_contexts(), 5);
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 5u);
}

TEST_P(LoginTest, FirstLoginTracesEveryGivenSettingInOrder) {
    // Every value differs from its default except "decryptadminpassword". With decryption off, the
    // key path that does not exist has no effect: the login succeeds and no trace line mentions
    // it. The line for the default credential id appears only because that setting is given; the
    // default list has none.
    registry.add_user("alice");
    Params params = default_params();
    params.set("decryptadminpassword", "0")
        .set("contextpoolsize", "3")
        .set("vxmgrretrytimeout", "7")
        .set("rolegroupprefix", "Role:")
        .set("credentialtypeprefix", "Cred:")
        .set("striproleprefix", "0")
        .set("disablechangepassword", "1")
        .set("disablesetuserinfo", "-2")
        .set("defaultcredentialuserid", "shared")
        .set("keylocation", "/nonexistent/key");
    LoginResult r = login("alice", params);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(trace(),
              concat({"SecurityLogin8(): trace initialized.", "SecurityLogin8(): admin id = admin",
                      "SecurityLogin8(): admin pw = *****",
                      "SecurityLogin8(): Decrypt Password is disabled.",
                      "SecurityLogin8(): domain id = corp", "SecurityLogin8(): pool size = 3",
                      "SecurityLogin8(): VXMgrd retry timeout = 7",
                      "SecurityLogin8(): role prefix = Role:",
                      "SecurityLogin8(): credential prefix = Cred:",
                      "SecurityLogin8(): Strip Role Prefix is disabled.",
                      "SecurityLogin8(): ChangePassword() is disabled.",
                      "SecurityLogin8(): SetUserInfo() is disabled.",
                      "SecurityLogin8(): Default security credential id = shared",
                      "SecurityLogin8(): context pool created."},
                     active_login_lines("alice")));
    EXPECT_EQ(live_contexts(), 3);
    // Searches the raw text of the file, so the password would be found anywhere in it, not only
    // on the line that masks it.
    EXPECT_EQ(tavrel_test::read_file(trace_path).find(tavrel_registry::kAdminPassword),
              std::string::npos);
}

/* One setting given, and the trace line it must produce. */
struct SettingCase {
    const char *name;
    const char *value;
    // Must equal a whole trace line; a line that merely contains this text does not count.
    const char *expected_line;
};

// GoogleTest finds this overload through the type's namespace and uses it to show the parameter,
// so a failing case names its setting and value.
void PrintTo(const SettingCase &c, std::ostream *out) {
    *out << c.name << "=\"" << c.value << "\"";
}

/* The traced settings come before any registry call: the registry file alone. */
class SettingRuleTest : public AdapterTest, public ::testing::WithParamInterface<SettingCase> {};

// The user does not exist and the result code is not checked: the settings are traced before the
// lookup, so the outcome of the login has no bearing on the line sought.
TEST_P(SettingRuleTest, ValueGivesTheTracedSetting) {
    const SettingCase &c = GetParam();
    Params params = default_params();
    params.add(c.name, c.value);
    LoginResult r = login("nobody", params);
    Lines lines = trace();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.expected_line), lines.end())
        << c.name << "=" << c.value;
}

// Numbers are read from their leading part: " +2x" gives 2, and "abc" gives 0. What 0 means
// depends on the setting: pool size and retry timeout fall back to 5, while "striproleprefix" is
// switched off. Setting names are case-sensitive, so "RoleGroupPrefix" is ignored and the default
// stays. An empty string counts as a given value: the role prefix becomes empty instead of
// returning to "SiebelRole-".
INSTANTIATE_TEST_SUITE_P(
    Rules, SettingRuleTest,
    ::testing::Values(
        SettingCase{"contextpoolsize", "0", "SecurityLogin8(): pool size = 5"},
        SettingCase{"contextpoolsize", " +2x", "SecurityLogin8(): pool size = 2"},
        SettingCase{"vxmgrretrytimeout", "0", "SecurityLogin8(): VXMgrd retry timeout = 5"},
        SettingCase{"vxmgrretrytimeout", "abc", "SecurityLogin8(): VXMgrd retry timeout = 5"},
        SettingCase{"striproleprefix", "0", "SecurityLogin8(): Strip Role Prefix is disabled."},
        SettingCase{"striproleprefix", "abc", "SecurityLogin8(): Strip Role Prefix is disabled."},
        SettingCase{"striproleprefix", "7", "SecurityLogin8(): Strip Role Prefix is enabled."},
        SettingCase{"RoleGroupPrefix", "Mixed-", "SecurityLogin8(): role prefix = SiebelRole-"},
        SettingCase{"rolegroupprefix", "", "SecurityLogin8(): role prefix = "},
        SettingCase{"CredentialTypePrefix", "X",
                    "SecurityLogin8(): credential prefix = SiebelCred-"},
        SettingCase{"disablechangepassword", "0", "SecurityLogin8(): ChangePassword() is enabled."},
        SettingCase{"disablesetuserinfo", "1", "SecurityLogin8(): SetUserInfo() is disabled."},
        SettingCase{"defaultcredentialuserid", "",
                    "SecurityLogin8(): Default security credential id = "}));

// Unlike 0, which turns into the default of 5, -1 is passed on as it is and makes the allocation
// of the pool's slot table fail. The login then ends with an error text for the host but no user
// record.
TEST_F(LoginBeforeRegistryTest, NegativePoolSizeFailsPoolCreationWithTheSlotTableLine) {
    Params params = default_params();
    params.set("contextpoolsize", "-1");
    LoginResult r = login("alice", params);
    EXPECT_EQ(r.rc, 3);
    EXPECT_FALSE(r.user_written);
    EXPECT_EQ(r.error, "Error creating context pool. Ensure a valid domain is specified.");
    Lines lines = trace();
    // Guards the iterator arithmetic below: with fewer than four lines, end() - 4 would point
    // before the start of the list.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(
        Lines(lines.end() - 4, lines.end()),
        (Lines{"SecurityLogin8(): SetUserInfo() is enabled.",
               "vxadmin_pool_new(): memory allocation failure (new_pool->context_pool).",
               "SecurityLogin8(): error creating context pool.", "Exit SecurityLogin8(): rc = 3"}));
    // Position 5 is that of the pool size in default_settings_lines(): the negative value is
    // traced unchanged, just before it fails.
    EXPECT_EQ(lines[5], "SecurityLogin8(): pool size = -1");
    EXPECT_EQ(znadmin_control_call_count("*"), 0u);
}

/* An administrator setting left out, and the lines that must close the trace. */
struct MissingCase {
    // Names taken out of the default parameters before the login.
    std::vector<const char *> removed;
    // The end of the trace without its closing "Exit" line, which the test appends for every case.
    Lines last_lines;
};

void PrintTo(const MissingCase &c, std::ostream *out) {
    *out << "without";
    for (const char *name : c.removed) *out << " " << name;
}

/* No pool is made without the administrator settings, so the registry is
 * never asked: the registry file alone. */
class MissingAdminSettingTest : public AdapterTest,
                                public ::testing::WithParamInterface<MissingCase> {};

// Result 3 comes without an error text here, whereas a pool whose creation was tried and failed
// returns 3 with one. Only the trace tells the host's administrator which setting is absent.
TEST_P(MissingAdminSettingTest, EndsWithTheMissingLinesAndResultThree) {
    Params params = default_params();
    for (const char *name : GetParam().removed) params.remove(name);
    LoginResult r = login("alice", params);
    EXPECT_EQ(r.rc, 3);
    EXPECT_FALSE(r.user_written);
    EXPECT_FALSE(r.error.has_value());
    Lines expected = GetParam().last_lines;
    expected.push_back("Exit SecurityLogin8(): rc = 3");
    Lines lines = trace();
    ASSERT_GE(lines.size(), expected.size());
    // The size is cast to a signed type because iterator offsets are signed. Comparing only the
    // tail lets each case list just as many lines as it needs.
    EXPECT_EQ(Lines(lines.end() - static_cast<std::ptrdiff_t>(expected.size()), lines.end()),
              expected);
    EXPECT_EQ(znadmin_control_call_count("*"), 0u);
    /* Still uninitialised: a login without parameters finds no connection. */
    LoginResult again = login("alice");
    EXPECT_EQ(again.rc, 3);
    EXPECT_EQ(trace().back(), "Exit SecurityLogin8(): rc = 3");
}

// These texts are compared character for character. Only the password line ends with a full stop,
// so the three cannot be built from one pattern.
const char kNoId[] = "SecurityLogin8(): _XK51 Not able to create context pool. : vxadmin_id = NULL";
const char kNoPw[] =
    "SecurityLogin8(): _XK51 Not able to create context pool. : vxadmin_pw = NULL.";
const char kNoDomain[] =
    "SecurityLogin8(): _XK51 Not able to create context pool. : domain_id = NULL";

// Starting a list with the SetUserInfo line shows that the complaint comes after all settings were
// read. The password case starts earlier, at the admin id, to show that the masked password and
// the decryption line are both left out when there is no password. With all three settings
// missing, each gets its own line, in the order id, password, domain: the check does not stop at
// the first.
INSTANTIATE_TEST_SUITE_P(
    Admin, MissingAdminSettingTest,
    ::testing::Values(
        MissingCase{{"adminname"}, {"SecurityLogin8(): SetUserInfo() is enabled.", kNoId}},
        MissingCase{
            {"adminpassword"},
            {"SecurityLogin8(): admin id = admin", "SecurityLogin8(): domain id = corp",
             "SecurityLogin8(): pool size = 5", "SecurityLogin8(): VXMgrd retry timeout = 5",
             "SecurityLogin8(): role prefix = SiebelRole-",
             "SecurityLogin8(): credential prefix = SiebelCred-",
             "SecurityLogin8(): Strip Role Prefix is enabled.",
             "SecurityLogin8(): ChangePassword() is enabled.",
             "SecurityLogin8(): SetUserInfo() is enabled.", kNoPw}},
        MissingCase{{"domain"}, {"SecurityLogin8(): SetUserInfo() is enabled.", kNoDomain}},
        MissingCase{{"adminname", "adminpassword", "domain"},
                    {"SecurityLogin8(): SetUserInfo() is enabled.", kNoId, kNoPw, kNoDomain}}));

TEST_P(LoginTest, RefusedAdministratorFailsCreationAndALaterLoginInitialisesAgain) {
    registry.add_user("alice");
    Params wrong = default_params();
    // The role prefix goes in with the attempt that fails, so that the second initialisation can
    // show which of the two prefixes survived.
    wrong.set("adminpassword", "Xq7-not-it").set("rolegroupprefix", "First-");
    LoginResult r = login("alice", wrong);
    EXPECT_EQ(r.rc, 3);
    EXPECT_EQ(r.error, "Error creating context pool. Ensure a valid domain is specified.");
    Lines lines = trace();
    ASSERT_GE(lines.size(), 5u);
    // The failure takes four lines at the end. The one at size() - 3 holds the error's own wording
    // and is deliberately not compared.
    EXPECT_EQ(lines[lines.size() - 4],
              "vxadmin_pool_new(): could not create context (0).  Error was:");
    EXPECT_EQ(lines[lines.size() - 2], "SecurityLogin8(): error creating context pool.");
    EXPECT_EQ(lines.back(), "Exit SecurityLogin8(): rc = 3");
    // A pool that fails during creation must release what it had already made.
    EXPECT_EQ(live_objects(), 0);

    /* The second initialisation re-reads every setting but keeps the first
     * role prefix and the first trace file. */
    size_t mark = trace().size();
    Params right = default_params();
    right.set("tracefile", registry.dir().file("other.log")).set("rolegroupprefix", "Second-");
    LoginResult ok = login("alice", right);
    EXPECT_EQ(ok.rc, 0);
    Lines expected = default_settings_lines();
    // Replaces the role prefix line, at index 7 of the default list. The "trace initialized" line
    // is still expected, although the output goes on into the first file.
    expected[7] = "SecurityLogin8(): role prefix = First-";
    expected.push_back("SecurityLogin8(): context pool created.");
    EXPECT_EQ(trace_from(mark), concat(expected, active_login_lines("alice")));
    // Nothing may reach the second trace file; the refused password must not show up in the first
    // one either.
    EXPECT_TRUE(tavrel_test::read_lines(registry.dir().file("other.log")).empty());
    EXPECT_EQ(tavrel_test::read_file(trace_path).find("Xq7-not-it"), std::string::npos);
}

TEST_P(LoginTest, LaterLoginsWithOtherParametersChangeNothing) {
    registry.add_user("alice");
    registry.add_group("SiebelRole-Admin");
    registry.add_member("SiebelRole-Admin", "alice");
    Params params = default_params();
    ASSERT_EQ(login("alice", params).rc, 0);
    size_t mark = trace().size();

    Params other = default_params();
    // Each of these values would leave a mark if it were used: a second trace file, nine contexts
    // instead of five, unstripped roles, and a refused administrator that would turn the result
    // into 3.
    other.set("tracefile", registry.dir().file("other.log"))
        .set("contextpoolsize", "9")
        .set("striproleprefix", "0")
        .set("adminpassword", "Xq7-not-it");
    LoginResult r = login("alice", other);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(trace_from(mark), active_login_lines("alice"));
    EXPECT_EQ(live_contexts(), 5);
    EXPECT_TRUE(tavrel_test::read_lines(registry.dir().file("other.log")).empty());

    /* Stripping is still on. */
    char **roles = nullptr;
    char *error = nullptr;
    ASSERT_EQ(api.GetRoles(r.user, &roles, &error), 0);
    ASSERT_NE(roles, nullptr);
    // The group is stored as "SiebelRole-Admin". Getting "Admin" back shows that the "0" given for
    // "striproleprefix" by the second login was ignored.
    EXPECT_STREQ(roles[0], "Admin");
    EXPECT_EQ(roles[1], nullptr);
    host_kit::release_roles(api, roles);
}

// With neither a pool nor settings to build one from, the call must leave both output pointers as
// the caller set them, so a host may not expect a record or a text to free.
TEST_F(LoginBeforeRegistryTest, WithoutPoolOrParametersLoginReturnsThreeAndTouchesNoOutput) {
    LoginResult r = login("alice");
    EXPECT_EQ(r.rc, 3);
    EXPECT_FALSE(r.user_written);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(znadmin_control_call_count("*"), 0u);
    EXPECT_TRUE(trace().empty()); /* no trace was ever opened */
}

/* A registry user, and what logging in as that name gives. */
struct UserCase {
    const char *name;
    int provisioned; /* 1 valid, 0 not valid, -1 not in the registry */
    // What SecurityLogin8 returns. It is 0 for a suspended user too, so the result alone does not
    // tell whether the account may be used.
    int32_t rc;
    // The account status kept in the user record: 1 active, 2 suspended, 0 unknown.
    int32_t status;
    // The part of the trace line that follows the user's name.
    const char *status_line;
};

void PrintTo(const UserCase &c, std::ostream *out) { *out << c.name; }

class UserLoginTest : public StorageCaseTest<UserCase> {};

TEST_P(UserLoginTest, StatusAndResultFollowTheRegistry) {
    const UserCase &c = row();
    if (c.provisioned >= 0) registry.add_user(NewUser(c.name).valid(c.provisioned == 1));
    Params params = default_params();
    // This user is not in the registry, hence 8, yet the pool is made and stays. The mark taken
    // next therefore leaves out all initialisation lines.
    ASSERT_EQ(login("someone-else", params).rc, 8); /* initialises */
    size_t mark = trace().size();

    LoginResult r = login(c.name);
    EXPECT_EQ(r.rc, c.rc);
    // A record is written even for an unknown user, with a null name and status 0, so the host has
    // one to release after result 8 as well.
    ASSERT_TRUE(r.user_written);
    ASSERT_NE(r.user, nullptr);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(api.GetAccountStatus(r.user), c.status);
    // Compares addresses, not text: the export hands out the record's own string, which lives no
    // longer than the record. For the unknown user both sides are null.
    EXPECT_EQ(api.GetUsername(r.user), r.user->username);
    Lines expected{"createNewUser(): entry.", std::string("Username: ") + c.name};
    if (c.provisioned >= 0) {
        EXPECT_EQ(r.username(), c.name);
        EXPECT_FALSE(r.error.has_value());
    } else {
        EXPECT_EQ(r.user->username, nullptr);
        ASSERT_TRUE(r.error.has_value());
        EXPECT_FALSE(r.error->empty());
        // The trace repeats the text returned to the host and adds the error code as a signed
        // decimal number: 0x1354A406 is written as 324314118.
        expected.push_back("createNewUser(): error building user object: " + *r.error + " (" +
                           std::to_string(static_cast<int32_t>(0x1354A406u)) + ")");
    }
    expected.push_back("createNewUser(): exit.");
    expected.push_back(std::string("SecurityLogin8(): ") + c.name + c.status_line);
    expected.push_back("Exit SecurityLogin8(): rc = " + std::to_string(c.rc));
    EXPECT_EQ(trace_from(mark), expected);
    /* An ordinary failure leaves the pool alone. */
    EXPECT_EQ(znadmin_control_call_count("context_delete"), 0u);
    EXPECT_EQ(live_contexts(), 5);
    // Five objects for five contexts: the lookup has left nothing else behind, whether it found
    // the user or not.
    EXPECT_EQ(live_objects(), 5);
}

INSTANTIATE_STORAGE_CASES(Users, UserLoginTest,
                          ::testing::Values(UserCase{"alice", 1, 0, 1, ": user is active."},
                                            UserCase{"bob", 0, 0, 2, ": user is suspended."},
                                            UserCase{"carol", -1, 8, 0, ": user is unknown."}));

TEST_P(LoginTest, NullUserNameGivesThreeWithoutRecordOrLookup) {
    Params params = default_params();
    // The null name is refused only after initialisation, so this call returns 3 and still leaves
    // a working pool.
    LoginResult first = login(nullptr, params); /* initialises, then refuses */
    EXPECT_EQ(first.rc, 3);
    EXPECT_FALSE(first.user_written);
    Lines lines = trace();
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
              (Lines{"SecurityLogin8(): context pool created.", "Exit SecurityLogin8(): rc = 3"}));
    LoginResult again = login(nullptr);
    EXPECT_EQ(again.rc, 3);
    EXPECT_FALSE(again.user_written);
    EXPECT_FALSE(again.error.has_value());
    EXPECT_EQ(trace().back(), "Exit SecurityLogin8(): rc = 3");
    // The name is checked before the registry is asked, on the first call and on the later one.
    EXPECT_EQ(znadmin_control_call_count("user_get"), 0u);
}

TEST_F(LoginBeforeRegistryTest, DecryptionEndingTheCallLeavesNoPoolAndNoExitLine) {
    Params params = default_params();
    params.set("decryptadminpassword", "1"); /* no "keylocation" */
    // The second round shows that nothing was kept from the first: the settings are traced again
    // from the start, and decryption ends the call in the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
        size_t mark = trace().size();
        LoginResult r = login("alice", params);
        EXPECT_EQ(r.rc, 19);
        EXPECT_FALSE(r.user_written);
        EXPECT_FALSE(r.error.has_value());
        Lines lines = trace_from(mark);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[3], "SecurityLogin8(): Decrypt Password is enabled.");
        for (const std::string &line : lines) {
            EXPECT_EQ(line.find("Exit SecurityLogin8()"), std::string::npos);
            // The domain id is traced right after the decryption step in a normal run, so its
            // absence shows that the call ended there.
            EXPECT_EQ(line.find("domain id"), std::string::npos);
        }
    }
    EXPECT_EQ(live_contexts(), 0);
    // Without parameters there is nothing to decrypt, so the result is 3, for the missing pool,
    // and no longer 19.
    EXPECT_EQ(login("alice").rc, 3);
}

TEST_P(LoginTest, RacingFirstLoginsInitialiseOnce) {
    registry.add_user("alice");
    Params params = default_params();
    // Taken once, before the threads start: they all read the same array, which belongs to params,
    // so params must stay unchanged until they are joined.
    const AdapterParam *array = params.data();
    constexpr int kThreads = 8;
    // Starts at -1 so that a thread that stored nothing cannot pass for a successful login. The
    // full size is set up front and each thread writes only its own element, so no lock is needed.
    std::vector<int32_t> results(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value; by reference, a thread could read it after the loop had
        // moved on.
        threads.emplace_back([&, t] {
            LoginResult r = tavrel_registry::call_login(api, "alice", array);
            results[static_cast<size_t>(t)] = r.rc;
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(results, std::vector<int32_t>(kThreads, 0));
    // Five creations are one pool of the default size. If each of the eight threads had made its
    // own, there would be 40.
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 5u);
    EXPECT_EQ(live_contexts(), 5);
    Lines lines = trace();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "SecurityLogin8(): context pool created."), 1);
    // This line is written once per initialisation, before the pool is made, so it also counts
    // attempts that went no further.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "SecurityLogin8(): admin pw = *****"), 1);
}

/* With the registry down, first logins that queue behind a failing
 * initialisation take its outcome instead of each trying again in turn
 * (with every server out, each try costs the servers' timeouts). */
TEST_P(LoginTest, RacingFirstLoginsShareAFailedInitialisation) {
    registry.add_user("alice");
    Params params = default_params();
    const AdapterParam *array = params.data();
    znadmin_control_server_down(1);
    // 300,000 microseconds, or 0.3 s. Without the delay the first attempt could fail before the
    // other threads arrived, and a late one would rightly start an attempt of its own.
    znadmin_control_set_latency_us(300 * 1000); /* the first try outlasts the start of all */
    constexpr int kThreads = 8;
    std::vector<LoginResult> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            results[static_cast<size_t>(t)] = tavrel_registry::call_login(api, "alice", array);
        });
    }
    for (auto &thread : threads) thread.join();
    znadmin_control_set_latency_us(0);
    // The server comes back only after all threads are joined, so none of them can succeed by
    // chance; the login at the end needs it up.
    znadmin_control_server_down(0);
    for (const LoginResult &r : results) {
        EXPECT_EQ(r.rc, 3);
        EXPECT_EQ(r.error, "Error creating context pool. Ensure a valid domain is specified.");
    }
    // Creation stops at the first context that fails, and the seven waiting threads add no
    // attempt: one call in all, where separate attempts would make eight.
    EXPECT_EQ(znadmin_control_call_count("context_createdefault2"), 1u);
    Lines lines = trace();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "SecurityLogin8(): error creating context pool."),
        1);
    /* A later first login, after the outcome, initialises again. */
    EXPECT_EQ(tavrel_registry::call_login(api, "alice", array).rc, 0);
}

TEST_P(LoginTest, RecordThatCannotBeAllocatedGivesThreeWithoutRecord) {
    registry.add_user("alice");
    Params params = default_params();
    params.remove("tracefile"); /* the trace would allocate too */
    ASSERT_EQ(login("alice", params).rc, 0);
    // The baseline holds the pool's contexts. A count above it after a failed login would mean
    // that something fetched for the user was not released.
    int64_t objects = live_objects();
    for (uint64_t nth : {1u, 2u}) { /* the record, then the name's copy */
        // Armed directly before the login, so that the count of allocations starts with the
        // login's own.
        tavrel_test::alloc_fail_at(nth);
        LoginResult r = login("alice");
        // Without this check, a login that made fewer allocations than expected would run
        // undisturbed and the case would not test a failure at all.
        EXPECT_TRUE(tavrel_test::alloc_failure_happened()) << nth;
        tavrel_test::alloc_reset();
        EXPECT_EQ(r.rc, 3) << nth;
        EXPECT_FALSE(r.user_written) << nth;
        EXPECT_EQ(live_objects(), objects) << nth;
    }
    // The two failures must not have cost the pool its use: the next login gets a context and
    // succeeds.
    EXPECT_EQ(login("alice").rc, 0);
}

// A TEST_P body runs only for the parameters it is instantiated with; this line gives every
// LoginTest case its storages.
INSTANTIATE_STORAGES(LoginTest);

} /* namespace */
