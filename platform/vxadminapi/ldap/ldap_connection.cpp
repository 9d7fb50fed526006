/*
 * The directory storage's connection: reading the ZNADMIN_LDAP_* settings,
 * connecting, TLS (ldaps:// or StartTLS) with a verified certificate, the
 * policy on sending the administrator's password, the bind, the timeouts,
 * and how failures break a session (ldap_connection.h).
 */
#include "ldap_connection.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include <sasl/sasl.h>

#include "ldap_connect.h"
#include "ldap_server_memory.h"
#include "ldap_text.h"
#include "vxadminapi_codes.h"

namespace vxadmin {
namespace directory {

/* ------------------------------------------------------------ signals */

PipeGuard::PipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
}

PipeGuard::~PipeGuard() {
    if (!blocked_) return;
    if (!was_pending_) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            struct timespec now = {0, 0};
            while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {}
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

/* ------------------------------------------------------------ results */

/* Stores `message` (from malloc, may be NULL) in *error and returns
 * `status`. */
int set_error(char **error, int status, char *message) {
    if (error != nullptr) {
        free(*error);
        *error = message;
    } else {
        free(message);
    }
    return status;
}

int out_of_memory(char **error) { return set_error(error, REGSTORE_NOMEM, nullptr); }

bool is_outage(int rc) {
    return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT ||
           rc == LDAP_UNAVAILABLE || rc == LDAP_BUSY;
}

/* "<reason> (<code>)", with ": <diagnostic>" when there is one. */
char *ldap_reason(LDAP *ld, int rc) {
    char *diagnostic = nullptr;
    if (ld != nullptr) ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic);
    /* Some servers end the text with a line feed (389 Directory Server):
     * a message is one line, and control characters have no place in it. */
    if (diagnostic != nullptr) {
        size_t length = strlen(diagnostic);
        while (length > 0 && (static_cast<unsigned char>(diagnostic[length - 1]) <= ' ')) {
            diagnostic[--length] = '\0';
        }
        for (char *c = diagnostic; *c != '\0'; ++c) {
            if (static_cast<unsigned char>(*c) < ' ' || *c == 0x7f) *c = ' ';
        }
    }
    char *text = diagnostic != nullptr && *diagnostic != '\0'
                     ? text_printf("%s (%d): %s", ldap_err2string(rc), rc, diagnostic)
                     : text_printf("%s (%d)", ldap_err2string(rc), rc);
    ldap_memfree(diagnostic);
    return text;
}

/* A failed operation: an outage breaks the session. `secret`, when not
 * NULL, is kept out of the message. */
int failure(LdapStorage *session, int rc, const char *what, const char *secret, char **error) {
    if (rc == LDAP_NO_MEMORY) return out_of_memory(error);
    /* Broken before anything is allocated: no message still breaks it. A
     * server that stopped answering rests, so that the contexts made next
     * try the others first. */
    if (is_outage(rc)) {
        session->broken = true;
        server_memory_failed(session->server, session->retry_ms);
    }
    char *reason = ldap_reason(session->ld, rc);
    if (reason == nullptr) return out_of_memory(error);
    char *message = nullptr;
    int status = REGSTORE_FAILED;
    if (is_outage(rc)) {
        status = REGSTORE_UNAVAILABLE;
        message =
            text_printf("directory unavailable: %s: cannot %s: %s", session->server, what, reason);
    } else {
        message = text_printf("directory %s refused to %s: %s", session->server, what, reason);
    }
    free(reason);
    return set_error(error, status, text_without_secret(message, secret));
}

int check_open(LdapStorage *session, char **error) {
    /* A session on a later server looks back now and then (failback). */
    if (!session->broken && session->failback != nullptr) failback_look_back(session);
    if (!session->broken) return REGSTORE_OK;
    return set_error(
        error, REGSTORE_UNAVAILABLE,
        text_printf("directory unavailable: the connection to %s was lost", session->server));
}

namespace {

/* Sets the connection options; false with *message on failure. */
bool configure(LdapStorage *session, const Settings &settings, bool tls, char **message) {
    LDAP *ld = session->ld;
    int version = LDAP_VERSION3;
    struct timeval timeout = as_timeval(settings.timeout_ms);
    session->timeout_ms = settings.timeout_ms;
    session->on_connect.lc_add = bound_socket;
    session->on_connect.lc_del = socket_closed;
    session->on_connect.lc_arg = session;
    /* Referrals are not chased: that would bind elsewhere, anonymously. */
    bool ok = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &session->on_connect) == LDAP_OPT_SUCCESS;
    if (!ok) {
        *message = text_printf("cannot set the directory connection's options");
        return false;
    }
    if (!tls) return true;
    /* The server's certificate must verify against the CA (ZNADMIN_LDAP_CA,
     * else the system's) and name the host. */
    int demand = LDAP_OPT_X_TLS_DEMAND;
    int is_server = 0;
    int rc = ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    if (rc == LDAP_OPT_SUCCESS && settings.ca_file != nullptr) {
        rc = ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, settings.ca_file);
    }
    if (rc == LDAP_OPT_SUCCESS) rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server);
    if (rc != LDAP_OPT_SUCCESS) {
        char *reason = ldap_reason(ld, rc);
        *message = text_printf("cannot set up TLS for the directory: %s",
                               reason != nullptr ? reason : "out of memory");
        free(reason);
        return false;
    }
    return true;
}

