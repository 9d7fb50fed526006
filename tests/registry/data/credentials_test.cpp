/* SecurityGetCredentials8 and SecurityGetUserInfo8 end to end: libTavrel.so
 * loaded with dlopen, real stored credentials in a registry file and in a
 * directory (every suite runs on both storages). */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "data_support.h"
#include "trace_file.h"
#include "vxadminapi_control.h"

namespace {

using tavrel_data::cred;
using tavrel_data::Credential;
using tavrel_data::DataTest;
using tavrel_registry::Params;
using tavrel_registry::StorageCaseTest;
using tavrel_registry::StorageTest;
using Lines = std::vector<std::string>;

class CredentialsTest : public StorageTest<DataTest> {};

// Each decoy differs from the wanted credential in exactly one respect and has a username of its
// own, so a lookup that is too loose shows in the returned record which rule it broke. The id that
// must be asked for is "SiebelCred-" followed by "ServerDataSrc", type 0, letter case respected.
TEST_P(CredentialsTest, AsksForPrefixPlusDataSourceWithResourceTypeZero) {
    registry.add_user("alice");
    /* Decoys: the same id under another resource type, the bare name, and
     * the id in other letter case. */
    registry.set_credential("alice", "SiebelCred-ServerDataSrc", "WRONG_TYPE", "x", 1);
    // This one would be found if the adapter asked for the data source without putting the prefix
    // in front.
    registry.set_credential("alice", "ServerDataSrc", "WRONG_BARE", "x");
    registry.set_credential("alice", "siebelcred-ServerDataSrc", "WRONG_CASE", "x");
    registry.set_credential("alice", "SiebelCred-ServerDataSrc", "ALICE_DB", "s3cret-Pw");
    AdapterUser *alice = sign_in("alice");
    // The counter runs on across calls, so the test compares the difference: exactly one fetch,
    // with no second try under another id or type.
    uint64_t gets = znadmin_control_call_count("ssocred_get");
    // Taken after the login, so that the lines the login writes stay out of the comparison.
    size_t mark = trace_mark();

    auto r = get_credentials(alice, "ServerDataSrc");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.credential, cred("ALICE_DB", "s3cret-Pw", "ServerDataSrc"));
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(znadmin_control_call_count("ssocred_get") - gets, 1u);
    // The password is traced as five asterisks whatever its length; "s3cret-Pw" has nine
    // characters.
    EXPECT_EQ(trace_from(mark),
              (Lines{"SecurityGetCredentials8(): entry (alice,ServerDataSrc)",
                     "SecurityGetCredentials8(): exit. rc = 0",
                     "SecurityGetCredentials8(): credentials are (ALICE_DB,*****)"}));
    // Searches the whole file and not only the part after the mark, so a password written during
    // the login would be found too.
    EXPECT_EQ(tavrel_test::read_file(trace_path).find("s3cret-Pw"), std::string::npos);
}

/* The four rows of the fall-back to the default credential user. */
struct FallBackCase {
    // Used only to label the row in test output.
    const char *name;
    bool user_has;    /* alice keeps her own credential */
    bool default_set; /* "defaultcredentialuserid" = "shared" */
    bool default_has; /* "shared" keeps one under the same id */
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FallBackCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const FallBackCase &c, std::ostream *out) { *out << c.name; }

class FallBackTest : public StorageCaseTest<FallBackCase, DataTest> {};

