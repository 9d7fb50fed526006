/*
 * SecurityLogin8: initialisation on the first call with parameters, then the
 * user lookup (createNewUser), which is also where the adapter notices that
 * the policy server has gone and rebuilds its pool.
 *
 * Ownership: the AdapterUser, its name and the error message are handed to
 * the host; the registry's user handle and responses are freed here.
 */
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include "adapter_interface.h"
#include "alloc.h"
#include "init.h"
#include "pool_lease.h"
#include "registry_codes.h"
#include "settings.h"
#include "trace.h"
#include "vxadminapi.h"

namespace {

/* Sleeps `seconds` whole seconds, resuming after signals. A negative value
 * does not sleep. */
void sleep_seconds(int32_t seconds) {
    if (seconds <= 0) return;
    struct timespec rest;
    rest.tv_sec = seconds;
    rest.tv_nsec = 0;
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {}
}

/* Replaces the pool that lent `lease` (already released) and reports it. When
 * another request had already replaced it, the line says what is current
 * now: "recreated" while a pool exists, "error" when there is none. */
void rebuild_pool(const PoolLease *lease) {
    trace_write("createNewUser(): vxmgrd [may be] back.  Retrying connection.");
    int outcome = pool_current_rebuild(lease);
    bool have_pool =
        outcome == POOL_REBUILT || (outcome == POOL_REBUILD_MERGED && pool_current_exists());
    if (have_pool) {
        trace_write("createNewUser(): context pool recreated.");
    } else {
        trace_write("createNewUser(): error recreating context pool.");
    }
}

/* Looks `name` up and returns a new record: with the name and status 1 or 2
 * when the registry knows the user, with a null name and status 0 (and the
 * registry's message in *error_message) when the lookup failed. Returns null
 * when no record can be made: no memory, or no pool (a rebuild on another
 * thread has just failed), the latter with a message. */
AdapterUser *createNewUser(const char *name, char **error_message) {
    trace_write("createNewUser(): entry.");
    AdapterUser *user = static_cast<AdapterUser *>(adapter_calloc(1, sizeof(AdapterUser)));
    if (user == nullptr) {
        trace_write("createNewUser(): memory allocation failure (user).");
        trace_write("createNewUser(): exit.");
        return nullptr;
    }
    user->username = nullptr;
    user->account_status = ACCOUNT_UNKNOWN;

    PoolLease lease;
    if (pool_lease_acquire(&lease) != 0) {
        /* A rebuild on another thread has just failed: no pool to wait for. */
        adapter_free(user);
        if (error_message != nullptr) {
            *error_message = adapter_strdup("The registry is not connected: no context pool.");
        }
        trace_write("createNewUser(): registry is not connected.");
        trace_write("createNewUser(): exit.");
        return nullptr;
    }
    trace_write("Username: %s", name);
    znadmin_user handle = nullptr;
    znadmin_response response = nullptr;
    int found = znadmin_user_get(lease.context, name, &handle, &response);
    pool_lease_release(&lease);

    if (found == 1) {
        user->username = adapter_strdup(name);
        user->account_status =
            znadmin_user_getaccountvalid(handle) == 1 ? ACCOUNT_ACTIVE : ACCOUNT_SUSPENDED;
        if (user->account_status == ACCOUNT_ACTIVE &&
            znadmin_response_getcode(response, 0) == CODE_NOTED) {
            const char *note = znadmin_response_getmessage(response, 0);
            if (note != nullptr && *note != '\0') {
                trace_write("createNewUser(): %s: active: %s", name, trace_text(note));
            }
        } else if (user->account_status == ACCOUNT_SUSPENDED) {
            /* A directory may say why it counts the account suspended
             * (locked out, expired, a value it cannot read): the operator
             * reads it here. A bare "success" says nothing more. */
            const char *note = znadmin_response_getmessage(response, 0);
            if (note != nullptr && *note != '\0' && strcmp(note, "success") != 0) {
                trace_write("createNewUser(): %s: suspended: %s", name, trace_text(note));
            }
        }
        znadmin_free(handle);
        znadmin_free(response);
        if (user->username == nullptr) {
            adapter_free(user);
            trace_write("createNewUser(): memory allocation failure (user).");
            trace_write("createNewUser(): exit.");
            return nullptr;
        }
        trace_write("createNewUser(): exit.");
        return user;
    }

    uint32_t code = znadmin_response_getcode(response, 0);
    const char *message = znadmin_response_getmessage(response, 0);
    if (error_message != nullptr) *error_message = adapter_strdup(message);
    trace_write("createNewUser(): error building user object: %s (%d)", trace_text(message),
                static_cast<int32_t>(code));
    znadmin_free(response);

    if (code == CODE_RECONNECT_NOW) {
        rebuild_pool(&lease);
    } else if (code == CODE_SERVER_DOWN) {
        /* The pool's contexts have lost their server: requests that arrive
         * during the retry timeout wait for the rebuild rather than each
         * failing once more on them. They wait for this thread, so a cancel
         * acts only after the rebuild (a wait of the retry timeout at most). */
        int cancel_state;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
        pool_current_rebuild_due(&lease);
        trace_write("createNewUser(): vxmgrd down.  Waiting before retry.");
        sleep_seconds(setting_int(&adapter_settings.retry_timeout));
        rebuild_pool(&lease);
        int ignored;
        pthread_setcancelstate(cancel_state, &ignored);
    }
    trace_write("createNewUser(): exit.");
    return user;
}

int32_t login_exit(int32_t rc) {
    trace_write("Exit SecurityLogin8(): rc = %d", rc);
    return rc;
}

} /* namespace */

extern "C" {

int32_t SecurityLogin8(const char *user_name, const char *, const AdapterParam *params,
                       AdapterUser **user, char **error_message) {
    if (error_message != nullptr) *error_message = nullptr;
    if (!pool_current_exists()) {
        if (params == nullptr) return login_exit(RC_NO_CONNECTION);
        int32_t rc = adapter_initialise(params, error_message);
        if (rc == RC_NO_KEY) return rc;
        if (rc != RC_OK) return login_exit(RC_NO_CONNECTION);
    }
    if (user_name == nullptr) return login_exit(RC_NO_CONNECTION);

    /* Without a record there is nothing to hand over; the host handles 3
     * without a record as it does for a missing user name. */
    AdapterUser *record = createNewUser(user_name, error_message);
    if (record == nullptr) return login_exit(RC_NO_CONNECTION);
    int32_t status = record->account_status;
    if (user != nullptr) {
        *user = record;
    } else {
        adapter_free(record->username);
        adapter_free(record);
    }

    int32_t rc = RC_OK;
    if (status == ACCOUNT_ACTIVE) {
        trace_write("SecurityLogin8(): %s: user is active.", user_name);
    } else if (status == ACCOUNT_SUSPENDED) {
        trace_write("SecurityLogin8(): %s: user is suspended.", user_name);
    } else {
        trace_write("SecurityLogin8(): %s: user is unknown.", user_name);
        rc = RC_UNKNOWN_USER;
    }
    return login_exit(rc);
}

int32_t SecurityGetAccountStatus8(const AdapterUser *user) {
    return user != nullptr ? user->account_status : ACCOUNT_UNKNOWN;
}

} /* extern "C" */
