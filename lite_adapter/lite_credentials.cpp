#include "lite_credentials.h"

#include <cstring>

#include "alloc.h"
#include "lite_admins.h"
#include "lite_ascii.h"
#include "trace.h"

namespace {

const char kGatewayDataSource[] = "GatewayDataSrc";

/* The login of an ordinary data source, looked up in the parameters in force;
 * null when either setting is missing or memory runs out. */
AdapterCredential *data_source_login(const LiteSettings *settings, const char *data_source) {
    char *username_key = lite_setting_key(data_source, "username");
    char *password_key = lite_setting_key(data_source, "password");
    AdapterCredential *credential = nullptr;
    if (username_key != nullptr && password_key != nullptr) {
        const char *username = lite_settings_find(settings, username_key);
        const char *password = lite_settings_find(settings, password_key);
        if (username != nullptr && password != nullptr) {
            credential = lite_make_credential(password, data_source, username);
        }
    }
    adapter_free(username_key);
    adapter_free(password_key);
    return credential;
}

/* A copy of `text` into *copy; false only when a present text cannot be copied. */
bool copy_field(const char *text, char **copy) {
    *copy = adapter_strdup(text);
    return text == nullptr || *copy != nullptr;
}

} /* namespace */

char *lite_setting_key(const char *data_source, const char *suffix) {
    if (data_source == nullptr || suffix == nullptr) return nullptr;
    size_t name_length = std::strlen(data_source);
    size_t suffix_length = std::strlen(suffix);
    if (name_length > static_cast<size_t>(-1) - 1 - suffix_length) return nullptr;
    char *key = static_cast<char *>(adapter_malloc(name_length + suffix_length + 1));
    if (key == nullptr) return nullptr;
    std::memcpy(key, data_source, name_length);
    std::memcpy(key + name_length, suffix, suffix_length + 1);
    for (char *c = key; *c != '\0'; ++c) *c = lite_ascii_lower(*c);
    return key;
}

AdapterCredential *lite_make_credential(const char *password, const char *data_source,
                                        const char *username) {
    AdapterCredential *credential =
        static_cast<AdapterCredential *>(adapter_calloc(1, sizeof(AdapterCredential)));
    if (credential == nullptr) return nullptr;
    if (!copy_field(password, &credential->password) ||
        !copy_field(data_source, &credential->data_source) ||
        !copy_field(username, &credential->username)) {
        adapter_free(credential->password);
        adapter_free(credential->data_source);
        adapter_free(credential->username);
        adapter_free(credential);
        return nullptr;
    }
    return credential;
}

int lite_is_gateway_data_source(const char *data_source) {
    if (data_source == nullptr) return 0;
    size_t length = std::strlen(data_source);
    size_t gateway_length = sizeof(kGatewayDataSource) - 1;
    /* A leading part, compared byte for byte over the asked name's length:
     * "", "G", "Gateway" and the full name qualify, "Gatewaydata" does not. */
    if (length <= gateway_length && std::memcmp(data_source, kGatewayDataSource, length) == 0)
        return 1;
    return length == gateway_length && lite_ascii_equal(data_source, kGatewayDataSource, length)
               ? 1
               : 0;
}

int32_t lite_get_credentials(const LiteSettings *settings, const AdapterUser *user,
                             const char *data_source, AdapterCredential **credential,
                             char **error_message) {
    const char *username = user != nullptr ? user->username : nullptr;
    trace_write("SecurityGetCredentials8(): entry (%s,%s)", trace_text(username),
                trace_text(data_source));
    if (credential != nullptr) *credential = nullptr;
    if (error_message != nullptr) *error_message = nullptr;

    AdapterCredential *found = nullptr;
    if (username == nullptr) {
        trace_write("SecurityGetCredentials8(): Error no username.");
    } else if (data_source == nullptr || credential == nullptr) {
        /* No name to look up, or nowhere to put a login: no credential. */
    } else if (lite_is_gateway_data_source(data_source)) {
        /* The gateway settings may be absent; an administrator then gets a
         * credential whose fields for them are null. */
        if (lite_is_administrator(settings, username) == 1) {
            found = lite_make_credential(settings->gateway_password, data_source,
                                         settings->gateway_username);
        }
    } else {
        /* The user plays no part here: every user gets the same login. */
        found = data_source_login(settings, data_source);
    }

    int32_t result = RC_NO_CREDENTIAL;
    if (found != nullptr) {
        *credential = found;
        result = RC_OK;
    }
    trace_write("SecurityGetCredentials8(): exit. rc = %d", result);
    if (found != nullptr) {
        trace_write("SecurityGetCredentials8(): credentials are (%s,*****)",
                    trace_text(found->username));
    }
    return result;
}

extern "C" int32_t SecurityGetCredentials8(const AdapterUser *user, const char *data_source,
                                           AdapterCredential **credential, char **error_message) {
    const LiteSettings *settings = lite_settings_read_begin();
    int32_t result = lite_get_credentials(settings, user, data_source, credential, error_message);
    lite_settings_read_end();
    return result;
}
