/* adapter-host check, the directory's servers and entries (check_servers.h).
 *
 * Why each server is tried on its own: a login takes the first server that
 * answers, so a list whose first server is down still logs in, slowly; and
 * it stops at the first TLS fault, since every server holds the same
 * directory. Reading only the first server, or only the login's result,
 * would name neither. */
#include "check_servers.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ldap.h>

#include "ldap_connect.h"
#include "ldap_mapping.h"
#include "vxadminapi_codes.h"

namespace adapter_host {

namespace {

using diagnosis::add;
using diagnosis::Verdict;
namespace directory = vxadmin::directory;
using directory::layer_close;
using directory::layer_ctrl;
using directory::layer_remove;
using directory::layer_setup;
using directory::would_block;

// Both step names are written into the findings, so a changed word here changes the report the
// operator reads.
const char kLocationStep[] = "registry location";
const char kBaseStep[] = "base DN";

/* How one server met the check. */
enum class Outcome {
    kAnswered,
    kPlainRefused,   /* the library would not send the password to it */
    kUnresolved,     /* its name is not known */
    kRefused,        /* nothing listens */
    kConnectTimeout, /* the connection got no answer */
    kSilent,         /* connected, but no answer to the request */
    kUntrusted,      /* TLS: the certificate is not trusted */
    kTlsFailed,      /* TLS: another fault of the handshake */
    kStartTlsRefused,
    kOther,
};

// check_servers turns such a fault into a mere warning when a later server answers, because a
// login moves on past a server that is down. A refusal of plain text, a TLS fault or kOther stays
// a failure whatever the later servers do, so think twice before a new outcome is added here.
bool is_outage(Outcome outcome) {
    return outcome == Outcome::kUnresolved || outcome == Outcome::kRefused ||
           outcome == Outcome::kConnectTimeout || outcome == Outcome::kSilent;
}

/* The values of `name` in `entry`, appended as text. */
void dse_values(LDAP *ld, LDAPMessage *entry, const char *name, std::vector<std::string> *out) {
    // The result is null when the entry lacks the attribute; `out` is then left as it was.
    // Otherwise the values are copied by their length, since a berval may hold NUL bytes, and the
    // whole array is freed at the end.
    berval **values = ldap_get_values_len(ld, entry, name);
    if (values == nullptr) return;
    for (berval **v = values; *v != nullptr; ++v) out->emplace_back((*v)->bv_val, (*v)->bv_len);
    ldap_value_free_len(values);
}

// An absent attribute and an empty first value both come back as the empty string, so callers
// cannot tell them apart.
std::string dse_first(LDAP *ld, LDAPMessage *entry, const char *name) {
    std::vector<std::string> values;
    dse_values(ld, entry, name, &values);
    return values.empty() ? std::string() : values[0];
}

/* A layer under TLS that bounds each transfer that would block by the
 * timeout, so that a server which accepts the connection and then says
 * nothing (a stalled one, or a plain port met with ldaps://) ends the TLS
 * handshake within the timeout; libldap bounds its own waits for answers. */
bool wait_ready(SocketBound &bound, short events) {
    // `events` is POLLIN for a read and POLLOUT for a write. A true result means only that the
    // transfer is worth another try.
    pollfd waiting{bound.fd, events, 0};
    int ready;
    do {
        ready = poll(&waiting, 1, static_cast<int>(bound.timeout_ms));
    } while (ready < 0 && errno == EINTR);
    // Poll also reports a hang-up or a socket error as ready. The caller's second transfer then
    // meets that error itself, so it is not mistaken for a timeout.
    if (ready > 0) return true;
    if (ready == 0) {
        // The flag outlives the call and is not cleared in this layer. read_server looks at it
        // later, when the library's own result code may say no more than that the connection
        // failed.
        bound.timed_out = true;
        errno = ETIMEDOUT;
    }
    return false;
}

// The transfer is tried first and waits only if it would block, so data already there costs no
// poll. After a successful wait it is tried exactly once more.
ber_slen_t layer_read(Sockbuf_IO_Desc *sbiod, void *buffer, ber_len_t length) {
    SocketBound &bound = *static_cast<SocketBound *>(sbiod->sbiod_pvt);
    ber_slen_t done = LBER_SBIOD_READ_NEXT(sbiod, buffer, length);
    if (would_block(done) && wait_ready(bound, POLLIN)) {
        done = LBER_SBIOD_READ_NEXT(sbiod, buffer, length);
    }
    // Reached with a blocked result when the second try found nothing either. ETIMEDOUT replaces
    // the would-block error, so that the TLS layer above sees a real failure and not a request to
    // try again.
    if (would_block(done)) {
        bound.timed_out = true;
        errno = ETIMEDOUT;
    }
    return done;
}

// Works as layer_read does, but waits for room to send. It may return a short count, which is
// passed up unchanged for the caller to continue from.
ber_slen_t layer_write(Sockbuf_IO_Desc *sbiod, void *buffer, ber_len_t length) {
    SocketBound &bound = *static_cast<SocketBound *>(sbiod->sbiod_pvt);
    ber_slen_t done = LBER_SBIOD_WRITE_NEXT(sbiod, buffer, length);
    if (would_block(done) && wait_ready(bound, POLLOUT)) {
        done = LBER_SBIOD_WRITE_NEXT(sbiod, buffer, length);
    }
    if (would_block(done)) {
        bound.timed_out = true;
        errno = ETIMEDOUT;
    }
    return done;
}

// One table serves all sessions because it holds functions only. What belongs to a session is the
// SocketBound handed to ber_sockbuf_add_io, which layer_read and layer_write expect to find in
// sbiod_pvt.
Sockbuf_IO bounded_layer = {layer_setup, layer_remove, layer_ctrl,
                            layer_read,  layer_write,  layer_close};

/* Between the socket (level 10) and TLS (level 20 and above). */
constexpr int kBoundedLevel = LBER_SBIOD_LEVEL_PROVIDER + 5;

/* libldap's connection callback, as soon as the socket is connected. */
int bound_socket(LDAP *, Sockbuf *sb, LDAPURLDesc *, sockaddr *, ldap_conncb *ctx) {
    // lc_arg was set by open_session to the SocketBound that also holds this callback, so the
    // timeout and the timed_out flag belong to this one session.
    SocketBound *bound = static_cast<SocketBound *>(ctx->lc_arg);
    ber_socket_t fd = -1;
    // Without a descriptor there is nothing to poll, so the connection goes on without the layer.
    // Zero tells libldap to carry on; another value would make it give up the connection.
    if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) != 1 || fd < 0) return 0;
    bound->fd = fd;
    const timeval timeout = directory::as_timeval(bound->timeout_ms);
    // On a blocking socket these options make a stalled transfer return a would-block error once
    // the time is up, instead of hanging inside the system call where the layer could not step in.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ber_sockbuf_add_io(sb, &bounded_layer, kBoundedLevel, bound);
    return 0;
}

