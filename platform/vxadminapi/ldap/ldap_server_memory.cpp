/*
 * Servers that did not answer, resting for a while (ldap_server_memory.h).
 */
#include "ldap_server_memory.h"

#include "ldap_connect.h"

#include <string.h>
#include <strings.h>
#include <time.h>

#include <mutex>

namespace vxadmin {
namespace directory {
namespace {

constexpr int kRemembered = 16;
/* Longer names are not remembered (and so never rest). */
constexpr size_t kNameBytes = 512;

struct Resting {
    char server[kNameBytes];
    int64_t until_ms; /* CLOCK_MONOTONIC; 0: a free slot */
};

std::mutex memory_lock;
Resting resting[kRemembered]; /* guarded by memory_lock */

/* The slot naming `server`, or -1; under memory_lock. */
int find(const char *server) {
    for (int i = 0; i < kRemembered; ++i) {
        if (resting[i].until_ms != 0 && strcasecmp(resting[i].server, server) == 0) return i;
    }
    return -1;
}

} /* namespace */

void server_memory_failed(const char *server, int64_t rest_ms) {
    if (server == nullptr || rest_ms <= 0 || strlen(server) >= kNameBytes) return;
    std::lock_guard<std::mutex> hold(memory_lock);
    int at = find(server);
    if (at < 0) {
        /* A free slot, else the one whose rest ends first. */
        at = 0;
        for (int i = 0; i < kRemembered; ++i) {
            if (resting[i].until_ms < resting[at].until_ms) at = i;
        }
        strcpy(resting[at].server, server);
    }
    resting[at].until_ms = monotonic_ms() + rest_ms;
}

void server_memory_answered(const char *server) {
    if (server == nullptr) return;
    std::lock_guard<std::mutex> hold(memory_lock);
    int at = find(server);
    if (at >= 0) resting[at].until_ms = 0;
}

bool server_memory_resting(const char *server) {
    if (server == nullptr) return false;
    std::lock_guard<std::mutex> hold(memory_lock);
    int at = find(server);
    if (at < 0) return false;
    if (resting[at].until_ms > monotonic_ms()) return true;
    resting[at].until_ms = 0; /* the rest is over */
    return false;
}

} /* namespace directory */
} /* namespace vxadmin */
