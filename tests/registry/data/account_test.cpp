/* SecurityChangePassword8 and SecuritySetUserInfo8 end to end: what reaches
 * the registry (a file and a directory), the results, the error-message
 * output and the trace. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "data_support.h"
#include "trace_file.h"
#include "vxadminapi_control.h"

namespace {

using tavrel_data::cred;
using tavrel_data::Credential;
using tavrel_data::DataTest;
using tavrel_data::HostUserInfo;
using tavrel_data::kUnsetMessage;
using tavrel_registry::NewUser;
using tavrel_registry::Params;
using tavrel_registry::StorageTest;
using Lines = std::vector<std::string>;
using Stored = std::vector<std::vector<std::string>>;

/* Calls of every registry operation that writes or lists, summed. */
uint64_t writing_calls() {
    // Tests take this sum before and after a call, and equal sums prove that the call issued none
    // of the seven operations below. The sum cannot tell which operation ran, so tests that expect
    // writes count the single operation by name instead.
    uint64_t total = 0;
    // An operation missing from this list would go unnoticed by every test that compares sums. The
    // reading ones, such as user_getmemberships and ssocred_get, are included so that the role and
    // user-info exports can be checked the same way.
    for (const char *op : {"user_setaccountvalid", "user_setpassword", "user_getmemberships",
                           "ssocred_get", "ssocred_list", "ssocred_delete", "ssocred_create"}) {
        total += znadmin_control_call_count(op);
    }
    return total;
}

// Takes the items by value, so the caller's vector keeps its order. Used where two sets of logins
// must match but their order may differ between storages; duplicates are kept and still count in
// the comparison.
template <typename T>
std::vector<T> sorted(std::vector<T> items) {
    std::sort(items.begin(), items.end());
    return items;
}

// The tests are parameterised by storage, so each body has to hold for both the file and the
// directory. Expectations must therefore not lean on one storage's listing order unless both give
// the same.
class AccountTest : public StorageTest<DataTest> {
  protected:
    /* alice: one credential without the prefix, three with it, one whose
     * prefix differs in case. */
    void provision_alice() {
        // The replacement goes by the prefix SiebelCred- in exactly this case. With this set a
        // full replacement deletes three logins, A, B and C, while Mail and siebelcred-D have to
        // survive it.
        registry.add_user(NewUser("alice").password("old-Pw1"));
        registry.set_credential("alice", "Mail", "alice@mail", "mail-pw");
        registry.set_credential("alice", "SiebelCred-A", "UA", "pa");
        registry.set_credential("alice", "SiebelCred-B", "UB", "pb");
        registry.set_credential("alice", "SiebelCred-C", "UC", "pc");
        registry.set_credential("alice", "siebelcred-D", "UD", "pd");
    }
    // Mirrors provision_alice() entry by entry, as resource id, user name and password. Change the
    // two together, since tests compare the registry with this list to show that nothing was lost
    // or altered.
    const Stored untouched_alice{{"Mail", "alice@mail", "mail-pw"},
                                 {"SiebelCred-A", "UA", "pa"},
                                 {"SiebelCred-B", "UB", "pb"},
                                 {"SiebelCred-C", "UC", "pc"},
                                 {"siebelcred-D", "UD", "pd"}};
};

// The switch is tested before any step: result 9, no registry call, and the message output is left
// as it was.
TEST_P(AccountTest, SetUserInfoSwitchedOffTouchesNothing) {
    provision_alice();
    Params params = default_params();
    params.set("disablesetuserinfo", "1");
    AdapterUser *alice = sign_in("alice", params);
    uint64_t calls = writing_calls();
    size_t mark = trace_mark();

    // The info asks for a new status, a new credential and a new password at once, so a step that
    // slipped past the switch would show up in one of the checks below.
    HostUserInfo info(ACCOUNT_SUSPENDED, std::vector<Credential>{cred("N", "n", "A")}, "new-Pw1");
    auto r = set_user_info(alice, info.get());
    EXPECT_EQ(r.rc, 9);
    // untouched means that the message output still holds what it held before the call. That
    // differs from a message set to null, which NullUserInfoChangesNothing checks.
    EXPECT_TRUE(r.untouched);
    EXPECT_EQ(writing_calls(), calls);
    EXPECT_EQ(alice->account_status, ACCOUNT_ACTIVE);
    EXPECT_EQ(registry.user_valid("alice"), 1);
    EXPECT_EQ(listed(registry.credentials("alice")), listed(untouched_alice));
    EXPECT_TRUE(password_is("alice", "old-Pw1"));
    EXPECT_EQ(trace_from(mark), (Lines{"SecuritySetUserInfo8(): entry (alice).",
                                       "SecuritySetUserInfo8(): exit. rc = 9"}));
}

