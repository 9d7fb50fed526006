/* Plays the host against the configuration-backed adapter: a fuzzed parameter
 * array goes to SecurityLogin8, then logins without parameters and lookups
 * follow with fuzzed user and data-source names. Every answer is checked
 * against a plain restatement of the adapter's rules (a per-data-source
 * login from the two settings named after it, the gateway login only for
 * administrators), and every block handed out is released.
 *
 * Input: a first byte whose low three bits give the number of pairs P, then
 * texts separated by zero bytes (fuzz_texts.h): P names and values
 * alternately, then alternately a user name and a data-source name. A
 * "tracefile" pair is sent to /dev/null, so that lines are formatted but no
 * file is written; the trace is on from the first input. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "adapter_interface.h"
#include "fuzz_texts.h"
#include "linked_exports.h"

namespace {

using fuzz_texts::check;
using fuzz_texts::Text;
using Pairs = std::vector<std::pair<std::string, std::string>>;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

/* The value of the first pair named `name`, as the adapter's copy finds it. */
const std::string *find(const Pairs &pairs, const std::string &name) {
    for (const auto &pair : pairs) {
        if (pair.first == name) return &pair.second;
    }
    return nullptr;
}

bool is_gateway(const std::string &name) {
    static const std::string gateway = "GatewayDataSrc";
    if (name.size() <= gateway.size() && gateway.compare(0, name.size(), name) == 0) return true;
    return equal_ignoring_ascii_case(name, gateway);
}

bool is_administrator(const Pairs &pairs, const std::string &user) {
    const std::string *list = find(pairs, "administrators");
    if (list == nullptr) return false;
    size_t start = 0;
    for (;;) {
        size_t comma = list->find(',', start);
        std::string entry =
            list->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!entry.empty() && equal_ignoring_ascii_case(entry, user)) return true;
        if (comma == std::string::npos) return false;
        start = comma + 1;
    }
}

std::string lowered(std::string text) {
    for (char &c : text) c = lower(c);
    return text;
}

bool field_is(const char *field, const std::string *expected) {
    if (expected == nullptr) return field == nullptr;
    return field != nullptr && strlen(field) == expected->size() &&
           memcmp(field, expected->data(), expected->size()) == 0;
}

/* The adapter is linked in; its blocks go back as a host gives them back. */
const host_kit::AdapterExports kAdapter = host_kit::linked_exports();

/* The adapter's configuration as this input left it (the pairs of the last
 * login that carried parameters, up to the first absent text). */
Pairs configuration;

void login_with(const std::vector<AdapterParam> &array, const Pairs &copied) {
    AdapterUser *user = nullptr;
    char *error = nullptr;
    check(SecurityLogin8(nullptr, nullptr, array.data(), &user, &error) == RC_OK);
    check(user == nullptr && error == nullptr);
    configuration = copied;
}

void lookup(const Text &user_name, const Text &data_source) {
    AdapterUser *user = nullptr;
    char *error = reinterpret_cast<char *>(&user);
    check(SecurityLogin8(user_name.get(), nullptr, nullptr, &user, &error) == RC_OK);
    check(error == nullptr);
    if (!user_name.present) {
        check(user == nullptr);
        return;
    }
    check(user != nullptr && user->username != nullptr && user->username != user_name.get());
    check(user_name.bytes == user->username && SecurityGetAccountStatus8(user) == ACCOUNT_UNKNOWN);

    if (data_source.present) {
        AdapterCredential *credential = nullptr;
        int32_t rc = SecurityGetCredentials8(user, data_source.get(), &credential, &error);
        check(error == nullptr);
        const std::string &asked = data_source.bytes;
        bool expected = false;
        const std::string *password = nullptr;
        const std::string *username = nullptr;
        if (is_gateway(asked)) {
            expected = is_administrator(configuration, user_name.bytes);
            password = find(configuration, "gatewaydatasrcpassword");
            username = find(configuration, "gatewaydatasrcusername");
        } else {
            password = find(configuration, lowered(asked + "password"));
            username = find(configuration, lowered(asked + "username"));
            expected = password != nullptr && username != nullptr;
        }
        check(rc == (expected ? RC_OK : RC_NO_CREDENTIAL));
        check((credential != nullptr) == expected);
        if (credential != nullptr) {
            check(field_is(credential->password, password) &&
                  field_is(credential->username, username));
            check(field_is(credential->data_source, &asked));
        }
        host_kit::release_credential(kAdapter, credential);
    }

    AdapterUserInfo *info = nullptr;
    check(SecurityGetUserInfo8(user, nullptr, &info, &error) == RC_OK && error == nullptr);
    check(info != nullptr && info->credentials != nullptr && info->account_status == 0 &&
          info->password == nullptr);
    host_kit::release_user_info(kAdapter, info);

    char **roles = reinterpret_cast<char **>(&user);
    check(SecurityGetRoles8(user, &roles, &error) == RC_OK && roles == nullptr && error == nullptr);
    check(SecurityChangePassword8(user, user_name.get(), &error) == RC_NOT_OFFERED &&
          error == nullptr);
    check(SecuritySetUserInfo8(user, nullptr, nullptr, &error) == RC_NOT_OFFERED &&
          error == nullptr);

    check(SecurityGetUsername8(user) == user->username);
    host_kit::release_user(kAdapter, user);
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool traced = false;
    if (!traced) {
        const AdapterParam trace[] = {{"tracefile", "/dev/null"}, {nullptr, nullptr}};
        AdapterUser *user = nullptr;
        char *error = nullptr;
        check(SecurityLogin8(nullptr, nullptr, trace, &user, &error) == RC_OK);
        traced = true;
    }
    if (size == 0) return 0;
    size_t pair_count = data[0] & 7u;
    std::vector<Text> texts = fuzz_texts::split(data + 1, size - 1);

    /* The host's array. An absent name or value is passed as such: the
     * adapter's copy stops there, and so does the restatement. */
    std::vector<AdapterParam> array;
    Pairs copied;
    bool ended = false;
    size_t used = 0;
    for (size_t i = 0; i < pair_count && used + 1 < texts.size(); ++i, used += 2) {
        Text &name = texts[used];
        Text &value = texts[used + 1];
        if (name.present && name.bytes == "tracefile") {
            value.present = true;
            value.bytes = "/dev/null";
        }
        array.push_back({name.get(), value.get()});
        if (!name.present || !value.present) ended = true;
        if (!ended) copied.emplace_back(name.bytes, value.bytes);
    }
    array.push_back({nullptr, nullptr});
    login_with(array, copied);

    static const Text absent = {false, std::string()};
    for (size_t i = used; i < texts.size(); i += 2) {
        lookup(texts[i], i + 1 < texts.size() ? texts[i + 1] : absent);
    }
    return 0;
}