/* The response code of a failed bind or StartTLS. */
uint32_t open_code(int rc) {
    if (is_outage(rc)) return ZNADMIN_CODE_SERVER_DOWN;
    if (rc == LDAP_INVALID_CREDENTIALS) return ZNADMIN_CODE_WRONG_PASSWORD;
    if (rc == LDAP_NO_MEMORY) return ZNADMIN_CODE_OUT_OF_MEMORY;
    return ZNADMIN_CODE_DATABASE_ERROR;
}

/* Connects (with the TLS handshake of ldaps://), within the timeout. */
int setup_connection(LdapStorage *session, long timeout_ms) {
    session->setup_deadline_ms = monotonic_ms() + timeout_ms;
    int rc = ldap_connect(session->ld);
    session->setup_deadline_ms = 0;
    return rc;
}

/* StartTLS (RFC 4511), its answer awaited for at most the timeout; the
 * handshake that follows is bounded by the socket's timeouts. */
int start_tls(LdapStorage *session, long timeout_ms) {
    LDAP *ld = session->ld;
    int rc = setup_connection(session, timeout_ms);
    int msgid = -1;
    if (rc == LDAP_SUCCESS) {
        rc = ldap_extended_operation(ld, LDAP_EXOP_START_TLS, nullptr, nullptr, nullptr, &msgid);
    }
    if (rc == LDAP_SUCCESS) rc = await_result(ld, msgid, timeout_ms);
    if (rc == LDAP_SUCCESS) {
        session->setup_deadline_ms = monotonic_ms() + timeout_ms;
        rc = ldap_install_tls(ld);
        session->setup_deadline_ms = 0;
    }
    return rc;
}

/* A bind DN outside the domain's entry says nothing about the domain: look
 * for the entry itself, so that an unknown domain fails context creation as
 * it does when the administrator lies below it. */
uint32_t check_domain(LdapStorage *session, char **message) {
    static const char *const attributes[] = {LDAP_NO_ATTRS, nullptr};
    LDAPMessage *result = nullptr;
    int rc = ldap_search_ext_s(session->ld, session->domain_dn, LDAP_SCOPE_BASE, "(objectClass=*)",
                               const_cast<char **>(attributes), 0, nullptr, nullptr, nullptr,
                               LDAP_NO_LIMIT, &result);
    ldap_msgfree(result);
    if (rc == LDAP_SUCCESS) return ZNADMIN_CODE_OK;
    char *reason = ldap_reason(session->ld, rc);
    *message =
        rc == LDAP_NO_SUCH_OBJECT
            ? text_printf("unknown domain '%s': the directory at %s has no entry %s",
                          session->domain, session->server, session->domain_dn)
            : text_printf("cannot look up the domain's entry %s at %s: %s", session->domain_dn,
                          session->server, reason != nullptr ? reason : "out of memory");
    free(reason);
    return rc == LDAP_NO_SUCH_OBJECT ? ZNADMIN_CODE_UNKNOWN_DOMAIN : open_code(rc);
}

} /* namespace */