// The same refusal shows as 9 when ChangePassword is called directly and as 5 when it happens
// inside SecuritySetUserInfo8, which folds a failed step into its own result.
TEST_P(AccountTest, ChangePasswordSwitchedOffMakesSetUserInfoFive) {
    provision_alice();
    Params params = default_params();
    params.set("disablechangepassword", "1");
    AdapterUser *alice = sign_in("alice", params);
    uint64_t calls = writing_calls();
    size_t mark = trace_mark();

    auto direct = change_password(alice, "new-Pw1", kUnsetMessage);
    EXPECT_EQ(direct.rc, 9);
    EXPECT_TRUE(direct.untouched);
    EXPECT_EQ(writing_calls(), calls);

    /* The other steps still take effect. */
    HostUserInfo info(ACCOUNT_SUSPENDED, std::nullopt, "new-Pw1");
    auto r = set_user_info(alice, info.get());
    // The refusal is a switch and not a registry error, so there is no message to pass on: a
    // caller sees result 5 with a null message although the status was changed.
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(alice->account_status, ACCOUNT_SUSPENDED);
    EXPECT_EQ(registry.user_valid("alice"), 0);
    EXPECT_TRUE(password_is("alice", "old-Pw1"));
    EXPECT_EQ(trace_from(mark),
              (Lines{"ChangePassword(): entry (alice).", "ChangePassword(): exit. rc = 9",
                     "SecuritySetUserInfo8(): entry (alice).", "ChangePassword(): entry (alice).",
                     "ChangePassword(): exit. rc = 9", "SecuritySetUserInfo8(): exit. rc = 5"}));
}

TEST_P(AccountTest, StatusDecidesTheValidity) {
    // validity_calls also tells whether the signed-in record should change: with 1 it takes the
    // info's status, with 0 it keeps the one from the login.
    struct Case {
        const char *user;
        bool valid_before;
        int32_t status;     /* the info's account_status */
        int expected_valid; /* in the registry afterwards */
        uint64_t validity_calls;
    };
    // Two statuses lead to a registry call, active and suspended. The unknown status and the value
    // 7 make none and still return 0, so u_zero stays valid and u_other stays invalid, as they
    // were provisioned.
    const Case cases[] = {
        {"u_activate", false, ACCOUNT_ACTIVE, 1, 1},
        {"u_suspend", true, ACCOUNT_SUSPENDED, 0, 1},
        {"u_zero", true, ACCOUNT_UNKNOWN, 1, 0},
        {"u_other", false, 7, 0, 0},
    };
    for (const Case &c : cases) registry.add_user(NewUser(c.user).valid(c.valid_before));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        AdapterUser *user = sign_in(c.user);
        int32_t status_before = user->account_status;
        // The counter runs on from row to row, so each row compares the difference and not the
        // total.
        uint64_t calls = znadmin_control_call_count("user_setaccountvalid");
        size_t mark = trace_mark();
        HostUserInfo info(c.status, std::nullopt);
        auto r = set_user_info(user, info.get());
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.error, std::nullopt);
        EXPECT_EQ(registry.user_valid(c.user), c.expected_valid);
        EXPECT_EQ(znadmin_control_call_count("user_setaccountvalid") - calls, c.validity_calls);
        // The record in memory follows the registry: it changes when the validity was written and
        // otherwise stays as it was.
        EXPECT_EQ(user->account_status, c.validity_calls == 1 ? c.status : status_before);
        std::string name = c.user;
        EXPECT_EQ(trace_from(mark), (Lines{"SecuritySetUserInfo8(): entry (" + name + ").",
                                           "SecuritySetUserInfo8(): exit. rc = 0"}));
    }
}

