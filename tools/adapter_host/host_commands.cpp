/*
 * Checks DATASOURCE=user arguments and drives a Road through the steps that one command name
 * selects. run_command returns nothing: the outcome is kept in the Road, as steps and in its
 * failed flag, and a step that fails after the login does not stop the later ones. The passwords
 * arrive already filled in, and set_credentials works on its own copy of them, which it wipes
 * after the call.
 */
#include "host_commands.h"

#include "secret_input.h"

namespace adapter_host {

// *spec is written only on success, and its password is left for the caller to fill. "DB=a=b"
// gives data source "DB" and user "a=b".
bool parse_credential_spec(const std::string &text, CredentialSpec *spec, std::string *error) {
    size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
        // Text without a usable '=' may still hold a password, as in "DB:pw", so only the part
        // before the ':' is echoed. Without a ':' the find gives npos and the whole text is shown.
        std::string shown = text.substr(0, text.find(':'));
        *error = "'" + shown +
                 (equals == 0 ? "...': empty data-source name" : "...': expected DATASOURCE=user");
        return false;
    }
    if (text.find(':', equals + 1) != std::string::npos) {
        /* Refused, not just warned about: the command line is visible to
         * every user of the machine. The text after ':' is never shown. */
        *error = "set-credentials " + text.substr(0, equals) +
                 "=...: a password on the command line is refused; give DATASOURCE=user and "
                 "send the password on standard input, or type it at the prompt";
        return false;
    }
    spec->data_source = text.substr(0, equals);
    spec->username = text.substr(equals + 1);
    return true;
}

namespace {

/* set-credentials: the whole set of the user's prefixed credentials is
 * replaced by these; status 0 leaves the account's validity alone. */
void set_credentials(Road *road, AdapterUser *user, const std::vector<CredentialSpec> &specs) {
    /* The adapter only reads what the host passes; the texts stay in the specs. */
    std::vector<CredentialSpec> texts(specs);
    std::vector<AdapterCredential> records;
    records.reserve(texts.size());
    for (CredentialSpec &spec : texts) {
        // The record takes writable char pointers, which the const specs cannot give, so they
        // point into the copy. An empty password is passed as "", not as null.
        records.push_back(
            AdapterCredential{&spec.password[0], &spec.data_source[0], &spec.username[0]});
    }
    // Pointers are taken only once `records` is complete, since a reallocation would leave them
    // dangling. Two specs give two pointers and the null entry at which readers stop.
    std::vector<AdapterCredential *> array;
    for (AdapterCredential &record : records) array.push_back(&record);
    array.push_back(nullptr);
    AdapterUserInfo info{ACCOUNT_UNKNOWN, nullptr, array.data(), nullptr, nullptr};
    road_set_user_info(road, user, info);
    // This must follow the call, because the records point into these very strings.
    for (CredentialSpec &spec : texts) secret_input::wipe(&spec.password);
}

} /* namespace */

void run_command(const Command &command, const AdapterParam *params, Road *road) {
    if (command.name == "version") {
        road_version(road);
        return;
    }
    // "session" joins the reading commands: the version here, then after the login the user
    // record, credentials, roles and user info. A wrong version marks the road failed, but the
    // login is still tried.
    if (command.name == "session") road_version(road);
    AdapterUser *user = road_login(road, command.user.c_str(), params);
    // Nothing is left to release here: road_login has already given back a record that came with a
    // failed login.
    if (user == nullptr) return;

    if (command.name == "login" || command.name == "session") road_read_user(road, user);
    if (command.name == "credentials" || command.name == "session") {
        for (const std::string &data_source : command.data_sources) {
            road_credentials(road, user, data_source);
        }
    }
    if (command.name == "roles" || command.name == "session") road_roles(road, user);
    if (command.name == "userinfo" || command.name == "session") road_user_info(road, user);
    if (command.name == "set-status") {
        // The null array pointer passes no credential list at all, whereas set_credentials without
        // specs passes a list that holds only the null entry.
        AdapterUserInfo info{command.account_status, nullptr, nullptr, nullptr, nullptr};
        road_set_user_info(road, user, info);
    }
    if (command.name == "set-credentials") set_credentials(road, user, command.credentials);
    if (command.name == "change-password") {
        road_change_password(road, user, command.new_password.c_str());
    }
    road_release_user(road, user);
}

} /* namespace adapter_host */
