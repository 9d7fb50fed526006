#include "shared_connections.h"

#include <pthread.h>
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

/* How long the group's read lock keeps one snapshot while calls come, and
 * how long a file on which none could be had waits before the next try. */
constexpr int64_t kRenewIntervalNs = 100 * 1000000LL;
constexpr int64_t kRetryIntervalNs = 10 * 1000000000LL;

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

    /* The read lock kept on the file (regstore_read_lock), taken after the
     * first call and renewed after a call once kRenewIntervalNs have
     * passed, by whichever thread gets `read_lock_guard` first; the others
     * do not wait for it. */
    alignas(64) std::atomic<int64_t> renew_at_ns{0};
    std::mutex read_lock_guard;
    regstore_read_lock *read_lock = nullptr; /* read_lock_guard */
};

namespace {

std::mutex g_lock; /* the list of groups, their session counts and slot tables */
SharedFile *g_files = nullptr;
uint64_t g_serials = 0;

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
        file->next = g_files;
        g_files = file;
    }
    uint32_t used = file->count.load(std::memory_order_relaxed);
    if (used == kSharedSlots) return nullptr;
    file->slots[used].store.store(store, std::memory_order_relaxed);
    file->count.store(used + 1, std::memory_order_release);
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

/* After a call: takes or renews the file's read lock when it is due. The
 * connections' handles outlive every call, so slot 0's may be asked for its
 * file. */
void keep_read_lock(SharedFile *file) {
    int64_t now = coarse_now_ns();
    if (now < file->renew_at_ns.load(std::memory_order_relaxed)) return;
    std::unique_lock<std::mutex> guard(file->read_lock_guard, std::try_to_lock);
    if (!guard.owns_lock() || now < file->renew_at_ns.load(std::memory_order_relaxed)) return;
    bool held;
    if (file->read_lock == nullptr) {
        file->read_lock =
            regstore_hold_read_lock(file->slots[0].store.load(std::memory_order_relaxed));
        held = file->read_lock != nullptr;
    } else {
        held = regstore_renew_read_lock(file->read_lock) == REGSTORE_OK;
    }
    file->renew_at_ns.store(coarse_now_ns() + (held ? kRenewIntervalNs : kRetryIntervalNs),
                            std::memory_order_relaxed);
}

} /* namespace */

void shared_file_give_back(SharedFile *file, uint32_t token) {
    if (token != kUnmarked) file->slots[token].busy.store(false, std::memory_order_release);
    keep_read_lock(file);
}

} /* namespace vxadmin */