TEST_P(AccountTest, ReplacesThePrefixedCredentialsAndLeavesTheOthers) {
    provision_alice();
    registry.add_user("bob");
    registry.set_credential("bob", "SiebelCred-A", "BOB_A", "bob-pa");
    AdapterUser *alice = sign_in("alice");
    uint64_t deletes = znadmin_control_call_count("ssocred_delete");
    uint64_t creates = znadmin_control_call_count("ssocred_create");

    // The unknown status and the absent password leave just the credential step to run. A is in
    // both the old and the new set, while E is new.
    HostUserInfo info(ACCOUNT_UNKNOWN,
                      std::vector<Credential>{cred("NEW_A", "pa2", "A"), cred("UE", "pe", "E")});
    auto r = set_user_info(alice, info.get());
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.error, std::nullopt);
    // Replacing means deleting and creating, not updating in place: A, B and C go, which makes
    // three deletions, then A and E are created. A therefore costs one call of each kind.
    EXPECT_EQ(znadmin_control_call_count("ssocred_delete") - deletes, 3u);
    EXPECT_EQ(znadmin_control_call_count("ssocred_create") - creates, 2u);
    EXPECT_EQ(listed(registry.credentials("alice")),
              listed(Stored{{"Mail", "alice@mail", "mail-pw"},
                            {"siebelcred-D", "UD", "pd"},
                            {"SiebelCred-A", "NEW_A", "pa2"},
                            {"SiebelCred-E", "UE", "pe"}}));
    // Bob has a login under the same resource id as one of alice's, which shows that the
    // replacement is confined to the signed-in user.
    EXPECT_EQ(registry.credentials("bob"), (Stored{{"SiebelCred-A", "BOB_A", "bob-pa"}}));

    /* What was written is what the readers find. */
    auto back = get_user_info(alice);
    // The names come back without the prefix: SiebelCred-A in the registry is A here. Mail and
    // siebelcred-D are missing because the reader applies the same case-sensitive prefix.
    EXPECT_EQ(back.credentials,
              (std::vector<Credential>{cred("NEW_A", "pa2", "A"), cred("UE", "pe", "E")}));
    std::string file = tavrel_test::read_file(trace_path);
    EXPECT_EQ(file.find("pa2"), std::string::npos);
}

TEST_P(AccountTest, ArrayWhoseFirstEntryIsNullRemovesEveryPrefixedCredential) {
    provision_alice();
    AdapterUser *alice = sign_in("alice");
    uint64_t creates = znadmin_control_call_count("ssocred_create");

    // An empty vector stands for an array that is present but has no entries, a request to replace
    // the old set by nothing. Tests aimed at the other steps pass std::nullopt instead, for no
    // array.
    HostUserInfo info(ACCOUNT_UNKNOWN, std::vector<Credential>{});
    auto r = set_user_info(alice, info.get());
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(znadmin_control_call_count("ssocred_create"), creates);
    EXPECT_EQ(listed(registry.credentials("alice")),
              listed(Stored{{"Mail", "alice@mail", "mail-pw"}, {"siebelcred-D", "UD", "pd"}}));
}

/* A creation that fails stops the creations and puts the user's logins back
 * as they were: what this call created is removed and what it deleted is
 * created again, whichever creation it is. */
