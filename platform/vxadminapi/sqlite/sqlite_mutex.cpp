#include "sqlite_mutex.h"

#include <pthread.h>
#include <stdlib.h>

#include <new>

#include "tavrel_wait.h"

/* SQLite hands these out as `sqlite3_mutex *`, a type it leaves to the
 * implementation. Each fills a cache line of its own, so that threads
 * spinning on one do not slow the holder of its neighbour. */
struct alignas(64) sqlite3_mutex {
    /* The static ones start as glibc's adaptive kind where the C library has
     * one; the fast ones are made so by tavrel_wait::init_adaptive_mutex. */
    pthread_mutex_t mutex = TAVREL_ADAPTIVE_MUTEX_INITIALIZER;
    bool dynamic = false; /* from xMutexAlloc(FAST or RECURSIVE); xMutexFree frees it */
};

namespace {

/* The static mutexes SQLite asks for by id: SQLITE_MUTEX_STATIC_MAIN (2)
 * and up, 12 of them today; room for more that a later SQLite may add.
 * Initialised with the library, never re-initialised: SQLite calls
 * xMutexInit again from nested and concurrent sqlite3_initialize calls,
 * while another thread may hold one of them, and asks that those calls
 * change nothing. */
constexpr int kFirstStatic = SQLITE_MUTEX_STATIC_MAIN;
constexpr int kStatics = 32;
sqlite3_mutex g_statics[kStatics];

/* A fast mutex is glibc's adaptive kind. glibc has no recursive adaptive
 * kind, so a recursive mutex sleeps at its first conflict; against the spin
 * it had before, that cost nothing bench_scaling could see. */
int init_mutex(sqlite3_mutex *m, int id) {
    int rc;
    if (id == SQLITE_MUTEX_RECURSIVE) {
        pthread_mutexattr_t attr;
        if (pthread_mutexattr_init(&attr) != 0) return SQLITE_NOMEM;
        rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        if (rc == 0) rc = pthread_mutex_init(&m->mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    } else {
        rc = tavrel_wait::init_adaptive_mutex(&m->mutex);
    }
    m->dynamic = true;
    return rc == 0 ? SQLITE_OK : SQLITE_NOMEM;
}

/* Called by every sqlite3_initialize that finds SQLite not yet started,
 * and by sqlite3_shutdown: the static mutexes need neither. */
int mutex_init() { return SQLITE_OK; }
int mutex_end() { return SQLITE_OK; }

sqlite3_mutex *mutex_alloc(int id) {
    if (id == SQLITE_MUTEX_FAST || id == SQLITE_MUTEX_RECURSIVE) {
        sqlite3_mutex *m = static_cast<sqlite3_mutex *>(
            aligned_alloc(alignof(sqlite3_mutex), sizeof(sqlite3_mutex)));
        if (m != nullptr) new (m) sqlite3_mutex;
        if (m != nullptr && init_mutex(m, id) != SQLITE_OK) {
            free(m);
            m = nullptr;
        }
        return m;
    }
    if (id < kFirstStatic || id >= kFirstStatic + kStatics) return nullptr;
    return &g_statics[id - kFirstStatic];
}

void mutex_free(sqlite3_mutex *m) {
    if (m == nullptr || !m->dynamic) return;
    pthread_mutex_destroy(&m->mutex);
    free(m);
}

void mutex_enter(sqlite3_mutex *m) { pthread_mutex_lock(&m->mutex); }

int mutex_try(sqlite3_mutex *m) {
    return pthread_mutex_trylock(&m->mutex) == 0 ? SQLITE_OK : SQLITE_BUSY;
}

void mutex_leave(sqlite3_mutex *m) { pthread_mutex_unlock(&m->mutex); }

/* Used by SQLite only inside assert(), in its debugging builds; a mutex
 * that cannot tell its owner answers "yes" to both, as SQLite asks. */
int mutex_held(sqlite3_mutex *) { return 1; }
int mutex_notheld(sqlite3_mutex *) { return 1; }

const sqlite3_mutex_methods kMethods = {mutex_init,  mutex_end,   mutex_alloc,
                                        mutex_free,  mutex_enter, mutex_try,
                                        mutex_leave, mutex_held,  mutex_notheld};

} /* namespace */

const sqlite3_mutex_methods *sqlite_mutex_methods(void) { return &kMethods; }
