/* Plays the host's first SecurityLogin8 against the registry adapter with a
 * fuzzed parameter array, on a temporary registry: the settings the adapter
 * takes in must be what a plain restatement of the rules gives (texts copied
 * or absent, integers read like atoi with 0 turned into the default, flags
 * kept when absent, prefixes kept from the first initialisation, the
 * decryption step ending the call with 19 without a key location), and the
 * login's result must follow from them (a pool only for the right
 * administrator, then 0 for a known user and 8 for an unknown one).
 *
 * After each input the pool is taken down the way the host sees it happen (a
 * lookup answered CODE_RECONNECT_NOW while creations fail), so that the next
 * input initialises again; every registry object must be released by then.
 *
 * Input: a first byte whose low four bits give the number of pairs P, then
 * texts separated by zero bytes (fuzz_texts.h): P names and values
 * alternately, then the user name. The harness keeps the run safe and quick:
 * "tracefile" goes to /dev/null, "keylocation" to a file that does not exist
 * (QRX_HOME is unset, so the key file is never opened anyway), and a pool
 * size above 8 is cut to 8. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapter_interface.h"
#include "fuzz_texts.h"
#include "linked_exports.h"
#include "pool_lease.h"
#include "registry_store.h"
#include "settings.h"
#include "settings_reference.h"
#include "vxadminapi_control.h"

namespace {

using fuzz_texts::check;
using fuzz_texts::Text;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const char kDomain[] = "corp";
const char kAdmin[] = "admin";
const char kAdminPassword[] = "Adm1n-S3cret!";
const int32_t kMaxPool = 8;

std::string work_dir;

/* The registry's folder goes when the run ends (libFuzzer ends with exit). */
void remove_work_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(work_dir, ignored);
}

void make_registry() {
    char pattern[] = "/tmp/tavrel-fuzz-XXXXXX";
    check(mkdtemp(pattern) != nullptr);
    work_dir = pattern;
    atexit(remove_work_dir);
    std::string path = work_dir + "/registry.db";
    setenv("ZNADMIN_HASH_COST", "1", 1);
    unsetenv("QRX_HOME");
    regstore *store = nullptr;
    check(regstore_open(path.c_str(), REGSTORE_OPEN_CREATE, &store, nullptr) == REGSTORE_OK);
    check(regstore_add_domain(store, kDomain, nullptr) == REGSTORE_OK);
    check(regstore_add_admin(store, kDomain, kAdmin, kAdminPassword, nullptr) == REGSTORE_OK);
    check(regstore_add_user(store, kDomain, "alice", "pw", 1, nullptr) == REGSTORE_OK);
    check(regstore_add_user(store, kDomain, "bob", "pw", 0, nullptr) == REGSTORE_OK);
    regstore_close(store);
    setenv("ZNADMIN_REGISTRY", path.c_str(), 1);
}

/* The settings as the rules make them, carried from one input to the next
 * like the adapter's own. */
struct Model {
    std::optional<std::string> admin_id, admin_pw, domain, key_path, default_user;
    std::optional<std::string> role_prefix, credential_prefix;
    int32_t decrypt = 0, pool_size = 0, retry = 5, strip = 1, no_change_password = 0,
            no_set_user_info = 0;
};
Model model;

const std::string *find(const Pairs &pairs, const char *name) {
    for (const auto &pair : pairs) {
        if (pair.first == name) return &pair.second;
    }
    return nullptr;
}

std::optional<std::string> text_of(const Pairs &pairs, const char *name) {
    const std::string *value = find(pairs, name);
    return value != nullptr ? std::optional<std::string>(*value) : std::nullopt;
}

void read_count(const Pairs &pairs, const char *name, int32_t *field, int32_t default_value) {
    const std::string *value = find(pairs, name);
    int32_t number = value != nullptr ? settings_reference::read_int(value->c_str()) : *field;
    *field = number == 0 ? default_value : number;
}

void read_flag(const Pairs &pairs, const char *name, int32_t *field) {
    const std::string *value = find(pairs, name);
    if (value != nullptr) *field = settings_reference::read_int(value->c_str());
}

/* Applies the rules to the model; returns whether the decryption step ends
 * the call (19), and sets *decrypted when it ran. */
bool apply_rules(const Pairs &pairs, bool *decrypted) {
    *decrypted = false;
    model.admin_id = text_of(pairs, "adminname");
    model.admin_pw = text_of(pairs, "adminpassword");
    if (model.admin_pw) {
        read_flag(pairs, "decryptadminpassword", &model.decrypt);
        if (model.decrypt != 0) {
            *decrypted = true;
            model.key_path = text_of(pairs, "keylocation");
            if (!model.key_path) return true;
        }
    }
    model.domain = text_of(pairs, "domain");
    read_count(pairs, "contextpoolsize", &model.pool_size, 5);
    read_count(pairs, "vxmgrretrytimeout", &model.retry, 5);
    if (!model.role_prefix)
        model.role_prefix = text_of(pairs, "rolegroupprefix").value_or("SiebelRole-");
    if (!model.credential_prefix) {
        model.credential_prefix = text_of(pairs, "credentialtypeprefix").value_or("SiebelCred-");
    }
    read_flag(pairs, "striproleprefix", &model.strip);
    read_flag(pairs, "disablechangepassword", &model.no_change_password);
    read_flag(pairs, "disablesetuserinfo", &model.no_set_user_info);
    model.default_user = text_of(pairs, "defaultcredentialuserid");
    return false;
}

