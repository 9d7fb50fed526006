/* Allocation-sweep child for libTavrel.so: the whole host road, once, on a
 * registry file of its own, with the nth adapter allocation failing (see
 * sweep_child.h).
 *
 * Every export must answer one of the results its contract gives it, its
 * outputs must agree with that result (a success hands out complete records
 * with the registry's data, never a partial one), and as long as no
 * allocation has failed the answers must be exactly those of a fault-free
 * run. At the end the registry must hold what the successful writes put
 * there, and the adapter must hold no registry object beyond the pool's
 * contexts. */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "alloc_fault.h"
#include "kelmora_control.h"
#include "password_iv.h"
#include "registry_store.h"
#include "sweep_child.h"
#include "temp_dir.h"
#include "vxadminapi_control.h"

namespace {

using sweep::Checker;

// The same domain and administrator are written by provision and handed to the adapter as
// parameters in main, so a change here reaches both sides; a value changed on one side alone would
// make the first login fail without a fault.
const char kDomain[] = "corp";
const char kAdmin[] = "admin";
const char kAdminPassword[] = "Adm1n-S3cret!";
// Sent to the adapter as contextpoolsize and compared at the end with the number of live contexts,
// so both uses have to come from this one constant.
const int kPoolSize = 2;

// Output parameters start out pointing at these objects. An output still holding that address was
// not written, which a null start could not tell apart from an output set to null.
AdapterUser sentinel_user;
char sentinel_text[] = "untouched";

// The failure flag stays set once an allocation has failed, and the checks read it after the
// adapter call. A fault in an earlier call therefore also relaxes what later calls are held to.
bool no_fault_yet() { return !tavrel_test::alloc_failure_happened(); }

/* The registry every run starts from. alice holds two logins under the
 * credential prefix and one under another name, and two role groups beside
 * an ordinary one; bob is suspended; "shared" is the default credential user. */
bool provision(const std::string &path) {
    regstore *store = nullptr;
    char *error = nullptr;
    bool ok = regstore_open(path.c_str(), REGSTORE_OPEN_CREATE, &store, &error) == REGSTORE_OK;
    // The argument is evaluated before the lambda runs, so a registry call is still made after an
    // earlier one has failed. The result is sticky: one failure leaves ok false to the end.
    auto step = [&](int status) { ok = ok && status == REGSTORE_OK; };
    if (ok) {
        step(regstore_add_domain(store, kDomain, &error));
        step(regstore_add_admin(store, kDomain, kAdmin, kAdminPassword, &error));
        step(regstore_add_user(store, kDomain, "alice", "alice-pw", 1, &error));
        step(regstore_add_user(store, kDomain, "bob", "bob-pw", 0, &error));
        step(regstore_add_user(store, kDomain, "shared", "shared-pw", 1, &error));
        // This name lacks the SiebelCred- prefix, so it must not turn up in user_info. Being
        // stored first, it would be met before the two prefixed logins if the filter were missing.
        step(regstore_set_credential(store, kDomain, "alice", "OtherCred-X", 0, "x", "x-secret",
                                     &error));
        // The order of this login and the next one matters: user_info expects ServerDataSrc before
        // Reports.
        step(regstore_set_credential(store, kDomain, "alice", "SiebelCred-ServerDataSrc", 0,
                                     "dbuser", "db-secret", &error));
        step(regstore_set_credential(store, kDomain, "alice", "SiebelCred-Reports", 0, "rep",
                                     "rep-secret", &error));
        // This login belongs to shared and not to alice. main asks for Fallback as alice and
        // expects fb-secret, which can come only through the default credential user.
        step(regstore_set_credential(store, kDomain, "shared", "SiebelCred-Fallback", 0, "fb",
                                     "fb-secret", &error));
        // staff sits between the two prefixed groups, so roles sees both that it is left out and
        // that Admin still comes before Sales.
        for (const char *group : {"SiebelRole-Admin", "staff", "SiebelRole-Sales"}) {
            step(regstore_add_group(store, kDomain, group, &error));
            step(regstore_add_member(store, kDomain, group, "alice", &error));
        }
    }
    if (!ok)
        std::fprintf(stderr, "cannot provision the registry: %s\n", error != nullptr ? error : "?");
    std::free(error);
    regstore_close(store);
    return ok;
}

/* The key file's line and the administrator password encrypted under it, as
 * an administrator would configure them: AES-256-CBC with the adapter's IV,
 * in hexadecimal. */
const char kKeyHex[] = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

// Turns two digits at a time into one byte, so "0011" gives 0x00 and 0x11. An odd last digit is
// dropped, and std::stoi throws if a pair does not start with a hexadecimal digit.
std::vector<unsigned char> from_hex(const std::string &hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Returns an empty string when an OpenSSL step fails; main tests for that and stops before the
// sweep begins.
std::string encrypted_admin_password() {
    std::vector<unsigned char> key = from_hex(kKeyHex);
    std::vector<unsigned char> iv = from_hex(PASSWORD_INIT_VECTOR);
    // CBC padding adds up to one 16-byte block to the text. The array size is 14 with its
    // terminator, so the buffer has 46 bytes for a ciphertext of 16.
    std::vector<unsigned char> out(sizeof kAdminPassword + 32);
    int length = 0;
    int final_length = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The chain stops at the first failing step. The terminator is left out of the encrypted text,
    // so 13 bytes go in: the update writes none, as no block is full, and the final step writes
    // one padded block of 16 at offset length.
    bool ok = ctx != nullptr &&
              EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &length,
                                reinterpret_cast<const unsigned char *>(kAdminPassword),
                                static_cast<int>(sizeof kAdminPassword - 1)) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + length, &final_length) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::string();
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    // The high half of a byte comes first, so 0x3f becomes "3f". The 16 bytes of ciphertext give
    // 32 digits.
    for (int i = 0; i < length + final_length; ++i) {
        hex += digits[out[static_cast<size_t>(i)] >> 4];
        hex += digits[out[static_cast<size_t>(i)] & 15];
    }
    return hex;
}