// libldap calls lc_del without testing it for null, so a function must be given even though there
// is nothing to undo: the SocketBound belongs to whoever opened the session.
void socket_closed(LDAP *, Sockbuf *, ldap_conncb *) {}

/* The library's settings; defaults where a value is unusable (the
 * environment step names it). */
directory::Settings library_settings() {
    // The environment is read afresh on each call. check_servers and open_session both call this,
    // and they agree only while the environment stays the same during the check.
    directory::Settings settings;
    char *message = nullptr;
    if (directory::read_settings(&settings, &message) != ZNADMIN_CODE_OK) {
        // Drops whatever was read before the bad value was met. The switches that decide on TLS,
        // plain text and the SASL mechanism are then taken from the environment one by one; the
        // timeout stays at its default.
        settings = directory::Settings();
        auto on = [](const char *name) {
            const char *value = getenv(name);
            // Only the exact text "1" switches a setting on; unset, empty or "yes" leaves it off.
            return value != nullptr && strcmp(value, "1") == 0;
        };
        settings.start_tls = on("ZNADMIN_LDAP_STARTTLS");
        settings.allow_plain = on("ZNADMIN_LDAP_ALLOW_PLAIN");
        const char *mechanism = getenv("ZNADMIN_LDAP_SASL_MECH");
        settings.gssapi = mechanism != nullptr && strcasecmp(mechanism, "GSSAPI") == 0;
        settings.external = mechanism != nullptr && strcasecmp(mechanism, "EXTERNAL") == 0;
        /* Kept, so that a bad number elsewhere does not make every TLS
         * server read as untrusted. */
        const char *ca = getenv("ZNADMIN_LDAP_CA");
        // An empty value counts as unset. The pointer leads into the environment itself, so it
        // must not be freed, and it holds only while that variable is not changed.
        settings.ca_file = ca != nullptr && *ca != '\0' ? ca : nullptr;
    }
    free(message);
    return settings;
}

