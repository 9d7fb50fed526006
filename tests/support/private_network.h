/* A private network for the servers a test program runs.
 *
 * enter_private_network() moves the calling process into a network and a
 * mount namespace of its own: only a loopback interface, up, which also
 * answers on every other 127.x.y.z address given in `hosts`, and an
 * /etc/hosts that names exactly those addresses (a file bind-mounted over
 * the real one, visible only inside the new mount namespace). Servers that
 * want a fixed DNS name and port (a directory with a certificate for
 * dc1.samdom.example.com on port 636) can then run without touching the
 * machine's own network or files, and whatever the process starts later
 * inherits both namespaces.
 *
 * Call it first thing in main(), before any thread exists: unshare() of the
 * mount namespace refuses a process with threads. Needs root (or
 * CAP_SYS_ADMIN and CAP_NET_ADMIN); returns false with the reason in *why
 * when it is not allowed, and the caller skips its tests with that reason.
 * Once it has returned true the process cannot go back; after a false, the
 * process may be left in the new namespaces without a working loopback, so
 * it should run no server. */
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavrel_test {

/* hosts: pairs of (IPv4 address, names separated by spaces), e.g.
 * {"127.0.0.2", "dc1.samdom.example.com dc1"}; /etc/hosts gets
 * "127.0.0.1 localhost" and one line per pair. */
bool enter_private_network(const std::vector<std::pair<std::string, std::string>> &hosts,
                           std::string *why);

} /* namespace tavrel_test */
