/*
 * Data-source logins of the configuration-backed adapter.
 *
 * A data source's login comes from the two settings named after it (its name
 * followed by "username" and "password", ASCII letters lower-cased) and is the
 * same for every user. The gateway data source is the exception: its login
 * comes from the two gateway settings and goes only to administrators.
 *
 * Every text and record returned is a new block from the adapter allocator;
 * the caller (in the end, the host) owns it. Functions that take the settings
 * expect the caller to hold them for reading (lite_settings_read_begin).
 */
#ifndef TAVREL_LITE_CREDENTIALS_H
#define TAVREL_LITE_CREDENTIALS_H

#include "adapter_interface.h"
#include "lite_settings.h"

/* The name of a per-data-source setting: `data_source` followed by `suffix`,
 * with A to Z turned into a to z and every other byte kept. Null when either
 * text is null or memory cannot be had. The caller releases it. */
char *lite_setting_key(const char *data_source, const char *suffix);

/* A new credential whose fields are copies of the three texts; a null text
 * gives a null field. Null when any block cannot be allocated, in which case
 * nothing is left allocated. */
AdapterCredential *lite_make_credential(const char *password, const char *data_source,
                                        const char *username);

/* Whether `data_source` names the gateway data source: a leading part of
 * "GatewayDataSrc" (the empty name included), or "GatewayDataSrc" itself with
 * ASCII case ignored. 0 for null. */
int lite_is_gateway_data_source(const char *data_source);

/* SecurityGetCredentials8 against settings the caller already holds for
 * reading, trace lines included: 0 with a new credential in *credential, or 7
 * with *credential null (no user name, no data-source name, no login, or no
 * memory). *error_message is always set to null. Either output may be null. */
int32_t lite_get_credentials(const LiteSettings *settings, const AdapterUser *user,
                             const char *data_source, AdapterCredential **credential,
                             char **error_message);

#endif /* TAVREL_LITE_CREDENTIALS_H */