/* A TCP connection to host:port within `ms`; the outcome and *why. */
Outcome tcp_probe(const std::string &host, int port, long ms, std::string *why) {
    // Name lookup and connection are tried here with plain sockets because libldap reports an
    // unknown name, a refused port and an unreachable host with much the same error. Nothing is
    // sent: the connection is closed as soon as its fate is known.
    addrinfo hints{};
    // Without a socket type, getaddrinfo would list the same address once for each type. The
    // family is left open, so IPv4 and IPv6 addresses are both tried.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    const int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (resolved != 0) {
        *why = "cannot resolve " + host + ": " + gai_strerror(resolved);
        return Outcome::kUnresolved;
    }
    // These starting values are what the caller gets if no address yields a socket at all, for
    // example when the host lacks the address family.
    Outcome outcome = Outcome::kRefused;
    *why = "no address of " + host;
    for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
        const int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        // An address family this host does not support is passed over, without spoiling the result
        // of the other addresses.
        if (fd < 0) continue;
        int error = 0;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            // A non-blocking connect normally ends this way and goes on in the background. It may
            // also succeed at once, in which case `error` stays 0.
            if (error == EINPROGRESS) {
                pollfd waiting{fd, POLLOUT, 0};
                if (poll(&waiting, 1, static_cast<int>(ms)) == 1) {
                    socklen_t size = sizeof error;
                    // Writable means only that the attempt is over, not that it worked. SO_ERROR
                    // gives the verdict: 0 for a connection, otherwise the errno of the failure.
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
                } else {
                    error = ETIMEDOUT;
                }
            }
        }
        close(fd);
        // One reachable address is enough. `why` may still hold the text of an earlier address
        // that failed, which does no harm because outcome_text does not use it for an answer.
        if (error == 0) {
            freeaddrinfo(found);
            return Outcome::kAnswered;
        }
        // The last address tried decides the outcome when none connects: a refusal followed by a
        // timeout gives kConnectTimeout. Errors other than a timeout, such as no route to the
        // host, count as kRefused. The time limit applies per address, so two silent addresses
        // with a limit of 2000 ms take about 4000 ms.
        outcome = error == ETIMEDOUT ? Outcome::kConnectTimeout : Outcome::kRefused;
        *why = "cannot connect to " + host + " port " + service + ": " + strerror(error);
    }
    freeaddrinfo(found);
    return outcome;
}

/* The trust in the certificate is checked unless `verify` is false: only
 * to tell an untrusted certificate from a port that speaks no TLS. */
