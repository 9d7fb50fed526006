/* Data-source credentials and user information.
 *
 * A user's login for a data source lives in the registry as a stored
 * credential under credential prefix + data-source name (resource_id.h).
 * SecurityGetCredentials8 fetches one, falling back to the default credential
 * user for a user the login found (never for a record without a user name);
 * SecurityGetUserInfo8 collects every credential of the user that
 * carries the prefix.
 *
 * Contexts: each fetch leases its own context and gives it back before it
 * returns. SecurityGetUserInfo8 gives its listing context back before it
 * fetches anything, so that a request never holds two contexts and a pool of
 * one never waits for itself. The listed credential handles belong to the
 * registry library, not to the context, so the list outlives the lease and is
 * freed at the end.
 *
 * Every block handed to the host (record, texts, array, error message) is a
 * block of its own from adapter_malloc. */
#include "credentials.h"

#include "alloc.h"
#include "copy_text.h"
#include "pool_lease.h"
#include "registry_message.h"
#include "resource_id.h"
#include "settings.h"
#include "trace.h"
#include "vxadminapi.h"

namespace {

/* Releases a credential record and its three texts. */
void credential_release(AdapterCredential *credential) {
    if (credential == nullptr) return;
    adapter_free(credential->password);
    adapter_free(credential->data_source);
    adapter_free(credential->username);
    adapter_free(credential);
}

/* The host's record for one fetched credential, or null when memory runs out
 * (nothing is left allocated then). */
AdapterCredential *credential_from(znadmin_ssocred handle, const char *data_source) {
    AdapterCredential *credential =
        static_cast<AdapterCredential *>(adapter_calloc(1, sizeof(AdapterCredential)));
    if (credential == nullptr) return nullptr;
    bool failed = false;
    credential->username = copy_text(znadmin_ssocred_getssouser(handle), &failed);
    credential->password = copy_text(znadmin_ssocred_getssopassword(handle), &failed);
    credential->data_source = copy_text(data_source, &failed);
    if (failed) {
        credential_release(credential);
        return nullptr;
    }
    return credential;
}

} /* namespace */

int32_t fetch_credential(const char *user_id, const char *data_source,
                         AdapterCredential **credential, char **error_message) {
    if (user_id == nullptr || data_source == nullptr) return RC_NO_CREDENTIAL;

    PoolLease lease;
    if (pool_lease_acquire(&lease) != 0) return RC_NO_CREDENTIAL;

    char *resource_id = resource_id_build(adapter_settings.credential_prefix, data_source);
    if (resource_id == nullptr) {
        pool_lease_release(&lease);
        return RC_NO_CREDENTIAL;
    }

    int32_t result = RC_NO_CREDENTIAL;
    znadmin_ssocred handle = nullptr;
    znadmin_response response = nullptr;
    if (znadmin_ssocred_get(lease.context, resource_id, 0, user_id, &handle, &response) == 1) {
        AdapterCredential *fetched = credential_from(handle, data_source);
        if (fetched != nullptr) {
            *credential = fetched;
            result = RC_OK;
        }
    } else {
        error_message_replace(error_message, response);
    }

    znadmin_free(handle);
    znadmin_free(response);
    adapter_free(resource_id);
    pool_lease_release(&lease);
    return result;
}

/* Lists the user's stored credentials and fetches each one that carries the
 * prefix into record->credentials. Returns 0, or 5 when there is no pool or
 * the registry refuses the listing. */
