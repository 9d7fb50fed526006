#include "shared_connections.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <new>

namespace vxadmin {

namespace {

/* A connection and its busy mark, on a cache line of their own: a thread
 * that comes back to its connection finds the line where it left it. */
struct alignas(64) Slot {
    std::atomic<regstore *> store{nullptr};
    std::atomic<bool> busy{false};
};

/* The token of a call that took the session's own connection without its
 * busy mark. */
constexpr uint32_t kUnmarked = UINT32_MAX;

/* How long the group's read lock keeps one snapshot, how many renewals
 * without a call in between it lasts before it is paused (10 s), and how
 * long a file on which none could be had waits before the next try. */
constexpr int64_t kRenewIntervalNs = 100 * 1000000LL;
constexpr int kIdleRenewals = 100;
constexpr int64_t kRetryIntervalNs = 10 * 1000000000LL;
/* renew_at_ns while the lock is held: the keeper renews it, calls never. */
constexpr int64_t kKeeperRenews = INT64_MAX;

int64_t coarse_now_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} /* namespace */

struct SharedFile {
    Slot slots[kSharedSlots];
    std::atomic<uint32_t> count{0}; /* slots [0, count) hold a connection */
    uint64_t serial = 0;            /* tells this group from any other, ever */
    int sessions = 0;               /* guarded by g_lock */
    SharedFile *next = nullptr;     /* the list of groups; g_lock */

    /* The read lock kept on the file (regstore_read_lock): taken after a
     * call by whichever thread gets `read_lock_guard` first (the others do
     * not wait for it), when renew_at_ns has come; then renewed by the
     * keeper thread every kRenewIntervalNs, and paused by it after
     * kIdleRenewals renewals with no call between them. `called` tells the
     * keeper that calls came since its last look; every call reads it, and
     * only the first after a look writes it. */
    alignas(64) std::atomic<int64_t> renew_at_ns{0};
    std::atomic<bool> called{false};
    std::mutex read_lock_guard;
    regstore_read_lock *read_lock = nullptr; /* read_lock_guard */
    /* The connections' snapshot window (ZNADMIN_SNAPSHOT_MS), given to them
     * only while the read lock is held: the file is then in WAL mode, where
     * an open read holds no writer up, and the keeper runs and ends the
     * snapshots no call follows. `snapshots` says whether it is given. */
    int64_t snapshot_ns = 0;
    std::atomic<bool> snapshots{false};
    bool holding = false;  /* read_lock holds a read; read_lock_guard */
    int idle_renewals = 0; /* read_lock_guard */
};

namespace {

std::mutex g_lock; /* the list of groups, their session counts and slot tables */
SharedFile *g_files = nullptr;
uint64_t g_serials = 0;

/* The keeper: one thread of the library's own, running while some group
 * holds a read lock, that renews every held lock each kRenewIntervalNs.
 * Renewing from the calls, as before, left a host that makes no calls with
 * one snapshot for as long as it made none, and the -wal file of a file that
 * another process wrote meanwhile grew without bound; the keeper also
 * checkpoints at each renewal (regstore_renew_read_lock), so that the WAL
 * starts over under calls too. It takes g_lock for each round, so a group
 * it looks at cannot be freed under it, and each group's read_lock_guard,
 * which a call only ever tries. Without a keeper (the thread could not be
 * made) no lock is held. It is stopped and joined when the library is
 * unloaded (stop_keeper). Its fields are plain pthread objects, which need
 * no destructor: C++ ones would be destroyed at exit, before stop_keeper
 * runs, under a keeper waiting on them. */
struct Keeper {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER; /* on CLOCK_MONOTONIC: make_keeper_clock */
    bool have_wake = false;
    bool running = false; /* lock */
    bool stop = false;    /* lock */
    bool needed = false;  /* a lock was taken since the keeper last found none; lock */
    pthread_t thread{};
};
/* Every member has its initialiser, so g_keeper is initialised statically,
 * before any constructor runs. With one left out it was initialised at
 * run time, after make_keeper_clock, which lost have_wake: no keeper ever
 * ran, and every read lock was dropped as soon as it was taken. */
Keeper g_keeper;

/* A fork waits for the keeper's round to end (g_lock held across it), so
 * that a child never starts with the list of groups locked by a thread it
 * does not have. */
void keeper_before_fork() { g_lock.lock(); }
void keeper_after_fork_in_parent() { g_lock.unlock(); }

/* A forked child has no keeper thread, whatever the parent had: it must
 * neither join the parent's nor count on it to renew its locks. */
void keeper_after_fork_in_child() {
    g_lock.unlock();
    pthread_mutex_init(&g_keeper.lock, nullptr);
    g_keeper.running = false;
    g_keeper.stop = false;
    g_keeper.needed = false;
}

__attribute__((constructor)) void make_keeper_clock() {
    pthread_atfork(keeper_before_fork, keeper_after_fork_in_parent, keeper_after_fork_in_child);
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) return;
    g_keeper.have_wake = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                         pthread_cond_init(&g_keeper.wake, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
}

/* Gives the file's connections their snapshot window, or takes it back and
 * ends the snapshots that no call is using. Under read_lock_guard. */
void share_snapshots(SharedFile *file, bool on) {
    if (file->snapshot_ns == 0 || file->snapshots.load() == on) return;
    file->snapshots.store(on);
    uint32_t used = file->count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < used; ++i) {
        regstore *store = file->slots[i].store.load(std::memory_order_relaxed);
        regstore_set_snapshot_window(store, on ? file->snapshot_ns : 0);
        if (!on) regstore_end_idle_snapshot(store);
    }
}

/* Before a renewal: takes the window back and waits, up to
 * kQuiesceNs, until no connection of the file is inside a snapshot (a call
 * in progress ends its own when it commits). Snapshots kept one after
 * another, on several threads, always leave one that began before the last
 * commit, whose place in the WAL keeps the WAL from starting over; it grew
 * by all that another process wrote. With none left, the renewal's
 * checkpoint copies everything, and the next writer starts the WAL over,
 * as without snapshots. */
constexpr int64_t kQuiesceNs = 2 * 1000000LL;

void quiesce_snapshots(SharedFile *file) {
    share_snapshots(file, false);
    int64_t until = coarse_now_ns() + kQuiesceNs;
    uint32_t used = file->count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < used; ++i) {
        regstore *store = file->slots[i].store.load(std::memory_order_relaxed);
        while (regstore_end_idle_snapshot(store) != 0 && coarse_now_ns() < until) {
            struct timespec pause = {0, 20000};
            nanosleep(&pause, nullptr);
        }
    }
}

