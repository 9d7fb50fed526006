// Placeholder exports of the configuration-backed adapter.
#include "adapter_interface.h"

extern "C" {

int32_t SecurityLogin8(const char *, const char *, const AdapterParam *, AdapterUser **,
                       char **error_message) {
    if (error_message != nullptr) *error_message = nullptr;
    return RC_OK;
}
int32_t SecurityGetAccountStatus8(const AdapterUser *) { return ACCOUNT_UNKNOWN; }
int32_t SecurityGetCredentials8(const AdapterUser *, const char *, AdapterCredential **credential,
                                char **error_message) {
    if (credential != nullptr) *credential = nullptr;
    if (error_message != nullptr) *error_message = nullptr;
    return RC_NO_CREDENTIAL;
}
int32_t SecurityGetRoles8(const AdapterUser *, char ***roles, char **error_message) {
    if (roles != nullptr) *roles = nullptr;
    if (error_message != nullptr) *error_message = nullptr;
    return RC_OK;
}
int32_t SecurityGetUserInfo8(const AdapterUser *, void *, AdapterUserInfo **info,
                             char **error_message) {
    if (info != nullptr) *info = nullptr;
    if (error_message != nullptr) *error_message = nullptr;
    return RC_USERINFO_FAILED;
}
int32_t SecuritySetUserInfo8(AdapterUser *, void *, const AdapterUserInfo *, char **error_message) {
    if (error_message != nullptr) *error_message = nullptr;
    return RC_NOT_OFFERED;
}
int32_t SecurityChangePassword8(const AdapterUser *, const char *, char **error_message) {
    if (error_message != nullptr) *error_message = nullptr;
    return RC_NOT_OFFERED;
}

}  // extern "C"
