/* The exports of the configuration-backed adapter that need no lookup: login,
 * which takes in the configuration and accepts every user name, and the fixed
 * answers (no roles, status 0, no account maintenance). */
#include "adapter_interface.h"
#include "alloc.h"
#include "lite_settings.h"
#include "trace.h"

namespace {

/* The user record for `name`, or null when no record can be allocated. A name
 * that cannot be copied leaves `username` null: the record is still handed
 * out, and every later lookup for it answers "no user name" with 7. */
AdapterUser *createNewUser(const char *name) {
    AdapterUser *user = static_cast<AdapterUser *>(adapter_calloc(1, sizeof(AdapterUser)));
    if (user == nullptr) return nullptr;
    trace_write("createNewUser(): entry");
    user->username = adapter_strdup(name);
    user->account_status = ACCOUNT_UNKNOWN;
    trace_write("createNewUser(): exit.");
    return user;
}

} /* namespace */

extern "C" {

/* Always 0. Parameters, when given, replace the whole configuration. The
 * record goes to the user output only when one was made: for a null user name,
 * and likewise when the record cannot be allocated, the output stays exactly
 * as the host passed it. */
int32_t SecurityLogin8(const char *user_name, const char *, const AdapterParam *params,
                       AdapterUser **user, char **error_message) {
    if (error_message != nullptr) *error_message = nullptr;
    lite_settings_replace(params);
    if (user_name != nullptr && user != nullptr) {
        AdapterUser *record = createNewUser(user_name);
        if (record != nullptr) *user = record;
    }
    trace_write("Exit SecurityLogin8(): rc = %d", RC_OK);
    return RC_OK;
}

int32_t SecurityGetAccountStatus8(const AdapterUser *) { return ACCOUNT_UNKNOWN; }

int32_t SecurityGetRoles8(const AdapterUser *, char ***roles, char **error_message) {
    if (roles != nullptr) *roles = nullptr;
    if (error_message != nullptr) *error_message = nullptr;
    return RC_OK;
}

int32_t SecuritySetUserInfo8(AdapterUser *, void *, const AdapterUserInfo *, char **error_message) {
    if (error_message != nullptr) *error_message = nullptr;
    return RC_NOT_OFFERED;
}

int32_t SecurityChangePassword8(const AdapterUser *, const char *, char **error_message) {
    if (error_message != nullptr) *error_message = nullptr;
    return RC_NOT_OFFERED;
}

} /* extern "C" */