LDAP *open_session(const std::string &uri, bool verify, SocketBound *bound) {
    // Prepares a handle but opens no connection; ldap_connect or the first request does that. The
    // caller must release the handle with ldap_unbind_ext_s, and `bound` must stay at the same
    // address until then.
    const directory::Settings settings = library_settings();
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS || ld == nullptr) return nullptr;
    const timeval timeout = directory::as_timeval(settings.timeout_ms);
    const int version = LDAP_VERSION3;
    const int demand = verify ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_NEVER;
    const int is_server = 0;
    // The chain stops at the first option that is refused, and the session is then given up whole.
    // Referrals are off so that an answer comes from the server under test and not from another
    // one it points to.
    bool ok = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) == LDAP_OPT_SUCCESS;
    if (ok && settings.ca_file != nullptr) {
        // With no file named, the client library's own default trust applies.
        ok = ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, settings.ca_file) == LDAP_OPT_SUCCESS;
    }
    /* The TLS settings take effect in a context made after them. */
    if (ok) ok = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server) == LDAP_OPT_SUCCESS;
    // libldap keeps the address of the callback structure and does not copy it. It is filled in
    // before it is registered, because the callback runs as soon as a connection is made.
    bound->timeout_ms = settings.timeout_ms;
    bound->callback.lc_add = bound_socket;
    bound->callback.lc_del = socket_closed;
    bound->callback.lc_arg = bound;
    if (ok) ok = ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &bound->callback) == LDAP_OPT_SUCCESS;
    if (!ok) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    return ld;
}

/* A failed TLS handshake: the certificate is not trusted when the same
 * handshake succeeds without the check of trust (the TLS layer does not
 * always say why it failed), otherwise the port speaks no TLS or another
 * fault of the handshake. Nothing but the handshake is sent. */
Outcome tls_outcome(const std::string &uri, bool start_tls) {
    // A second session with its own SocketBound, since the trust setting belongs to the TLS
    // context of the handle and the first handshake has already failed.
    SocketBound bound;
    LDAP *ld = open_session(uri, false, &bound);
    if (ld == nullptr) return Outcome::kTlsFailed;
    // For an ldaps URL the handshake is part of this call. For an ldap URL it only connects, and
    // the StartTLS request that follows does the handshake.
    int rc = ldap_connect(ld);
    if (rc == LDAP_SUCCESS && start_tls) rc = ldap_start_tls_s(ld, nullptr, nullptr);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    // Failing with the check and passing without it gives kUntrusted, which also covers a
    // certificate made out to another host name. Failing both times gives kTlsFailed.
    return rc == LDAP_SUCCESS ? Outcome::kUntrusted : Outcome::kTlsFailed;
}

/* Connects (with TLS as the URL and the settings ask) and reads the root
 * DSE anonymously. */
