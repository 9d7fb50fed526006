/* Account maintenance: the user's password, and the account's validity, its
 * data-source credentials and its password from one AdapterUserInfo.
 *
 * The credentials written here are the ones credentials.cpp reads, under the
 * same naming rule (resource_id.h): every stored credential of the user that
 * carries the credential prefix is replaced as one set, and put back when the
 * new set cannot be written whole (credential_replace.h); the others stay.
 *
 * Contexts: SecuritySetUserInfo8 holds one context for the validity and
 * credential steps and gives it back before its password step, whose
 * SecurityChangePassword8 takes its own. Each registry response is freed as
 * soon as its call has been dealt with.
 *
 * The error-message output holds the message of the last step that stored
 * one; a message replaced there is released first. */
#include "adapter_interface.h"
#include "alloc.h"
#include "credential_replace.h"
#include "pool_lease.h"
#include "registry_message.h"
#include "settings.h"
#include "trace.h"
#include "vxadminapi.h"

namespace {

/* Validity from the info's status: 1 makes the account valid, 2 not valid,
 * any other value leaves it alone. On success the host's record takes the new
 * status. Returns 0, or 5 when the registry refuses. */
int32_t apply_validity(znadmin_context context, AdapterUser *user, int32_t status,
                       char **error_message) {
    if (status != ACCOUNT_ACTIVE && status != ACCOUNT_SUSPENDED) return RC_OK;
    int32_t result = RC_OK;
    znadmin_response response = nullptr;
    if (znadmin_user_setaccountvalid(context, user->username, status == ACCOUNT_ACTIVE ? 1 : 0,
                                     &response) == 1) {
        user->account_status = status;
    } else {
        result = registry_refusal(error_message, response,
                                  "SecuritySetUserInfo8(): error setting account status",
                                  RC_USERINFO_FAILED);
    }
    znadmin_free(response);
    return result;
}

} /* namespace */

extern "C" {

int32_t SecurityChangePassword8(const AdapterUser *user, const char *new_password,
                                char **error_message) {
    ExportCall call;
    export_begin(&call, user, error_message);
    trace_write("ChangePassword(): entry (%s).", trace_text(call.username));

    /* The output is not cleared on entry: it holds null or a message of this
     * adapter, and only a refusal by the registry replaces it. Without an
     * address no message is kept. */
    int32_t result = RC_PASSWORD_FAILED;
    PoolLease lease;
    if (setting_int(&adapter_settings.disable_change_password) != 0) {
        result = RC_NOT_OFFERED;
    } else if (call.username != nullptr && pool_lease_acquire(&lease) == 0) {
        /* A null username is the record of a failed login: nobody to change. */
        znadmin_response response = nullptr;
        if (znadmin_user_setpassword(lease.context, call.username, new_password, &response) == 1) {
            result = RC_OK;
        } else {
            result =
                registry_refusal(call.message, response,
                                 "ChangePassword(): error changing password", RC_PASSWORD_FAILED);
        }
        znadmin_free(response);
        pool_lease_release(&lease);
    }

    return export_exit(&call, "ChangePassword", result);
}

int32_t SecuritySetUserInfo8(AdapterUser *user, void *, const AdapterUserInfo *info,
                             char **error_message) {
    ExportCall call;
    export_begin(&call, user, error_message);
    trace_write("SecuritySetUserInfo8(): entry (%s).", trace_text(call.username));

    int32_t result = RC_OK;
    if (setting_int(&adapter_settings.disable_set_user_info) != 0) {
        result = RC_NOT_OFFERED;
    } else {
        *call.message = nullptr;
        PoolLease lease;
        if (info == nullptr) {
            /* Nothing asked for, nothing done. */
        } else if (call.username == nullptr || pool_lease_acquire(&lease) != 0) {
            /* A failed login's record, or no pool: nothing could be written. */
            result = RC_USERINFO_FAILED;
        } else {
            /* Validity, deletion of the prefixed credentials, creation of the
             * new ones, password: a failed step does not stop the later ones. */
            if (apply_validity(lease.context, user, info->account_status, call.message) != RC_OK) {
                result = RC_USERINFO_FAILED;
            }
            if (info->credentials != nullptr) {
                if (credentials_replace(lease.context, call.username, info->credentials,
                                        call.message) != RC_OK) {
                    result = RC_USERINFO_FAILED;
                }
            }
            pool_lease_release(&lease);
            if (info->password != nullptr &&
                SecurityChangePassword8(user, info->password, call.message) != RC_OK) {
                result = RC_USERINFO_FAILED;
            }
        }
    }

    return export_exit(&call, "SecuritySetUserInfo8", result);
}

} /* extern "C" */
