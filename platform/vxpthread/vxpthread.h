/*
 * vxpthread: one mutex type and a delay, as the registry adapter's context
 * pool uses them. Every function returns 0 on success or an errno value; the
 * `status` arguments are accepted for compatibility and ignored (pass 0).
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
/* Suspends the calling thread for the interval; an interrupted sleep resumes
 * for the rest of it. */
int _pthread_delay_np(const vxpthread_interval *interval, void *status);

#ifdef __cplusplus
}
#endif

#endif /* VXPTHREAD_H */
