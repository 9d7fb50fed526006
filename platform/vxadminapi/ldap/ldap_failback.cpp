/*
 * A directory session opened on a later server of ZNADMIN_REGISTRY keeps
 * what it takes to go back to an earlier one (failback): the list, the
 * settings as read then and the administrator's texts, the password wiped
 * when freed. Now and then (ZNADMIN_LDAP_RETRY_MS) a call on the session
 * looks back at the earlier servers and moves it to the first that takes a
 * new connection and the bind (ldap_connect.h). Runs under the session's
 * own lock, like every call on it.
 */
#include <stdlib.h>
#include <string.h>

#include <new>

#include <openssl/crypto.h>

#include "ldap_connect.h"
#include "ldap_server_memory.h"
#include "vxadminapi_codes.h"

namespace vxadmin {
namespace directory {

struct Failback {
    ServerList servers; /* the list the session was opened with */
    Settings settings;  /* as read then */
    size_t index = 0;   /* the server of the list the session is on */
    char *admin_id = nullptr;
    char *admin_dn = nullptr;
    char *admin_pw = nullptr; /* wiped when freed */
    int64_t next_ms = 0;      /* CLOCK_MONOTONIC: when to look back next */
};

namespace {

/* Tries the servers before the session's own, in order, skipping those
 * that rest; moves the session to the first that takes a new connection
 * and the bind. The old connection is closed only once the new one
 * serves; a failed try leaves the session as it was. */
void try_failback(LdapStorage *session) {
    Failback *failback = session->failback;
    for (size_t i = 0; i < failback->index; ++i) {
        char *name = server_of(failback->servers.urls[i]);
        bool resting = name == nullptr || server_memory_resting(name);
        free(name);
        if (resting) continue;
        LDAP *old_ld = session->ld;
        char *old_server = session->server;
        int old_fd = session->fd;
        bool old_bounded = session->socket_bounded;
        bool old_tls = session->tls;
        session->ld = nullptr;
        session->server = nullptr;
        char *message = nullptr;
        uint32_t code = connect_server(session, failback->servers.urls[i], failback->settings,
                                       failback->admin_dn, failback->admin_pw, &message);
        if (code == ZNADMIN_CODE_OK && failback->settings.gssapi) {
            code = check_principal(session, failback->admin_id, &message);
            if (code != ZNADMIN_CODE_OK) {
                ldap_unbind_ext_s(session->ld, nullptr, nullptr);
                session->ld = nullptr;
            }
        }
        free(message);
        if (code == ZNADMIN_CODE_OK) {
            server_memory_answered(session->server);
            ldap_unbind_ext_s(old_ld, nullptr, nullptr);
            free(old_server);
            session->page_size = 0; /* another server may page otherwise */
            failback->index = i;
            return;
        }
        if (code == ZNADMIN_CODE_SERVER_DOWN) {
            server_memory_failed(session->server, failback->settings.retry_ms);
        }
        free(session->server);
        session->ld = old_ld;
        session->server = old_server;
        session->fd = old_fd;
        session->socket_bounded = old_bounded;
        session->tls = old_tls;
    }
}

} /* namespace */

Failback *failback_keep(ServerList *servers, size_t used, const Settings &settings,
                        const char *admin_id, const char *admin_dn, const char *admin_pw) {
    Failback *failback = new (std::nothrow) Failback;
    if (failback == nullptr) {
        free_servers(servers);
        return nullptr;
    }
    failback->settings = settings;
    failback->index = used;
    failback->admin_id = strdup(admin_id);
    failback->admin_dn = strdup(admin_dn);
    failback->admin_pw = strdup(admin_pw);
    failback->next_ms = monotonic_ms() + settings.retry_ms;
    failback->servers = *servers;
    *servers = ServerList{};
    if (failback->admin_id == nullptr || failback->admin_dn == nullptr ||
        failback->admin_pw == nullptr) {
        failback_free(failback);
        return nullptr;
    }
    return failback;
}

void failback_look_back(LdapStorage *session) {
    Failback *failback = session->failback;
    if (monotonic_ms() < failback->next_ms) return;
    try_failback(session);
    failback->next_ms = monotonic_ms() + failback->settings.retry_ms;
    if (failback->index == 0) { /* on the first server: nothing to go back to */
        failback_free(failback);
        session->failback = nullptr;
    }
}

void failback_free(Failback *failback) {
    if (failback == nullptr) return;
    free_servers(&failback->servers);
    if (failback->admin_pw != nullptr) {
        OPENSSL_cleanse(failback->admin_pw, strlen(failback->admin_pw));
        free(failback->admin_pw);
    }
    free(failback->admin_id);
    free(failback->admin_dn);
    delete failback;
}

} /* namespace directory */
} /* namespace vxadmin */
