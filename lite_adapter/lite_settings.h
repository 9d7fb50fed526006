/*
 * LiteSettings: the configuration of the configuration-backed adapter, one per
 * process, and the reader/writer lock that guards it.
 *
 * What it holds: the adapter's own copy of the host's last parameter array
 * (every per-data-source login is looked up there at each request) and copies
 * of the three settings read at login: the gateway login's user name and
 * password and the administrator list. Each text is absent (null) when the
 * last parameters lacked it. The module owns every text; nothing it hands out
 * may be kept beyond the read lock under which it was obtained. The pairs are
 * indexed when they are replaced, so a lookup costs the same however many the
 * host passes; without memory for the index, lookups scan the pairs instead,
 * with the same answers.
 *
 * Threading: a login that carries parameters is the only writer; it takes the
 * lock exclusively just long enough to open the trace, write its lines and
 * swap in the configuration it prepared beforehand. Lookups hold the lock
 * shared for their whole run and never take it a second time (the lock is
 * not recursive, and a waiting writer is preferred over new readers).
 */
#ifndef TAVREL_LITE_SETTINGS_H
#define TAVREL_LITE_SETTINGS_H

#include "adapter_interface.h"
#include "param_index.h"
#include "param_list.h"

typedef struct LiteSettings {
    ParamList params;         /* pairs of the last login that carried parameters */
    ParamIndex index;         /* hash table over `params`; empty when it could not be built */
    char *gateway_username;   /* "gatewaydatasrcusername", or null */
    char *gateway_password;   /* "gatewaydatasrcpassword", or null */
    char *administrator_list; /* "administrators", or null */
} LiteSettings;

/* Replaces the whole configuration with the one `params` gives (a non-null
 * host array, copied up to its first pair with a null name or value), opens
 * the trace file it names and writes the login's setting lines. A setting
 * whose copy cannot be allocated is left absent, and its line is not written,
 * so that the trace shows only what is in force. The trace file, once open,
 * stays open. */
void lite_settings_replace(const AdapterParam *params);

/* The value of the first pair named exactly `name` (case-sensitive) in the
 * configuration `settings`, which the caller holds for reading; null when
 * there is none. The text belongs to the configuration. */
const char *lite_settings_find(const LiteSettings *settings, const char *name);

/* Takes the lock shared and returns the configuration in force, which stays
 * valid and unchanged until the matching lite_settings_read_end. Readers never
 * block one another; a replacement waits until every reader has ended. A
 * reader must not begin a second time before it ends (see above). */
const LiteSettings *lite_settings_read_begin(void);
void lite_settings_read_end(void);

#endif /* TAVREL_LITE_SETTINGS_H */
