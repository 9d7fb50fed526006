/*
 * ZNADMIN_REGISTRY's list of servers: parsed, checked for one base DN and
 * for the plain-text rule, and named in messages (ldap_connect.h).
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
#include "ldap_srv.h"
#include "ldap_text.h"
#include "vxadminapi_codes.h"

namespace vxadmin {
namespace directory {

namespace {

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

/* The base DN in a form that compares equal for equal DNs (case and
 * spacing aside); from malloc, NULL when it is no DN or out of memory. */
char *normal_dn(const char *dn) {
    char *normal = nullptr;
    if (ldap_dn_normalize(dn, LDAP_DN_FORMAT_LDAPV3, &normal, LDAP_DN_FORMAT_LDAPV3) !=
            LDAP_SUCCESS ||
        normal == nullptr) {
        return nullptr;
    }
    char *copy = strdup(normal);
    ldap_memfree(normal);
    if (copy != nullptr) {
        for (char *c = copy; *c != '\0'; ++c) {
            if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
        }
    }
    return copy;
}

/* Parses the space-separated URLs of `value`: each must name a host (or
 * find its servers in DNS, ldap_srv.h) and the base DN, and all the same
 * base DN. */
uint32_t parse_spaced_servers(const char *value, long timeout_ms, ServerList *list,
                              char **message) {
    char *copy = strdup(value);
    if (copy == nullptr) return ZNADMIN_CODE_OUT_OF_MEMORY;
    uint32_t code = ZNADMIN_CODE_OK;
    char *base = nullptr;
    char *save = nullptr;
    size_t words = 0;
    for (char *word = strtok_r(copy, " ", &save); word != nullptr && code == ZNADMIN_CODE_OK;
         word = strtok_r(nullptr, " ", &save)) {
        ++words;
        LDAPURLDesc *parsed = nullptr;
        if (ldap_url_parse(word, &parsed) != LDAP_URL_SUCCESS) {
            *message = text_printf("ZNADMIN_REGISTRY (%s) is not a valid LDAP URL", word);
            code = ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
            break;
        }
        /* An ldapi:// URL without a path is the client library's own socket;
         * ldap:/// and ldaps:/// ask DNS. */
        bool no_host =
            !is_ldapi(parsed) && (parsed->lud_host == nullptr || *parsed->lud_host == '\0');
        if (parsed->lud_dn == nullptr || *parsed->lud_dn == '\0') {
            *message = text_printf(
                "ZNADMIN_REGISTRY (%s) must name the directory's host and base DN, as in "
                "ldap://127.0.0.1:389/dc=example,dc=com",
                word);
            ldap_free_urldesc(parsed);
            code = ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
            break;
        }
        char *normal = normal_dn(parsed->lud_dn);
        if (normal == nullptr) {
            *message = text_printf("ZNADMIN_REGISTRY (%s): the base DN '%s' is not a valid DN",
                                   word, parsed->lud_dn);
            ldap_free_urldesc(parsed);
            code = ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
            break;
        }
        if (base == nullptr) {
            base = normal;
        } else {
            if (strcmp(base, normal) != 0) {
                *message = text_printf(
                    "ZNADMIN_REGISTRY lists servers with different base DNs ('%s' and '%s'); "
                    "every server of the list must hold the same directory",
                    list->urls[0]->lud_dn, parsed->lud_dn);
                code = ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
            }
            free(normal);
        }
        if (code == ZNADMIN_CODE_OK && no_host) {
            code = srv_servers(parsed, timeout_ms, list, message);
            ldap_free_urldesc(parsed);
        } else if (code != ZNADMIN_CODE_OK || !append_server(list, parsed)) {
            ldap_free_urldesc(parsed);
            if (code == ZNADMIN_CODE_OK) code = ZNADMIN_CODE_OUT_OF_MEMORY;
        }
    }
    if (code == ZNADMIN_CODE_OK && words == 0) {
        *message = text_printf("ZNADMIN_REGISTRY names no directory");
        code = ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    }
    free(base);
    free(copy);
    if (code != ZNADMIN_CODE_OK) free_servers(list);
    return code;
}

/* The list with every separator a space: a comma counts as one when a URL
 * follows it ("ldap://a/dc=x,dc=y,ldaps://b/dc=x,dc=y", as other directory
 * clients write lists), never inside a DN. From malloc, NULL when out of
 * memory. */
