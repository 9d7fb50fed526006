/*
 * Calls the adapter's exports as a host would and turns what they hand back into plain values that
 * tests can compare. The wrappers for the exports preset the outputs, make the call, copy the
 * results and release the originals through the adapter, so a returned value does not depend on
 * adapter memory. HostUserInfo works the other way and builds a C record over storage it owns. The
 * fixture notes the live registry objects and contexts after the first login, or earlier if a test
 * asks for it, and compares them again in TearDown. The last helpers ask the registry directly,
 * past the adapter.
 */
#include "data_support.h"

#include <stdlib.h>

#include <ostream>

#include "vxadminapi.h"
#include "vxadminapi_control.h"

namespace tavrel_data {

using tavrel_registry::kAdmin;
using tavrel_registry::kAdminPassword;
using tavrel_registry::kDomain;

// Recognised by its address and not by its text, so a real message reading "unset" would still
// count as written. It is an array because the outputs are of type char * and need writable
// storage.
char kUnsetMessage[] = "unset";

namespace {

/* Sentinels for the record outputs: "not written" differs from "null". */
AdapterCredential credential_sentinel;
AdapterUserInfo user_info_sentinel;
char *roles_sentinel[1];

// Keeps null and empty apart: a null pointer gives nullopt, "" gives an empty string.
std::optional<std::string> text_of(const char *text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

// The quotes distinguish a text that reads "null" from a missing one.
std::ostream &print(std::ostream &out, const std::optional<std::string> &text) {
    return text ? out << '"' << *text << '"' : out << "null";
}

} /* namespace */

// Lives in the namespace of Credential so that GoogleTest finds it and prints readable records
// when a comparison fails.
std::ostream &operator<<(std::ostream &out, const Credential &credential) {
    out << "{user ";
    print(out, credential.username) << ", password ";
    print(out, credential.password) << ", data source ";
    return print(out, credential.data_source) << "}";
}

Credential cred(const char *username, const char *password, const char *data_source) {
    return Credential{text_of(username), text_of(password), text_of(data_source)};
}

/* ---------------------------------------------------------------- host info */

HostUserInfo::HostUserInfo(int32_t status, std::optional<std::vector<Credential>> credentials,
                           std::optional<std::string> password)
    : password_(std::move(password)) {
    // The finished record points into this object's own members, so it can be used only while the
    // object is alive and stays in place.
    info_.account_status = status;
    // Copies the text and returns a pointer into the copy. Texts kept earlier must not move when
    // later ones are added, since the records already point at them.
    auto keep = [this](const std::optional<std::string> &text) -> char * {
        if (!text) return nullptr;
        texts_.push_back(*text);
        return texts_.back().data();
    };
    // No list and an empty list differ: without a list info_.credentials is not set here, while an
    // empty one gives an array holding just the closing null.
    if (credentials) {
        records_.reserve(credentials->size());
        for (const Credential &c : *credentials) {
            // AdapterCredential starts with the password, then data source and username, unlike
            // the argument order of cred().
            records_.push_back(
                AdapterCredential{keep(c.password), keep(c.data_source), keep(c.username)});
        }
        // Addresses are taken only after the last record is in place, because a growing vector may
        // move its elements.
        for (AdapterCredential &record : records_) array_.push_back(&record);
        array_.push_back(nullptr);
        info_.credentials = array_.data();
    }
    info_.password = password_ ? password_->data() : nullptr;
}

/* ---------------------------------------------------------------- fixture */

void DataTest::TearDown() {
    // Compared before the base class tears down. A test that never logged in nor marked a baseline
    // is not checked.
    if (baseline_marked_) {
        EXPECT_EQ(tavrel_registry::live_objects(), baseline_objects_)
            << "registry objects not released";
        EXPECT_EQ(tavrel_registry::live_contexts(), baseline_contexts_)
            << "registry contexts not released";
    }
    AdapterTest::TearDown();
}

void DataTest::mark_baseline() {
    baseline_marked_ = true;
    baseline_objects_ = tavrel_registry::live_objects();
    baseline_contexts_ = tavrel_registry::live_contexts();
}

AdapterUser *DataTest::sign_in(const char *name) {
    Params params = default_params();
    return sign_in(name, params);
}

AdapterUser *DataTest::sign_in(const char *name, Params &params) {
    logins_.push_back(login(name, params));
    const LoginResult &result = logins_.back();
    EXPECT_EQ(result.rc, 0) << "login of " << name;
    EXPECT_NE(result.user, nullptr);
    // Marked after the login so that the contexts the adapter keeps in its pool count as expected.
    // Later logins do not move the baseline, so whatever they leave behind shows up.
    if (!baseline_marked_) mark_baseline();
    return result.user;
}

AdapterUser *DataTest::failed_login(const char *name) {
    Params params = default_params();
    logins_.push_back(login(name, params));
    const LoginResult &result = logins_.back();
    EXPECT_EQ(result.rc, RC_UNKNOWN_USER) << "login of " << name;
    EXPECT_NE(result.user, nullptr);
    // Needed because EXPECT_NE reports a null user but does not stop the function.
    if (result.user != nullptr) {
        EXPECT_EQ(result.user->username, nullptr);
    }
    if (!baseline_marked_) mark_baseline();
    return result.user;
}

// The first failure makes the adapter give up its contexts during the login, and the second stops
// it from creating new ones, so both must be set before login() is called. The second is cleared
// afterwards, or it would also refuse contexts created directly by the test.
void DataTest::drop_pool() {
    znadmin_control_fail_nth("user_get", 1, 0, ZNADMIN_CODE_RECONNECT_NOW, "reconnect now");
    znadmin_control_fail_always("context_createdefault2", 0, 0x2A, "no context");
    LoginResult result = login("nobody");
    EXPECT_EQ(result.rc, RC_UNKNOWN_USER);
    znadmin_control_clear("context_createdefault2");
    // A failure here leaves only this function; the calling test goes on.
    ASSERT_EQ(tavrel_registry::live_contexts(), 0) << "the pool is still there";
}

/* ---------------------------------------------------------------- exports */

CredentialsResult DataTest::get_credentials(const AdapterUser *user, const char *data_source) {
    CredentialsResult result;
    AdapterCredential *credential = &credential_sentinel;
    char *error = kUnsetMessage;
    result.rc = api.GetCredentials(user, data_source, &credential, &error);
    // The sentinel is static storage and must never reach the release function, so this case is
    // reported and nothing else is done.
    if (credential == &credential_sentinel) {
        ADD_FAILURE() << "credential output left unset";
    } else if (credential != nullptr) {
        // cred() copies the texts, which has to happen before the record is released.
        result.credential =
            cred(credential->username, credential->password, credential->data_source);
        host_kit::release_credential(api, credential);
    }
    // Checked whatever the return code is, since a successful call can leave a message too.
    if (error == kUnsetMessage) {
        ADD_FAILURE() << "error-message output left unset";
    } else if (error != nullptr) {
        result.error = std::string(error);
        api.FreeErrMessage(error);
    }
    return result;
}

UserInfoResult DataTest::get_user_info(const AdapterUser *user) {
    UserInfoResult result;
    AdapterUserInfo *info = &user_info_sentinel;
    char *error = kUnsetMessage;
    result.rc = api.GetUserInfo(user, nullptr, &info, &error);
    if (info == &user_info_sentinel) {
        ADD_FAILURE() << "user-info output left unset";
    } else if (info != nullptr) {
        result.has_record = true;
        result.status = info->account_status;
        result.unused_words_zero =
            info->reserved1 == nullptr && info->reserved2 == nullptr && info->password == nullptr;
        // Recorded separately because an array holding only the closing null would also give an
        // empty list of credentials.
        result.credentials_null = info->credentials == nullptr;
        if (info->credentials != nullptr) {
            /* A host reads up to the first null (and releases what it read). */
            for (AdapterCredential **p = info->credentials; *p != nullptr; ++p) {
                const AdapterCredential *c = *p;
                result.credentials.push_back(cred(c->username, c->password, c->data_source));
            }
        }
        host_kit::release_user_info(api, info);
    }
    if (error == kUnsetMessage) {
        ADD_FAILURE() << "error-message output left unset";
    } else if (error != nullptr) {
        result.error = std::string(error);
        api.FreeErrMessage(error);
    }
    return result;
}

RolesResult DataTest::get_roles(const AdapterUser *user) {
    RolesResult result;
    char **roles = roles_sentinel;
    char *error = kUnsetMessage;
    result.rc = api.GetRoles(user, &roles, &error);
    if (roles == roles_sentinel) {
        ADD_FAILURE() << "role-list output left unset";
    } else if (roles != nullptr) {
        // Makes a list without names an empty vector, while a null output stays nullopt.
        result.roles.emplace();
        for (char **p = roles; *p != nullptr; ++p) result.roles->push_back(*p);
        host_kit::release_roles(api, roles);
    }
    if (error == kUnsetMessage) {
        ADD_FAILURE() << "error-message output left unset";
    } else if (error != nullptr) {
        result.error = std::string(error);
        api.FreeErrMessage(error);
    }
    return result;
}

namespace {

/* Reads and releases what an error-message output holds after a call. */
void take_message(const host_kit::AdapterExports &api, char *initial, char *error,
                  MessageResult *result) {
    // If the caller passes null as the initial value, an output set to null and one never written
    // look the same, and both count as untouched.
    result->untouched = error == initial;
    // A non-null initial value other than kUnsetMessage would be passed to FreeErrMessage if the
    // adapter left it alone, so callers may only use one that the adapter can free.
    if (error == nullptr || error == kUnsetMessage) return;
    result->error = std::string(error);
    api.FreeErrMessage(error);
}

} /* namespace */

// An output left unset is not a failure here, unlike in the wrappers above; the test decides by
// looking at `untouched`.
MessageResult DataTest::change_password(const AdapterUser *user, const char *password,
                                        char *initial) {
    MessageResult result;
    char *error = initial;
    result.rc = api.ChangePassword(user, password, &error);
    take_message(api, initial, error, &result);
    return result;
}

MessageResult DataTest::set_user_info(AdapterUser *user, const AdapterUserInfo *info,
                                      char *initial) {
    MessageResult result;
    char *error = initial;
    result.rc = api.SetUserInfo(user, nullptr, info, &error);
    take_message(api, initial, error, &result);
    return result;
}

/* ---------------------------------------------------------------- registry */

std::string DataTest::missing_credential_message(const char *resource_id, const char *user) {
    // Uses a context of its own, so the adapter need not be running and its pool is not touched.
    znadmin_context context = nullptr;
    znadmin_response response = nullptr;
    EXPECT_EQ(znadmin_context_createdefault2(kAdmin, kAdminPassword, kDomain, &context, &response),
              1);
    znadmin_free(response);
    znadmin_ssocred credential = nullptr;
    response = nullptr;
    // Asks with resource type 0, as the adapter does, so that the registry's message is the one
    // the adapter will get.
    EXPECT_NE(znadmin_ssocred_get(context, resource_id, 0, user, &credential, &response), 1)
        << user << " has " << resource_id;
    // The text is copied into a string before the response it was read from is freed.
    const char *text = znadmin_response_getmessage(response, 0);
    std::string message = text != nullptr ? text : "";
    znadmin_free(credential);
    znadmin_free(response);
    response = nullptr;
    // The deletion still needs the handle, so the context is freed last. It must be gone on return
    // because the fixture counts live contexts.
    znadmin_context_delete(context, &response);
    znadmin_free(response);
    znadmin_free(context);
    EXPECT_FALSE(message.empty());
    return message;
}

bool DataTest::password_is(const char *user, const char *password) {
    return registry.password_matches(user, password);
}

} /* namespace tavrel_data */
