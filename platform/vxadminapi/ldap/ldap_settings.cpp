/*
 * The directory connection's settings from the environment, and the
 * clock its waits run on (ldap_connect.h); the directory cache's lifetime
 * (ldap_cache.h).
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

#include "ldap_cache.h"
#include "ldap_connect.h"
#include "ldap_text.h"
#include "vxadminapi_codes.h"

namespace vxadmin {
namespace directory {

namespace {

// Reads the connection's environment variables and refuses a malformed value with a message
// instead of falling back to a default. In read_settings an unset or empty number leaves the
// caller's value, so a Settings must come in with its defaults filled, and the first refusal
// returns with earlier fields already written. A switch is on for exactly 1: "true" or "yes"
// leaves it off. The two time helpers serve the socket timeouts and the deadlines.
bool env_on(const char *name) {
    const char *value = getenv(name);
    return value != nullptr && strcmp(value, "1") == 0;
}

/* A number of milliseconds from `low` to `high` in the variable `name`,
 * into *value when it is set; false with *message when it is not such a
 * number. */
bool read_milliseconds(const char *name, long low, long high, long *value, char **message) {
    const char *text = getenv(name);
    if (text == nullptr || *text == '\0') return true;
    char *end = nullptr;
    // strtol sets errno only on failure, so an older error would otherwise refuse a good number.
    errno = 0;
    long number = strtol(text, &end, 10);
    // "30s" leaves end at the s, and a value without digits leaves it at its first character;
    // errno catches a number too large for a long.
    if (*end != '\0' || errno != 0 || number < low || number > high) {
        *message = text_printf("%s is '%s'; it must be a number of milliseconds from %ld to %ld",
                               name, text, low, high);
        return false;
    }
    *value = number;
    return true;
}

} /* namespace */

uint32_t read_settings(Settings *settings, char **message) {
    // The timeout starts at 1 because SO_RCVTIMEO and SO_SNDTIMEO take a zero timeval as no limit.
    // A retry of 0 is allowed: server_memory_failed then records nothing.
    if (!read_milliseconds("ZNADMIN_LDAP_TIMEOUT_MS", 1, kMaxTimeoutMs, &settings->timeout_ms,
                           message) ||
        !read_milliseconds("ZNADMIN_LDAP_RETRY_MS", 0, kMaxRetryMs, &settings->retry_ms, message)) {
        return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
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
    // The two mechanism flags are set here but not cleared, so both must be false on entry.
    const char *mechanism = getenv("ZNADMIN_LDAP_SASL_MECH");
    if (mechanism != nullptr && *mechanism != '\0') {
        if (strcasecmp(mechanism, "GSSAPI") == 0) {
            settings->gssapi = true;
        } else if (strcasecmp(mechanism, "EXTERNAL") == 0) {
            settings->external = true;
        } else {
            *message = text_printf(
                "ZNADMIN_LDAP_SASL_MECH is '%s'; the directory storage binds with GSSAPI, with "
                "EXTERNAL over ldapi://, or with the administrator's password when it is unset",
                mechanism);
            return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
        }
    }
    settings->start_tls = env_on("ZNADMIN_LDAP_STARTTLS");
    settings->allow_plain = env_on("ZNADMIN_LDAP_ALLOW_PLAIN");
    return ZNADMIN_CODE_OK;
}

// The 0 goes in first, so *seconds is 0 after an unset variable and after a refused one.
bool read_cache_seconds(long *seconds, char **message) {
    *seconds = 0;
    const char *text = getenv("ZNADMIN_LDAP_CACHE_SECONDS");
    if (text == nullptr || *text == '\0') return true;
    char *end = nullptr;
    errno = 0;
    long number = strtol(text, &end, 10);
    if (*end != '\0' || errno != 0 || number < 0 || number > kMaxCacheSeconds) {
        *message = text_printf(
            "ZNADMIN_LDAP_CACHE_SECONDS is '%s'; it must be a number of seconds from 0 to %ld",
            text, kMaxCacheSeconds);
        return false;
    }
    *seconds = number;
    return true;
}

// 1500 ms become 1 s and 500000 us; the remainder keeps tv_usec below one million.
struct timeval as_timeval(long ms) {
    struct timeval value;
    value.tv_sec = static_cast<time_t>(ms / 1000);
    value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return value;
}

// Changes of the wall clock do not move this count, so deadlines built on it hold; its start is
// arbitrary, so only differences mean anything.
int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} /* namespace directory */
} /* namespace vxadmin */