// Bundles what the steps below share. Both members are references to locals of main, so a Road
// must not outlive them.
struct Road {
    const host_kit::AdapterExports &api;
    Checker &check;
};

/* Releases a message the adapter stored; checks it is a text. */
void take_message(Road &road, char *message, const std::string &where) {
    // Callers pass on non-null pointers, so what arrives is either a stored message or the
    // untouched marker. The marker is a static array and must not reach FreeErrMessage.
    if (message == sentinel_text) {
        road.check.expect(false, where + " left the message output alone");
        return;
    }
    road.api.FreeErrMessage(message);
}

/* SecurityLogin8 of a user the registry knows (`status` 1 or 2) or not (0).
 * A login either finds the user (0, a record with a copy of the name), finds
 * no such user (8, a record without a name), or has no connection or no
 * memory for a record (3, the user output left alone); an initialising one
 * with an encrypted password may also find no memory for the key (19).
 * Returns the record. */
AdapterUser *login(Road &road, const char *name, const AdapterParam *params, int32_t status) {
    AdapterUser *user = &sentinel_user;
    char *error = sentinel_text;
    int32_t rc = road.api.Login(name, "ignored", params, &user, &error);
    std::string where = std::string("SecurityLogin8(") + name + ")";
    // Read after the call, so it covers a failure inside this login as well as an earlier one.
    bool fault = !no_fault_yet();
    road.check.expect(
        rc == RC_OK || rc == RC_NO_CONNECTION || rc == RC_UNKNOWN_USER || rc == RC_NO_KEY,
        where + " returned " + std::to_string(rc));
    // This result is checked completely here and leaves early, because unlike the others it must
    // come with a null message and an unwritten user output.
    if (rc == RC_NO_KEY) {
        road.check.expect(params != nullptr, where + " returned 19 without parameters");
        road.check.expect(error == nullptr, where + " returned 19 with a message");
        road.check.expect(user == &sentinel_user, where + " returned 19 but wrote the user output");
        road.check.expect(fault, where + " returned 19 without a fault");
        return nullptr;
    }
    // After a fault this line accepts whichever known result came back. The next two lines still
    // hold then: alice must not be answered with 8, nor nobody with 0, however many allocations
    // failed.
    road.check.expect(rc == (status == 0 ? RC_UNKNOWN_USER : RC_OK) || fault,
                      where + " returned " + std::to_string(rc) + " without a fault");
    road.check.expect(rc != RC_UNKNOWN_USER || status == 0, where + " lost a known user");
    road.check.expect(rc != RC_OK || status != 0, where + " found an unknown user");
    if (rc == RC_OK) road.check.expect(error == nullptr, where + " succeeded with a message");
    if (error != nullptr) take_message(road, error, where);

    // The null returned here is what makes main try alice's login a second time.
    if (rc == RC_NO_CONNECTION) {
        road.check.expect(user == &sentinel_user, where + " returned 3 but wrote the user output");
        return nullptr;
    }
    road.check.expect(user != &sentinel_user && user != nullptr, where + " handed out no record");
    // Stops before the record is dereferenced; the failure has already been noted by the check
    // above.
    if (user == &sentinel_user || user == nullptr) return nullptr;
    if (rc == RC_OK) {
        road.check.expect(sweep::text_is(user->username, name),
                          where + " record has the wrong name");
        road.check.expect(user->account_status == status, where + " record has the wrong status");
    } else {
        road.check.expect(user->username == nullptr && user->account_status == ACCOUNT_UNKNOWN,
                          where + " record of an unknown user is not empty");
    }
    // Pointers are compared, not texts, so a getter that returned a fresh copy of the same name
    // would fail here.
    road.check.expect(road.api.GetUsername(user) == user->username,
                      "SecurityGetUsername8 is not the record's pointer");
    road.check.expect(road.api.GetAccountStatus(user) == user->account_status,
                      "SecurityGetAccountStatus8");
    return user;
}