bool same(const char *text, const std::optional<std::string> &expected) {
    if (!expected) return text == nullptr;
    return text != nullptr && *expected == text;
}

void check_settings(bool decrypted) {
    const AdapterSettings &s = adapter_settings;
    check(same(s.vxadmin_id, model.admin_id));
    if (!decrypted) check(same(s.vxadmin_pw, model.admin_pw));
    check(s.decrypt_flag == model.decrypt);
    if (decrypted) check(same(s.key_path, model.key_path));
    check(same(s.domain_id, model.domain));
    check(s.pool_size == model.pool_size && s.retry_timeout == model.retry);
    check(same(s.role_prefix, model.role_prefix) &&
          same(s.credential_prefix, model.credential_prefix));
    check(s.strip_role_prefix == model.strip &&
          s.disable_change_password == model.no_change_password &&
          s.disable_set_user_info == model.no_set_user_info);
    check(same(s.default_credential_user, model.default_user));
}

void release_user(AdapterUser *user) { host_kit::release_user(host_kit::linked_exports(), user); }

/* Takes the pool down as an outage would: the next lookup is told to
 * reconnect while every creation fails, so the rebuild leaves no pool. */
void take_pool_down() {
    znadmin_control_fail_always("context_createdefault2", 0, 0x2001u, "creation refused");
    znadmin_control_fail_nth("user_get", 1, 0, ZNADMIN_CODE_RECONNECT_NOW, "reconnect now");
    AdapterUser *user = nullptr;
    char *error = nullptr;
    check(SecurityLogin8("alice", nullptr, nullptr, &user, &error) == RC_UNKNOWN_USER);
    release_user(user);
    SecurityFreeErrMessage8(error);
    znadmin_control_clear("*");
    check(pool_current_exists() == 0);
}

} /* namespace */

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    make_registry();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    size_t pair_count = data[0] & 15u;
    std::vector<Text> texts = fuzz_texts::split(data + 1, size - 1);

    std::vector<AdapterParam> array;
    Pairs copied;
    bool ended = false;
    size_t used = 0;
    for (size_t i = 0; i < pair_count && used + 1 < texts.size(); ++i, used += 2) {
        Text &name = texts[used];
        Text &value = texts[used + 1];
        if (name.present && value.present) {
            if (name.bytes == "tracefile") value.bytes = "/dev/null";
            if (name.bytes == "keylocation") value.bytes = work_dir + "/no-such.key";
            if (name.bytes == "contextpoolsize" &&
                settings_reference::read_int(value.bytes.c_str()) > kMaxPool) {
                value.bytes = std::to_string(kMaxPool);
            }
        }
        array.push_back({name.get(), value.get()});
        if (!name.present || !value.present) ended = true;
        if (!ended) copied.emplace_back(name.bytes, value.bytes);
    }
    array.push_back({nullptr, nullptr});
    const Text user_name = used < texts.size() ? texts[used] : Text{false, std::string()};

    /* A pool size kept from an earlier input was cut to 8 as well; a negative
     * one stays negative and fails at creation. */
    bool decrypted = false;
    bool no_key = apply_rules(copied, &decrypted);

    AdapterUser *user = nullptr;
    char *error = nullptr;
    int32_t rc = SecurityLogin8(user_name.get(), nullptr, array.data(), &user, &error);
    check_settings(decrypted);
    if (no_key) {
        check(rc == RC_NO_KEY && user == nullptr && error == nullptr && pool_current_exists() == 0);
        return 0;
    }
    check(rc == RC_OK || rc == RC_NO_CONNECTION || rc == RC_UNKNOWN_USER);
    bool pool = pool_current_exists() != 0;
    check(pool ? rc != RC_NO_CONNECTION || !user_name.present : rc == RC_NO_CONNECTION);
    if (!decrypted) {
        bool right_admin = model.admin_id == std::string(kAdmin) &&
                           model.admin_pw == std::string(kAdminPassword) &&
                           model.domain == std::string(kDomain);
        check(pool == (right_admin && model.pool_size > 0 && model.pool_size <= kMaxPool));
    }
    if (pool) {
        check(znadmin_control_live_contexts() == model.pool_size);
        if (!user_name.present) {
            check(rc == RC_NO_CONNECTION && user == nullptr);
        } else {
            bool known = user_name.bytes == "alice" || user_name.bytes == "bob";
            check(rc == (known ? RC_OK : RC_UNKNOWN_USER) && user != nullptr);
            check(known ? same(user->username, user_name.bytes) : user->username == nullptr);
        }
    } else {
        check(user == nullptr);
    }
    release_user(user);
    SecurityFreeErrMessage8(error);
    if (pool) take_pool_down();
    check(znadmin_control_live_objects() == 0);
    return 0;
}
