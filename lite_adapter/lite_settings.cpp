#include "lite_settings.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>

#include "alloc.h"
#include "trace.h"

namespace {

/* A statically initialised lock: nothing runs at load and nothing is torn down
 * at exit, so it serves every host thread for as long as the process lives.
 * Where the C library offers it, a waiting writer goes before new readers:
 * lookups may arrive without pause on many threads, and a lock that lets
 * readers overtake could keep a login waiting indefinitely. That kind of lock
 * deadlocks a reader that locks twice, which is why no reader ever does. */
#ifdef PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP
pthread_rwlock_t settings_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
#else
pthread_rwlock_t settings_lock = PTHREAD_RWLOCK_INITIALIZER;
#endif

/* The configuration in force. Zero at load: no pairs, every setting absent.
 * Written only under the exclusive lock, read only under the shared one. */
LiteSettings current;

void release_settings(LiteSettings *settings) {
    param_index_clear(&settings->index);
    param_list_clear(&settings->params);
    adapter_free(settings->gateway_username);
    adapter_free(settings->gateway_password);
    adapter_free(settings->administrator_list);
    settings->gateway_username = nullptr;
    settings->gateway_password = nullptr;
    settings->administrator_list = nullptr;
}

} /* namespace */

void lite_settings_replace(const AdapterParam *params) {
    if (params == nullptr) return;

    /* Everything is prepared before the lock is taken, so that readers wait
     * only for the trace lines and the swap, never for the copying. adapter_strdup gives null for
     * an absent setting and for a copy that cannot be allocated alike: either
     * way the setting is absent afterwards. */
    LiteSettings fresh;
    param_list_init(&fresh.params);
    (void)param_list_copy_host(&fresh.params, params);
    const char *trace_path = param_list_find(&fresh.params, "tracefile");
    fresh.gateway_username =
        adapter_strdup(param_list_find(&fresh.params, "gatewaydatasrcusername"));
    fresh.gateway_password =
        adapter_strdup(param_list_find(&fresh.params, "gatewaydatasrcpassword"));
    fresh.administrator_list = adapter_strdup(param_list_find(&fresh.params, "administrators"));
    /* The index goes last, once the pairs are final. Without memory for it the
     * configuration is still whole: lookups then scan the pairs. */
    param_index_init(&fresh.index);
    (void)param_index_build(&fresh.index, &fresh.params);

    /* The lines are written under the lock so that, with logins on several
     * threads, the trace shows the configurations in the order they took
     * effect. trace_path points into `fresh`, which is still ours here. */
    (void)pthread_rwlock_wrlock(&settings_lock);
    if (trace_path != nullptr) {
        trace_open(trace_path);
        trace_write("SecurityLogin8(): trace initialized.");
    }
    if (fresh.gateway_username != nullptr) {
        trace_write("SecurityLogin8(): GatewayDataSrc Username = %s", fresh.gateway_username);
    }
    if (fresh.gateway_password != nullptr) {
        trace_write("SecurityLogin8(): GatewayDataSrc Password = *****");
    }
    if (fresh.administrator_list != nullptr) {
        trace_write("SecurityLogin8(): Administrator list = %s", fresh.administrator_list);
    }
    LiteSettings previous = current;
    current = fresh;
    (void)pthread_rwlock_unlock(&settings_lock);

    /* Nothing outside this module points into the previous configuration:
     * every lookup that read it has ended, and what they handed out are copies. */
    release_settings(&previous);
}

const char *lite_settings_find(const LiteSettings *settings, const char *name) {
    if (settings == nullptr) return nullptr;
    return param_index_find(&settings->index, &settings->params, name);
}

const LiteSettings *lite_settings_read_begin(void) {
    /* The only failure a correctly used lock reports is a full reader count. */
    while (pthread_rwlock_rdlock(&settings_lock) == EAGAIN) sched_yield();
    return &current;
}

void lite_settings_read_end(void) { (void)pthread_rwlock_unlock(&settings_lock); }