/* ZNADMIN_SNAPSHOT_MS: 1 to 100 (ms); unset or anything else, none. */
int64_t snapshot_setting_ns() {
    const char *setting = getenv("ZNADMIN_SNAPSHOT_MS");
    if (setting == nullptr || *setting == '\0') return 0;
    char *end = nullptr;
    long ms = strtol(setting, &end, 10);
    if (*end != '\0' || ms < 1 || ms > 100) return 0;
    return ms * 1000000LL;
}

/* One round: renews or pauses every held lock; true when one is still held. */
bool keeper_round() {
    std::lock_guard<std::mutex> hold(g_lock);
    bool any_held = false;
    for (SharedFile *file = g_files; file != nullptr; file = file->next) {
        std::lock_guard<std::mutex> guard(file->read_lock_guard);
        if (!file->holding) continue;
        bool came = file->called.exchange(false, std::memory_order_relaxed);
        file->idle_renewals = came ? 0 : file->idle_renewals + 1;
        if (file->idle_renewals >= kIdleRenewals) {
            share_snapshots(file, false);
            regstore_pause_read_lock(file->read_lock);
            file->holding = false;
            file->renew_at_ns.store(0, std::memory_order_relaxed); /* the next call takes it */
            continue;
        }
        bool snapshots = file->snapshots.load();
        if (snapshots) quiesce_snapshots(file);
        file->holding = regstore_renew_read_lock(file->read_lock) == REGSTORE_OK;
        if (file->holding && snapshots) share_snapshots(file, true);
        if (!file->holding) {
            file->renew_at_ns.store(coarse_now_ns() + kRetryIntervalNs, std::memory_order_relaxed);
        }
        any_held = any_held || file->holding;
    }
    return any_held;
}

