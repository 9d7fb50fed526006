/*
 * vxpthread: one mutex type and a delay, as the registry adapter's context
 * pool uses them.
 *
 * Conventions
 *  - Every function returns 0 on success or an errno value, and EINVAL for a
 *    null mutex or interval instead of touching it.
 *  - The `status` arguments, and the mutex attributes, are accepted for
 *    compatibility and ignored (pass 0): every mutex is a default pthread
 *    mutex.
 *  - The mutex record is the caller's storage; init and destroy bracket its
 *    use, as for pthread_mutex_t.
 *  - All functions may be called from any thread.
 */
#ifndef VXPTHREAD_H
#define VXPTHREAD_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vxpthread_mutex {
    pthread_mutex_t native;
} vxpthread_mutex; /* lives inside the caller's record */

typedef struct vxpthread_interval {
    int32_t seconds;
    int32_t nanoseconds;
} vxpthread_interval;

int _pthread_mutex_init(vxpthread_mutex *mutex, const void *attributes, void *status);
int _pthread_mutex_lock(vxpthread_mutex *mutex, void *status);
int _pthread_mutex_unlock(vxpthread_mutex *mutex, void *status);
int _pthread_mutex_destroy(vxpthread_mutex *mutex, void *status);
/* Suspends the calling thread for the interval; a sleep interrupted by a
 * signal handler resumes for the rest of it. Negative seconds, and
 * nanoseconds outside 0 to 999,999,999, give EINVAL without sleeping. */
int _pthread_delay_np(const vxpthread_interval *interval, void *status);

#ifdef __cplusplus
}
#endif

#endif /* VXPTHREAD_H */