Outcome read_server(const std::string &uri, bool ldaps, bool start_tls,
                    const directory::Settings &settings, DirectoryProbe *probe, std::string *why) {
    SocketBound bound;
    LDAP *ld = open_session(uri, true, &bound);
    // The URL came out of the library's own parser, so a session that cannot be set up is put down
    // to the TLS settings.
    if (ld == nullptr) {
        *why = "the TLS settings (ZNADMIN_LDAP_CA) cannot be used with " + uri;
        return Outcome::kOther;
    }
    Outcome outcome = Outcome::kAnswered;
    int rc = ldap_connect(ld);
    if (rc != LDAP_SUCCESS) {
        *why = directory_reason(ld, rc);
        // The timeout is tested first. A stalled handshake may come back as a general connection
        // error, and without the flag it would be taken for a TLS fault and tried again, costing a
        // further wait. For a URL without ldaps no TLS was attempted yet, so the fault is kOther.
        outcome = rc == LDAP_TIMEOUT || bound.timed_out ? Outcome::kSilent
                  : ldaps                               ? tls_outcome(uri, false)
                                                        : Outcome::kOther;
    } else if (start_tls) {
        rc = ldap_start_tls_s(ld, nullptr, nullptr);
        if (rc != LDAP_SUCCESS) {
            *why = directory_reason(ld, rc);
            // Positive codes are results the server sent, negative ones come from libldap itself.
            // A protocolError (2) therefore means that the server declined StartTLS, while a
            // connect error (-11) means that the handshake broke and tls_outcome has to find out
            // why.
            outcome = rc == LDAP_TIMEOUT || bound.timed_out ? Outcome::kSilent
                      : rc > 0                              ? Outcome::kStartTlsRefused
                                                            : tls_outcome(uri, true);
        }
    }
    if (outcome == Outcome::kAnswered) {
        // The search call takes non-const strings, hence the local arrays. The attributes are
        // named one by one because servers commonly return operational ones, such as
        // namingContexts, only on request.
        char object_class[] = "objectClass";
        char vendor_name[] = "vendorName";
        char vendor_version[] = "vendorVersion";
        char capabilities[] = "supportedCapabilities";
        char forest[] = "forestFunctionality";
        char contexts[] = "namingContexts";
        char *attributes[] = {object_class, vendor_name, vendor_version, capabilities,
                              forest,       contexts,    nullptr};
        timeval timeout = directory::as_timeval(settings.timeout_ms);
        LDAPMessage *result = nullptr;
        // An empty base with base scope addresses the root DSE. No bind comes before it, which
        // makes the search anonymous.
        rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0, nullptr,
                               nullptr, &timeout, 1, &result);
        // The entry lives inside `result`, so its values must be copied out before ldap_msgfree
        // below.
        LDAPMessage *entry = rc == LDAP_SUCCESS ? ldap_first_entry(ld, result) : nullptr;
        if (rc == LDAP_TIMEOUT) {
            *why = directory_reason(ld, rc);
            // Only a timeout or a lost connection changes the outcome here. A server that refuses
            // the search with an LDAP error has still answered and stays kAnswered.
            outcome = Outcome::kSilent;
        } else if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) {
            *why = directory_reason(ld, rc);
            outcome = Outcome::kOther;
        } else if (probe->server.empty()) {
            /* The first server that answers is the one a login uses. */
            if (entry != nullptr) {
                // probe->server is set by probe_server after this function returns, so it is still
                // empty for the first server that answers. Later servers are searched too, but
                // their root DSE does not overwrite this one.
                RootDse &dse = probe->dse;
                dse_values(ld, entry, "objectClass", &dse.object_classes);
                dse_values(ld, entry, "supportedCapabilities", &dse.capabilities);
                dse_values(ld, entry, "namingContexts", &dse.naming_contexts);
                dse.vendor_name = dse_first(ld, entry, "vendorName");
                dse.vendor_version = dse_first(ld, entry, "vendorVersion");
                dse.forest_functionality = dse_first(ld, entry, "forestFunctionality");
                probe->dse_read = true;
            } else {
                probe->dse_why = rc == LDAP_SUCCESS
                                     ? "the server returned no root DSE to an anonymous search"
                                     : directory_reason(ld, rc);
                /* Only its rules hide it; another refusal (busy, unwilling,
                 * confidentiality required) has another cure. */
                probe->dse_hidden = rc == LDAP_SUCCESS || rc == LDAP_NO_SUCH_OBJECT ||
                                    rc == LDAP_INSUFFICIENT_ACCESS;
            }
        }
        // Needed on failure as well, since a result may be set along with an error code; null is
        // accepted.
        ldap_msgfree(result);
    }
    // Must come after the last directory_reason, which reads the diagnostic text from this handle.
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return outcome;
}

