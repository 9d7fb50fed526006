/*
 * libvxpthread.so: the mutex and the delay over POSIX threads and nanosleep.
 *
 * The mutex record belongs to the caller; this file only initialises, locks,
 * unlocks and destroys the pthread mutex inside it. A lock that finds the
 * mutex taken spins briefly before it sleeps (tavrel_wait.h). The only
 * state of the library itself is the test observer's hook
 * (delay_observer.cpp).
 */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#pragma GCC visibility push(default)
#include "vxpthread.h"
#pragma GCC visibility pop

#include "delay_observer.h"
#include "tavrel_wait.h"

namespace {

/* A taken mutex is tried again after 1, 2, 4 ... 32 pauses (63 in all, one
 * to three microseconds) before the thread sleeps in the kernel. The pool
 * holds its lock for one scan of a few slots, far less than a sleep and a
 * wake-up take, and a thread put to sleep on a virtual machine is woken
 * late: with eight threads making sessions, sleeping at the first conflict
 * cost a quarter of their throughput, and glibc's adaptive mutex, which
 * spins less, about a sixth (bench_scaling). The pauses grow so that
 * waiters do not keep taking the lock's cache line from its holder, and
 * stop soon so that, with more threads than cores, a waiter does not spin
 * long on a lock whose holder has lost its core. */
constexpr int kMostPauses = 32;

constexpr int32_t kNanosPerSecond = 1000000000;

bool interval_is_valid(const vxpthread_interval *interval) {
    return interval->seconds >= 0 && interval->nanoseconds >= 0 &&
           interval->nanoseconds < kNanosPerSecond;
}

} /* namespace */

extern "C" {

/* The attributes argument is ignored on purpose: callers pass 0 and the pool
 * wants an ordinary (default) mutex. */
int _pthread_mutex_init(vxpthread_mutex *mutex, const void * /*attributes*/, void * /*status*/) {
    if (mutex == nullptr) return EINVAL;
    return pthread_mutex_init(&mutex->native, nullptr);
}

int _pthread_mutex_lock(vxpthread_mutex *mutex, void * /*status*/) {
    if (mutex == nullptr) return EINVAL;
    pthread_mutex_t *native = &mutex->native;
    if (tavrel_wait::try_with_growing_pauses(
            [native] { return pthread_mutex_trylock(native) == 0; }, kMostPauses))
        return 0;
    return pthread_mutex_lock(native);
}

int _pthread_mutex_unlock(vxpthread_mutex *mutex, void * /*status*/) {
    if (mutex == nullptr) return EINVAL;
    return pthread_mutex_unlock(&mutex->native);
}

int _pthread_mutex_destroy(vxpthread_mutex *mutex, void * /*status*/) {
    if (mutex == nullptr) return EINVAL;
    return pthread_mutex_destroy(&mutex->native);
}

/*
 * The observer sees every requested interval, invalid ones included, so that
 * a test can tell what its caller asked for. An invalid interval gives EINVAL
 * whether or not the observer would have skipped it.
 */
int _pthread_delay_np(const vxpthread_interval *interval, void * /*status*/) {
    if (interval == nullptr) return EINVAL;
    const bool skip = vxpthread_observer_intercept(interval);
    if (!interval_is_valid(interval)) return EINVAL;
    if (skip) return 0;

    struct timespec remaining;
    remaining.tv_sec = interval->seconds;
    remaining.tv_nsec = interval->nanoseconds;
    /* A signal handler interrupts nanosleep, which then reports how much of
     * the interval is left; sleep on for that rest. */
    for (;;) {
        struct timespec request = remaining;
        if (nanosleep(&request, &remaining) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

} /* extern "C" */
