/* adapter-host check, the directory's servers and entries: each server of
 * ZNADMIN_REGISTRY's list on its own (does it accept a connection, does TLS
 * or StartTLS work under ZNADMIN_LDAP_CA, does it answer within the
 * timeout), the base DN against the naming contexts of the first server
 * that answers, the mapping's bases (each one exists, and its class finds
 * entries, read as the administrator), and what a refused bind means.
 *
 * The list is parsed by the registry library's own parser, and so by
 * libldap's ldap_url_parse, so that the check and a login cannot read it
 * differently. Each server costs at most a few of the library's timeouts
 * (ZNADMIN_LDAP_TIMEOUT_MS): the connection, the TLS handshake and each
 * answer are bounded.
 *
 * Conventions: one thread; findings are only appended; the administrator's
 * password is only handed to libldap's bind, never to a finding. Nothing
 * throws but std::bad_alloc, as with every std::string of the check. */
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <ldap.h>

#include "check_directory_kind.h"
#include "finding.h"

namespace adapter_host {

/* What the servers of the list said. */
struct DirectoryProbe {
    std::string base_dn;      /* the list's base DN, as the first URL writes it */
    std::string server;       /* the first server that answered; "" for none */
    bool tls = false;         /* that server is spoken to over TLS */
    bool location_ok = false; /* a server answered and no server was at fault */
    bool dse_read = false;    /* its root DSE was read */
    bool dse_hidden = false;  /* it answered, but gave no root DSE (its rules) */
    std::string dse_why;      /* why the root DSE was not read */
    RootDse dse;
    bool base_ok = true; /* the base DN lies in one of its naming contexts */
};

/* The location step for a directory: one finding per server. A server that
 * is down or silent while a later one answers is a warning (a login moves
 * on to the next); a TLS fault, a StartTLS refusal or a refusal to send the
 * password in the clear is a failure, as a login ends there. */
void check_servers(const char *registry, DirectoryProbe *probe, diagnosis::Findings *findings);

/* The base DN against the naming contexts of the server that answered (a
 * failure when it lies in none of them). Nothing when the root DSE was not
 * read. */
void check_base_dn(DirectoryProbe *probe, diagnosis::Findings *findings);

/* The mapping's bases, read as administrator `admin` of `domain` with the
 * password password[0, size): the domain's entry, the users', groups' and
 * credentials' bases exist, and the user and group classes find entries
 * there. False when a base is missing (a finding names it and the line to
 * write). */
bool check_mapping_bases(const DirectoryProbe &probe, const std::string &admin,
                         const std::string &domain, const char *password, size_t size,
                         diagnosis::Findings *findings);

/* The fix for the library's refusal of the administrator's bind: empty for
 * "Invalid credentials" (the name or the password is wrong), otherwise the
 * fix of the cause the refusal names (TLS demanded, simple binds refused,
 * an entry without a password, a setting of the environment). */
std::string bind_refusal_fix(const std::string &refusal);

/* Shared by the directory steps: a session to `uri` (scheme://host[:port])
 * with the library's TLS and timeout settings, not yet connected, or null
 * when they cannot be set; the library's timeout; libldap's text for `rc`
 * with the server's diagnostic message. */
struct SocketBound {
    ldap_conncb callback{};
    long timeout_ms = 0;
    int fd = -1;
    bool timed_out = false; /* a transfer waited the whole timeout */
};
/* `bound` holds the socket's bounds and must outlive the session. */
LDAP *open_directory_session(const std::string &uri, SocketBound *bound);
long directory_timeout_ms();
std::string directory_reason(LDAP *ld, int rc);

} /* namespace adapter_host */
