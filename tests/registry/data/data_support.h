/* End-to-end helpers for the credential, role and account tests of
 * libTavrel.so: the host's side of each export (outputs start as sentinels,
 * every returned block is released one by one through the release exports
 * and turned into plain values), host-owned AdapterUserInfo records, and a
 * fixture that checks at the end of every test that the registry's live
 * objects and contexts are back where they were once the adapter had started. */
#pragma once

#include <stdint.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "registry_fixture.h"

namespace tavrel_data {

using tavrel_registry::LoginResult;
using tavrel_registry::Params;

/* One AdapterCredential as values. */
struct Credential {
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> data_source;
    bool operator==(const Credential &other) const {
        return username == other.username && password == other.password &&
               data_source == other.data_source;
    }
    bool operator<(const Credential &other) const {
        return std::tie(username, password, data_source) <
               std::tie(other.username, other.password, other.data_source);
    }
};
std::ostream &operator<<(std::ostream &out, const Credential &credential);

/* Credential{username, password, data_source}. */
Credential cred(const char *username, const char *password, const char *data_source);

struct CredentialsResult {
    int32_t rc = -1;
    std::optional<Credential> credential;
    std::optional<std::string> error;
};

struct UserInfoResult {
    int32_t rc = -1;
    bool has_record = false;
    int32_t status = -1;
    bool credentials_null = true;
    /* The records up to the first null of the array. */
    std::vector<Credential> credentials;
    bool unused_words_zero = true; /* the two unused words and the password */
    std::optional<std::string> error;
};

struct RolesResult {
    int32_t rc = -1;
    std::optional<std::vector<std::string>> roles; /* nullopt: null list */
    std::optional<std::string> error;
};

struct MessageResult {
    int32_t rc = -1;
    bool untouched = false; /* the output still holds the pointer passed in */
    std::optional<std::string> error;
};

/* A static text that stands for "whatever the host left in the output"; the
 * adapter must never read or release it. */
extern char kUnsetMessage[];

/* An AdapterUserInfo as a host builds it for SecuritySetUserInfo8. The
 * credential array is null for nullopt and otherwise holds the entries and a
 * terminating null (so an empty vector is "first entry null"). */
class HostUserInfo {
  public:
    HostUserInfo(int32_t status, std::optional<std::vector<Credential>> credentials,
                 std::optional<std::string> password = std::nullopt);
    HostUserInfo(const HostUserInfo &) = delete;
    HostUserInfo &operator=(const HostUserInfo &) = delete;
    const AdapterUserInfo *get() const { return &info_; }

  private:
    std::deque<std::string> texts_;
    std::vector<AdapterCredential> records_;
    std::vector<AdapterCredential *> array_;
    std::optional<std::string> password_;
    AdapterUserInfo info_{};
};

class DataTest : public tavrel_registry::AdapterTest {
  protected:
    void TearDown() override;

    /* SecurityLogin8 for `name` (with the default parameters, or `params`),
     * expected to succeed; the record lives until the end of the test. The
     * first sign-in marks the baseline unless mark_baseline ran before. */
    AdapterUser *sign_in(const char *name);
    AdapterUser *sign_in(const char *name, Params &params);
    /* The record of a failed login (username null, status 0). */
    AdapterUser *failed_login(const char *name);

    /* Takes the registry's current live-object and live-context counts as
     * those every test must end with. */
    void mark_baseline();

    /* Leaves the adapter without a pool: a lookup answered with the
     * reconnect code whose rebuild cannot create a context. */
    void drop_pool();

    CredentialsResult get_credentials(const AdapterUser *user, const char *data_source);
    UserInfoResult get_user_info(const AdapterUser *user);
    RolesResult get_roles(const AdapterUser *user);
    /* `initial` is what the error-message output holds before the call: null,
     * kUnsetMessage, or a malloc'd text (as a message of this adapter would be). */
    MessageResult change_password(const AdapterUser *user, const char *password,
                                  char *initial = nullptr);
    MessageResult set_user_info(AdapterUser *user, const AdapterUserInfo *info,
                                char *initial = kUnsetMessage);

    /* The message the registry gives when `user` has no credential
     * `resource_id`, asked for directly through the registry library. */
    std::string missing_credential_message(const char *resource_id, const char *user);

    /* Whether `password` is now the user's registry password. */
    bool password_is(const char *user, const char *password);

    size_t trace_mark() const { return trace().size(); }

    /* A listing (stored credentials, roles, records) as a test compares it:
     * unchanged on the registry file, which lists in the order of creation;
     * sorted on the directory, which lists in the server's order (the library
     * promises none there: its order test is a registry-file test). */
    template <typename T>
    std::vector<T> listed(std::vector<T> items) const {
        if (storage() == tavrel_registry::StorageKind::kLdap) std::sort(items.begin(), items.end());
        return items;
    }
    template <typename T>
    std::optional<std::vector<T>> listed(std::optional<std::vector<T>> items) const {
        if (items) *items = listed(std::move(*items));
        return items;
    }

  private:
    std::deque<LoginResult> logins_;
    bool baseline_marked_ = false;
    int64_t baseline_objects_ = 0;
    int64_t baseline_contexts_ = 0;
};

} /* namespace tavrel_data */
