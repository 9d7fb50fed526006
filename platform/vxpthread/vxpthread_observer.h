/*
 * Test-only observer of libvxpthread.so's delays. The registry adapter never
 * calls it.
 *
 * While a hook is set, every _pthread_delay_np first calls it with the
 * requested interval; when the hook returns non-zero the delay returns at once
 * without sleeping. vxpthread_observer_set(NULL, NULL) removes the hook. The
 * hook runs on the delaying thread and must be thread-safe.
 *
 * The hook sees invalid intervals too (they still give EINVAL), but not a
 * null one. It is called without any lock of the library held, so it may
 * block; it must not call vxpthread_observer_set itself. A delay that read
 * the hook just before it was replaced may still call it once, so user_data
 * must stay valid until every delay that may have seen it has returned.
 */
#ifndef VXPTHREAD_OBSERVER_H
#define VXPTHREAD_OBSERVER_H

#include "vxpthread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*vxpthread_delay_hook)(const vxpthread_interval *interval, void *user_data);

void vxpthread_observer_set(vxpthread_delay_hook hook, void *user_data);

#ifdef __cplusplus
}
#endif

#endif /* VXPTHREAD_OBSERVER_H */
