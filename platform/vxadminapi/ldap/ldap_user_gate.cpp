/*
 * One user's password change apart from its suspension (ldap_user_gate.h).
 */
#include "ldap_user_gate.h"

#include <stddef.h>
#include <stdint.h>

namespace vxadmin {
namespace directory {
namespace {

constexpr size_t kGates = 64;
std::shared_mutex gates[kGates];

size_t gate_of(const char *name) {
    uint64_t hash = 14695981039346656037ull; /* FNV-1a */
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c != 0; ++c) {
        hash = (hash ^ *c) * 1099511628211ull;
    }
    return static_cast<size_t>(hash % kGates);
}

} /* namespace */

UserGate::UserGate(const char *name, bool exclusive, bool use) : exclusive_(exclusive) {
    if (!use || name == nullptr) return;
    gate_ = &gates[gate_of(name)];
    if (exclusive_) {
        gate_->lock();
    } else {
        gate_->lock_shared();
    }
}

UserGate::~UserGate() {
    if (gate_ == nullptr) return;
    if (exclusive_) {
        gate_->unlock();
    } else {
        gate_->unlock_shared();
    }
}

} /* namespace directory */
} /* namespace vxadmin */