// The expected trace grows along the same branches the adapter takes: own lookup, then, only if
// that fails and a default user is set, a second lookup under the default user. Comparing the
// complete list also proves that no further lookup was made.
TEST_P(FallBackTest, FollowsTheTable) {
    const FallBackCase &c = row();
    const char *id = "SiebelCred-ServerDataSrc";
    // Both users exist in every row, so a failed lookup can only come from the missing credential
    // and not from a missing user.
    registry.add_user("alice");
    registry.add_user("shared");
    /* The registry's own answers for a missing credential, asked before the
     * credentials are stored. */
    std::string first = missing_credential_message(id, "alice");
    // Kept apart from the first message because the rows differ in which of the two must reach the
    // host.
    std::string second = missing_credential_message(id, "shared");
    if (c.user_has) registry.set_credential("alice", id, "ALICE_DB", "alice-pw");
    if (c.default_has) registry.set_credential("shared", id, "SHARED_DB", "shared-pw");
    Params params = default_params();
    // In the other rows the parameter is not given by the test at all.
    if (c.default_set) params.set("defaultcredentialuserid", "shared");
    AdapterUser *alice = sign_in("alice", params);
    size_t mark = trace_mark();

    auto r = get_credentials(alice, "ServerDataSrc");

    Lines expected{"SecurityGetCredentials8(): entry (alice,ServerDataSrc)"};
    // In the row UserHasOne "shared" has a credential as well, yet neither SHARED_DB nor a second
    // search may appear: the user's own credential wins.
    if (c.user_has) {
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.credential, cred("ALICE_DB", "alice-pw", "ServerDataSrc"));
        EXPECT_EQ(r.error, std::nullopt);
        expected.push_back("SecurityGetCredentials8(): exit. rc = 0");
        expected.push_back("SecurityGetCredentials8(): credentials are (ALICE_DB,*****)");
    } else {
        expected.push_back("SecurityGetCredentials8(): by user failed: " + first);
        // In this row "shared" does hold a credential, but without the parameter nobody looks
        // there and the call ends with 7.
        if (!c.default_set) {
            EXPECT_EQ(r.rc, 7);
            EXPECT_EQ(r.credential, std::nullopt);
            EXPECT_EQ(r.error, first);
            expected.push_back("SecurityGetCredentials8(): exit. rc = 7");
        } else {
            expected.push_back("SecurityGetCredentials8(): searching by default user id.");
            if (c.default_has) {
                EXPECT_EQ(r.rc, 0);
                EXPECT_EQ(r.credential, cred("SHARED_DB", "shared-pw", "ServerDataSrc"));
                // A successful fall-back does not clear the message of the failed first lookup. A
                // host can therefore get rc 0 together with a message it has to release, and must
                // judge success by rc alone.
                EXPECT_EQ(r.error, first);
                expected.push_back("SecurityGetCredentials8(): exit. rc = 0");
                expected.push_back("SecurityGetCredentials8(): credentials are (SHARED_DB,*****)");
            } else {
                EXPECT_EQ(r.rc, 7);
                EXPECT_EQ(r.credential, std::nullopt);
                // When both lookups fail, the message of the second one replaces that of the first
                // in the output; the first survives only in the trace.
                EXPECT_EQ(r.error, second);
                expected.push_back("SecurityGetCredentials8(): by default user failed: " + second);
                expected.push_back("SecurityGetCredentials8(): exit. rc = 7");
            }
        }
    }
    EXPECT_EQ(trace_from(mark), expected);
    std::string file = tavrel_test::read_file(trace_path);
    EXPECT_EQ(file.find("alice-pw"), std::string::npos);
    EXPECT_EQ(file.find("shared-pw"), std::string::npos);
}

// The flags are user_has, default_set and default_has. NeitherHasOne, for example, is false, true,
// false: the own lookup fails, the default user is searched and fails too, and the result is 7
// with the message for "shared".
INSTANTIATE_STORAGE_CASES(Rows, FallBackTest,
                          ::testing::Values(FallBackCase{"UserHasOne", true, true, true},
                                            FallBackCase{"DefaultUserHasOne", false, true, true},
                                            FallBackCase{"NoDefaultUser", false, false, true},
                                            FallBackCase{"NeitherHasOne", false, true, false}));

// Both users hold a matching credential, so the failures below can only come from the missing
// contexts.
TEST_P(CredentialsTest, WithoutPoolGivesSevenAndFive) {
    registry.add_user("alice");
    registry.add_user("shared");
    registry.set_credential("alice", "SiebelCred-ServerDataSrc", "ALICE_DB", "pw");
    registry.set_credential("shared", "SiebelCred-ServerDataSrc", "SHARED_DB", "pw");
    // Has to come before sign_in(), which marks the baseline itself if nobody has. A baseline
    // taken after the login would include the pool's contexts, and the check in TearDown would
    // then fail because drop_pool() leaves none.
    mark_baseline(); /* nothing lives before the adapter starts, nor after the pool is gone */
    Params params = default_params();
    params.set("defaultcredentialuserid", "shared");
    AdapterUser *alice = sign_in("alice", params);
    drop_pool();
    size_t mark = trace_mark();

    auto r = get_credentials(alice, "ServerDataSrc");
    EXPECT_EQ(r.rc, 7);
    EXPECT_EQ(r.credential, std::nullopt);
    // No registry call was made that could supply a message, so the output is null and the trace
    // shows "(null)". The fall-back is still tried, which is why the trace below holds two failed
    // lookups.
    EXPECT_EQ(r.error, std::nullopt);

    auto info = get_user_info(alice);
    EXPECT_EQ(info.rc, 5);
    // Code 5 does not mean that there is no record: the host still gets one, with the account
    // status from the login, and has to release it.
    EXPECT_TRUE(info.has_record);
    EXPECT_EQ(info.status, ACCOUNT_ACTIVE);
    EXPECT_TRUE(info.credentials_null);
    EXPECT_EQ(info.error, std::nullopt);

    EXPECT_EQ(trace_from(mark),
              (Lines{"SecurityGetCredentials8(): entry (alice,ServerDataSrc)",
                     "SecurityGetCredentials8(): by user failed: (null)",
                     "SecurityGetCredentials8(): searching by default user id.",
                     "SecurityGetCredentials8(): by default user failed: (null)",
                     "SecurityGetCredentials8(): exit. rc = 7", "GetUserInfo(): entry (alice).",
                     "GetUserInfo(): exit. rc = 5"}));
}

