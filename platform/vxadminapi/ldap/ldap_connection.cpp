/*
 * The directory storage's connection: reading the ZNADMIN_LDAP_* settings,
 * connecting, TLS (ldaps:// or StartTLS) with a verified certificate, the
 * policy on sending the administrator's password, the bind, the timeouts,
 * and how failures break a session (ldap_connection.h).
 */
#include "ldap_connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <new>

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
    char *reason = ldap_reason(session->ld, rc);
    if (reason == nullptr) return out_of_memory(error);
    char *message = nullptr;
    int status = REGSTORE_FAILED;
    if (is_outage(rc)) {
        session->broken = true;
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
    if (!session->broken) return REGSTORE_OK;
    return set_error(
        error, REGSTORE_UNAVAILABLE,
        text_printf("directory unavailable: the connection to %s was lost", session->server));
}

namespace {

constexpr long kDefaultTimeoutMs = 5000;
constexpr long kMaxTimeoutMs = 600000;

struct Settings {
    long timeout_ms = kDefaultTimeoutMs;
    const char *ca_file = nullptr;
    bool start_tls = false;
    bool allow_plain = false;
};

bool env_on(const char *name) {
    const char *value = getenv(name);
    return value != nullptr && strcmp(value, "1") == 0;
}

uint32_t read_settings(Settings *settings, char **message) {
    const char *timeout = getenv("ZNADMIN_LDAP_TIMEOUT_MS");
    if (timeout != nullptr && *timeout != '\0') {
        char *end = nullptr;
        errno = 0;
        long value = strtol(timeout, &end, 10);
        if (*end != '\0' || errno != 0 || value < 1 || value > kMaxTimeoutMs) {
            *message = text_printf(
                "ZNADMIN_LDAP_TIMEOUT_MS is '%s'; it must be a number of milliseconds from 1 "
                "to %ld",
                timeout, kMaxTimeoutMs);
            return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
        }
        settings->timeout_ms = value;
    }
    const char *ca_file = getenv("ZNADMIN_LDAP_CA");
    if (ca_file != nullptr && *ca_file != '\0') {
        if (access(ca_file, R_OK) != 0) {
            *message = text_printf("ZNADMIN_LDAP_CA names %s, which cannot be read: %s", ca_file,
                                   strerror(errno));
            return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
        }
        settings->ca_file = ca_file;
    }
    settings->start_tls = env_on("ZNADMIN_LDAP_STARTTLS");
    settings->allow_plain = env_on("ZNADMIN_LDAP_ALLOW_PLAIN");
    return ZNADMIN_CODE_OK;
}

bool is_loopback(const char *host) {
    if (strcasecmp(host, "localhost") == 0) return true;
    struct in_addr v4;
    if (inet_pton(AF_INET, host, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    struct in6_addr v6;
    if (inet_pton(AF_INET6, host, &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

/* Sets the connection options; false with *message on failure. */
bool configure(LDAP *ld, const Settings &settings, bool tls, char **message) {
    int version = LDAP_VERSION3;
    struct timeval timeout;
    timeout.tv_sec = static_cast<time_t>(settings.timeout_ms / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((settings.timeout_ms % 1000) * 1000);
    /* Referrals are not chased: that would bind elsewhere, anonymously. */
    bool ok = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout) == LDAP_OPT_SUCCESS;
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

/* Connects and binds; fills the session or returns a code and *message. */
uint32_t connect_session(LdapStorage *session, const LDAPURLDesc *url, const Settings &settings,
                         const char *admin_id, const char *admin_pw, char **message) {
    bool ldaps = strcasecmp(url->lud_scheme, "ldaps") == 0;
    bool tls = ldaps || settings.start_tls;
    if (!tls && !settings.allow_plain && !is_loopback(url->lud_host)) {
        *message = text_printf(
            "refusing to send the administrator password in the clear to %s: use an ldaps:// "
            "URL or ZNADMIN_LDAP_STARTTLS=1, or set ZNADMIN_LDAP_ALLOW_PLAIN=1",
            url->lud_host);
        return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    }
    /* An empty password would make the bind an anonymous one (RFC 4513). */
    if (*admin_pw == '\0') {
        *message = text_printf("the password of administrator '%s' is empty", admin_id);
        return ZNADMIN_CODE_WRONG_PASSWORD;
    }

    bool bracket = strchr(url->lud_host, ':') != nullptr;
    session->server =
        url->lud_port > 0
            ? text_printf("%s://%s%s%s:%d", ldaps ? "ldaps" : "ldap", bracket ? "[" : "",
                          url->lud_host, bracket ? "]" : "", url->lud_port)
            : text_printf("%s://%s%s%s", ldaps ? "ldaps" : "ldap", bracket ? "[" : "",
                          url->lud_host, bracket ? "]" : "");
    if (session->server == nullptr) return ZNADMIN_CODE_OUT_OF_MEMORY;
    uint32_t mapped =
        mapping_resolve(session->mapping, admin_id, session->domain, url->lud_dn, message);
    if (mapped != ZNADMIN_CODE_OK) return mapped;
    session->domain_dn = strdup(session->mapping->domain_dn);
    char *admin_dn = strdup(session->mapping->admin_dn);
    if (session->domain_dn == nullptr || admin_dn == nullptr) {
        free(admin_dn);
        return ZNADMIN_CODE_OUT_OF_MEMORY;
    }

    uint32_t code = ZNADMIN_CODE_OK;
    int rc = ldap_initialize(&session->ld, session->server);
    if (rc != LDAP_SUCCESS) {
        char *reason = ldap_reason(nullptr, rc);
        *message = text_printf("cannot use the directory at %s: %s", session->server,
                               reason != nullptr ? reason : "out of memory");
        free(reason);
        code = ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    } else if (!configure(session->ld, settings, tls, message)) {
        code = ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    }
    if (code == ZNADMIN_CODE_OK && settings.start_tls && !ldaps) {
        rc = ldap_start_tls_s(session->ld, nullptr, nullptr);
        if (rc != LDAP_SUCCESS) {
            char *reason = ldap_reason(session->ld, rc);
            *message = text_printf("StartTLS with the directory at %s failed: %s", session->server,
                                   reason != nullptr ? reason : "out of memory");
            free(reason);
            code = open_code(rc);
        }
    }
    if (code == ZNADMIN_CODE_OK) {
        struct berval password = {strlen(admin_pw), const_cast<char *>(admin_pw)};
        rc = ldap_sasl_bind_s(session->ld, admin_dn, LDAP_SASL_SIMPLE, &password, nullptr, nullptr,
                              nullptr);
        if (rc != LDAP_SUCCESS) {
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
    free(admin_dn);
    if (code == ZNADMIN_CODE_OK && !mapping_admin_in_domain(session->mapping)) {
        code = check_domain(session, message);
    }
    return code;
}

} /* namespace */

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

    LDAPURLDesc *parsed = nullptr;
    if (ldap_url_parse(url, &parsed) != LDAP_URL_SUCCESS) {
        *message = text_printf("ZNADMIN_REGISTRY (%s) is not a valid LDAP URL", url);
        return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    }
    if (parsed->lud_host == nullptr || *parsed->lud_host == '\0' || parsed->lud_dn == nullptr ||
        *parsed->lud_dn == '\0') {
        *message = text_printf(
            "ZNADMIN_REGISTRY (%s) must name the directory's host and base DN, as in "
            "ldap://127.0.0.1:389/dc=example,dc=com",
            url);
        ldap_free_urldesc(parsed);
        return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    }

    LdapStorage *session = new (std::nothrow) LdapStorage;
    if (session != nullptr) {
        session->ops = ops;
        session->domain = strdup(domain);
        session->mapping = mapping_new();
    }
    if (session == nullptr || session->domain == nullptr || session->mapping == nullptr) {
        if (session != nullptr) session_close(session);
        ldap_free_urldesc(parsed);
        return ZNADMIN_CODE_OUT_OF_MEMORY;
    }
    const char *mapping_file = getenv("ZNADMIN_LDAP_CONFIG");
    if (mapping_file != nullptr && *mapping_file != '\0') {
        code = mapping_read(mapping_file, session->mapping, message);
        if (code != ZNADMIN_CODE_OK) {
            session_close(session);
            ldap_free_urldesc(parsed);
            return code;
        }
    }
    {
        PipeGuard pipe;
        code = connect_session(session, parsed, settings, admin_id, admin_pw, message);
    }
    ldap_free_urldesc(parsed);
    if (code != ZNADMIN_CODE_OK) {
        session_close(session);
        return code;
    }
    *storage = session;
    return ZNADMIN_CODE_OK;
}

} /* namespace directory */
} /* namespace vxadmin */
