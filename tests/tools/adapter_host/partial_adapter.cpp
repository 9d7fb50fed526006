/* A shared library that looks like a security adapter but lacks two of the
 * fourteen exports, for the loader's error path. */
#include "adapter_interface.h"

extern "C" {

int32_t SecurityAdapterVersion(void) { return ADAPTER_VERSION; }
int32_t SecurityLogin8(const char *, const char *, const AdapterParam *, AdapterUser **,
                       char **error_message) {
    *error_message = nullptr;
    return RC_OK;
}
char *SecurityGetUsername8(const AdapterUser *user) { return user->username; }
int32_t SecurityGetAccountStatus8(const AdapterUser *) { return ACCOUNT_UNKNOWN; }
int32_t SecurityGetCredentials8(const AdapterUser *, const char *, AdapterCredential **credential,
                                char **error_message) {
    *credential = nullptr;
    *error_message = nullptr;
    return RC_NO_CREDENTIAL;
}
int32_t SecurityGetUserInfo8(const AdapterUser *, void *, AdapterUserInfo **info,
                             char **error_message) {
    *info = nullptr;
    *error_message = nullptr;
    return RC_USERINFO_FAILED;
}
int32_t SecuritySetUserInfo8(AdapterUser *, void *, const AdapterUserInfo *, char **error_message) {
    *error_message = nullptr;
    return RC_NOT_OFFERED;
}
int32_t SecurityChangePassword8(const AdapterUser *, const char *, char **error_message) {
    *error_message = nullptr;
    return RC_NOT_OFFERED;
}
void SecurityFreeCredentials8(void *) {}
void SecurityFreeErrMessage8(void *) {}
void SecurityFreeRoles8(void *) {}
void SecurityFreeUser8(void *) {}
/* SecurityGetRoles8 and SecurityFreeUserInfo8 are missing on purpose. */

} /* extern "C" */