/* One server: connect, TLS, bind (ldap_connect.h). */
uint32_t connect_server(LdapStorage *session, const LDAPURLDesc *url, const Settings &settings,
                        const char *admin_dn, const char *admin_pw, char **message) {
    bool ldaps = strcasecmp(url->lud_scheme, "ldaps") == 0;
    /* A local socket needs no TLS: nothing crosses a network. */
    bool use_start_tls = settings.start_tls && !is_ldapi(url);
    bool tls = ldaps || use_start_tls;
    free(session->server);
    session->server = server_of(url);
    if (session->server == nullptr) return ZNADMIN_CODE_OUT_OF_MEMORY;
    session->socket_bounded = false;
    session->fd = -1;

    uint32_t code = ZNADMIN_CODE_OK;
    int rc = ldap_initialize(&session->ld, session->server);
    if (rc != LDAP_SUCCESS) {
        char *reason = ldap_reason(nullptr, rc);
        *message = text_printf("cannot use the directory at %s: %s", session->server,
                               reason != nullptr ? reason : "out of memory");
        free(reason);
        session->ld = nullptr;
        return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    }
    if (!configure(session, settings, tls, message)) code = ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    if (code == ZNADMIN_CODE_OK) {
        rc = use_start_tls && !ldaps ? start_tls(session, settings.timeout_ms)
                                     : setup_connection(session, settings.timeout_ms);
        if (rc == LDAP_SUCCESS && !session->socket_bounded) {
            /* Without them a stalled server could hold this thread for ever. */
            *message =
                text_printf("cannot set the timeouts of the connection to %s", session->server);
            code = ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
        } else if (rc != LDAP_SUCCESS) {
            char *reason = ldap_reason(session->ld, rc);
            *message =
                use_start_tls && !ldaps
                    ? text_printf("StartTLS with the directory at %s failed: %s", session->server,
                                  reason != nullptr ? reason : "out of memory")
                    : text_printf("cannot reach the directory at %s: %s", session->server,
                                  reason != nullptr ? reason : "out of memory");
            free(reason);
            code = open_code(rc);
        }
    }
    if (code == ZNADMIN_CODE_OK) {
        rc = settings.gssapi     ? bind_gssapi(session->ld, tls)
             : settings.external ? bind_external(session->ld)
                                 : bind_as(session->ld, admin_dn, admin_pw, settings.timeout_ms);
        if (rc != LDAP_SUCCESS && settings.external) {
            char *reason = ldap_reason(session->ld, rc);
            *message = text_printf("the directory at %s refused the EXTERNAL bind: %s",
                                   session->server, reason != nullptr ? reason : "out of memory");
            free(reason);
            code = open_code(rc);
        } else if (rc != LDAP_SUCCESS && settings.gssapi) {
            char *reason = ldap_reason(session->ld, rc);
            *message = is_outage(rc)
                           ? text_printf("cannot reach the directory at %s: %s", session->server,
                                         reason != nullptr ? reason : "out of memory")
                           : text_printf(
                                 "the directory at %s refused the GSSAPI bind (the keytab of "
                                 "KRB5_CLIENT_KTNAME, or the credential cache): %s",
                                 session->server, reason != nullptr ? reason : "out of memory");
            free(reason);
            code = open_code(rc);
        } else if (rc != LDAP_SUCCESS) {
            char *reason = ldap_reason(session->ld, rc);
            *message =
                is_outage(rc)
                    ? text_printf("cannot reach the directory at %s: %s", session->server,
                                  reason != nullptr ? reason : "out of memory")
                    : text_printf("the directory at %s refused the bind as %s: %s", session->server,
                                  admin_dn, reason != nullptr ? reason : "out of memory");
            free(reason);
            *message = text_without_secret(*message, admin_pw);
            code = open_code(rc);
        }
    }
    if (code != ZNADMIN_CODE_OK) {
        ldap_unbind_ext_s(session->ld, nullptr, nullptr);
        session->ld = nullptr;
    }
    session->tls = code == ZNADMIN_CODE_OK && tls;
    return code;
}

namespace {

/* Binds to the first server of the list that answers; fills the session or
 * returns a code and *message (that of the last server tried). A server
 * that is down or does not answer in time gives way to the next one; any
 * other refusal (a wrong password, a bad certificate) ends the attempt, as
 * every server holds the same directory. */
uint32_t connect_session(LdapStorage *session, const ServerList &list, const Settings &settings,
                         const char *admin_id, const char *admin_pw, size_t *used, char **message) {
    /* An empty password would make the bind an anonymous one (RFC 4513). */
    if (*admin_pw == '\0' && !settings.gssapi && !settings.external) {
        *message = text_printf("the password of administrator '%s' is empty", admin_id);
        return ZNADMIN_CODE_WRONG_PASSWORD;
    }
    /* Every server holds the same directory (parse_servers), so the first
     * one's base DN places the mapping's entries for all of them. */
    uint32_t mapped =
        mapping_resolve(session->mapping, admin_id, session->domain, list.urls[0]->lud_dn, message);
    if (mapped != ZNADMIN_CODE_OK) return mapped;
    session->domain_dn = strdup(session->mapping->domain_dn);
    char *admin_dn = strdup(session->mapping->admin_dn);
    if (session->domain_dn == nullptr || admin_dn == nullptr) {
        free(admin_dn);
        return ZNADMIN_CODE_OUT_OF_MEMORY;
    }

    /* First the servers in their order, leaving out those that rest after
     * they did not answer; then the resting ones, so that a list whose
     * servers are all down is still tried whole. Each server once. */
    bool *resting = static_cast<bool *>(calloc(list.count, sizeof(bool)));
    if (resting == nullptr) {
        free(admin_dn);
        return ZNADMIN_CODE_OUT_OF_MEMORY;
    }
    for (size_t i = 0; i < list.count; ++i) {
        char *server = server_of(list.urls[i]);
        resting[i] = server != nullptr && server_memory_resting(server);
        free(server);
    }
    uint32_t code = ZNADMIN_CODE_SERVER_DOWN;
    bool tried = false;
    for (int pass = 0; pass < 2 && code == ZNADMIN_CODE_SERVER_DOWN; ++pass) {
        for (size_t i = 0; i < list.count; ++i) {
            if (resting[i] != (pass == 1)) continue;
            if (tried) {
                free(*message);
                *message = nullptr;
            }
            tried = true;
            code = connect_server(session, list.urls[i], settings, admin_dn, admin_pw, message);
            if (code == ZNADMIN_CODE_SERVER_DOWN) {
                server_memory_failed(session->server, settings.retry_ms);
            } else {
                server_memory_answered(session->server);
                *used = i;
                break;
            }
        }
    }
    free(resting);
    free(admin_dn);
    if (code == ZNADMIN_CODE_OK && settings.gssapi)
        code = check_principal(session, admin_id, message);
    /* A Kerberos bind names no DN: the domain is looked up. */
    if (code == ZNADMIN_CODE_OK &&
        (settings.gssapi || settings.external || !mapping_admin_in_domain(session->mapping))) {
        code = check_domain(session, message);
    }
    return code;
}

} /* namespace */