/* The record of a failed login, or no record at all, names nobody: no fetch
 * and no fall-back, so a host that goes on after a failed login gets no
 * login, not even the shared one. */
TEST_P(CredentialsTest, RecordWithoutUserNameGetsNoLoginAtAll) {
    registry.add_user("alice");
    registry.add_user("shared");
    registry.set_credential("shared", "SiebelCred-ServerDataSrc", "SHARED_DB", "shared-pw");
    Params params = default_params();
    params.set("defaultcredentialuserid", "shared");
    sign_in("alice", params);
    // "ghost" was never added, so its login fails but still yields a record, one whose username is
    // null. The null pointer stands for a host that passes no record. Both must behave alike, so
    // one expected trace serves for both.
    const AdapterUser *records[] = {failed_login("ghost"), nullptr};
    for (const AdapterUser *record : records) {
        SCOPED_TRACE(record != nullptr ? "failed login" : "no record");
        uint64_t gets = znadmin_control_call_count("ssocred_get");
        size_t mark = trace_mark();

        auto r = get_credentials(record, "ServerDataSrc");
        EXPECT_EQ(r.rc, 7);
        EXPECT_EQ(r.credential, std::nullopt);
        EXPECT_EQ(r.error, std::nullopt);
        auto info = get_user_info(record);
        EXPECT_EQ(info.rc, 5);
        EXPECT_TRUE(info.credentials_null);

        // An unchanged counter shows that the registry was not even asked, which the return code
        // alone could not tell.
        EXPECT_EQ(znadmin_control_call_count("ssocred_get"), gets);
        // The line "searching by default user id." must be absent, although "shared" is configured
        // at the first login and has a matching credential.
        EXPECT_EQ(trace_from(mark),
                  (Lines{"SecurityGetCredentials8(): entry ((null),ServerDataSrc)",
                         "SecurityGetCredentials8(): by user failed: (null)",
                         "SecurityGetCredentials8(): exit. rc = 7",
                         "GetUserInfo(): entry ((null)).", "GetUserInfo(): exit. rc = 5"}));
    }
}

INSTANTIATE_STORAGES(CredentialsTest);

class UserInfoTest : public StorageTest<DataTest> {};

