/*
 * The one prefix rule of the registry adapter's naming: role groups carry the
 * role prefix, stored data-source credentials the credential prefix.
 */
#ifndef TAVREL_PREFIX_H
#define TAVREL_PREFIX_H

#include <string.h>

/* Non-zero when the first strlen(prefix) bytes of `name` equal `prefix`, byte
 * by byte and case-sensitively. strncmp stops at the end of `name`, so a name
 * shorter than the prefix never matches; a null name never does either, and
 * a null or empty prefix is carried by every name. */
static inline int name_has_prefix(const char *name, const char *prefix) {
    if (name == NULL) return 0;
    if (prefix == NULL) return 1;
    return strncmp(name, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

#endif /* TAVREL_PREFIX_H */
