/*
 * Test control of libvxadminapi.so: injected faults, latency, call counts,
 * live counts. Never used by the adapter.
 *
 * Call counts are sharded (sharded_counter.h) and the "anything armed"
 * flag is an atomic, so that the path of an operation without faults takes
 * no lock and writes no line another core reads. The fault tables are
 * guarded by one mutex; while a fault is armed, calls are numbered under
 * it (`sequence`), from the counts at the moment the first fault was armed,
 * so that each call gets a number of its own. Latency is slept before the
 * faults are looked at and outside the lock.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

#include "api.h"
#include "sharded_counter.h"
#include "vxadminapi_codes.h"

#pragma GCC visibility push(default)
#include "vxadminapi_control.h"
#pragma GCC visibility pop

namespace vxadmin {
namespace {

constexpr uint32_t kOpCount = static_cast<uint32_t>(Op::kCount);
/* Fault slot kResponseOps holds the faults injected for "*". */
constexpr uint32_t kAllSlot = kResponseOps;

const char *const kOpNames[kOpCount] = {
    "context_createdefault2",
    "context_delete",
    "user_get",
    "user_setaccountvalid",
    "user_setpassword",
    "user_getmemberships",
    "ssocred_get",
    "ssocred_list",
    "ssocred_delete",
    "ssocred_create",
    "free",
    "response_getcode",
    "response_getmessage",
    "user_getaccountvalid",
    "ssocred_getssouser",
    "ssocred_getssopassword",
    "ssocred_getid",
};

struct NthFault {
    uint64_t at_call; /* fails when the slot's call count reaches this value */
    Fault fault;
};

struct Faults {
    std::vector<NthFault> nth;
    bool always = false;
    Fault always_fault{};
    bool random = false;
    uint32_t permille = 0;
    std::minstd_rand generator;
    Fault random_fault{};
};

/* Counter kOpCount counts every operation with a response ("*"). */
constexpr size_t kResponseCounter = kOpCount;
ShardedCounters<kOpCount + 1> calls; /* per operation, and "*" */

std::mutex faults_lock;
Faults faults[kResponseOps + 1]; /* guarded by faults_lock */
/* The number of the last call of each operation with a response and of
 * "*" (slot kAllSlot) while armed; guarded by faults_lock. */
uint64_t sequence[kResponseOps + 1];
std::atomic<bool> armed{false}; /* any fault set in `faults` */
std::atomic<bool> server_is_down{false};
std::atomic<uint32_t> latency_us{0};

Fault make_fault(int return_value, uint32_t code, const char *message) {
    Fault fault;
    fault.return_value = return_value;
    fault.code = code;
    snprintf(fault.message, sizeof fault.message, "%s", message != nullptr ? message : "");
    return fault;
}

/* The fault slot of a name with a response, "*" included, or -1. */
int fault_slot(const char *op, const char *caller) {
    if (op != nullptr) {
        if (strcmp(op, "*") == 0) return static_cast<int>(kAllSlot);
        for (uint32_t i = 0; i < kResponseOps; ++i) {
            if (strcmp(op, kOpNames[i]) == 0) return static_cast<int>(i);
        }
    }
    fprintf(stderr, "%s: '%s' is not an operation with a response; ignored\n", caller,
            op != nullptr ? op : "(null)");
    return -1;
}

bool any_armed() {
    for (const Faults &slot : faults) {
        if (!slot.nth.empty() || slot.always || slot.random) return true;
    }
    return false;
}