// One expected login. The order is data source, password, username, which differs from the
// AdapterCredential initialisers in set_user_info, where the password comes first.
struct Login {
    const char *data_source;
    const char *password;
    const char *username;
};

// The null test comes first, so a missing credential compares as unequal instead of being
// dereferenced.
bool credential_is(const AdapterCredential *credential, const Login &login) {
    return credential != nullptr && sweep::text_is(credential->password, login.password) &&
           sweep::text_is(credential->username, login.username) &&
           sweep::text_is(credential->data_source, login.data_source);
}

/* SecurityGetCredentials8: 0 with the whole login, or 7 with none. */
void credentials(Road &road, const AdapterUser *user, const char *data_source, const Login *login) {
    // The cast marker serves for its address alone and is not read as a credential; the checks
    // compare it before the pointer is used.
    AdapterCredential *credential = reinterpret_cast<AdapterCredential *>(sentinel_text);
    char *error = sentinel_text;
    int32_t rc = road.api.GetCredentials(user, data_source, &credential, &error);
    std::string where = std::string("SecurityGetCredentials8(") + data_source + ")";
    road.check.expect(rc == RC_OK || rc == RC_NO_CREDENTIAL,
                      where + " returned " + std::to_string(rc));
    road.check.expect(rc == (login != nullptr ? RC_OK : RC_NO_CREDENTIAL) || !no_fault_yet(),
                      where + " returned " + std::to_string(rc) + " without a fault");
    // Here the output must be written on failure too, to null, whereas a login that returns 3 has
    // to leave its output alone.
    road.check.expect(credential != reinterpret_cast<AdapterCredential *>(sentinel_text),
                      where + " left the credential output alone");
    // This holds after a fault as well: a success with one text missing from the login is an
    // error, not a tolerated loss.
    if (rc == RC_OK) {
        road.check.expect(login != nullptr && credential_is(credential, *login),
                          where + " handed out a wrong login");
    } else {
        road.check.expect(credential == nullptr, where + " failed but handed out a credential");
    }
    // Only the marker is held back. A null credential, the normal outcome of result 7, goes
    // through the release helper too.
    if (credential != reinterpret_cast<AdapterCredential *>(sentinel_text))
        host_kit::release_credential(road.api, credential);
    if (error != nullptr) take_message(road, error, where);
}

/* SecurityGetRoles8: 0 with the user's roles in the registry's order (a role
 * that cannot be copied may be missing), or 3 with none. */
void roles(Road &road, const AdapterUser *user) {
    char **list = reinterpret_cast<char **>(sentinel_text);
    char *error = sentinel_text;
    int32_t rc = road.api.GetRoles(user, &list, &error);
    const std::string where = "SecurityGetRoles8";
    road.check.expect(rc == RC_OK || rc == RC_NO_CONNECTION,
                      where + " returned " + std::to_string(rc));
    road.check.expect(rc == RC_OK || !no_fault_yet(), where + " failed without a fault");
    road.check.expect(list != reinterpret_cast<char **>(sentinel_text),
                      where + " left the list output alone");
    if (list == reinterpret_cast<char **>(sentinel_text)) return;
    if (rc != RC_OK) road.check.expect(list == nullptr, where + " failed with a list");
    // Role names are expected without their SiebelRole- prefix, in the order provision added the
    // groups.
    const char *expected[] = {"Admin", "Sales"};
    // next is a position in expected that moves forward only, so the list must be a subsequence of
    // it. A list of just Sales moves next from 0 to 1, matches and leaves seen at 1, which passes
    // after a fault. Sales followed by Admin leaves next at 2, and Admin is reported.
    size_t next = 0;
    size_t seen = 0;
    for (char **role = list; role != nullptr && *role != nullptr; ++role, ++seen) {
        while (next < 2 && !sweep::text_is(*role, expected[next])) ++next;
        road.check.expect(
            next < 2,
            where + " handed out a role that is not the user's, or out of order: " + *role);
        if (next < 2) ++next;
    }
    road.check.expect(seen == 2 || !no_fault_yet(), where + " lost a role without a fault");
    host_kit::release_roles(road.api, list);
    if (error != nullptr) take_message(road, error, where);
}