std::string outcome_fix(Outcome outcome, const std::string &where, int port,
                        const directory::Settings &settings) {
    // There is no default case, so a compiler that checks switches over enums can point out a new
    // outcome that has no advice. kAnswered falls through to the empty string.
    switch (outcome) {
        case Outcome::kAnswered:
            break;
        case Outcome::kPlainRefused:
            return "use an ldaps:// URL or set ZNADMIN_LDAP_STARTTLS=1 in the host's environment "
                   "(ZNADMIN_LDAP_ALLOW_PLAIN=1 only on a network you trust)";
        case Outcome::kUnresolved:
            return "correct the host name in ZNADMIN_REGISTRY, or the host's name service";
        case Outcome::kRefused:
            return "start the directory server at " + where +
                   ", or correct or remove its URL in ZNADMIN_REGISTRY";
        case Outcome::kConnectTimeout:
            return "let this host reach " + where +
                   " (a firewall that drops packets?), or correct the URL in ZNADMIN_REGISTRY";
        case Outcome::kSilent:
            return "the server accepts connections but does not answer (stalled, or not a "
                   "directory server): restart it, or raise ZNADMIN_LDAP_TIMEOUT_MS if it is "
                   "only slow";
        case Outcome::kUntrusted:
            // The cure depends on whether a CA file is set: if one is, it is the wrong file or the
            // host name does not match; if none is, it has to be named first.
            return settings.ca_file != nullptr
                       ? std::string("ZNADMIN_LDAP_CA names ") + settings.ca_file +
                             ", which did not issue the server's certificate (or the "
                             "certificate does not name the URL's host): set ZNADMIN_LDAP_CA "
                             "to the file of the CA that issued it"
                       : std::string(
                             "set ZNADMIN_LDAP_CA in the host's environment to the "
                             "file of the CA that issued the server's certificate");
        case Outcome::kTlsFailed:
            return "port " + std::to_string(port) +
                   " may be a plain LDAP port: use the server's ldaps port, or ldap:// with "
                   "ZNADMIN_LDAP_STARTTLS=1";
        case Outcome::kStartTlsRefused:
            return "give the server a certificate and key (OpenLDAP: TLSCertificateFile and "
                   "TLSCertificateKeyFile), or use its ldaps:// URL";
        case Outcome::kOther:
            return "see the directory server's log";
    }
    return std::string();
}

/* What one server said, as one finding's text. */
std::string outcome_text(Outcome outcome, const std::string &why, long timeout_ms) {
    // The text follows the server's place and the word "and" in check_servers, so it must read on
    // from there. The two timeout cases name the limit in place of `why`.
    const std::string ms = std::to_string(timeout_ms) + " ms (ZNADMIN_LDAP_TIMEOUT_MS)";
    switch (outcome) {
        case Outcome::kAnswered:
            return "it answered";
        case Outcome::kPlainRefused:
            return "the password would cross the network in plain text: " + why;
        case Outcome::kUnresolved:
        case Outcome::kRefused:
            // tcp_probe and the socket test already wrote a full clause naming the host or path,
            // so it is used as it stands.
            return why;
        case Outcome::kConnectTimeout:
            return "the connection got no answer within " + ms;
        case Outcome::kSilent:
            return "it accepts connections but gave no answer within " + ms;
        case Outcome::kUntrusted:
            return "TLS failed: the server's certificate is not trusted: " + why;
        case Outcome::kTlsFailed:
            return "the TLS handshake failed: " + why;
        case Outcome::kStartTlsRefused:
            return "the server refused StartTLS: " + why;
        case Outcome::kOther:
            break;
    }
    return "it cannot be used: " + why;
}

/* "the directory at HOST port PORT", or the local socket. */
std::string server_place(const LDAPURLDesc &url, int *port) {
    // In an ldapi URL the host part holds the path of the socket, and there is no port; 0 stands
    // for that.
    if (directory::is_ldapi(&url)) {
        *port = 0;
        return std::string("the local socket ") + (url.lud_host != nullptr && *url.lud_host != '\0'
                                                       ? url.lud_host
                                                       : "of the client library");
    }
    const bool ldaps = strcasecmp(url.lud_scheme, "ldaps") == 0;
    *port = url.lud_port > 0 ? url.lud_port : ldaps ? 636 : 389;
    return std::string("the directory at ") + url.lud_host + " port " + std::to_string(*port);
}

