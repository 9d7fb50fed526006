/*
 * The initialisation. See init.h for the contract; the settings themselves
 * are read by settings_read.
 */
#include "init.h"

#include <atomic>

#include "alloc.h"
#include "param_list.h"
#include "pool_lease.h"
#include "settings.h"
#include "trace.h"

namespace {

constexpr char kPoolFailure[] = "Error creating context pool. Ensure a valid domain is specified.";

/* The initialisations that have ended, and how the last one did: a first
 * call that waited for another's initialisation takes its outcome rather
 * than starting one of its own, so that logins queued while every server
 * is out do not each spend the servers' timeouts in turn. The count is read
 * before the install lock is taken; the outcome only under it. */
std::atomic<uint64_t> ended{0};
int32_t last_rc = RC_OK;
bool last_pool_failed = false;

/* Creates the pool when the administrator settings are complete and writes
 * the outcome. Returns RC_OK when a pool exists afterwards. */
int32_t create_pool(char **error_message) {
    const AdapterSettings *s = &adapter_settings;
    if (s->vxadmin_id == nullptr || s->vxadmin_pw == nullptr || s->domain_id == nullptr) {
        if (s->vxadmin_id == nullptr) {
            trace_write(
                "SecurityLogin8(): _XK51 Not able to create context pool. : "
                "vxadmin_id = NULL");
        }
        if (s->vxadmin_pw == nullptr) {
            trace_write(
                "SecurityLogin8(): _XK51 Not able to create context pool. : "
                "vxadmin_pw = NULL.");
        }
        if (s->domain_id == nullptr) {
            trace_write(
                "SecurityLogin8(): _XK51 Not able to create context pool. : "
                "domain_id = NULL");
        }
        return RC_NO_CONNECTION;
    }
    if (pool_current_create() != 0) {
        trace_write("SecurityLogin8(): error creating context pool.");
        if (error_message != nullptr) *error_message = adapter_strdup(kPoolFailure);
        last_pool_failed = true;
        return RC_NO_CONNECTION;
    }
    trace_write("SecurityLogin8(): context pool created.");
    return RC_OK;
}

} /* namespace */

int32_t adapter_initialise(const AdapterParam *params, char **error_message) {
    uint64_t ended_before = ended.load(std::memory_order_acquire);
    pool_install_lock();
    if (pool_current_exists()) {
        /* Another first call initialised while this one waited. */
        pool_install_unlock();
        return RC_OK;
    }
    if (ended.load(std::memory_order_relaxed) != ended_before && last_rc != RC_OK) {
        /* Another first call's initialisation failed while this one
         * waited: its outcome is this call's too. (One that succeeded and
         * whose pool is gone again, after a failed rebuild, is no outcome
         * to take: this call initialises.) */
        int32_t rc = last_rc;
        if (last_pool_failed && error_message != nullptr) {
            *error_message = adapter_strdup(kPoolFailure);
        }
        pool_install_unlock();
        return rc;
    }
    last_pool_failed = false;
    ParamList list;
    param_list_init(&list);
    /* A pair that could not be copied would silently turn its setting into
     * the default (a switch off, another prefix): without the whole
     * configuration there is no initialisation, and the next call with
     * parameters tries again. */
    int32_t rc = RC_OK;
    if (param_list_copy_host(&list, params) != 0) {
        trace_write("SecurityLogin8(): memory allocation failure (parameters).");
        rc = RC_NO_CONNECTION;
    }
    if (rc == RC_OK) rc = settings_read(&list);
    if (rc == RC_OK) rc = create_pool(error_message);
    param_list_clear(&list);
    last_rc = rc;
    ended.fetch_add(1, std::memory_order_release);
    pool_install_unlock();
    return rc;
}
