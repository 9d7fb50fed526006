// Exports of the registry adapter that are not answered yet: each gives its
// "no connection" result. Each moves to its own module as it is built.
#include "adapter_interface.h"

extern "C" {

int32_t SecurityLogin8(const char *, const char *, const AdapterParam *, AdapterUser **,
                       char **error_message) {
    // The old pointer is overwritten without being freed, so a text the host still owns must not
    // be left in it.
    if (error_message != nullptr) *error_message = nullptr;
    return RC_NO_CONNECTION;
}
// Answers from the status stored in the user record, without a registry call; a null user gives
// ACCOUNT_UNKNOWN.
int32_t SecurityGetAccountStatus8(const AdapterUser *user) {
    return user != nullptr ? user->account_status : ACCOUNT_UNKNOWN;
}
int32_t SecurityGetCredentials8(const AdapterUser *, const char *, AdapterCredential **credential,
                                char **error_message) {
    // Outputs are cleared before the refusal, so a host that ignores the code finds null, not a
    // stale pointer.
    if (credential != nullptr) *credential = nullptr;
    if (error_message != nullptr) *error_message = nullptr;
    return RC_NO_CREDENTIAL;
}
int32_t SecurityGetRoles8(const AdapterUser *, char ***roles, char **error_message) {
    // The list is null rather than an array holding only a terminator, so test it before walking
    // it.
    if (roles != nullptr) *roles = nullptr;
    if (error_message != nullptr) *error_message = nullptr;
    return RC_NO_CONNECTION;
}
int32_t SecurityGetUserInfo8(const AdapterUser *, void *, AdapterUserInfo **info,
                             char **error_message) {
    if (info != nullptr) *info = nullptr;
    if (error_message != nullptr) *error_message = nullptr;
    return RC_USERINFO_FAILED;
}
int32_t SecuritySetUserInfo8(AdapterUser *, void *, const AdapterUserInfo *, char **error_message) {
    if (error_message != nullptr) *error_message = nullptr;
    return RC_USERINFO_FAILED;
}
// Touches none of its arguments: the message output stays as the caller set it.
int32_t SecurityChangePassword8(const AdapterUser *, const char *, char **) {
    return RC_PASSWORD_FAILED;
}

}  // extern "C"