/* Waits, at most `timeout_ms`, for the answer to request `msgid` and returns
 * its result code: LDAP_TIMEOUT when none came. */
int await_result(LDAP *ld, int msgid, long timeout_ms) {
    struct timeval timeout = as_timeval(timeout_ms);
    LDAPMessage *answer = nullptr;
    int got = ldap_result(ld, msgid, LDAP_MSG_ALL, &timeout, &answer);
    if (got == 0) {
        ldap_msgfree(answer);
        int timed_out = LDAP_TIMEOUT;
        ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &timed_out);
        return LDAP_TIMEOUT;
    }
    int rc = LDAP_OTHER;
    if (got < 0) {
        ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
        if (rc == LDAP_SUCCESS) rc = LDAP_SERVER_DOWN;
        return rc;
    }
    int parsed = ldap_parse_result(ld, answer, &rc, nullptr, nullptr, nullptr, nullptr, 1);
    return parsed == LDAP_SUCCESS ? rc : parsed;
}

/* ------------------------------------------------------------ sessions */

void session_close(Storage *storage) {
    LdapStorage *session = as_ldap(storage);
    if (session->ld != nullptr) {
        PipeGuard pipe;
        ldap_unbind_ext_s(session->ld, nullptr, nullptr);
    }
    free(session->domain);
    free(session->domain_dn);
    mapping_free(session->mapping);
    dn_cache_clear(&session->users);
    free(session->server);
    failback_free(session->failback);
    delete session;
}

uint32_t session_open(const char *url, const char *admin_id, const char *admin_pw,
                      const char *domain, const StorageOps *ops, Storage **storage,
                      char **message) {
    *storage = nullptr;
    *message = nullptr;
    Settings settings;
    uint32_t code = read_settings(&settings, message);
    if (code != ZNADMIN_CODE_OK) return code;

    ServerList servers;
    code = parse_servers(url, settings.timeout_ms, &servers, message);
    if (code == ZNADMIN_CODE_OK) code = check_plain(servers, settings, message);
    if (code != ZNADMIN_CODE_OK) {
        free_servers(&servers);
        return code;
    }

    LdapStorage *session = new (std::nothrow) LdapStorage;
    if (session != nullptr) {
        session->ops = ops;
        session->retry_ms = settings.retry_ms;
        session->domain = strdup(domain);
        session->mapping = mapping_new();
    }
    if (session == nullptr || session->domain == nullptr || session->mapping == nullptr) {
        if (session != nullptr) session_close(session);
        free_servers(&servers);
        return ZNADMIN_CODE_OUT_OF_MEMORY;
    }
    const char *mapping_file = getenv("ZNADMIN_LDAP_CONFIG");
    if (mapping_file != nullptr && *mapping_file != '\0') {
        code = mapping_read(mapping_file, session->mapping, message);
        if (code != ZNADMIN_CODE_OK) {
            session_close(session);
            free_servers(&servers);
            return code;
        }
    }
    size_t used = 0;
    {
        PipeGuard pipe;
        code = connect_session(session, servers, settings, admin_id, admin_pw, &used, message);
    }
    if (code == ZNADMIN_CODE_OK && used > 0 && settings.retry_ms > 0) {
        /* On a later server: keep what it takes to go back to an earlier
         * one. Without the memory the session simply stays. */
        session->failback =
            failback_keep(&servers, used, settings, admin_id, session->mapping->admin_dn, admin_pw);
    }
    free_servers(&servers);
    if (code != ZNADMIN_CODE_OK) {
        session_close(session);
        return code;
    }
    *storage = session;
    return ZNADMIN_CODE_OK;
}

} /* namespace directory */
} /* namespace vxadmin */
