/* Allocation-sweep child for libTavrelLite.so: the whole host road, once,
 * with the nth adapter allocation failing (see sweep_child.h).
 *
 * Every export must answer one of the results its contract gives it, its
 * outputs must agree with that result, and as long as no allocation has
 * failed yet the answers must be exactly those of a fault-free run. */
#include <cstdio>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "sweep_child.h"
#include "temp_dir.h"

namespace {

using sweep::Checker;

/* Storage the outputs point to before a call, to tell "left alone" from
 * "written". */
AdapterUser sentinel_user;
// A non-null start value gives the null checks their meaning: error == nullptr can hold after a
// call only if the export itself stored null there.
char sentinel_text[] = "untouched";

// Asked after a call, this covers a failure inside that call as well as any earlier one, because
// main arms the injector once and the road does not reset it.
bool no_fault_yet() { return !tavrel_test::alloc_failure_happened(); }

// The entries point into the strings of `pairs`, so that vector must outlive the array and stay
// unchanged. The pair of nulls marks the end of the list.
std::vector<AdapterParam> host_array(
    const std::vector<std::pair<std::string, std::string>> &pairs) {
    std::vector<AdapterParam> array;
    for (const auto &pair : pairs) array.push_back({pair.first.c_str(), pair.second.c_str()});
    array.push_back({nullptr, nullptr});
    return array;
}

// Holds references only: the export table and the Checker belong to main and must outlive it.
struct Road {
    const host_kit::AdapterExports &api;
    Checker &check;
};

/* SecurityLogin8: always 0 and a null message; the record, when one is made,
 * holds a copy of the name (or no name, when that copy failed) and status 0. */
AdapterUser *login(Road &road, const char *name, const AdapterParam *params) {
    // Starting at the sentinel's address keeps three outcomes apart: output left alone, null
    // stored, or a record made.
    AdapterUser *user = &sentinel_user;
    char *error = sentinel_text;
    int32_t rc = road.api.Login(name, "ignored", params, &user, &error);
    std::string where = std::string("SecurityLogin8(") + (name != nullptr ? name : "null") + ")";
    road.check.expect(rc == RC_OK, where + " returned " + std::to_string(rc));
    road.check.expect(error == nullptr, where + " left a message");
    // An output left alone is required for a null name, but with a name it is accepted only once
    // an allocation has failed. Either way there is no record, so the caller gets null and has
    // nothing to use.
    if (name == nullptr || user == &sentinel_user) {
        road.check.expect(user == &sentinel_user, where + " wrote the user output for a null name");
        road.check.expect(name == nullptr || !no_fault_yet(),
                          where + " made no record without a fault");
        return nullptr;
    }
    road.check.expect(user != nullptr, where + " stored a null record");
    if (user == nullptr) return nullptr;
    road.check.expect(user->account_status == ACCOUNT_UNKNOWN, where + " status is not 0");
    if (user->username != nullptr) {
        road.check.expect(sweep::text_is(user->username, name), where + " copied the wrong name");
    } else {
        // A record without a name is still returned, so the road goes on with it; the later checks
        // accept missing logins when username is null.
        road.check.expect(!no_fault_yet(), where + " lost the name without a fault");
    }
    // Pointers are compared, not texts: the getter must return the record's own pointer, which
    // also covers a record whose name is null.
    road.check.expect(road.api.GetUsername(user) == user->username,
                      "SecurityGetUsername8 is not the record's pointer");
    road.check.expect(road.api.GetAccountStatus(user) == ACCOUNT_UNKNOWN,
                      "SecurityGetAccountStatus8 is not 0");
    // The record passes to the caller, which must release it after its last use.
    return user;
}

/* What a credential for one data source may hold: its login's two texts, or
 * (for the gateway, whose settings may have been left out by a failed copy)
 * nothing in their place. */
struct Login {
    const char *password;
    const char *username;
    bool may_lack_fields; /* a field may be null once a fault has happened */
};

// A null field passes only when may_be_null is set, but a wrong text fails in either case: a lost
// "gw-secret" can be excused, a damaged one cannot.
bool field_ok(const char *field, const char *expected, bool may_be_null) {
    if (field == nullptr) return may_be_null;
    return sweep::text_is(field, expected);
}

/* SecurityGetCredentials8: 0 with a credential that matches `login`, or 7
 * with none; never a message. `login` null: the data source has no login for
 * this user. Returns the result. */
int32_t credentials(Road &road, const AdapterUser *user, const char *data_source,
                    const Login *login) {
    // The output starts non-null, so the check made on a failing result proves that the export
    // cleared it.
    AdapterCredential *credential = reinterpret_cast<AdapterCredential *>(sentinel_text);
    char *error = sentinel_text;
    int32_t rc = road.api.GetCredentials(user, data_source, &credential, &error);
    std::string where = std::string("SecurityGetCredentials8(") + data_source + ")";
    road.check.expect(rc == RC_OK || rc == RC_NO_CREDENTIAL,
                      where + " returned " + std::to_string(rc));
    road.check.expect(error == nullptr, where + " left a message");
    bool fault = !no_fault_yet();
    if (rc != RC_OK) {
        road.check.expect(credential == nullptr, where + " failed but handed out a credential");
        // Finding nothing is right when the data source has no login for this user; otherwise it
        // needs an excuse, either an earlier or present fault or a record that lost its name.
        road.check.expect(login == nullptr || fault || user->username == nullptr,
                          where + " found no login without a fault");
        return rc;
    }
    road.check.expect(credential != nullptr, where + " succeeded without a credential");
    if (credential == nullptr) return rc;
    // A fault is no excuse here: a failed allocation may take a login away but must not produce
    // one.
    road.check.expect(login != nullptr, where + " handed out a login that does not exist");
    if (login != nullptr) {
        // Both conditions are needed. After a fault a gateway credential with a null password
        // passes, while a server credential with a null password fails, since its Login has
        // may_lack_fields false.
        bool lax = login->may_lack_fields && fault;
        road.check.expect(field_ok(credential->password, login->password, lax),
                          where + " wrong password");
        road.check.expect(field_ok(credential->username, login->username, lax),
                          where + " wrong user name");
        // The comparison is case-sensitive against the caller's spelling, so asking for
        // "SERVERDATASRC" must give back "SERVERDATASRC".
        road.check.expect(sweep::text_is(credential->data_source, data_source),
                          where + " wrong data source");
    }
    host_kit::release_credential(road.api, credential);
    return rc;
}

/* SecurityGetUserInfo8: 0 with a record whose array holds the two logins (or
 * fewer once a fault has happened), or 5 with no record or no array. */
void user_info(Road &road, const AdapterUser *user, const Login *server, const Login *gateway) {
    AdapterUserInfo *info = reinterpret_cast<AdapterUserInfo *>(sentinel_text);
    char *error = sentinel_text;
    int32_t rc = road.api.GetUserInfo(user, nullptr, &info, &error);
    const std::string where = "SecurityGetUserInfo8";
    bool fault = !no_fault_yet();
    road.check.expect(rc == RC_OK || rc == RC_USERINFO_FAILED,
                      where + " returned " + std::to_string(rc));
    road.check.expect(error == nullptr, where + " left a message");
    // Even a failing call must write the output, either null or a record without an array.
    road.check.expect(info != reinterpret_cast<AdapterUserInfo *>(sentinel_text),
                      where + " left the output alone");
    road.check.expect(rc == RC_OK || fault, where + " failed without a fault");
    // The sentinel is tested again because expect() only records a failure and returns; without
    // this exit the code below would read the text buffer as a record.
    if (info == nullptr || info == reinterpret_cast<AdapterUserInfo *>(sentinel_text)) {
        road.check.expect(rc == RC_USERINFO_FAILED, where + " succeeded without a record");
        return;
    }
    road.check.expect(info->account_status == 0 && info->reserved1 == nullptr &&
                          info->reserved2 == nullptr && info->password == nullptr,
                      where + " record is not zero beside its array");
    if (rc != RC_OK) {
        road.check.expect(info->credentials == nullptr, where + " failed with an array");
    } else {
        road.check.expect(info->credentials != nullptr, where + " succeeded without an array");
    }
    if (info->credentials != nullptr) {
        // Only logins this user should have are counted: two for the administrator, one for the
        // guest, whose gateway is null.
        std::vector<const Login *> wanted;
        if (server != nullptr) wanted.push_back(server);
        if (gateway != nullptr) wanted.push_back(gateway);
        size_t seen = 0;
        for (AdapterCredential **slot = info->credentials; *slot != nullptr; ++slot) ++seen;
        road.check.expect(seen <= wanted.size(), where + " holds logins that do not exist");
        // Fewer logins than wanted are accepted after a fault or for a nameless record; more are
        // refused above in every case.
        road.check.expect(fault || user->username == nullptr || seen == wanted.size(),
                          where + " lost a login without a fault");
        // This read relies on the array having three slots however many logins it holds: with the
        // guest's single login, slot 0 is filled and slot 2 must still be null.
        road.check.expect(info->credentials[2] == nullptr, where + " third slot is not null");
        for (size_t i = 0; i < seen; ++i) {
            const AdapterCredential *credential = info->credentials[i];
            // Here the names must have exactly these spellings, since no caller's spelling is
            // passed in as it is for a single credential.
            const char *asked =
                sweep::text_is(credential->data_source, "ServerDataSrc")    ? "ServerDataSrc"
                : sweep::text_is(credential->data_source, "GatewayDataSrc") ? "GatewayDataSrc"
                                                                            : nullptr;
            road.check.expect(asked != nullptr,
                              where + " holds a login for an unknown data source");
            // The first letter is enough because asked is one of two known names or null. For the
            // guest a gateway entry selects the null gateway and fails the next check.
            const Login *login = asked == nullptr ? nullptr : asked[0] == 'S' ? server : gateway;
            road.check.expect(login != nullptr, where + " holds a login that does not exist");
            // Without an expected login there is nothing to compare the texts with, so only this
            // entry is skipped.
            if (login == nullptr) continue;
            bool lax = login->may_lack_fields && fault;
            road.check.expect(field_ok(credential->password, login->password, lax),
                              where + " wrong password");
            road.check.expect(field_ok(credential->username, login->username, lax),
                              where + " wrong user name");
        }
    }
    // Reached on success and on a failure that still made a record, so neither leaks.
    host_kit::release_user_info(road.api, info);
}

/* The exports that only answer: roles, set user info, change password. */
void fixed_answers(Road &road, AdapterUser *user) {
    char **roles = reinterpret_cast<char **>(sentinel_text);
    char *error = sentinel_text;
    int32_t rc = road.api.GetRoles(user, &roles, &error);
    // Unlike the checks above, these make no allowance for a fault: the answers must be the same
    // whichever allocation failed.
    road.check.expect(rc == RC_OK && roles == nullptr && error == nullptr,
                      "SecurityGetRoles8 answer");

    AdapterCredential entry = {const_cast<char *>("host-pw"), const_cast<char *>("ServerDataSrc"),
                               const_cast<char *>("hostuser")};
    AdapterCredential *entries[] = {&entry, nullptr};
    // The status differs from the record's ACCOUNT_UNKNOWN on purpose, so the check after the call
    // would notice if it were copied into the user.
    AdapterUserInfo info = {ACCOUNT_SUSPENDED, nullptr, entries, nullptr,
                            const_cast<char *>("new-pw")};
    error = sentinel_text;
    rc = road.api.SetUserInfo(user, nullptr, &info, &error);
    road.check.expect(rc == RC_NOT_OFFERED && error == nullptr, "SecuritySetUserInfo8 answer");
    road.check.expect(user->account_status == ACCOUNT_UNKNOWN,
                      "SecuritySetUserInfo8 changed the record");

    // The previous call should have left null here, so the sentinel is put back; otherwise an
    // untouched output would pass as a cleared one.
    error = sentinel_text;
    rc = road.api.ChangePassword(user, "new-pw", &error);
    road.check.expect(rc == RC_NOT_OFFERED && error == nullptr, "SecurityChangePassword8 answer");
}

} /* namespace */

