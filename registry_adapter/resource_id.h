/*
 * Resource ids of stored data-source credentials.
 *
 * A user's login for a data source is kept in the registry as a stored
 * credential whose resource id is the credential prefix immediately followed
 * by the data-source name: no separator, no case change. The readers
 * (credentials.cpp) and the writers (account.cpp) share these two rules so
 * that what one writes the other finds.
 *
 * A null prefix counts as the empty prefix. Both functions are thread-safe.
 */
#ifndef TAVREL_RESOURCE_ID_H
#define TAVREL_RESOURCE_ID_H

#include <stddef.h>

/* A new block (adapter_malloc) holding prefix + data_source, which the caller
 * releases with adapter_free. Null when no memory can be had or when
 * data_source is null. */
char *resource_id_build(const char *prefix, const char *data_source);

/* Non-zero when the first strlen(prefix) bytes of `id` equal `prefix`, byte by
 * byte and case-sensitively. An id shorter than the prefix, or a null id, does
 * not carry it; an empty prefix is carried by every id. */
int resource_id_has_prefix(const char *id, const char *prefix);

/* The data-source name of an id that carries `prefix`: the rest of the id
 * after the prefix. Points into `id`. */
const char *resource_id_data_source(const char *id, const char *prefix);

#endif /* TAVREL_RESOURCE_ID_H */