/* SecurityGetUserInfo8: 0 with a record of the user's status and prefixed
 * logins (some may be missing after a fault), or 5. */
void user_info(Road &road, const AdapterUser *user) {
    AdapterUserInfo *info = reinterpret_cast<AdapterUserInfo *>(sentinel_text);
    char *error = sentinel_text;
    int32_t rc = road.api.GetUserInfo(user, nullptr, &info, &error);
    const std::string where = "SecurityGetUserInfo8";
    road.check.expect(rc == RC_OK || rc == RC_USERINFO_FAILED,
                      where + " returned " + std::to_string(rc));
    road.check.expect(rc == RC_OK || !no_fault_yet(), where + " failed without a fault");
    road.check.expect(info != reinterpret_cast<AdapterUserInfo *>(sentinel_text),
                      where + " left the output alone");
    if (info == reinterpret_cast<AdapterUserInfo *>(sentinel_text)) return;
    if (info == nullptr) {
        road.check.expect(rc == RC_USERINFO_FAILED, where + " succeeded without a record");
    } else {
        road.check.expect(info->account_status == user->account_status, where + " wrong status");
        road.check.expect(
            info->reserved1 == nullptr && info->reserved2 == nullptr && info->password == nullptr,
            where + " unused words are not zero");
        if (rc != RC_OK)
            road.check.expect(info->credentials == nullptr, where + " failed with an array");
        // The data sources are the resource names without SiebelCred-, in the order they were
        // stored.
        const Login expected[] = {{"ServerDataSrc", "db-secret", "dbuser"},
                                  {"Reports", "rep-secret", "rep"}};
        size_t next = 0;
        size_t seen = 0;
        // Uses the same forward matching as roles: a login may be skipped, but not repeated,
        // reordered or only half filled. The array ends at a null slot.
        for (AdapterCredential **slot = info->credentials; slot != nullptr && *slot != nullptr;
             ++slot, ++seen) {
            while (next < 2 && !credential_is(*slot, expected[next])) ++next;
            road.check.expect(next < 2, where + " holds a wrong login, or out of order");
            if (next < 2) ++next;
        }
        // With no login to report the array itself must be null; an array whose first slot is null
        // is rejected even after a fault.
        road.check.expect(info->credentials == nullptr || seen > 0,
                          where + " handed out an empty array");
        road.check.expect(seen == 2 || !no_fault_yet(), where + " lost a login without a fault");
    }
    host_kit::release_user_info(road.api, info);
    if (error != nullptr) take_message(road, error, where);
}

/* SecuritySetUserInfo8 with the status, two logins and a password. Returns
 * the result. */
int32_t set_user_info(Road &road, AdapterUser *user) {
    // The values differ from the provisioned ones, so check_registry can tell a completed write
    // from old data. The casts are needed because the adapter's fields are pointers to non-const
    // char.
    AdapterCredential server = {const_cast<char *>("db-secret2"),
                                const_cast<char *>("ServerDataSrc"), const_cast<char *>("dbuser2")};
    AdapterCredential extra = {const_cast<char *>("new-secret"), const_cast<char *>("NewSrc"),
                               const_cast<char *>("newuser")};
    // The null entry ends the list, as no count is passed.
    AdapterCredential *entries[] = {&server, &extra, nullptr};
    AdapterUserInfo info = {ACCOUNT_SUSPENDED, nullptr, entries, nullptr,
                            const_cast<char *>("alice-pw2")};
    char *error = sentinel_text;
    int32_t rc = road.api.SetUserInfo(user, nullptr, &info, &error);
    const std::string where = "SecuritySetUserInfo8";
    road.check.expect(rc == RC_OK || rc == RC_USERINFO_FAILED,
                      where + " returned " + std::to_string(rc));
    road.check.expect(rc == RC_OK || !no_fault_yet(), where + " failed without a fault");
    // Either status is accepted whatever the result: the one alice logged in with or the one just
    // requested.
    road.check.expect(
        user->account_status == ACCOUNT_SUSPENDED || user->account_status == ACCOUNT_ACTIVE,
        where + " wrote a wrong status");
    if (rc == RC_OK) road.check.expect(error == nullptr, where + " succeeded with a message");
    if (error != nullptr) take_message(road, error, where);
    return rc;
}