int main(int argc, char **argv) {
    sweep::ChildOptions options;
    if (!sweep::parse_child_options(argc, argv, &options)) return sweep::kUsage;
    tavrel_test::TempDir dir;
    host_kit::AdapterExports api;
    if (!sweep::load("libTavrelLite.so", &api)) return sweep::kUsage;
    Checker check;
    Road road{api, check};

    // The list begins with an empty entry and spells OpsUser unlike the login opsuser, so
    // recognising the administrator means getting past the empty entry and ignoring case.
    std::vector<std::pair<std::string, std::string>> first = {
        {"gatewaydatasrcusername", "gwuser"},
        {"gatewaydatasrcpassword", "gw-secret"},
        {"administrators", ",ops,OpsUser"},
        {"serverdatasrcusername", "dbuser"},
        {"serverdatasrcpassword", "db-secret"}};
    // The gateway and administrators entries are left out, so anything kept from the first
    // configuration would show up as a gateway login for the guest.
    std::vector<std::pair<std::string, std::string>> second = {
        {"serverdatasrcusername", "dbuser2"}, {"serverdatasrcpassword", "db-secret2"}};
    // This must come before host_array: inserting at the front moves the strings, and pointers
    // already taken from them could dangle.
    if (options.trace) {
        first.insert(first.begin(), {"tracefile", dir.file("trace.log")});
        second.insert(second.begin(), {"tracefile", dir.file("trace.log")});
    }
    std::vector<AdapterParam> first_array = host_array(first);
    std::vector<AdapterParam> second_array = host_array(second);
    // With false, a server login whose text could not be copied must be reported as missing, not
    // handed out half filled.
    const Login server = {"db-secret", "dbuser", false};
    const Login gateway = {"gw-secret", "gwuser", true};
    const Login server2 = {"db-secret2", "dbuser2", false};

    // Armed once the library is loaded and the arrays are built, so the injected failure can only
    // fall in the calls that follow.
    tavrel_test::alloc_fail_at(options.fail_at);
    check.expect(api.AdapterVersion() == ADAPTER_VERSION, "SecurityAdapterVersion");

    /* An administrator under the first configuration. */
    AdapterUser *admin = login(road, "opsuser", first_array.data());
    // A login that made no record skips only this user's calls; the road continues with the next
    // login, as a host would.
    if (admin != nullptr) {
        (void)credentials(road, admin, "ServerDataSrc", &server);
        (void)credentials(road, admin, "GatewayDataSrc", &gateway);
        (void)credentials(road, admin, "NoSuchSrc", nullptr);
        user_info(road, admin, &server, &gateway);
        fixed_answers(road, admin);
    }

    /* The second configuration replaces the first: no administrators now. */
    AdapterUser *guest = login(road, "guest", second_array.data());
    // The upper-case name must find the same login as "ServerDataSrc", now with the second
    // configuration's texts.
    if (guest != nullptr) {
        (void)credentials(road, guest, "SERVERDATASRC", &server2);
        (void)credentials(road, guest, "GatewayDataSrc", nullptr);
        user_info(road, guest, &server2, nullptr);
    }
    /* Logins without parameters, and without a name. */
    AdapterUser *later = login(road, "later", nullptr);
    // A null parameter array must leave the second configuration in force, so dbuser2 is still
    // expected.
    if (later != nullptr) (void)credentials(road, later, "ServerDataSrc", &server2);
    (void)login(road, nullptr, first_array.data());

    // The records are held across the later logins and given back here, before the status is
    // taken; a login that made no record passes null.
    host_kit::release_user(api, admin);
    host_kit::release_user(api, guest);
    host_kit::release_user(api, later);
    // Taken after the releases, so the status covers the whole road. With n = 0 and every check
    // holding it is kClean, and the line printed below ends in injected=0.
    int status = sweep::finish(check);
    std::printf("allocations=%llu injected=%d\n",
                static_cast<unsigned long long>(tavrel_test::alloc_calls()),
                tavrel_test::alloc_failure_happened() ? 1 : 0);
    return status;
}
