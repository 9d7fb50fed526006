/*
 * The binds a session makes: simple with the administrator's password,
 * GSSAPI by Kerberos, EXTERNAL over a local socket (ldap_connect.h).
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

/* A simple bind, its answer awaited for at most the timeout. */
int bind_as(LDAP *ld, const char *dn, const char *password, long timeout_ms) {
    struct berval secret = {strlen(password), const_cast<char *>(password)};
    int msgid = -1;
    int rc = ldap_sasl_bind(ld, dn, LDAP_SASL_SIMPLE, &secret, nullptr, nullptr, &msgid);
    if (rc == LDAP_SUCCESS) rc = await_result(ld, msgid, timeout_ms);
    return rc;
}

namespace {

/* GSSAPI asks for nothing a program could answer: every prompt gets its
 * default (none, for the authorisation id: the keytab's principal acts as
 * itself). */
int sasl_defaults(LDAP *, unsigned, void *, void *prompts) {
    for (sasl_interact_t *prompt = static_cast<sasl_interact_t *>(prompts);
         prompt->id != SASL_CB_LIST_END; ++prompt) {
        prompt->result = prompt->defresult != nullptr ? prompt->defresult : "";
        prompt->len = static_cast<unsigned>(strlen(static_cast<const char *>(prompt->result)));
    }
    return LDAP_SUCCESS;
}

} /* namespace */

/* A bind as the identity the local server gives the process (ldapi://:
 * its user and group ids). */
int bind_external(LDAP *ld) {
    return ldap_sasl_interactive_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr, LDAP_SASL_QUIET,
                                        sasl_defaults, nullptr);
}

/* A GSSAPI bind as the Kerberos principal of the keytab or credential
 * cache. The server's name is the URL's host as it is (no reverse lookup,
 * which would name another service principal). Over TLS the SASL layer
 * adds no protection of its own: Active Directory refuses signing or
 * sealing inside TLS. */
int bind_gssapi(LDAP *ld, bool tls) {
    int on = 1;
    ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, &on);
    if (tls) ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, "maxssf=0");
    return ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
                                        sasl_defaults, nullptr);
}

/* The principal a GSSAPI bind authenticated must be the administrator's:
 * the keytab or credential cache decides who binds, and one of another
 * account would otherwise act for the registry unnoticed. Its name part
 * (before the realm) is compared with the administrator id without case,
 * as Active Directory compares sAMAccountName. */
uint32_t check_principal(LdapStorage *session, const char *admin_id, char **message) {
    char *principal = nullptr;
    if (ldap_get_option(session->ld, LDAP_OPT_X_SASL_USERNAME, &principal) != LDAP_OPT_SUCCESS ||
        principal == nullptr) {
        *message = text_printf("the GSSAPI bind at %s named no principal", session->server);
        return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    }
    const char *at = strrchr(principal, '@');
    size_t length = at != nullptr ? static_cast<size_t>(at - principal) : strlen(principal);
    bool same = strlen(admin_id) == length && strncasecmp(principal, admin_id, length) == 0;
    uint32_t code = ZNADMIN_CODE_OK;
    if (!same) {
        *message = text_printf(
            "the GSSAPI bind at %s authenticated as %s, not as administrator '%s' (the keytab "
            "of KRB5_CLIENT_KTNAME, or the credential cache, holds another principal)",
            session->server, principal, admin_id);
        code = ZNADMIN_CODE_WRONG_PASSWORD;
    }
    ldap_memfree(principal);
    return code;
}

} /* namespace directory */
} /* namespace vxadmin */