// Alice has two credentials with the prefix and one whose prefix differs in letter case, which
// must be left out. Bob has only one without the prefix, for the case where nothing matches.
TEST_P(UserInfoTest, CollectsThePrefixedCredentialsInListingOrder) {
    registry.add_user("alice");
    registry.set_credential("alice", "SiebelCred-ServerDataSrc", "ALICE_DB", "db-pw");
    registry.set_credential("alice", "siebelcred-Other", "OTHER", "other-pw");
    registry.set_credential("alice", "SiebelCred-GatewayDataSrc", "ALICE_GW", "gw-pw");
    registry.add_user("bob");
    registry.set_credential("bob", "Mail", "bob", "mail-pw");
    AdapterUser *alice = sign_in("alice");
    AdapterUser *bob = sign_in("bob");
    /* The status is the one found at login, not asked again. */
    registry.set_user_valid("alice", false);
    size_t mark = trace_mark();

    auto r = get_user_info(alice);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.status, ACCOUNT_ACTIVE);
    // This flag covers the record's password field as well as the two reserved ones: all three
    // must be null.
    EXPECT_TRUE(r.unused_words_zero);
    // Both sides go through listed() because only the file storage promises an order for the
    // listing.
    EXPECT_EQ(listed(r.credentials),
              listed(std::vector<Credential>{cred("ALICE_DB", "db-pw", "ServerDataSrc"),
                                             cred("ALICE_GW", "gw-pw", "GatewayDataSrc")}));
    EXPECT_EQ(r.error, std::nullopt);
    /* One traced lookup per credential, in the order the credentials came. */
    Lines trace = trace_from(mark);
    // Eight lines are the entry, three for each of the two nested lookups, and the exit. A fatal
    // check, because the code below relies on this layout.
    ASSERT_EQ(trace.size(), 8u) << testing::PrintToString(trace);
    EXPECT_EQ(trace.front(), "GetUserInfo(): entry (alice).");
    EXPECT_EQ(trace.back(), "GetUserInfo(): exit. rc = 0");
    // The lines between entry and exit are cut into groups of three, positions 1 to 3 and 4 to 6.
    // Comparing whole groups lets the credentials come in either order, but keeps the lines of one
    // lookup together and in sequence.
    std::vector<Lines> lookups;
    for (auto at = trace.begin() + 1; at + 3 < trace.end(); at += 3) {
        lookups.push_back(Lines(at, at + 3));
    }
    EXPECT_EQ(listed(lookups),
              listed(std::vector<Lines>{
                  {"SecurityGetCredentials8(): entry (alice,ServerDataSrc)",
                   "SecurityGetCredentials8(): exit. rc = 0",
                   "SecurityGetCredentials8(): credentials are (ALICE_DB,*****)"},
                  {"SecurityGetCredentials8(): entry (alice,GatewayDataSrc)",
                   "SecurityGetCredentials8(): exit. rc = 0",
                   "SecurityGetCredentials8(): credentials are (ALICE_GW,*****)"}}));

    /* No credential that carries the prefix: no array at all. */
    auto none = get_user_info(bob);
    EXPECT_EQ(none.rc, 0);
    EXPECT_TRUE(none.has_record);
    EXPECT_TRUE(none.credentials_null);
    EXPECT_EQ(none.error, std::nullopt);
}

// Both ids must come back unshortened as data sources, including the one that begins with
// "SiebelCred-". The second half checks that a data source reported by the listing finds the same
// record when it is passed to get_credentials().
TEST_P(UserInfoTest, EmptyPrefixCountsEveryCredentialUnderItsWholeId) {
    registry.add_user("alice");
    registry.set_credential("alice", "ServerDataSrc", "ALICE_DB", "db-pw");
    registry.set_credential("alice", "SiebelCred-Mail", "ALICE_MAIL", "mail-pw");
    Params params = default_params();
    params.set("credentialtypeprefix", "");
    AdapterUser *alice = sign_in("alice", params);

    auto r = get_user_info(alice);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(listed(r.credentials),
              listed(std::vector<Credential>{cred("ALICE_DB", "db-pw", "ServerDataSrc"),
                                             cred("ALICE_MAIL", "mail-pw", "SiebelCred-Mail")}));
    auto one = get_credentials(alice, "ServerDataSrc");
    EXPECT_EQ(one.rc, 0);
    EXPECT_EQ(one.credential, cred("ALICE_DB", "db-pw", "ServerDataSrc"));
}

// GetUserInfo makes one listing and then a nested fetch for each of the four credentials, all
// through the pool. If it still held the only context during a nested fetch, that fetch would have
// to wait for a context that cannot come back.
TEST_P(UserInfoTest, PoolOfOneContextCompletesWithoutWaiting) {
    registry.add_user("alice");
    for (const char *ds : {"One", "Two", "Three", "Four"}) {
        // The data source doubles as the username, so each record shows which credential it was
        // made from. The temporary string lives until the call returns, so passing its c_str() is
        // enough.
        registry.set_credential("alice", (std::string("SiebelCred-") + ds).c_str(), ds, "pw");
    }
    Params params = default_params();
    params.set("contextpoolsize", "1");
    AdapterUser *alice = sign_in("alice", params);
    // Confirms that the parameter took effect; with a second context in the pool, one held too
    // long would go unnoticed.
    ASSERT_EQ(tavrel_registry::live_contexts(), 1);
    // Created after the login, so that only delays during GetUserInfo are counted.
    tavrel_registry::DelayRecorder delays; /* a wait would show as a delay */

    auto r = get_user_info(alice);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(
        listed(r.credentials),
        listed(std::vector<Credential>{cred("One", "pw", "One"), cred("Two", "pw", "Two"),
                                       cred("Three", "pw", "Three"), cred("Four", "pw", "Four")}));
    EXPECT_EQ(delays.count(), 0u);
}

