/*
 * The pieces of a directory session's connection that its files share
 * (ldap_connection.cpp: sessions, connect, TLS, results; ldap_settings.cpp;
 * ldap_server_list.cpp; ldap_socket_layer.cpp; ldap_bind.cpp;
 * ldap_failback.cpp). Internal to
 * the directory storage; conventions as ldap_connection.h.
 */
#ifndef VXADMINAPI_LDAP_CONNECT_H
#define VXADMINAPI_LDAP_CONNECT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include <ldap.h>

#include "ldap_connection.h"

namespace vxadmin {
namespace directory {

/* ------------------------------------------------------------ settings */

constexpr long kDefaultTimeoutMs = 5000;
constexpr long kMaxTimeoutMs = 600000;
constexpr long kDefaultRetryMs = 30000;
constexpr long kMaxRetryMs = 3600000;

struct Settings {
    long timeout_ms = kDefaultTimeoutMs;
    const char *ca_file = nullptr;
    bool start_tls = false;
    bool allow_plain = false;
    /* ZNADMIN_LDAP_SASL_MECH=GSSAPI: bind by Kerberos (the keytab that
     * KRB5_CLIENT_KTNAME names, or the process's credential cache) instead
     * of the administrator's password. */
    bool gssapi = false;
    /* ZNADMIN_LDAP_SASL_MECH=EXTERNAL: over ldapi://, the server knows the
     * process by its user and group ids; no password at all. */
    bool external = false;
    /* ZNADMIN_LDAP_RETRY_MS: how long a server that did not answer rests,
     * and how often a session on a later server looks back at the earlier
     * ones; 0 turns both off. */
    long retry_ms = kDefaultRetryMs;
};

/* Reads the ZNADMIN_LDAP_* settings; a value out of range fails with a
 * message naming the variable. */
uint32_t read_settings(Settings *settings, char **message);
struct timeval as_timeval(long ms);
int64_t monotonic_ms();

/* ------------------------------------------------------------ servers */

/* The servers of ZNADMIN_REGISTRY, in the order given. */
struct ServerList {
    LDAPURLDesc **urls = nullptr;
    size_t count = 0;
};

/* Parses ZNADMIN_REGISTRY's list (spaces, or a comma before a URL); every
 * URL must name the same base DN. A URL without a host stands for the
 * servers DNS names for its domain (ldap_srv.h), looked up within
 * `timeout_ms`. */
uint32_t parse_servers(const char *listed, long timeout_ms, ServerList *list, char **message);
/* Adds `url` (owned by the list from then on) at the end; false when out of
 * memory (the caller still owns it). */
bool append_server(ServerList *list, LDAPURLDesc *url);
void free_servers(ServerList *list);
/* The refusal to send the password in the clear to a server of the list,
 * before any connection is made. */
uint32_t check_plain(const ServerList &list, const Settings &settings, char **message);
/* scheme://host[:port] (or ldapi://<path>) of a URL, from malloc. */
char *server_of(const LDAPURLDesc *url);
bool is_ldapi(const LDAPURLDesc *url);

/* ------------------------------------------------------------ socket */

/* libldap's connection callbacks (LDAP_OPT_CONNECT_CB): the socket's
 * timeouts and the deadline layer. */
int bound_socket(LDAP *, Sockbuf *sb, LDAPURLDesc *, struct sockaddr *, struct ldap_conncb *ctx);
void socket_closed(LDAP *, Sockbuf *, struct ldap_conncb *);
/* The callbacks of a Sockbuf layer that only pass through (setup keeps its
 * argument as the layer's private pointer), for the deadline layer here and
 * for tools that put in a layer of their own. */
int layer_setup(Sockbuf_IO_Desc *sbiod, void *arg);
int layer_remove(Sockbuf_IO_Desc *);
int layer_ctrl(Sockbuf_IO_Desc *sbiod, int option, void *arg);
int layer_close(Sockbuf_IO_Desc *);
/* A transfer that would have blocked (EAGAIN). */
bool would_block(ber_slen_t done);

/* ------------------------------------------------------------ binds */

/* The answer to request `msgid` within `timeout_ms` (ldap_connection.cpp). */
int await_result(LDAP *ld, int msgid, long timeout_ms);
int bind_as(LDAP *ld, const char *dn, const char *password, long timeout_ms);
int bind_external(LDAP *ld);
int bind_gssapi(LDAP *ld, bool tls);
/* The principal of a GSSAPI bind must be the administrator's. */
uint32_t check_principal(LdapStorage *session, const char *admin_id, char **message);

/* ------------------------------------------------------------ connect */

/* Connects to one server and binds; on success the session holds its
 * connection. Otherwise returns a code and *message, and the session holds
 * no connection. */
uint32_t connect_server(LdapStorage *session, const LDAPURLDesc *url, const Settings &settings,
                        const char *admin_dn, const char *admin_pw, char **message);

/* ------------------------------------------------------------ failback */

/* What a session opened on server `used` (> 0) of `*servers` keeps to go
 * back to an earlier one: takes the list (*servers is left empty) and
 * copies the texts. Null when out of memory, and the session then stays
 * where it is (the list is still taken). */
Failback *failback_keep(ServerList *servers, size_t used, const Settings &settings,
                        const char *admin_id, const char *admin_dn, const char *admin_pw);
/* Once the retry interval has passed since the last look, tries the earlier
 * servers in order and moves the session to the first that takes a new
 * connection and the bind; frees the memory once on the first server.
 * Caller holds the session. */
void failback_look_back(LdapStorage *session);
/* Frees what failback_keep made (the password wiped); null is ignored. */
void failback_free(Failback *failback);

} /* namespace directory */
} /* namespace vxadmin */

#endif /* VXADMINAPI_LDAP_CONNECT_H */