/* Looks at the faults of one slot for the call numbered `call`. */
bool match(Faults &slot, uint64_t call, Fault *fault) {
    bool hit = false;
    for (size_t i = 0; i < slot.nth.size();) {
        if (slot.nth[i].at_call <= call) {
            if (!hit && slot.nth[i].at_call == call) {
                *fault = slot.nth[i].fault;
                hit = true;
            }
            slot.nth.erase(slot.nth.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    if (hit) return true;
    if (slot.always) {
        *fault = slot.always_fault;
        return true;
    }
    if (slot.random && slot.generator() % 1000 < slot.permille) {
        *fault = slot.random_fault;
        return true;
    }
    return false;
}

void sleep_us(uint32_t microseconds) {
    struct timespec left;
    left.tv_sec = static_cast<time_t>(microseconds / 1000000u);
    left.tv_nsec = static_cast<long>(microseconds % 1000000u) * 1000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

uint64_t count_of_slot(uint32_t slot) {
    return static_cast<uint64_t>(calls.total(slot == kAllSlot ? kResponseCounter : slot));
}

/* Under faults_lock, before a fault is stored: the number of the slot's
 * last call. The first fault armed starts the numbering from the counts. */
uint64_t arm(uint32_t slot) {
    if (!armed.load(std::memory_order_relaxed)) {
        for (uint32_t i = 0; i <= kResponseOps; ++i) sequence[i] = count_of_slot(i);
    }
    return sequence[slot];
}

} /* namespace */

bool control_enter(Op op, Fault *fault) {
    uint32_t index = static_cast<uint32_t>(op);
    calls.add(index, 1);
    if (index >= kResponseOps) return false;
    calls.add(kResponseCounter, 1);

    uint32_t latency = latency_us.load(std::memory_order_relaxed);
    if (latency != 0) sleep_us(latency);
    if (server_is_down.load(std::memory_order_relaxed)) {
        *fault = make_fault(0, ZNADMIN_CODE_SERVER_DOWN, "policy server is down");
        return true;
    }
    if (!armed.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> guard(faults_lock);
    uint64_t call = ++sequence[index];
    uint64_t any_call = ++sequence[kAllSlot];
    /* Both tables are looked at, so that a pending "*" failure due at this
     * call is used up even when the operation's own fault wins. */
    Fault unused;
    bool hit = match(faults[index], call, fault);
    hit = match(faults[kAllSlot], any_call, hit ? &unused : fault) || hit;
    armed.store(any_armed(), std::memory_order_release);
    return hit;
}

} /* namespace vxadmin */

using namespace vxadmin;

extern "C" {

void znadmin_control_reset(void) {
    std::lock_guard<std::mutex> guard(faults_lock);
    for (Faults &slot : faults) slot = Faults();
    armed.store(false, std::memory_order_release);
    server_is_down.store(false, std::memory_order_relaxed);
    latency_us.store(0, std::memory_order_relaxed);
    calls.reset();
}

void znadmin_control_fail_nth(const char *op, uint32_t nth, int return_value, uint32_t code,
                              const char *message) {
    int slot = fault_slot(op, "znadmin_control_fail_nth");
    if (slot < 0 || nth == 0) return;
    std::lock_guard<std::mutex> guard(faults_lock);
    uint64_t now = arm(static_cast<uint32_t>(slot));
    /* No exception may leave a C function: a fault that cannot be stored is
     * reported and dropped. */
    try {
        faults[slot].nth.push_back({now + nth, make_fault(return_value, code, message)});
    } catch (...) {
        std::fprintf(stderr, "znadmin_control_fail_nth: out of memory, fault not set\n");
        return;
    }
    armed.store(true, std::memory_order_release);
}

void znadmin_control_fail_always(const char *op, int return_value, uint32_t code,
                                 const char *message) {
    int slot = fault_slot(op, "znadmin_control_fail_always");
    if (slot < 0) return;
    std::lock_guard<std::mutex> guard(faults_lock);
    arm(static_cast<uint32_t>(slot));
    try {
        faults[slot].always_fault = make_fault(return_value, code, message);
    } catch (...) {
        std::fprintf(stderr, "znadmin_control_fail_always: out of memory, fault not set\n");
        return;
    }
    faults[slot].always = true;
    armed.store(true, std::memory_order_release);
}

void znadmin_control_fail_random(const char *op, uint32_t permille, uint32_t seed, int return_value,
                                 uint32_t code, const char *message) {
    int slot = fault_slot(op, "znadmin_control_fail_random");
    if (slot < 0) return;
    std::lock_guard<std::mutex> guard(faults_lock);
    arm(static_cast<uint32_t>(slot));
    try {
        faults[slot].random_fault = make_fault(return_value, code, message);
    } catch (...) {
        std::fprintf(stderr, "znadmin_control_fail_random: out of memory, fault not set\n");
        return;
    }
    faults[slot].random = true;
    faults[slot].permille = permille > 1000 ? 1000 : permille;
    faults[slot].generator.seed(seed);
    armed.store(true, std::memory_order_release);
}

void znadmin_control_clear(const char *op) {
    int slot = fault_slot(op, "znadmin_control_clear");
    if (slot < 0) return;
    std::lock_guard<std::mutex> guard(faults_lock);
    if (static_cast<uint32_t>(slot) == kAllSlot) {
        for (Faults &each : faults) each = Faults();
    } else {
        faults[slot] = Faults();
    }
    armed.store(any_armed(), std::memory_order_release);
}

void znadmin_control_server_down(int down) {
    server_is_down.store(down != 0, std::memory_order_relaxed);
}

void znadmin_control_set_latency_us(uint32_t microseconds) {
    latency_us.store(microseconds, std::memory_order_relaxed);
}

uint64_t znadmin_control_call_count(const char *op) {
    if (op == nullptr) return 0;
    if (strcmp(op, "*") == 0) return static_cast<uint64_t>(calls.total(kResponseCounter));
    for (uint32_t i = 0; i < kOpCount; ++i) {
        if (strcmp(op, kOpNames[i]) == 0) return static_cast<uint64_t>(calls.total(i));
    }
    return 0;
}

int64_t znadmin_control_live_objects(void) { return live_objects(); }

int64_t znadmin_control_live_contexts(void) { return live_contexts(); }

} /* extern "C" */