void *keeper_main(void *) {
    pthread_mutex_lock(&g_keeper.lock);
    bool any_held = true;
    while (!g_keeper.stop) {
        if (any_held) {
            struct timespec until;
            clock_gettime(CLOCK_MONOTONIC, &until);
            until.tv_nsec += kRenewIntervalNs;
            until.tv_sec += until.tv_nsec / 1000000000;
            until.tv_nsec %= 1000000000;
            pthread_cond_timedwait(&g_keeper.wake, &g_keeper.lock, &until);
        } else {
            while (!g_keeper.stop && !g_keeper.needed)
                pthread_cond_wait(&g_keeper.wake, &g_keeper.lock);
        }
        if (g_keeper.stop) break;
        g_keeper.needed = false;
        pthread_mutex_unlock(&g_keeper.lock);
        any_held = keeper_round();
        pthread_mutex_lock(&g_keeper.lock);
    }
    pthread_mutex_unlock(&g_keeper.lock);
    return nullptr;
}

/* After a call took a read lock: makes sure the keeper runs and renews it.
 * False when there is no keeper and none can be made. */
bool keeper_needed() {
    if (!g_keeper.have_wake) return false;
    pthread_mutex_lock(&g_keeper.lock);
    bool running = false;
    if (!g_keeper.stop) {
        g_keeper.needed = true;
        if (!g_keeper.running) {
            /* No signal reaches the keeper: the host's own signals go to
             * its threads. */
            sigset_t all, old;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &old);
            g_keeper.running = pthread_create(&g_keeper.thread, nullptr, keeper_main, nullptr) == 0;
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
        } else {
            pthread_cond_signal(&g_keeper.wake);
        }
        running = g_keeper.running;
    }
    pthread_mutex_unlock(&g_keeper.lock);
    return running;
}

/* At unload (or exit): the keeper's code is about to go. */
__attribute__((destructor)) void stop_keeper() {
    if (!g_keeper.have_wake) return;
    pthread_mutex_lock(&g_keeper.lock);
    g_keeper.stop = true;
    bool running = g_keeper.running;
    pthread_cond_signal(&g_keeper.wake);
    pthread_mutex_unlock(&g_keeper.lock);
    if (running) pthread_join(g_keeper.thread, nullptr);
}

/* The calling thread's last connection: (serial << kSlotBits) | (slot + 1),
 * in a thread-specific value, so no thread-local storage and nothing to
 * free at thread exit. */
constexpr unsigned kSlotBits = 16;
static_assert(kSharedSlots < (1u << kSlotBits), "a slot fits its bits");
pthread_key_t g_last_key;
bool g_have_key = false;

__attribute__((constructor)) void make_key() {
    g_have_key = pthread_key_create(&g_last_key, nullptr) == 0;
}
/* The key goes with the library, so that loading and unloading it again and
 * again uses up no keys. */
__attribute__((destructor)) void drop_key() {
    if (g_have_key) pthread_key_delete(g_last_key);
    g_have_key = false;
}

uint32_t last_slot(const SharedFile *file) {
    if (!g_have_key) return kUnmarked;
    uintptr_t last = reinterpret_cast<uintptr_t>(pthread_getspecific(g_last_key));
    if (last == 0 || (last >> kSlotBits) != file->serial) return kUnmarked;
    return static_cast<uint32_t>(last & ((1u << kSlotBits) - 1)) - 1;
}

void remember_slot(const SharedFile *file, uint32_t slot) {
    if (!g_have_key) return;
    uintptr_t last = (static_cast<uintptr_t>(file->serial) << kSlotBits) | (slot + 1);
    pthread_setspecific(g_last_key, reinterpret_cast<void *>(last));
}

bool try_mark(Slot &slot) {
    return !slot.busy.load(std::memory_order_relaxed) &&
           !slot.busy.exchange(true, std::memory_order_acquire);
}

} /* namespace */