TEST_P(AccountTest, FailedCreationLeavesTheLoginsAsTheyWere) {
    // Each password is a distinctive string, so that the trace can be searched for it at the end
    // without matching a user name or a resource id by chance.
    registry.add_user("carol");
    registry.set_credential("carol", "Mail", "carol@mail", "old-mail-secret");
    registry.set_credential("carol", "SiebelCred-A", "UA", "old-a-secret");
    registry.set_credential("carol", "SiebelCred-B", "UB", "old-b-secret");
    registry.set_credential("carol", "SiebelCred-C", "UC", "old-c-secret");
    AdapterUser *carol = sign_in("carol");
    // Taken once, ahead of the loop. Each round must end in this state, and that is also what lets
    // the next round start from the same three prefixed logins.
    const Stored before = sorted(registry.credentials("carol"));
    HostUserInfo info(ACCOUNT_UNKNOWN, std::vector<Credential>{cred("NA", "new-a-secret", "A"),
                                                               cred("NE", "new-e-secret", "E"),
                                                               cred("NF", "new-f-secret", "F")});

    // With k = 2, A, B and C are deleted, new A is created and E is refused. The undo then deletes
    // new A and creates the three old ones: 2 + 3 = 5 creations and 3 + 1 = 4 deletions.
    for (uint32_t k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        const uint64_t creates = znadmin_control_call_count("ssocred_create");
        const uint64_t deletes = znadmin_control_call_count("ssocred_delete");
        // The fault counts creations from now on and strikes once, so the undo's own creations go
        // through. The code 0x99 appears in the trace in decimal, as 153.
        znadmin_control_fail_nth("ssocred_create", k, 0, 0x99, "creation refused");
        size_t mark = trace_mark();

        auto r = set_user_info(carol, info.get());
        EXPECT_EQ(r.rc, 5);
        // The message of the refused creation has to outlast the undo, whose later successful
        // calls must not clear it.
        EXPECT_EQ(r.error, "creation refused");
        EXPECT_EQ(sorted(registry.credentials("carol")), before);
        /* k creations and the three old ones again; three deletions and the
         * k - 1 new ones. */
        EXPECT_EQ(znadmin_control_call_count("ssocred_create") - creates, k + 3);
        EXPECT_EQ(znadmin_control_call_count("ssocred_delete") - deletes, 3 + (k - 1));

        Lines lines = trace_from(mark);
        const Lines head{"SecuritySetUserInfo8(): entry (carol).",
                         "SecuritySetUserInfo8(): error setting credential: creation refused (153)",
                         "SecuritySetUserInfo8(): undoing the credential replacement."};
        Lines removed;
        // The undo removes the newest first: for k = 3 it is E, then A. For k = 1 the loop does
        // not run, as nothing was created yet. F is absent because at most two creations succeed
        // before the refusal.
        for (uint32_t i = k - 1; i > 0; --i) {
            removed.push_back(std::string("SecuritySetUserInfo8(): undo: removed new credential ") +
                              "SiebelCred-" + "AEF"[i - 1]);
        }
        Lines restored;
        for (const char *id : {"SiebelCred-A", "SiebelCred-B", "SiebelCred-C"}) {
            restored.push_back(std::string("SecuritySetUserInfo8(): undo: restored credential ") +
                               id);
        }
        const Lines tail{"SecuritySetUserInfo8(): undo complete.",
                         "SecuritySetUserInfo8(): exit. rc = 5"};
        // Stops here on a mismatch, because the iterators below are built from these sizes and
        // could run past the end. For k = 2 the sum is 3 + 1 + 3 + 2 = 9 lines.
        ASSERT_EQ(lines.size(), head.size() + removed.size() + restored.size() + tail.size());
        const auto first_removed = lines.begin() + 3;
        const auto first_restored = first_removed + static_cast<ptrdiff_t>(removed.size());
        EXPECT_EQ(Lines(lines.begin(), first_removed), head);
        EXPECT_EQ(Lines(first_removed, first_restored), removed);
        /* The old ones come back in listing order: the directory's own. */
        EXPECT_EQ(listed(Lines(first_restored, lines.end() - 2)), listed(restored));
        EXPECT_EQ(Lines(lines.end() - 2, lines.end()), tail);
    }

    /* The readers find the old logins, and no password reached the trace. */
    auto back = get_user_info(carol);
    // Mail was part of the restored state too but lacks the prefix, so the reader returns three
    // logins and not four.
    EXPECT_EQ(sorted(back.credentials), (std::vector<Credential>{cred("UA", "old-a-secret", "A"),
                                                                 cred("UB", "old-b-secret", "B"),
                                                                 cred("UC", "old-c-secret", "C")}));
    std::string file = tavrel_test::read_file(trace_path);
    for (const char *secret : {"old-a-secret", "old-b-secret", "old-c-secret", "new-a-secret",
                               "new-e-secret", "new-f-secret"}) {
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    }

    /* Without a failure the new set replaces the old one. */
    auto r = set_user_info(carol, info.get());
    // The faults of the loop are used up by now, so the very same info succeeds, which shows that
    // the refusals above came from the faults and not from its contents.
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(sorted(registry.credentials("carol")),
              (Stored{{"Mail", "carol@mail", "old-mail-secret"},
                      {"SiebelCred-A", "NA", "new-a-secret"},
                      {"SiebelCred-E", "NE", "new-e-secret"},
                      {"SiebelCred-F", "NF", "new-f-secret"}}));
}

