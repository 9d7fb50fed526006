/*
 * The test observer of the delay. The hook and its user data form one pair,
 * so they are read and written together under one lock rather than as two
 * atomics that a concurrent set could tear apart. The hook itself is called
 * after the lock is dropped: it may take as long as it likes, and the lock is
 * never held while foreign code runs.
 *
 * A plain statically initialised pthread mutex is used because it needs no
 * constructor and cannot throw.
 */
#include <pthread.h>

#pragma GCC visibility push(default)
#include "vxpthread_observer.h"
#pragma GCC visibility pop

#include "delay_observer.h"

namespace {

pthread_mutex_t observer_lock = PTHREAD_MUTEX_INITIALIZER;
vxpthread_delay_hook observer_hook = nullptr; /* guarded by observer_lock */
void *observer_user_data = nullptr;           /* guarded by observer_lock */

} /* namespace */

extern "C" void vxpthread_observer_set(vxpthread_delay_hook hook, void *user_data) {
    pthread_mutex_lock(&observer_lock);
    observer_hook = hook;
    observer_user_data = hook != nullptr ? user_data : nullptr;
    pthread_mutex_unlock(&observer_lock);
}

bool vxpthread_observer_intercept(const vxpthread_interval *interval) {
    pthread_mutex_lock(&observer_lock);
    const vxpthread_delay_hook hook = observer_hook;
    void *const user_data = observer_user_data;
    pthread_mutex_unlock(&observer_lock);
    return hook != nullptr && hook(interval, user_data) != 0;
}
