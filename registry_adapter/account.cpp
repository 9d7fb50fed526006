/* Account maintenance: the user's password, and the account's validity, its
 * data-source credentials and its password from one AdapterUserInfo.
 *
 * The credentials written here are the ones credentials.cpp reads, under the
 * same naming rule (resource_id.h): every stored credential of the user that
 * carries the credential prefix is replaced as one set; the others stay.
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
#include "pool_lease.h"
#include "registry_message.h"
#include "resource_id.h"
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

/* Deletes every stored credential of the user that carries the prefix. A
 * refused listing or deletion is reported (result 5 and the registry's
 * message), since stale logins may then remain; the deletions go on. */
int32_t delete_prefixed_credentials(znadmin_context context, const char *username,
                                    char **error_message) {
    const char *prefix = adapter_settings.credential_prefix;
    int32_t result = RC_OK;
    uint32_t count = 0;
    znadmin_ssocred *list = nullptr;
    znadmin_response response = nullptr;
    int listed = znadmin_ssocred_list(context, username, &count, &list, &response);
    if (listed != 1) {
        result = registry_refusal(error_message, response,
                                  "SecuritySetUserInfo8(): error listing credentials",
                                  RC_USERINFO_FAILED);
        znadmin_free(response);
        return result;
    }
    znadmin_free(response);
    if (list == nullptr) count = 0;

    for (uint32_t i = 0; i < count; ++i) {
        const char *id = znadmin_ssocred_getid(list[i]);
        if (!resource_id_has_prefix(id, prefix)) continue;
        response = nullptr;
        if (znadmin_ssocred_delete(context, id, 0, username, &response) != 1) {
            result = registry_refusal(error_message, response,
                                      "SecuritySetUserInfo8(): error deleting credential",
                                      RC_USERINFO_FAILED);
        }
        znadmin_free(response);
    }
    for (uint32_t i = 0; i < count; ++i) znadmin_free(list[i]);
    znadmin_free(list);
    return result;
}

/* Creates one credential per entry, up to the first null entry. An entry whose
 * resource id cannot be built (no memory, or no data-source name) is skipped
 * and makes the result 5: the user's old logins are gone by now, so a login
 * that was not written must not pass for success. The first refused creation
 * ends the creations with 5 and its message. */
int32_t create_credentials(znadmin_context context, const char *username,
                           AdapterCredential *const *entries, char **error_message) {
    const char *prefix = adapter_settings.credential_prefix;
    int32_t result = RC_OK;
    for (size_t i = 0; entries[i] != nullptr; ++i) {
        const AdapterCredential *entry = entries[i];
        char *resource_id = resource_id_build(prefix, entry->data_source);
        if (resource_id == nullptr) {
            result = RC_USERINFO_FAILED;
            continue;
        }
        znadmin_response response = nullptr;
        int created = znadmin_ssocred_create(context, resource_id, 0, username, entry->username,
                                             entry->password, &response);
        adapter_free(resource_id);
        if (created != 1) {
            result = registry_refusal(error_message, response,
                                      "SecuritySetUserInfo8(): error setting credential",
                                      RC_USERINFO_FAILED);
            znadmin_free(response);
            return result;
        }
        znadmin_free(response);
    }
    return result;
}

} /* namespace */

extern "C" {

int32_t SecurityChangePassword8(const AdapterUser *user, const char *new_password,
                                char **error_message) {
    const char *username = user != nullptr ? user->username : nullptr;
    trace_write("ChangePassword(): entry (%s).", trace_text(username));

    /* The output is not cleared on entry: it holds null or a message of this
     * adapter, and only a refusal by the registry replaces it. Without an
     * address no message is kept. */
    char *discarded_message = nullptr;
    if (error_message == nullptr) error_message = &discarded_message;

    int32_t result = RC_PASSWORD_FAILED;
    PoolLease lease;
    if (setting_int(&adapter_settings.disable_change_password) != 0) {
        result = RC_NOT_OFFERED;
    } else if (username != nullptr && pool_lease_acquire(&lease) == 0) {
        /* A null username is the record of a failed login: nobody to change. */
        znadmin_response response = nullptr;
        if (znadmin_user_setpassword(lease.context, username, new_password, &response) == 1) {
            result = RC_OK;
        } else {
            result =
                registry_refusal(error_message, response,
                                 "ChangePassword(): error changing password", RC_PASSWORD_FAILED);
        }
        znadmin_free(response);
        pool_lease_release(&lease);
    }

    trace_write("ChangePassword(): exit. rc = %d", result);
    adapter_free(discarded_message);
    return result;
}

int32_t SecuritySetUserInfo8(AdapterUser *user, void *, const AdapterUserInfo *info,
                             char **error_message) {
    const char *username = user != nullptr ? user->username : nullptr;
    trace_write("SecuritySetUserInfo8(): entry (%s).", trace_text(username));

    char *discarded_message = nullptr;
    if (error_message == nullptr) error_message = &discarded_message;

    int32_t result = RC_OK;
    if (setting_int(&adapter_settings.disable_set_user_info) != 0) {
        result = RC_NOT_OFFERED;
    } else {
        *error_message = nullptr;
        PoolLease lease;
        if (info == nullptr) {
            /* Nothing asked for, nothing done. */
        } else if (username == nullptr || pool_lease_acquire(&lease) != 0) {
            /* A failed login's record, or no pool: nothing could be written. */
            result = RC_USERINFO_FAILED;
        } else {
            /* Validity, deletion of the prefixed credentials, creation of the
             * new ones, password: a failed step does not stop the later ones. */
            if (apply_validity(lease.context, user, info->account_status, error_message) != RC_OK) {
                result = RC_USERINFO_FAILED;
            }
            if (info->credentials != nullptr) {
                if (delete_prefixed_credentials(lease.context, username, error_message) != RC_OK) {
                    result = RC_USERINFO_FAILED;
                }
                if (create_credentials(lease.context, username, info->credentials, error_message) !=
                    RC_OK) {
                    result = RC_USERINFO_FAILED;
                }
            }
            pool_lease_release(&lease);
            if (info->password != nullptr &&
                SecurityChangePassword8(user, info->password, error_message) != RC_OK) {
                result = RC_USERINFO_FAILED;
            }
        }
    }

    trace_write("SecuritySetUserInfo8(): exit. rc = %d", result);
    adapter_free(discarded_message);
    return result;
}

} /* extern "C" */