/* An entry that cannot be written for want of a data-source name fails the
 * set like a refused one; an undo step the registry refuses is traced and
 * the others go on. */
TEST_P(AccountTest, UndoGoesOnPastARefusedStep) {
    provision_alice();
    AdapterUser *alice = sign_in("alice");
    const Stored before = sorted(registry.credentials("alice"));

    // The nameless entry is second on purpose: A has already been created and must be removed
    // again. F comes after the failure and must not be created.
    HostUserInfo nameless(ACCOUNT_UNKNOWN,
                          std::vector<Credential>{cred("NA", "na", "A"), cred("NX", "nx", nullptr),
                                                  cred("NF", "nf", "F")});
    size_t mark = trace_mark();
    auto r = set_user_info(alice, nameless.get());
    EXPECT_EQ(r.rc, 5);
    // No resource id can be built without a name, so the failure arises before the registry is
    // asked. There is no registry message to return, and the reason stands in the trace alone.
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(sorted(registry.credentials("alice")), before);
    Lines lines = trace_from(mark);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1],
              "SecuritySetUserInfo8(): error setting credential: no resource id for (null)");
    EXPECT_EQ(lines[3], "SecuritySetUserInfo8(): undo: removed new credential SiebelCred-A");

    /* The first creation refused; then the undo's restore of one old login
     * (the second creation from now on) refused too. */
    HostUserInfo info(ACCOUNT_UNKNOWN, std::vector<Credential>{cred("NA", "na", "A")});
    // Both faults are set before the one call. The first hits new A; as nothing new was created,
    // the undo removes nothing and its first restore is the second creation, which the other fault
    // hits.
    znadmin_control_fail_nth("ssocred_create", 1, 0, 0x99, "creation refused");
    znadmin_control_fail_nth("ssocred_create", 2, 0, 0x9A, "restore refused");
    mark = trace_mark();
    r = set_user_info(alice, info.get());
    EXPECT_EQ(r.rc, 5);
    // The caller gets the message of the original failure. The refused restore is reported in the
    // trace only.
    EXPECT_EQ(r.error, "creation refused");
    Stored after = sorted(registry.credentials("alice"));
    // One old login is lost for good, leaving 4 of 5. Which one depends on the listing order of
    // the storage, so the test checks the number and not the name.
    EXPECT_EQ(after.size(), before.size() - 1);
    lines = trace_from(mark);
    // Entry, error, start of the undo, one refused restore, two successful ones, the summary and
    // exit make eight lines.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[2], "SecuritySetUserInfo8(): undoing the credential replacement.");
    const std::string refused = "SecuritySetUserInfo8(): undo: error restoring credential ";
    // Only the start and the end of this line are compared, since the resource id between them
    // varies with the listing order.
    EXPECT_EQ(lines[3].substr(0, refused.size()), refused);
    const std::string why = ": restore refused (154)";
    // The sizes are unsigned, so a line shorter than the suffix would make the subtraction below
    // wrap around.
    ASSERT_GE(lines[3].size(), why.size());
    EXPECT_EQ(lines[3].substr(lines[3].size() - why.size()), why);
    EXPECT_EQ(lines[6], "SecuritySetUserInfo8(): undo incomplete: 1 step(s) failed.");
    EXPECT_EQ(lines[7], "SecuritySetUserInfo8(): exit. rc = 5");
}