/* SecurityChangePassword8: 0 or 4; a success leaves the output as passed. */
int32_t change_password(Road &road, const AdapterUser *user) {
    // Starts as null instead of the marker. A success leaves it untouched, so it can be compared
    // with null and handed to FreeErrMessage below without a test.
    char *error = nullptr;
    int32_t rc = road.api.ChangePassword(user, "alice-pw3", &error);
    const std::string where = "SecurityChangePassword8";
    road.check.expect(rc == RC_OK || rc == RC_PASSWORD_FAILED,
                      where + " returned " + std::to_string(rc));
    road.check.expect(rc == RC_OK || !no_fault_yet(), where + " failed without a fault");
    if (rc == RC_OK) road.check.expect(error == nullptr, where + " succeeded with a message");
    road.api.FreeErrMessage(error);
    return rc;
}

/* What the registry holds for alice after the road. */
void check_registry(Road &road, const std::string &path, int32_t set_rc, int32_t change_rc) {
    regstore *store = nullptr;
    if (regstore_open(path.c_str(), REGSTORE_OPEN_EXISTING, &store, nullptr) != REGSTORE_OK) {
        road.check.expect(false, "cannot open the registry afterwards");
        return;
    }
    if (set_rc == RC_OK) {
        regstore_credential *list = nullptr;
        size_t count = 0;
        std::vector<std::string> prefixed;
        // If the listing fails, prefixed stays empty and the comparison below reports it.
        if (regstore_list_credentials(store, kDomain, "alice", &list, &count, nullptr) ==
            REGSTORE_OK) {
            for (size_t i = 0; i < count; ++i) {
                std::string id = list[i].resource_id;
                // A match at position 0 means the name starts with the prefix, which leaves
                // OtherCred-X out of the comparison.
                if (id.rfind("SiebelCred-", 0) == 0)
                    prefixed.push_back(id + "=" + list[i].sso_user);
            }
            regstore_free_credentials(list, count);
        }
        // The whole list is compared, so the write must replace the prefixed logins and not add to
        // them: SiebelCred-Reports, which was not in the new array, has to be gone.
        road.check.expect(
            prefixed == std::vector<std::string>(
                            {"SiebelCred-ServerDataSrc=dbuser2", "SiebelCred-NewSrc=newuser"}),
            "SecuritySetUserInfo8 returned 0 but the registry lacks the logins it was given");
        // Starting at -1 keeps a lookup that stores nothing from passing as a suspended user,
        // which is 0.
        int valid = -1;
        (void)regstore_get_user(store, kDomain, "alice", &valid, nullptr);
        road.check.expect(valid == 0, "SecuritySetUserInfo8 returned 0 but alice is still valid");
        // The password is looked up only if the change reported success. It must be the last one
        // written, alice-pw3, and not the alice-pw2 that set_user_info stored just before.
        road.check.expect(
            change_rc != RC_OK || regstore_check_user_password(store, kDomain, "alice", "alice-pw3",
                                                               nullptr) == REGSTORE_OK,
            "SecurityChangePassword8 returned 0 but the password is not set");
    }
    regstore_close(store);
}

} /* namespace */