/* One server: the plain-text rule, the connection, TLS, an answer. */
Outcome probe_server(const LDAPURLDesc &url, const directory::Settings &settings,
                     DirectoryProbe *probe, std::string *why) {
    // The library's rule works on a list, so this URL is wrapped in a list of one to get a verdict
    // on it alone. The list only borrows the URL: it must not go to free_servers, as the real list
    // still owns it.
    directory::ServerList one;
    LDAPURLDesc *single = const_cast<LDAPURLDesc *>(&url);
    one.urls = &single;
    one.count = 1;
    char *message = nullptr;
    // Asked before any connection is made, so a server refused for plain text is not contacted at
    // all.
    const uint32_t plain = directory::check_plain(one, settings, &message);
    if (plain != ZNADMIN_CODE_OK) {
        *why = message != nullptr ? message : "the library refuses this server";
        free(message);
        return Outcome::kPlainRefused;
    }
    const bool local = directory::is_ldapi(&url);
    if (local) {
        struct stat info;
        const char *path = url.lud_host != nullptr ? url.lud_host : "";
        // An empty path means the client library's default socket, whose place is not known here,
        // so that case is left to the connection itself.
        if (*path != '\0' && (stat(path, &info) != 0 || !S_ISSOCK(info.st_mode))) {
            *why = std::string("there is no socket at ") + path;
            return Outcome::kRefused;
        }
    } else {
        const bool ldaps = strcasecmp(url.lud_scheme, "ldaps") == 0;
        const int port = url.lud_port > 0 ? url.lud_port : ldaps ? 636 : 389;
        const Outcome reached = tcp_probe(url.lud_host, port, settings.timeout_ms, why);
        // The outcome and `why` of the probe are final; libldap is brought in only for a server
        // that takes connections.
        if (reached != Outcome::kAnswered) return reached;
    }
    char *uri = directory::server_of(&url);
    if (uri == nullptr) {
        *why = "out of memory";
        return Outcome::kOther;
    }
    const std::string server = uri;
    free(uri);
    const bool ldaps = strcasecmp(url.lud_scheme, "ldaps") == 0;
    // StartTLS applies only to a plain ldap URL: ldaps is encrypted from the start, and a local
    // socket does not cross the network.
    const bool start_tls = settings.start_tls && !local && !ldaps;
    const Outcome outcome = read_server(server, ldaps, start_tls, settings, probe, why);
    // The first server in list order that answers is kept, and `tls` describes that same server.
    // Setting it after read_server matters, because read_server takes an empty name as leave to
    // store the root DSE.
    if (outcome == Outcome::kAnswered && probe->server.empty()) {
        probe->server = server;
        probe->tls = ldaps || start_tls;
    }
    return outcome;
}

} /* namespace */

// Joins the general text for `rc` with the handle's own detail in brackets. `ld` may be null,
// which leaves the general text alone. Call it before another request on the handle replaces the
// detail.
std::string directory_reason(LDAP *ld, int rc) {
    std::string reason = ldap_err2string(rc);
    char *diagnostic = nullptr;
    if (ld != nullptr && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == 0 &&
        diagnostic != nullptr) {
        /* The TLS layer leaves "(unknown error code)" when it has nothing to add. */
        if (*diagnostic != '\0' && strcmp(diagnostic, "(unknown error code)") != 0) {
            reason += std::string(" (") + diagnostic + ")";
        }
        ldap_memfree(diagnostic);
    }
    return reason;
}

// Trust in the certificate is always checked here. The caller owns the handle, must keep `bound`
// alive until it is unbound, and gets null when the settings cannot be applied.
LDAP *open_directory_session(const std::string &uri, SocketBound *bound) {
    return open_session(uri, true, bound);
}

long directory_timeout_ms() { return library_settings().timeout_ms; }