TEST_P(AccountTest, CreationMessageReplacesTheValidityMessage) {
    registry.add_user("alice"); /* no credential: the undo has nothing to put back */
    AdapterUser *alice = sign_in("alice");
    // The status step comes first and its failure does not stop the credential step. Both are made
    // to fail so that the order in which messages replace one another becomes visible.
    znadmin_control_fail_nth("user_setaccountvalid", 1, 0, 0x51, "validity refused");
    znadmin_control_fail_nth("ssocred_create", 1, 0, 0x99, "creation refused");
    size_t mark = trace_mark();

    HostUserInfo info(ACCOUNT_SUSPENDED, std::vector<Credential>{cred("U1", "p1", "One")});
    auto r = set_user_info(alice, info.get());
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.error, "creation refused");
    // The registry refused the change, so the record must not claim the suspended status.
    EXPECT_EQ(alice->account_status, ACCOUNT_ACTIVE);
    EXPECT_EQ(registry.user_valid("alice"), 1);
    // The caller sees one message, the later one, but the trace keeps both. The undo also traces
    // its start and end when it has no step to do.
    EXPECT_EQ(
        trace_from(mark),
        (Lines{"SecuritySetUserInfo8(): entry (alice).",
               "SecuritySetUserInfo8(): error setting account status: validity refused (81)",
               "SecuritySetUserInfo8(): error setting credential: creation refused (153)",
               "SecuritySetUserInfo8(): undoing the credential replacement.",
               "SecuritySetUserInfo8(): undo complete.", "SecuritySetUserInfo8(): exit. rc = 5"}));
}

TEST_P(AccountTest, PasswordStepRunsLastThroughChangePassword) {
    provision_alice();
    AdapterUser *alice = sign_in("alice");

    size_t mark = trace_mark();
    HostUserInfo info(ACCOUNT_UNKNOWN, std::nullopt, "N3w-Secret");
    auto r = set_user_info(alice, info.get());
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_TRUE(password_is("alice", "N3w-Secret"));
    // The password step runs inside the other export, so ChangePassword's lines are nested between
    // its entry and exit.
    EXPECT_EQ(trace_from(mark),
              (Lines{"SecuritySetUserInfo8(): entry (alice).", "ChangePassword(): entry (alice).",
                     "ChangePassword(): exit. rc = 0", "SecuritySetUserInfo8(): exit. rc = 0"}));

    /* A refused password: its message, result 5. */
    znadmin_control_fail_nth("user_setpassword", 1, 0, 0x42, "password refused");
    mark = trace_mark();
    HostUserInfo refused(ACCOUNT_UNKNOWN, std::nullopt, "Th1rd-Secret");
    r = set_user_info(alice, refused.get());
    // ChangePassword itself returns 4, as the trace shows; the outer call turns that into 5 but
    // passes the message on unchanged.
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.error, "password refused");
    EXPECT_TRUE(password_is("alice", "N3w-Secret"));
    EXPECT_EQ(trace_from(mark),
              (Lines{"SecuritySetUserInfo8(): entry (alice).", "ChangePassword(): entry (alice).",
                     "ChangePassword(): error changing password: password refused (66)",
                     "ChangePassword(): exit. rc = 4", "SecuritySetUserInfo8(): exit. rc = 5"}));

    /* A refused validity with a password that goes through keeps the
     * validity's message. */
    znadmin_control_fail_nth("user_setaccountvalid", 1, 0, 0x51, "validity refused");
    // A refused validity does not keep the password from being changed, so result 5 does not mean
    // that nothing happened.
    HostUserInfo both(ACCOUNT_SUSPENDED, std::nullopt, "F0urth-Secret");
    r = set_user_info(alice, both.get());
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.error, "validity refused");
    EXPECT_TRUE(password_is("alice", "F0urth-Secret"));

    std::string file = tavrel_test::read_file(trace_path);
    for (const char *secret : {"N3w-Secret", "Th1rd-Secret", "F0urth-Secret"}) {
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    }
}

TEST_P(AccountTest, ChangePasswordKeepsOrReplacesTheMessageItWasGiven) {
    registry.add_user(NewUser("alice").password("old-Pw1"));
    AdapterUser *alice = sign_in("alice");

    // On success the message output is not written at all: an earlier text survives and, in the
    // next call, a null stays null. SecuritySetUserInfo8 relies on this to keep the message of an
    // earlier step.
    auto ok = change_password(alice, "new-Pw1", strdup("earlier"));
    EXPECT_EQ(ok.rc, 0);
    EXPECT_TRUE(ok.untouched);
    EXPECT_EQ(ok.error, "earlier");
    EXPECT_TRUE(password_is("alice", "new-Pw1"));

    auto none = change_password(alice, "new-Pw2", nullptr);
    EXPECT_EQ(none.rc, 0);
    EXPECT_EQ(none.error, std::nullopt);
    EXPECT_TRUE(password_is("alice", "new-Pw2"));

    znadmin_control_fail_nth("user_setpassword", 1, 0, 0x42, "password refused");
    size_t mark = trace_mark();
    auto refused = change_password(alice, "new-Pw3", strdup("earlier"));
    EXPECT_EQ(refused.rc, 4);
    EXPECT_EQ(refused.error, "password refused");
    // The refused third password leaves the second one in force.
    EXPECT_TRUE(password_is("alice", "new-Pw2"));
    EXPECT_EQ(trace_from(mark),
              (Lines{"ChangePassword(): entry (alice).",
                     "ChangePassword(): error changing password: password refused (66)",
                     "ChangePassword(): exit. rc = 4"}));
}

