/*
 * The deadline layer under TLS and the socket's own timeouts, put in as
 * libldap connects (ldap_connect.h).
 */
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <ldap.h>
#include <sasl/sasl.h>

#include "ldap_connect.h"
#include "ldap_text.h"
#include "vxadminapi_codes.h"

namespace vxadmin {
namespace directory {

int layer_setup(Sockbuf_IO_Desc *sbiod, void *arg) {
    sbiod->sbiod_pvt = arg;
    return 0;
}

int layer_remove(Sockbuf_IO_Desc *) { return 0; }

int layer_ctrl(Sockbuf_IO_Desc *sbiod, int option, void *arg) {
    return LBER_SBIOD_CTRL_NEXT(sbiod, option, arg);
}

int layer_close(Sockbuf_IO_Desc *) { return 0; }

bool would_block(ber_slen_t done) { return done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK); }

namespace {

/* The deadline layer of a connection's Sockbuf (below TLS, above the
 * socket). While the session is being set up, a read or write that would
 * block waits for the socket in poll until the setup's deadline and then
 * fails with ETIMEDOUT. Afterwards reads pass straight through (libldap
 * waits for answers itself, with LDAP_OPT_TIMEOUT), and a write that would
 * block waits at most the timeout. */
LdapStorage *layer_session(Sockbuf_IO_Desc *sbiod) {
    return static_cast<LdapStorage *>(sbiod->sbiod_pvt);
}

/* After a transfer that would block: true when the socket became ready
 * before `deadline_ms`; false with errno ETIMEDOUT (or poll's error). */
bool wait_ready(int fd, short events, int64_t deadline_ms) {
    for (;;) {
        int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) break;
        struct pollfd wait = {fd, events, 0};
        int ready = poll(&wait, 1, static_cast<int>(left));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
    errno = ETIMEDOUT;
    return false;
}

ber_slen_t layer_read(Sockbuf_IO_Desc *sbiod, void *buffer, ber_len_t length) {
    LdapStorage *session = layer_session(sbiod);
    for (;;) {
        ber_slen_t done = LBER_SBIOD_READ_NEXT(sbiod, buffer, length);
        if (!would_block(done) || session->setup_deadline_ms == 0) return done;
        if (!wait_ready(session->fd, POLLIN, session->setup_deadline_ms)) return -1;
    }
}

ber_slen_t layer_write(Sockbuf_IO_Desc *sbiod, void *buffer, ber_len_t length) {
    LdapStorage *session = layer_session(sbiod);
    int64_t deadline = session->setup_deadline_ms != 0 ? session->setup_deadline_ms
                                                       : monotonic_ms() + session->timeout_ms;
    for (;;) {
        ber_slen_t done = LBER_SBIOD_WRITE_NEXT(sbiod, buffer, length);
        if (!would_block(done)) return done;
        if (!wait_ready(session->fd, POLLOUT, deadline)) return -1;
    }
}

Sockbuf_IO deadline_layer = {layer_setup, layer_remove, layer_ctrl,
                             layer_read,  layer_write,  layer_close};

/* Between the socket (level 10) and TLS (level 20 and above). */
constexpr int kDeadlineLevel = LBER_SBIOD_LEVEL_PROVIDER + 5;

/* libldap's connection callback: runs as soon as the socket is connected,
 * before any TLS. It bounds each read and write of the socket by the
 * timeout and puts the deadline layer in. */
} /* namespace */

int bound_socket(LDAP *, Sockbuf *sb, LDAPURLDesc *, struct sockaddr *, struct ldap_conncb *ctx) {
    LdapStorage *session = static_cast<LdapStorage *>(ctx->lc_arg);
    ber_socket_t fd = -1;
    if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) != 1 || fd < 0) return 0;
    session->fd = fd;
    struct timeval timeout = as_timeval(session->timeout_ms);
    session->socket_bounded =
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0 &&
        ber_sockbuf_add_io(sb, &deadline_layer, kDeadlineLevel, session) == 0;
    return 0;
}

void socket_closed(LDAP *, Sockbuf *, struct ldap_conncb *) {}

} /* namespace directory */
} /* namespace vxadmin */
