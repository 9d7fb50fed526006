/*
 * Makes one adapter call per step and writes what came back into the Road's JSON report. Most
 * steps take the same path: call the export with null outputs, build the step with result_step,
 * copy the returned records into it, release them, and let finish add the error message and store
 * the step. The order matters, as the JSON must hold its own copies before the blocks are given
 * back. The Road carries the state between calls: the steps so far, the release counts and a
 * failed flag that stays set. road_report turns that state into the final object.
 */
#include "host_road.h"

namespace adapter_host {

using json = nlohmann::ordered_json;

namespace {

// The mask has a fixed length, so the report does not reveal how long a password is.
const char kMask[] = "*****";

// A null char pointer must not reach the JSON string constructor, so it becomes a JSON null, which
// keeps an absent text apart from an empty one.
json text(const char *value) { return value != nullptr ? json(value) : json(nullptr); }

/* A password as the report shows it: absent stays null, anything else is
 * masked unless the user asked to see secrets. */
json secret(const Road &road, const char *value) {
    // An empty password is masked like any other; only a null pointer shows as null.
    if (value == nullptr) return json(nullptr);
    return road.show_secrets ? json(value) : json(kMask);
}

// Starts a step with the fields shared by the exports that return a result code. The JSON type is
// ordered, so the keys appear in the report in the order they are added, and callers append theirs
// after these.
json result_step(const char *export_name, int32_t rc) {
    return json{{"export", export_name},
                {"rc", rc},
                {"result", result_name(rc)},
                {"meaning", result_meaning(export_name, rc)}};
}

json user_record(const AdapterUser *user) {
    if (user == nullptr) return json(nullptr);
    return json{{"username", text(user->username)},
                {"account_status", user->account_status},
                {"status", status_name(user->account_status)}};
}

// A missing record gives null in place of an object. The result owns copies of the texts, so the
// caller may release the record right afterwards.
json credential_record(const Road &road, const AdapterCredential *credential) {
    if (credential == nullptr) return json(nullptr);
    return json{{"username", text(credential->username)},
                {"password", secret(road, credential->password)},
                {"data_source", text(credential->data_source)}};
}

/* Adds the step, marks the road failed when the step did, and gives the
 * error message back. */
void finish(Road *road, json step, bool ok, char **error_message) {
    // The text has to be copied before release_message gives its block back.
    step["error_message"] = text(*error_message);
    step["ok"] = ok;
    release_message(*road->api, error_message, &road->released);
    road->steps.push_back(std::move(step));
    // The flag is only ever raised here, so a later success does not hide an earlier failure.
    if (!ok) road->failed = true;
}

} /* namespace */

// An unlisted code gets a text too, so a result from a faulty adapter is reported along with its
// number instead of ending the run.
const char *result_name(int32_t rc) {
    switch (rc) {
        case RC_OK:
            return "RC_OK";
        case RC_NO_CONNECTION:
            return "RC_NO_CONNECTION";
        case RC_PASSWORD_FAILED:
            return "RC_PASSWORD_FAILED";
        case RC_USERINFO_FAILED:
            return "RC_USERINFO_FAILED";
        case RC_NO_CREDENTIAL:
            return "RC_NO_CREDENTIAL";
        case RC_UNKNOWN_USER:
            return "RC_UNKNOWN_USER";
        case RC_NOT_OFFERED:
            return "RC_NOT_OFFERED";
        case RC_NO_KEY:
            return "RC_NO_KEY";
        default:
            return "unknown result";
    }
}

const char *result_meaning(const std::string &export_name, int32_t rc) {
    switch (rc) {
        case RC_OK:
            return "success";
        case RC_NO_CONNECTION:
            // The same code covers different causes by export: for SecurityGetRoles8 it includes a
            // failed membership query, for the others a missing user name.
            return export_name == "SecurityGetRoles8"
                       ? "no registry connection, or the membership query failed"
                       : "no registry connection, or no user name given";
        case RC_PASSWORD_FAILED:
            return "no registry connection, or the registry refused the password";
        case RC_USERINFO_FAILED:
            return "the information cannot be read or written";
        case RC_NO_CREDENTIAL:
            return "no credential for that user and data source";
        case RC_UNKNOWN_USER:
            return "the user is not in the registry";
        case RC_NOT_OFFERED:
            return "switched off by a setting, or not offered";
        case RC_NO_KEY:
            return "the key for the encrypted administrator password cannot be had";
        default:
            return "not a result code of the adapter interface";
    }
}

const char *status_name(int32_t status) {
    switch (status) {
        case ACCOUNT_UNKNOWN:
            return "ACCOUNT_UNKNOWN";
        case ACCOUNT_ACTIVE:
            return "ACCOUNT_ACTIVE";
        case ACCOUNT_SUSPENDED:
            return "ACCOUNT_SUSPENDED";
        default:
            return "unknown status";
    }
}

// This export returns a plain number without a result code or error message, so the step is built
// here rather than through result_step and finish. "meaning" is added only on a mismatch.
void road_version(Road *road) {
    int32_t version = road->api->AdapterVersion();
    bool ok = version == ADAPTER_VERSION;
    json step{{"export", "SecurityAdapterVersion"}, {"value", version}, {"ok", ok}};
    if (!ok) step["meaning"] = "expected 20008";
    road->steps.push_back(std::move(step));
    if (!ok) road->failed = true;
}

// The caller owns the returned record and ends with road_release_user.
AdapterUser *road_login(Road *road, const char *user_name, const AdapterParam *params) {
    AdapterUser *user = nullptr;
    char *error_message = nullptr;
    int32_t rc = road->api->Login(user_name, nullptr, params, &user, &error_message);
    json step = result_step("SecurityLogin8", rc);
    step["user_name"] = text(user_name);
    // Only the presence of an array is noted, never its names or values, since a value may be a
    // password.
    step["parameters"] = params != nullptr;
    step["user"] = user_record(user);
    finish(road, std::move(step), rc == RC_OK, &error_message);
    // Both a zero code and a record are required. A record that comes with an error code is
    // already in the step, so it can be released here and the caller has nothing to clean up.
    if (rc == RC_OK && user != nullptr) return user;
    road_release_user(road, user);
    return nullptr;
}

// Neither call yields a result code, so both steps are marked ok and cannot fail the road; an odd
// status shows only as "unknown status".
void road_read_user(Road *road, const AdapterUser *user) {
    const char *name = road->api->GetUsername(user);
    road->steps.push_back(
        json{{"export", "SecurityGetUsername8"}, {"value", text(name)}, {"ok", true}});
    int32_t status = road->api->GetAccountStatus(user);
    road->steps.push_back(json{{"export", "SecurityGetAccountStatus8"},
                               {"value", status},
                               {"status", status_name(status)},
                               {"ok", true}});
}

// One step per data source. A source without a credential marks the road failed, but the caller
// can go on to the next one.
void road_credentials(Road *road, const AdapterUser *user, const std::string &data_source) {
    AdapterCredential *credential = nullptr;
    char *error_message = nullptr;
    int32_t rc = road->api->GetCredentials(user, data_source.c_str(), &credential, &error_message);
    json step = result_step("SecurityGetCredentials8", rc);
    step["data_source"] = data_source;
    step["credential"] = credential_record(*road, credential);
    // The step already holds copies of the texts, masked where needed, so the record can go back
    // now.
    release_credential(*road->api, credential, &road->released);
    finish(road, std::move(step), rc == RC_OK, &error_message);
}

void road_roles(Road *road, const AdapterUser *user) {
    char **roles = nullptr;
    char *error_message = nullptr;
    int32_t rc = road->api->GetRoles(user, &roles, &error_message);
    json step = result_step("SecurityGetRoles8", rc);
    // A null array and an empty one are told apart: the first is reported as null, the second as
    // []. Two role texts before the null entry give a list of two.
    if (roles == nullptr) {
        step["roles"] = nullptr;
    } else {
        json list = json::array();
        for (char **role = roles; *role != nullptr; ++role) list.push_back(*role);
        step["roles"] = std::move(list);
    }
    release_roles(*road->api, roles, &road->released);
    finish(road, std::move(step), rc == RC_OK, &error_message);
}

void road_user_info(Road *road, const AdapterUser *user) {
    AdapterUserInfo *info = nullptr;
    char *error_message = nullptr;
    int32_t rc = road->api->GetUserInfo(user, nullptr, &info, &error_message);
    json step = result_step("SecurityGetUserInfo8", rc);
    if (info == nullptr) {
        step["info"] = nullptr;
    } else {
        // Parentheses are deliberate: with braces the JSON library may build an array holding one
        // null. The value stays null without a credential array and becomes [] for one whose first
        // entry is null.
        json credentials(nullptr);
        if (info->credentials != nullptr) {
            credentials = json::array();
            for (AdapterCredential **entry = info->credentials; *entry != nullptr; ++entry) {
                credentials.push_back(credential_record(*road, *entry));
            }
        }
        step["info"] = json{{"account_status", info->account_status},
                            {"status", status_name(info->account_status)},
                            {"credentials", std::move(credentials)},
                            {"password", secret(*road, info->password)}};
    }
    // Releases the whole tree at once, so it must come after the last read of `info` and its
    // credentials.
    release_user_info(*road->api, info, &road->released);
    finish(road, std::move(step), rc == RC_OK, &error_message);
}

void road_set_user_info(Road *road, AdapterUser *user, const AdapterUserInfo &info) {
    // The input is written down before the call, so the report shows what was passed even if the
    // adapter alters the records. Passwords go through secret() here as well.
    json input{{"account_status", info.account_status},
               {"status", status_name(info.account_status)},
               {"credentials", nullptr},
               {"password", secret(*road, info.password)}};
    if (info.credentials != nullptr) {
        json list = json::array();
        for (AdapterCredential **entry = info.credentials; *entry != nullptr; ++entry) {
            list.push_back(credential_record(*road, *entry));
        }
        input["credentials"] = std::move(list);
    }
    char *error_message = nullptr;
    int32_t rc = road->api->SetUserInfo(user, nullptr, &info, &error_message);
    json step = result_step("SecuritySetUserInfo8", rc);
    step["input"] = std::move(input);
    // Read after the call, so a status the adapter changed in the record shows up here. `info` is
    // not released, because its memory is the caller's and not the adapter's.
    step["user"] = user_record(user);
    finish(road, std::move(step), rc == RC_OK, &error_message);
}

void road_change_password(Road *road, const AdapterUser *user, const char *new_password) {
    /* The export keeps what its error-message output holds on success, so it
     * is handed a null one. */
    char *error_message = nullptr;
    int32_t rc = road->api->ChangePassword(user, new_password, &error_message);
    json step = result_step("SecurityChangePassword8", rc);
    // The new password is masked like a returned one, though here it comes from the caller.
    step["new_password"] = secret(*road, new_password);
    finish(road, std::move(step), rc == RC_OK, &error_message);
}

// Ends the life of the record: no other road call may take `user` after this.
void road_release_user(Road *road, AdapterUser *user) {
    release_user(*road->api, user, &road->released);
}

// Call this after road_release_user, or the counts lack the user record's blocks. A road without
// steps reports ok as true.
json road_report(const Road &road) {
    json released = json::object();
    // The counts and the export names share one index. Exports that released nothing are left out,
    // and with no releases at all "released" is {} rather than null.
    for (int i = 0; i < host_kit::kReleaseExportCount; ++i) {
        unsigned count = road.released.by_export[i];
        if (count != 0) released[host_kit::kReleaseExportNames[i]] = count;
    }
    return json{{"steps", road.steps}, {"released", std::move(released)}, {"ok", !road.failed}};
}

} /* namespace adapter_host */
