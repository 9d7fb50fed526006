/*
 * Servers found in DNS: a ZNADMIN_REGISTRY URL without a host
 * (ldap:///dc=corp,dc=example,dc=com) stands for the servers of the SRV
 * records _ldap._tcp.<the base DN's domain> (ldaps:/// for _ldaps._tcp),
 * in the order RFC 2782 gives them: lowest priority first, and within one
 * priority a random order weighted by the records' weights, so that clients
 * spread over equal servers. The domain is the base DN's trailing dc=
 * components (RFC 2247); a record whose target lies outside that domain is
 * not used, since an unauthenticated DNS answer must not pick a server (and
 * the name its certificate is checked against) from anywhere.
 *
 * The lookup runs each time a session is opened (each context), through a
 * resolver state of its own (thread-safe), its waits bounded by the
 * directory's timeout. Internal to the directory storage.
 */
#ifndef VXADMINAPI_LDAP_SRV_H
#define VXADMINAPI_LDAP_SRV_H

#include <stddef.h>
#include <stdint.h>

#include <ldap.h>

namespace vxadmin {
namespace directory {

struct ServerList;

constexpr size_t kMaxSrvRecords = 32;

struct SrvRecord {
    unsigned priority;
    unsigned weight;
    unsigned port;
    char target[256];
};

/* RFC 2782's order of `records`, in place. `random` returns a uniformly
 * drawn number below its bound (the caller's source, so that the order can
 * be tested). */
void srv_order(SrvRecord *records, size_t count, uint32_t (*random)(uint32_t bound, void *state),
               void *state);

/* The domain of a base DN ("dc=corp,dc=example,dc=com" -> "corp.example.com"),
 * from malloc; NULL when the DN ends in no dc= component or out of memory
 * (*out_of_memory says which). */
char *dn_domain(const char *dn, bool *out_of_memory);

/* Appends to `list` a parsed URL for each server of `url`'s SRV records
 * (same scheme, the record's target and port, `url`'s base DN). Fails with
 * CODE_REGISTRY_UNAVAILABLE and a message naming the record asked for when
 * DNS names no usable server. */
uint32_t srv_servers(const LDAPURLDesc *url, long timeout_ms, ServerList *list, char **message);

} /* namespace directory */
} /* namespace vxadmin */

#endif