// Problems in the preparation return kUsage, so they are kept apart from the verdict on the
// adapter, which comes from finish. The registry, the environment and the parameters are ready
// before the fault is armed.
int main(int argc, char **argv) {
    sweep::ChildOptions options;
    if (!sweep::parse_child_options(argc, argv, &options)) return sweep::kUsage;
    tavrel_test::TempDir dir;
    const std::string registry = dir.file("registry.db");
    setenv("ZNADMIN_HASH_COST", "1", 1);
    if (!provision(registry)) return sweep::kUsage;
    // None of the parameters below names the registry file; its path travels in the environment,
    // which is set before the library is loaded.
    setenv("ZNADMIN_REGISTRY", registry.c_str(), 1);
    host_kit::AdapterExports api;
    if (!sweep::load("libTavrel.so", &api)) return sweep::kUsage;
    Checker check;
    Road road{api, check};

    // adminpassword has to stay the second entry, because the decrypt branch replaces it by index.
    std::vector<std::pair<std::string, std::string>> settings = {
        {"adminname", kAdmin},      {"adminpassword", kAdminPassword},
        {"domain", kDomain},        {"contextpoolsize", std::to_string(kPoolSize)},
        {"vxmgrretrytimeout", "1"}, {"defaultcredentialuserid", "shared"}};
    if (options.trace) settings.insert(settings.begin(), {"tracefile", dir.file("trace.log")});
    if (options.decrypt) {
        std::string ciphertext = encrypted_admin_password();
        const std::string key_file = dir.file("admin.key");
        if (ciphertext.empty() || !tavrel_test::write_file(key_file, std::string(kKeyHex) + "\n")) {
            std::fprintf(stderr, "cannot prepare the encrypted password\n");
            return sweep::kUsage;
        }
        // The trace entry, when present, was inserted at the front and moved the password from
        // index 1 to index 2.
        settings[options.trace ? 2 : 1].second = ciphertext;
        settings.push_back({"decryptadminpassword", "1"});
        settings.push_back({"keylocation", key_file});
        setenv("QRX_HOME", dir.path().c_str(), 1);
    }
    std::vector<AdapterParam> params;
    // The parameters point into the strings of settings, so settings must not change from here on
    // and has to live as long as they are used. A pair of nulls ends the array.
    for (const auto &pair : settings) params.push_back({pair.first.c_str(), pair.second.c_str()});
    params.push_back({nullptr, nullptr});

    // Armed after the preparation, so that counting starts at 0 with the adapter's own calls and
    // the nth allocation means the same one in each run.
    tavrel_test::alloc_fail_at(options.fail_at);
    check.expect(api.AdapterVersion() == ADAPTER_VERSION, "SecurityAdapterVersion");

    /* A host that gets no connection tries again with the parameters. */
    AdapterUser *alice = login(road, "alice", params.data(), ACCOUNT_ACTIVE);
    if (alice == nullptr) alice = login(road, "alice", params.data(), ACCOUNT_ACTIVE);
    // This login and the next pass no parameters, so they rely on what alice's login set up. It
    // also means that result 19 is not acceptable for them.
    AdapterUser *bob = login(road, "bob", nullptr, ACCOUNT_SUSPENDED);
    AdapterUser *nobody = login(road, "nobody", nullptr, ACCOUNT_UNKNOWN);

    // -1 stands for a step that did not run. Without a record for alice both stay so, and
    // check_registry then expects nothing from the writes.
    int32_t set_rc = -1;
    int32_t change_rc = -1;
    const Login server = {"ServerDataSrc", "db-secret", "dbuser"};
    const Login fallback = {"Fallback", "fb-secret", "fb"};
    // The reading steps come before the writing ones: set_user_info replaces the logins and the
    // status that credentials and user_info expect to find as provisioned.
    if (alice != nullptr) {
        credentials(road, alice, "ServerDataSrc", &server);
        credentials(road, alice, "Fallback", &fallback);
        credentials(road, alice, "Missing", nullptr);
        roles(road, alice);
        user_info(road, alice);
        set_rc = set_user_info(road, alice);
        change_rc = change_password(road, alice);
    }
    if (nobody != nullptr) {
        /* The record of a failed login names nobody: nothing to find. */
        credentials(road, nobody, "ServerDataSrc", nullptr);
    }

    host_kit::release_user(api, alice);
    host_kit::release_user(api, bob);
    host_kit::release_user(api, nobody);
    check_registry(road, registry, set_rc, change_rc);
    // Counted after the user records are released, so an object still tied to one of them shows up
    // as a surplus.
    int64_t contexts = znadmin_control_live_contexts();
    int64_t objects = znadmin_control_live_objects();
    // The pool must be complete or absent; a single context left from a half-built pool is an
    // error. With 2 contexts and 3 objects the next check reports 1 object too many.
    check.expect(contexts == 0 || contexts == kPoolSize,
                 "live contexts " + std::to_string(contexts) + " is neither 0 nor the pool's size");
    check.expect(objects == contexts, "the adapter holds " + std::to_string(objects - contexts) +
                                          " registry objects beyond the pool's contexts");
    check.expect(kelmora_control_live_contexts() == 0, "the adapter holds cryptographic contexts");
    return sweep::finish(check);
}