/* Refused listings and deletions are reported, since stale logins may remain;
 * the later steps run all the same. */
TEST_P(AccountTest, RefusedListingOrDeletionIsReported) {
    provision_alice();
    AdapterUser *alice = sign_in("alice");

    // Without a listing there is nothing to delete, so the old logins stay beside the new one.
    // Unlike a refused creation, this does not start an undo.
    znadmin_control_fail_nth("ssocred_list", 1, 0, 0x61, "listing refused");
    size_t mark = trace_mark();
    HostUserInfo listing(ACCOUNT_UNKNOWN, std::vector<Credential>{cred("UX", "px", "X")},
                         "new-Pw1");
    auto r = set_user_info(alice, listing.get());
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.error, "listing refused");
    // The five provisioned logins plus X, six in total; the second half of the test starts from
    // this state.
    Stored expected = untouched_alice;
    expected.push_back({"SiebelCred-X", "UX", "px"});
    EXPECT_EQ(listed(registry.credentials("alice")), listed(expected));
    EXPECT_TRUE(password_is("alice", "new-Pw1"));
    EXPECT_EQ(trace_from(mark),
              (Lines{"SecuritySetUserInfo8(): entry (alice).",
                     "SecuritySetUserInfo8(): error listing credentials: listing refused (97)",
                     "ChangePassword(): entry (alice).", "ChangePassword(): exit. rc = 0",
                     "SecuritySetUserInfo8(): exit. rc = 5"}));

    /* The second of the four prefixed deletions is refused; the others and
     * the creation go through. */
    znadmin_control_fail_nth("ssocred_delete", 2, 0, 0x62, "deletion refused");
    mark = trace_mark();
    HostUserInfo deletion(ACCOUNT_UNKNOWN, std::vector<Credential>{cred("UY", "py", "Y")});
    r = set_user_info(alice, deletion.get());
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.error, "deletion refused");
    // The deletions run over A, B, C and X. The second one is refused, so B stays while the other
    // three go, and Y is created next to it.
    EXPECT_EQ(listed(registry.credentials("alice")),
              listed(Stored{{"Mail", "alice@mail", "mail-pw"},
                            {"SiebelCred-B", "UB", "pb"},
                            {"siebelcred-D", "UD", "pd"},
                            {"SiebelCred-Y", "UY", "py"}}));
    EXPECT_EQ(trace_from(mark),
              (Lines{"SecuritySetUserInfo8(): entry (alice).",
                     "SecuritySetUserInfo8(): error deleting credential: deletion refused (98)",
                     "SecuritySetUserInfo8(): exit. rc = 5"}));
}

TEST_P(AccountTest, NullUserInfoChangesNothing) {
    provision_alice();
    AdapterUser *alice = sign_in("alice");
    uint64_t calls = writing_calls();
    // The marker is passed in so that the test can tell a message set to null from one left alone.
    // A null info clears the message, whereas a switched-off export does not touch it.
    auto r = set_user_info(alice, nullptr, kUnsetMessage);
    EXPECT_EQ(r.rc, 0);
    EXPECT_FALSE(r.untouched);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(writing_calls(), calls);
}

