/*
 * The process's memory of directory servers that did not answer.
 *
 * Every new session tries the servers of ZNADMIN_REGISTRY in their order.
 * When the first one stalls, each session would wait the full timeout for
 * it before it moved on: a pool of 16 contexts took 16 timeouts to make,
 * and the stalled server got the administrator's bind 16 times. A server
 * that was down or did not answer in time is therefore remembered for a
 * while (ZNADMIN_LDAP_RETRY_MS, 30 s by default); while it rests, sessions
 * try it after the others, not before. A server that answers is forgotten at once. Once the rest is
 * over the server comes first again, so new sessions go back to a first
 * server that recovered.
 *
 * Conventions
 *  - Process-wide, behind one mutex; at most kRemembered servers (the
 *    oldest mark gives way). Servers are named "scheme://host:port".
 *  - Nothing allocates or throws.
 */
#ifndef VXADMINAPI_LDAP_SERVER_MEMORY_H
#define VXADMINAPI_LDAP_SERVER_MEMORY_H

#include <stdint.h>

namespace vxadmin {
namespace directory {

/* The server did not answer: it rests for `rest_ms` from now (0: not at
 * all). */
void server_memory_failed(const char *server, int64_t rest_ms);
/* The server answered: it is tried in its turn again. */
void server_memory_answered(const char *server);
/* True while the server rests. */
bool server_memory_resting(const char *server);

} /* namespace directory */
} /* namespace vxadmin */

#endif /* VXADMINAPI_LDAP_SERVER_MEMORY_H */
