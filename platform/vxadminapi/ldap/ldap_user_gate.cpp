/*
 * One user's password change apart from its suspension (ldap_user_gate.h).
 */
#include "ldap_user_gate.h"

#include <stddef.h>
#include <stdint.h>

#include "ldap_text.h"

namespace vxadmin {
namespace directory {
namespace {

// Names whose hashes agree modulo 64 share a lock, so a thread holding one gate must not take a
// second, even for another user.
constexpr size_t kGates = 64;
std::shared_mutex gates[kGates];

// Case counts here, as text_hash folds only on request: callers meet at one gate only with
// identical spelling.
size_t gate_of(const char *name) { return static_cast<size_t>(text_hash(name) % kGates); }

} /* namespace */

UserGate::UserGate(const char *name, bool exclusive, bool use) : exclusive_(exclusive) {
    // gate_ stays null, which tells the destructor to release nothing.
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
    // A shared_mutex must be released in the mode it was taken.
    if (exclusive_) {
        gate_->unlock();
    } else {
        gate_->unlock_shared();
    }
}

} /* namespace directory */
} /* namespace vxadmin */
