/*
 * The directory storage (libvxadminapi.so over OpenLDAP's client library):
 * its sessions, shared by the connection (ldap_connection.cpp: connect,
 * TLS, bind policy, timeouts) and the nine operations of the storage seam
 * (ldap_operations.cpp). Values are escaped by ldap_text.h; the schema and
 * sample directory are in schema/.
 *
 * Conventions
 *  - A session (LdapStorage) is one LDAP connection, bound as the
 *    administrator when the context is made. It is a Storage of storage.h;
 *    statuses and records are those of storage_records.h. Nothing here
 *    knows the SQLite store.
 *  - Every call on a session holds its lock for the whole call (Call), so a
 *    session is used by one thread at a time; distinct sessions work in
 *    parallel.
 *  - Waits. Every wait on the network is bounded by ZNADMIN_LDAP_TIMEOUT_MS:
 *    the connect (LDAP_OPT_NETWORK_TIMEOUT), each answer (LDAP_OPT_TIMEOUT,
 *    and explicit ldap_result timeouts for StartTLS and the bind), and each
 *    read and write of the socket itself (SO_RCVTIMEO/SO_SNDTIMEO, set as
 *    soon as libldap has made the socket). libldap retries a TLS handshake
 *    read that would block for as long as it gets "try again", so the
 *    socket's own timeouts alone do not end it: a layer of our own at the
 *    bottom of the connection's Sockbuf waits for the socket with poll and,
 *    once the setup's deadline has passed, fails the read or write with
 *    ETIMEDOUT. A wait that runs out is LDAP_TIMEOUT, LDAP_SERVER_DOWN or
 *    LDAP_CONNECT_ERROR, i.e. an outage.
 *  - Several servers. ZNADMIN_REGISTRY may list several URLs with one base
 *    DN, separated by spaces. A new session tries them in the order given
 *    (servers that did not answer lately last, ldap_server_memory.h) and
 *    stays on the first one that connects and takes the bind. A session on
 *    a later server looks back every ZNADMIN_LDAP_RETRY_MS, at the start of
 *    a call: when an earlier server takes a new connection and the bind,
 *    the session moves there (failback); otherwise it stays where it is.
 *  - Outages. An operation that finds the server gone, cannot connect, or
 *    gets no answer within the timeout (LDAP_SERVER_DOWN, LDAP_CONNECT_ERROR,
 *    LDAP_TIMEOUT; also the server's "unavailable" and "busy") fails with
 *    REGSTORE_UNAVAILABLE, which the caller reports as CODE_SERVER_DOWN. The
 *    session is then broken for good: every later call fails the same way
 *    without touching the connection, and the caller opens new contexts.
 *  - Writing to a connection that the server has closed raises SIGPIPE,
 *    which would end a host that does not ignore it; every use of the
 *    connection runs with SIGPIPE blocked in the calling thread (PipeGuard).
 *  - Messages come from malloc (the caller frees them) and never contain a
 *    password. Nothing throws.
 */
#ifndef VXADMINAPI_LDAP_CONNECTION_H
#define VXADMINAPI_LDAP_CONNECTION_H

#include <signal.h>
#include <stdint.h>

#include <mutex>

#include <ldap.h>

#include "ldap_dn_cache.h"
#include "ldap_mapping.h"
#include "storage.h"

namespace vxadmin {
namespace directory {

/* What a session on a later server of the list needs to go back to an
 * earlier one (ldap_connection.cpp); NULL on the first server. */
struct Failback;

struct LdapStorage : Storage {
    std::mutex lock; /* one call at a time on the connection */
    LDAP *ld = nullptr;
    bool broken = false;    /* the connection was lost; guarded by lock */
    char *domain = nullptr; /* the domain's name, for messages */
    char *domain_dn = nullptr;
    char *server = nullptr;      /* scheme://host:port of the server in use, for messages */
    long timeout_ms = 0;         /* ZNADMIN_LDAP_TIMEOUT_MS, for the socket's own timeouts */
    ldap_conncb on_connect = {}; /* bounds the socket as libldap makes it (lives with ld) */
    bool socket_bounded = false; /* the callback set the socket's timeouts */
    int fd = -1;                 /* the connection's socket, once made */
    bool tls = false;            /* the connection is encrypted (ldaps:// or StartTLS) */
    /* While the connection is set up (connect, TLS handshake), the end of
     * the wait in CLOCK_MONOTONIC milliseconds; 0 otherwise. Touched only by
     * the thread that opens the session. */
    int64_t setup_deadline_ms = 0;
    /* Where things are (ldap_mapping.h): ZNADMIN_LDAP_CONFIG, resolved for
     * this context; never NULL in an open session. */
    Mapping *mapping = nullptr;
    DnCache users;                /* user name -> DN; guarded by lock */
    int page_size = 0;            /* entries per page the server took, 0 before the first search */
    Failback *failback = nullptr; /* guarded by lock */
    long retry_ms = 0; /* ZNADMIN_LDAP_RETRY_MS: how long a server that stops answering rests */
};

inline LdapStorage *as_ldap(Storage *storage) { return static_cast<LdapStorage *>(storage); }

/* Blocks SIGPIPE in this thread while it lives; a SIGPIPE raised meanwhile
 * is taken off the thread's pending set before the mask is restored, so it
 * is never delivered. One that was pending already is left alone. */
class PipeGuard {
  public:
    PipeGuard();
    ~PipeGuard();
    PipeGuard(const PipeGuard &) = delete;
    PipeGuard &operator=(const PipeGuard &) = delete;

  private:
    sigset_t pipe_;
    sigset_t old_;
    bool was_pending_ = false;
    bool blocked_ = false;
};

/* One call on a session: holds its lock and keeps SIGPIPE blocked while it
 * lives (the lock is taken first and released last). */
struct Call {
    explicit Call(LdapStorage *session) : guard(session->lock) {}
    std::lock_guard<std::mutex> guard;
    PipeGuard pipe;
};

/* Stores `message` (from malloc, may be NULL) in *error and returns
 * `status`. */
int set_error(char **error, int status, char *message);
/* REGSTORE_NOMEM, without a message. */
int out_of_memory(char **error);
/* True for the result codes that mean the server cannot be reached. */
bool is_outage(int rc);
/* "<reason> (<code>)", with ": <diagnostic>" when there is one; from malloc,
 * NULL when out of memory. `ld` may be NULL. */
char *ldap_reason(LDAP *ld, int rc);
/* A failed operation: an outage breaks the session. `secret`, when not
 * NULL, is kept out of the message. */
int failure(LdapStorage *session, int rc, const char *what, const char *secret, char **error);
/* REGSTORE_OK while the session is not broken. */
int check_open(LdapStorage *session, char **error);

/* Opens a session at `url` (ZNADMIN_REGISTRY, with the ZNADMIN_LDAP_*
 * settings) with the operations `ops`, as storage_open does. */
uint32_t session_open(const char *url, const char *admin_id, const char *admin_pw,
                      const char *domain, const StorageOps *ops, Storage **storage, char **message);
/* Unbinds and frees the session. */
void session_close(Storage *storage);

} /* namespace directory */
} /* namespace vxadmin */

#endif /* VXADMINAPI_LDAP_CONNECTION_H */