static int32_t collect_credentials(const AdapterUser *user, AdapterUserInfo *record,
                                   char **error_message) {
    PoolLease lease;
    if (pool_lease_acquire(&lease) != 0) return RC_USERINFO_FAILED;

    uint32_t count = 0;
    znadmin_ssocred *list = nullptr;
    znadmin_response response = nullptr;
    int listed = znadmin_ssocred_list(lease.context, user->username, &count, &list, &response);

    if (listed != 1) {
        const int32_t result =
            registry_refusal(error_message, response, "GetUserInfo(): error retrieving credentials",
                             RC_USERINFO_FAILED);
        znadmin_free(response);
        pool_lease_release(&lease);
        return result;
    }
    znadmin_free(response);
    if (list == nullptr) count = 0;

    const char *prefix = adapter_settings.credential_prefix;
    size_t prefixed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (resource_id_has_prefix(znadmin_ssocred_getid(list[i]), prefix)) ++prefixed;
    }

    AdapterCredential **array = nullptr;
    if (prefixed > 0) {
        array = static_cast<AdapterCredential **>(
            adapter_calloc(prefixed + 1, sizeof(AdapterCredential *)));
    }
    /* Everything after the listing works on the list alone, which belongs to
     * the registry library, not to the context: give the context back before
     * the nested fetches take theirs. */
    pool_lease_release(&lease);
    if (array != nullptr) {
        /* Fetched records fill the array from the front in listing order; a
         * credential that cannot be fetched is left out, so the first null
         * ends the array and no record hides behind it. */
        size_t filled = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const char *id = znadmin_ssocred_getid(list[i]);
            if (!resource_id_has_prefix(id, prefix)) continue;
            adapter_free(*error_message);
            *error_message = nullptr;
            AdapterCredential *fetched = nullptr;
            SecurityGetCredentials8(user, resource_id_data_source(id, prefix), &fetched,
                                    error_message);
            if (fetched != nullptr) array[filled++] = fetched;
        }
        if (filled > 0) {
            record->credentials = array;
        } else {
            adapter_free(array);
        }
    }

    for (uint32_t i = 0; i < count; ++i) znadmin_free(list[i]);
    znadmin_free(list);
    return RC_OK;
}

extern "C" {

int32_t SecurityGetCredentials8(const AdapterUser *user, const char *data_source,
                                AdapterCredential **credential, char **error_message) {
    ExportCall call;
    export_begin(&call, user, error_message);
    trace_write("SecurityGetCredentials8(): entry (%s,%s)", trace_text(call.username),
                trace_text(data_source));

    /* A host that passes no address for the message gets none; one that
     * passes no address for the credential gets no fetch. */
    *call.message = nullptr;

    int32_t result = RC_NO_CREDENTIAL;
    if (credential != nullptr) {
        *credential = nullptr;
        result = fetch_credential(call.username, data_source, credential, call.message);
        if (result != RC_OK) {
            trace_write("SecurityGetCredentials8(): by user failed: %s", trace_text(*call.message));
            /* Any configured value counts, the empty text included. The record
             * of a failed login (or no record) names nobody: the shared login
             * is only for users the registry knows, so a host that goes on
             * after a failed login gets no login at all. */
            const char *default_user = setting_text(&adapter_settings.default_credential_user);
            if (default_user != nullptr && call.username != nullptr) {
                trace_write("SecurityGetCredentials8(): searching by default user id.");
                result = fetch_credential(default_user, data_source, credential, call.message);
                if (result != RC_OK) {
                    trace_write("SecurityGetCredentials8(): by default user failed: %s",
                                trace_text(*call.message));
                }
            }
        }
    }

    export_exit(&call, "SecurityGetCredentials8", result);
    if (result == RC_OK) {
        /* The password never reaches the trace. */
        trace_write("SecurityGetCredentials8(): credentials are (%s,%s)",
                    trace_text((*credential)->username), "*****");
    }
    return result;
}

int32_t SecurityGetUserInfo8(const AdapterUser *user, void *, AdapterUserInfo **info,
                             char **error_message) {
    ExportCall call;
    export_begin(&call, user, error_message);
    trace_write("GetUserInfo(): entry (%s).", trace_text(call.username));
    *call.message = nullptr;

    int32_t result = RC_USERINFO_FAILED;
    if (info != nullptr) {
        AdapterUserInfo *record =
            static_cast<AdapterUserInfo *>(adapter_calloc(1, sizeof(AdapterUserInfo)));
        *info = record;
        if (record != nullptr) {
            /* The status found at login (or set since by SecuritySetUserInfo8);
             * the registry is not asked again. */
            record->account_status = user != nullptr ? user->account_status : ACCOUNT_UNKNOWN;
            /* The record of a failed login names nobody whose credentials
             * could be listed. */
            if (call.username != nullptr) result = collect_credentials(user, record, call.message);
        }
    }

    return export_exit(&call, "GetUserInfo", result);
}

} /* extern "C" */