TEST_P(AccountTest, WithoutPoolNothingIsWritten) {
    provision_alice();
    mark_baseline();
    // Alice signs in while the pool still exists, so her record is valid and the missing pool is
    // the only reason for the refusals below.
    AdapterUser *alice = sign_in("alice");
    drop_pool();
    size_t mark = trace_mark();

    auto password = change_password(alice, "new-Pw1", kUnsetMessage);
    EXPECT_EQ(password.rc, 4);
    EXPECT_TRUE(password.untouched);

    // With a pool this info would suspend alice, remove her three prefixed logins and change her
    // password, so each unchanged value below is evidence.
    HostUserInfo info(ACCOUNT_SUSPENDED, std::vector<Credential>{}, "new-Pw1");
    auto r = set_user_info(alice, info.get());
    EXPECT_EQ(r.rc, 5);
    EXPECT_EQ(r.error, std::nullopt);
    // A null info succeeds even without a pool, because there is nothing to do that would need
    // one.
    auto null_info = set_user_info(alice, nullptr);
    EXPECT_EQ(null_info.rc, 0);
    EXPECT_EQ(null_info.error, std::nullopt);

    EXPECT_EQ(alice->account_status, ACCOUNT_ACTIVE);
    EXPECT_EQ(registry.user_valid("alice"), 1);
    EXPECT_EQ(listed(registry.credentials("alice")), listed(untouched_alice));
    EXPECT_TRUE(password_is("alice", "old-Pw1"));
    // The second call shows no ChangePassword lines: it gives up before the steps begin and does
    // not fail through them one by one.
    EXPECT_EQ(
        trace_from(mark),
        (Lines{"ChangePassword(): entry (alice).", "ChangePassword(): exit. rc = 4",
               "SecuritySetUserInfo8(): entry (alice).", "SecuritySetUserInfo8(): exit. rc = 5",
               "SecuritySetUserInfo8(): entry (alice).", "SecuritySetUserInfo8(): exit. rc = 0"}));
}

/* The record of a failed login names nobody: every export that would ask the
 * registry about that user refuses without a registry call or a message. */
TEST_P(AccountTest, FailedLoginRecordIsRefusedWithoutRegistryCall) {
    provision_alice();
    AdapterUser *ghost = failed_login("ghost");
    // The record exists although the login failed, and it is dereferenced further down, hence the
    // assertion.
    ASSERT_NE(ghost, nullptr);
    uint64_t calls = writing_calls();
    size_t mark = trace_mark();

    auto roles = get_roles(ghost);
    EXPECT_EQ(roles.rc, 3);
    EXPECT_EQ(roles.roles, std::nullopt);
    EXPECT_EQ(roles.error, std::nullopt);

    // Even when it refuses, the reader hands out a record, with the unknown status and a null
    // credential array, so callers must go by the result code.
    auto info = get_user_info(ghost);
    EXPECT_EQ(info.rc, 5);
    EXPECT_TRUE(info.has_record);
    EXPECT_EQ(info.status, ACCOUNT_UNKNOWN);
    EXPECT_TRUE(info.credentials_null);
    EXPECT_EQ(info.error, std::nullopt);

    auto password = change_password(ghost, "new-Pw1", nullptr);
    EXPECT_EQ(password.rc, 4);
    EXPECT_EQ(password.error, std::nullopt);

    HostUserInfo update(ACCOUNT_ACTIVE, std::vector<Credential>{cred("U", "p", "A")}, "new-Pw1");
    auto set = set_user_info(ghost, update.get());
    EXPECT_EQ(set.rc, 5);
    EXPECT_EQ(set.error, std::nullopt);
    // The requested active status must not find its way into the record of a user who was not let
    // in.
    EXPECT_EQ(ghost->account_status, ACCOUNT_UNKNOWN);

    EXPECT_EQ(writing_calls(), calls);
    // The user name in the record is null and is traced as (null). The lines are compared exactly,
    // and the entry line of SecurityGetRoles8 has no full stop, unlike the others.
    EXPECT_EQ(
        trace_from(mark),
        (Lines{"SecurityGetRoles8(): entry ((null))", "SecurityGetRoles8(): exit. rc = 3",
               "GetUserInfo(): entry ((null)).", "GetUserInfo(): exit. rc = 5",
               "ChangePassword(): entry ((null)).", "ChangePassword(): exit. rc = 4",
               "SecuritySetUserInfo8(): entry ((null)).", "SecuritySetUserInfo8(): exit. rc = 5"}));
}

// The TEST_P bodies above run just for the parameters supplied here; without this line none of
// them would be executed.
INSTANTIATE_STORAGES(AccountTest);

} /* namespace */