SharedFile *shared_file_join(regstore *store, uint32_t *slot) {
    std::lock_guard<std::mutex> hold(g_lock);
    SharedFile *file = g_files;
    while (file != nullptr &&
           !regstore_same_file(file->slots[0].store.load(std::memory_order_relaxed), store)) {
        file = file->next;
    }
    if (file == nullptr) {
        void *memory = aligned_alloc(alignof(SharedFile), sizeof(SharedFile));
        if (memory == nullptr) return nullptr;
        file = new (memory) SharedFile;
        file->serial = ++g_serials;
        /* ZNADMIN_SQLITE_READ_LOCK=0: no read lock is kept (registry_store.h). */
        const char *setting = getenv("ZNADMIN_SQLITE_READ_LOCK");
        if (setting != nullptr && strcmp(setting, "0") == 0) {
            file->renew_at_ns.store(INT64_MAX, std::memory_order_relaxed);
        }
        file->snapshot_ns = snapshot_setting_ns();
        file->next = g_files;
        g_files = file;
    }
    uint32_t used = file->count.load(std::memory_order_relaxed);
    if (used == kSharedSlots) return nullptr;
    file->slots[used].store.store(store, std::memory_order_relaxed);
    {
        /* share_snapshots runs under the guard: it sees this connection, or
         * this sees the window it gave the others. */
        std::lock_guard<std::mutex> guard(file->read_lock_guard);
        file->count.store(used + 1, std::memory_order_release);
        if (file->snapshots.load()) regstore_set_snapshot_window(store, file->snapshot_ns);
    }
    ++file->sessions;
    *slot = used;
    return file;
}

void shared_file_leave(SharedFile *file) {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (--file->sessions > 0) return;
        SharedFile **link = &g_files;
        while (*link != file) link = &(*link)->next;
        *link = file->next;
    }
    regstore_release_read_lock(file->read_lock);
    uint32_t used = file->count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < used; ++i) regstore_close(file->slots[i].store.load());
    file->~SharedFile();
    free(file);
}

regstore *shared_file_borrow(SharedFile *file, uint32_t own, uint32_t *token) {
    uint32_t used = file->count.load(std::memory_order_acquire);
    uint32_t last = last_slot(file);
    uint32_t taken = kUnmarked;
    if (last < used && try_mark(file->slots[last])) {
        taken = last;
    } else if (try_mark(file->slots[own])) {
        taken = own;
    } else {
        for (uint32_t i = 0; i < used && taken == kUnmarked; ++i) {
            if (try_mark(file->slots[i])) taken = i;
        }
    }
    *token = taken;
    if (taken == kUnmarked) return file->slots[own].store.load(std::memory_order_relaxed);
    if (taken != last) remember_slot(file, taken);
    return file->slots[taken].store.load(std::memory_order_relaxed);
}

namespace {

/* After a call: takes the file's read lock when it is due (the keeper
 * renews it from then on). The connections' handles outlive every call, so
 * slot 0's may be asked for its file. */
void keep_read_lock(SharedFile *file) {
    if (!file->called.load(std::memory_order_relaxed)) {
        file->called.store(true, std::memory_order_relaxed);
    }
    int64_t now = coarse_now_ns();
    if (now < file->renew_at_ns.load(std::memory_order_relaxed)) return;
    std::unique_lock<std::mutex> guard(file->read_lock_guard, std::try_to_lock);
    if (!guard.owns_lock() || now < file->renew_at_ns.load(std::memory_order_relaxed)) return;
    if (file->read_lock == nullptr) {
        file->read_lock =
            regstore_hold_read_lock(file->slots[0].store.load(std::memory_order_relaxed));
        file->holding = file->read_lock != nullptr;
    } else {
        file->holding = regstore_renew_read_lock(file->read_lock) == REGSTORE_OK;
    }
    file->idle_renewals = 0;
    if (file->holding && !keeper_needed()) {
        /* Nobody would renew it: better none than one that pins a snapshot. */
        regstore_pause_read_lock(file->read_lock);
        file->holding = false;
    }
    share_snapshots(file, file->holding);
    file->renew_at_ns.store(file->holding ? kKeeperRenews : coarse_now_ns() + kRetryIntervalNs,
                            std::memory_order_relaxed);
}

} /* namespace */

void shared_file_give_back(SharedFile *file, uint32_t token) {
    if (token != kUnmarked) file->slots[token].busy.store(false, std::memory_order_release);
    keep_read_lock(file);
}

} /* namespace vxadmin */