char *spaced_list(const char *value) {
    char *copy = strdup(value);
    if (copy == nullptr) return nullptr;
    for (char *c = copy; *c != '\0'; ++c) {
        if (*c == '\t') *c = ' ';
        if (*c != ',') continue;
        const char *next = c + 1;
        while (*next == ' ') ++next;
        if (strncasecmp(next, "ldap://", 7) == 0 || strncasecmp(next, "ldaps://", 8) == 0 ||
            strncasecmp(next, "ldapi://", 8) == 0) {
            *c = ' ';
        }
    }
    return copy;
}

} /* namespace */

bool is_ldapi(const LDAPURLDesc *url) { return strcasecmp(url->lud_scheme, "ldapi") == 0; }

void free_servers(ServerList *list) {
    for (size_t i = 0; i < list->count; ++i) ldap_free_urldesc(list->urls[i]);
    free(list->urls);
    list->urls = nullptr;
    list->count = 0;
}

bool append_server(ServerList *list, LDAPURLDesc *url) {
    LDAPURLDesc **grown =
        static_cast<LDAPURLDesc **>(realloc(list->urls, (list->count + 1) * sizeof *list->urls));
    if (grown == nullptr) return false;
    list->urls = grown;
    list->urls[list->count++] = url;
    return true;
}

uint32_t parse_servers(const char *listed, long timeout_ms, ServerList *list, char **message) {
    char *spaced = spaced_list(listed);
    if (spaced == nullptr) return ZNADMIN_CODE_OUT_OF_MEMORY;
    uint32_t code = parse_spaced_servers(spaced, timeout_ms, list, message);
    free(spaced);
    return code;
}

/* The refusal to send the password in the clear to a server of the list,
 * before any connection is made. */
uint32_t check_plain(const ServerList &list, const Settings &settings, char **message) {
    /* Kerberos sends no password, and its own layer protects the session. */
    if (settings.gssapi) return ZNADMIN_CODE_OK;
    for (size_t i = 0; i < list.count; ++i) {
        const LDAPURLDesc *url = list.urls[i];
        if (settings.external && !is_ldapi(url)) {
            *message = text_printf(
                "ZNADMIN_LDAP_SASL_MECH=EXTERNAL binds over ldapi:// only, and ZNADMIN_REGISTRY "
                "names %s://%s",
                url->lud_scheme, url->lud_host != nullptr ? url->lud_host : "");
            return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
        }
        if (is_ldapi(url)) continue; /* a local socket: nothing crosses a network */
        bool tls = strcasecmp(url->lud_scheme, "ldaps") == 0 || settings.start_tls;
        if (!tls && !settings.allow_plain && !is_loopback(url->lud_host)) {
            *message = text_printf(
                "refusing to send the administrator password in the clear to %s: use an "
                "ldaps:// URL or ZNADMIN_LDAP_STARTTLS=1, or set ZNADMIN_LDAP_ALLOW_PLAIN=1",
                url->lud_host);
            return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
        }
    }
    return ZNADMIN_CODE_OK;
}

/* scheme://host[:port] of a parsed URL, from malloc (NULL when out of
 * memory). */
char *server_of(const LDAPURLDesc *url) {
    if (is_ldapi(url)) {
        /* ldapi://<the socket's path, %-escaped> */
        const char *path = url->lud_host != nullptr ? url->lud_host : "";
        char *out = static_cast<char *>(malloc(8 + 3 * strlen(path) + 1));
        if (out == nullptr) return nullptr;
        char *at = out + sprintf(out, "ldapi://");
        for (const unsigned char *c = reinterpret_cast<const unsigned char *>(path); *c != 0; ++c) {
            if (isalnum(*c) || strchr("-._~", *c) != nullptr) {
                *at++ = static_cast<char>(*c);
            } else {
                at += sprintf(at, "%%%02X", *c);
            }
        }
        *at = '\0';
        return out;
    }
    bool ldaps = strcasecmp(url->lud_scheme, "ldaps") == 0;
    bool bracket = strchr(url->lud_host, ':') != nullptr;
    return url->lud_port > 0
               ? text_printf("%s://%s%s%s:%d", ldaps ? "ldaps" : "ldap", bracket ? "[" : "",
                             url->lud_host, bracket ? "]" : "", url->lud_port)
               : text_printf("%s://%s%s%s", ldaps ? "ldaps" : "ldap", bracket ? "[" : "",
                             url->lud_host, bracket ? "]" : "");
}

} /* namespace directory */
} /* namespace vxadmin */
