#include "sqlite_mutex.h"

#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <new>

/* SQLite hands these out as `sqlite3_mutex *`, a type it leaves to the
 * implementation. Each fills a cache line of its own, so that threads
 * spinning on one do not slow the holder of its neighbour. */
struct alignas(64) sqlite3_mutex {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    /* True while a thread holds the mutex: waiters spin on reading this,
     * which leaves the line shared, instead of on trylock, which takes it
     * away from the holder at every try. Only a hint; the mutex decides. */
    std::atomic<bool> held{false};
    int depth = 0;        /* the holder's nesting; touched only by the holder */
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

/* How often a taken mutex is tried again, with a pause between tries,
 * before the thread sleeps: a few microseconds, the length of the longest
 * hold (a lock call to the kernel). */
constexpr int kSpins = 2000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

int init_mutex(sqlite3_mutex *m, int id) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return SQLITE_NOMEM;
    int rc = 0;
    if (id == SQLITE_MUTEX_RECURSIVE)
        rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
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

void taken(sqlite3_mutex *m) {
    if (m->depth++ == 0) m->held.store(true, std::memory_order_relaxed);
}

/* The first try also serves a recursive mutex's holder entering again. */
void mutex_enter(sqlite3_mutex *m) {
    if (pthread_mutex_trylock(&m->mutex) != 0) {
        int spins = 0;
        while (spins < kSpins &&
               (m->held.load(std::memory_order_relaxed) || pthread_mutex_trylock(&m->mutex) != 0)) {
            cpu_relax();
            ++spins;
        }
        if (spins == kSpins) pthread_mutex_lock(&m->mutex);
    }
    taken(m);
}

int mutex_try(sqlite3_mutex *m) {
    if (pthread_mutex_trylock(&m->mutex) != 0) return SQLITE_BUSY;
    taken(m);
    return SQLITE_OK;
}

void mutex_leave(sqlite3_mutex *m) {
    if (--m->depth == 0) m->held.store(false, std::memory_order_relaxed);
    pthread_mutex_unlock(&m->mutex);
}

/* Used by SQLite only inside assert(), in its debugging builds; a mutex
 * that cannot tell its owner answers "yes" to both, as SQLite asks. */
int mutex_held(sqlite3_mutex *) { return 1; }
int mutex_notheld(sqlite3_mutex *) { return 1; }

const sqlite3_mutex_methods kMethods = {mutex_init,  mutex_end,   mutex_alloc,
                                        mutex_free,  mutex_enter, mutex_try,
                                        mutex_leave, mutex_held,  mutex_notheld};

} /* namespace */

const sqlite3_mutex_methods *sqlite_mutex_methods(void) { return &kMethods; }