/* A credential whose nested fetch fails is left out: the records that were
 * fetched come first, in listing order, then the null that ends the array. */
TEST_P(UserInfoTest, FailedNestedFetchIsLeftOut) {
    registry.add_user("alice");
    registry.set_credential("alice", "SiebelCred-A", "UA", "pa");
    registry.set_credential("alice", "SiebelCred-B", "UB", "pb");
    registry.set_credential("alice", "SiebelCred-C", "UC", "pc");
    AdapterUser *alice = sign_in("alice");
    /* The fetches follow the registry's listing, whose order only the file
     * promises: the expected records are built from it. */
    std::vector<Credential> in_order;
    // Each stored row holds the resource id, the username and the password, in this order.
    // Skipping the 11 characters of the prefix turns "SiebelCred-A" into the data source "A".
    for (const auto &stored : registry.credentials("alice")) {
        in_order.push_back(
            cred(stored[1].c_str(), stored[2].c_str(), stored[0].c_str() + strlen("SiebelCred-")));
    }
    // Fatal, because the loop below indexes up to the third record.
    ASSERT_EQ(in_order.size(), 3u);

    // Counts fetches from 1, so 2 refuses in_order[1]. Failing the middle one shows that the
    // records close up without a gap; failing the last one shows that the array ends earlier.
    for (uint32_t failing : {2u, 3u}) {
        SCOPED_TRACE(failing);
        const Credential &refused = in_order[failing - 1];
        std::string message = "refused " + *refused.data_source;
        std::vector<Credential> records = in_order;
        records.erase(records.begin() + (failing - 1));
        /* Only the last nested fetch's message is left in the output. */
        std::optional<std::string> error;
        // With failing = 2 the third fetch succeeds afterwards and leaves no message, so the
        // output is null. With failing = 3 nothing follows the refusal and its message remains.
        if (failing == 3) error = message;
        // The count starts anew here: in the second pass 3 means the third fetch of the coming
        // call, although fetches were already made in the first pass.
        znadmin_control_fail_nth("ssocred_get", failing, 0, 0x77, message.c_str());
        size_t mark = trace_mark();
        auto r = get_user_info(alice);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.credentials, records);
        EXPECT_EQ(r.error, error);
        Lines lines = trace_from(mark);
        // The refusal is traced exactly once, so the left-out credential can still be found in the
        // trace even when the output carries no message.
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "SecurityGetCredentials8(): by user failed: " + message),
                  1);
        EXPECT_EQ(lines.back(), "GetUserInfo(): exit. rc = 0");
    }

    /* Nothing fetched at all: no array. */
    znadmin_control_fail_always("ssocred_get", 0, 0x77, "refused");
    auto r = get_user_info(alice);
    // This failure stays in force until it is cleared, unlike one set for a single numbered call.
    znadmin_control_clear("ssocred_get");
    // Refused fetches never change the return code, even when all of them fail; a refused listing
    // does, as the next test shows.
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.has_record);
    EXPECT_TRUE(r.credentials_null);
    EXPECT_EQ(r.error, "refused");
}

// The stored credential makes sure that the null array comes from the refusal and not from an
// empty listing. No nested lookup may show up in the trace.
TEST_P(UserInfoTest, RefusedListingGivesFiveWithTheRegistryMessage) {
    registry.add_user("alice");
    registry.set_credential("alice", "SiebelCred-A", "UA", "pa");
    AdapterUser *alice = sign_in("alice");
    znadmin_control_fail_nth("ssocred_list", 1, 0, 0x1234, "listing refused");
    size_t mark = trace_mark();

    auto r = get_user_info(alice);
    EXPECT_EQ(r.rc, 5);
    EXPECT_TRUE(r.has_record);
    EXPECT_EQ(r.status, ACCOUNT_ACTIVE);
    EXPECT_TRUE(r.credentials_null);
    EXPECT_EQ(r.error, "listing refused");
    // The trace gives the registry's code in decimal: 0x1234 is 4096 + 512 + 48 + 4 = 4660. The
    // message handed to the host does not contain the code.
    EXPECT_EQ(trace_from(mark),
              (Lines{"GetUserInfo(): entry (alice).",
                     "GetUserInfo(): error retrieving credentials: listing refused (4660)",
                     "GetUserInfo(): exit. rc = 5"}));
}

INSTANTIATE_STORAGES(UserInfoTest);

} /* namespace */