void check_servers(const char *registry, DirectoryProbe *probe, diagnosis::Findings *findings) {
    const directory::Settings settings = library_settings();
    directory::ServerList list;
    char *message = nullptr;
    const uint32_t code = directory::parse_servers(registry, settings.timeout_ms, &list, &message);
    if (code != ZNADMIN_CODE_OK) {
        // With an unreadable list there is no server to try, so the probe is left untouched and
        // location_ok is not set here.
        add(findings, Verdict::kFail, kLocationStep,
            message != nullptr ? message : "ZNADMIN_REGISTRY cannot be read as a list of URLs",
            "write it as ldaps://HOST[:PORT]/BASE-DN, several separated by spaces, every one "
            "with the same base DN");
        free(message);
        return;
    }
    // The first URL can speak for the list, since the servers are required to share one base DN.
    // It is copied because the list is freed before the findings are written.
    probe->base_dn = list.urls[0]->lud_dn != nullptr ? list.urls[0]->lud_dn : "";
    // These vectors run in parallel, one element per server. The findings wait for a second loop
    // because the weight of an early fault depends on how the servers after it fared.
    std::vector<Outcome> outcomes;
    std::vector<std::string> places;
    std::vector<std::string> reasons;
    std::vector<int> ports;
    std::vector<bool> plain;
    for (size_t i = 0; i < list.count; ++i) {
        std::string why;
        int port = 0;
        places.push_back(server_place(*list.urls[i], &port));
        plain.push_back(!directory::is_ldapi(list.urls[i]) &&
                        strcasecmp(list.urls[i]->lud_scheme, "ldaps") != 0 && !settings.start_tls);
        ports.push_back(port);
        outcomes.push_back(probe_server(*list.urls[i], settings, probe, &why));
        reasons.push_back(why);
    }
    directory::free_servers(&list);

    bool fault = false;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        // Only servers further down the list count. With "refused, answered" the first server gets
        // a warning; with "answered, refused" the second gets a failure, since nothing after it
        // answers.
        bool later_answers = false;
        for (size_t j = i + 1; j < outcomes.size(); ++j) {
            later_answers = later_answers || outcomes[j] == Outcome::kAnswered;
        }
        const std::string which =
            outcomes.size() == 1 ? std::string("ZNADMIN_REGISTRY names ")
                                 : "server " + std::to_string(i + 1) + " of " +
                                       std::to_string(outcomes.size()) + " of ZNADMIN_REGISTRY, ";
        const std::string what = which + places[i] + ", and " +
                                 outcome_text(outcomes[i], reasons[i], settings.timeout_ms);
        if (outcomes[i] == Outcome::kAnswered) {
            add(findings, Verdict::kOk, kLocationStep,
                what + (plain[i] ? std::string(" (in plain text)") : std::string()));
        } else if (is_outage(outcomes[i]) && later_answers) {
            add(findings, Verdict::kWarn, kLocationStep,
                what + ": a login waits for it, then moves on to the next server",
                outcome_fix(outcomes[i], places[i], ports[i], settings));
        } else {
            add(findings, Verdict::kFail, kLocationStep, what,
                outcome_fix(outcomes[i], places[i], ports[i], settings));
            // A single failure is enough to deny location_ok, even if another server answered.
            // Warnings leave it alone.
            fault = true;
        }
    }
    probe->location_ok = !fault && !probe->server.empty();
}

void check_base_dn(DirectoryProbe *probe, diagnosis::Findings *findings) {
    // Relies on check_servers having filled the probe. Without a root DSE or a base DN there is
    // nothing to compare, so no finding is added and base_ok keeps its value.
    if (!probe->dse_read || probe->base_dn.empty()) return;
    const std::vector<std::string> &contexts = probe->dse.naming_contexts;
    std::string listed;
    for (const std::string &context : contexts) {
        // One matching context is enough: ou=vx,dc=example,dc=org fits a server that lists
        // dc=example,dc=org.
        if (directory::dn_within(probe->base_dn.c_str(), context.c_str())) {
            add(findings, Verdict::kOk, kBaseStep,
                "the base DN " + probe->base_dn + " lies in the server's naming context " +
                    context);
            return;
        }
        // Collects the contexts that did not match, as "dc=a, dc=b", for the failure text below.
        listed += (listed.empty() ? "" : ", ") + context;
    }
    if (contexts.empty()) return; /* the server names none: nothing to compare */
    probe->base_ok = false;
    add(findings, Verdict::kFail, kBaseStep,
        "the base DN " + probe->base_dn + " of ZNADMIN_REGISTRY is not held by " + probe->server +
            ": it holds " + listed,
        "write the base DN in ZNADMIN_REGISTRY as one of " + listed + " (or an entry below it)");
}

} /* namespace adapter_host */
