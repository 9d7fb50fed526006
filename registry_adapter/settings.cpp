/*
 * Reading the settings. See settings.h for who may call this and when.
 *
 * Ownership: every text in adapter_settings is an adapter_malloc copy that the
 * settings own. Texts only the initialisation and the pool creation read
 * (administrator id, password, domain, key path) are released when replaced;
 * they are read only under the install lock, which the initialisation holds.
 */
#include "settings.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "adapter_interface.h"
#include "alloc.h"
#include "decrypt.h"
#include "secure_wipe.h"
#include "trace.h"

AdapterSettings adapter_settings = {
    nullptr, nullptr, 0, nullptr, nullptr, 0,      DEFAULT_RETRY_TIMEOUT,
    nullptr, nullptr, 1, 0,       0,       nullptr};

int32_t settings_read_int(const char *text) {
    if (text == nullptr) return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (std::isspace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > static_cast<long long>(INT32_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

namespace {

enum class Old { kFree, kWipe, kKeep };

/* Texts replaced while requests may still read them; never released. */
struct KeptText {
    char *text;
    KeptText *next;
};
KeptText *kept_texts = nullptr;

void keep_text(char *text) {
    if (text == nullptr) return;
    KeptText *node = static_cast<KeptText *>(adapter_malloc(sizeof(KeptText)));
    if (node == nullptr) return; /* the text stays allocated all the same */
    node->text = text;
    node->next = kept_texts;
    kept_texts = node;
}

/* Sets *field to a copy of `value`, or to none when `value` is null; an
 * unchanged value is left as it is. Returns false when a present value could
 * not be copied (the field is none then). */
bool set_text(char **field, const char *value, Old old) {
    if (value != nullptr && *field != nullptr && std::strcmp(*field, value) == 0) return true;
    if (value == nullptr && *field == nullptr) return true;
    char *copy = adapter_strdup(value);
    char *previous = *field;
    __atomic_store_n(field, copy, __ATOMIC_RELEASE); /* see setting_text */
    switch (old) {
        case Old::kFree:
            adapter_free(previous);
            break;
        case Old::kWipe:
            secure_free_text(previous);
            break;
        case Old::kKeep:
            keep_text(previous);
            break;
    }
    return value == nullptr || copy != nullptr;
}

void set_int(int32_t *field, int32_t value) {
    if (*field != value) __atomic_store_n(field, value, __ATOMIC_RELAXED); /* see setting_int */
}

/* "kept when absent; 0 becomes the default" */
void read_count(const ParamList *params, const char *name, int32_t *field, int32_t default_value) {
    const char *value = param_list_find(params, name);
    int32_t number = value != nullptr ? settings_read_int(value) : *field;
    set_int(field, number == 0 ? default_value : number);
}

/* A flag taken when present and kept otherwise; returns whether it is on. */
bool read_flag(const ParamList *params, const char *name, int32_t *field) {
    const char *value = param_list_find(params, name);
    if (value != nullptr) set_int(field, settings_read_int(value));
    return *field != 0;
}

/* A prefix keeps its first value for the life of the process. Returns false
 * when it could not be copied (it stays unset then). */
bool read_prefix(const ParamList *params, const char *name, char **field,
                 const char *default_value) {
    if (*field != nullptr) return true;
    const char *value = param_list_find(params, name);
    *field = adapter_strdup(value != nullptr ? value : default_value);
    return *field != nullptr;
}

/* A setting that could not be copied would leave the adapter running with
 * another one in its place (no prefix makes every group a role): the
 * initialisation fails instead, and the next one reads everything again. */
int32_t copy_failed() {
    trace_write("SecurityLogin8(): memory allocation failure (settings).");
    return RC_NO_CONNECTION;
}

} /* namespace */

int32_t settings_read(const ParamList *params) {
    AdapterSettings *s = &adapter_settings;

    const char *trace_path = param_list_find(params, "tracefile");
    if (trace_path != nullptr) {
        trace_open(trace_path);
        trace_write("SecurityLogin8(): trace initialized.");
    }

    const char *admin_id = param_list_find(params, "adminname");
    if (!set_text(&s->vxadmin_id, admin_id, Old::kFree)) return copy_failed();
    if (admin_id != nullptr) trace_write("SecurityLogin8(): admin id = %s", admin_id);

    const char *admin_pw = param_list_find(params, "adminpassword");
    if (!set_text(&s->vxadmin_pw, admin_pw, Old::kWipe)) return copy_failed();
    if (admin_pw != nullptr) {
        trace_write("SecurityLogin8(): admin pw = *****");
        if (read_flag(params, "decryptadminpassword", &s->decrypt_flag)) {
            const DecryptSettings decrypt = {param_list_find(params, "keylocation"),
                                             param_list_find(params, "placeholderpassword")};
            if (decrypt_admin_password(&decrypt, s) != RC_OK) return RC_NO_KEY;
        } else {
            trace_write("SecurityLogin8(): Decrypt Password is disabled.");
        }
    }

    const char *domain = param_list_find(params, "domain");
    if (!set_text(&s->domain_id, domain, Old::kFree)) return copy_failed();
    if (domain != nullptr) trace_write("SecurityLogin8(): domain id = %s", domain);

    read_count(params, "contextpoolsize", &s->pool_size, DEFAULT_POOL_SIZE);
    trace_write("SecurityLogin8(): pool size = %d", s->pool_size);
    read_count(params, "vxmgrretrytimeout", &s->retry_timeout, DEFAULT_RETRY_TIMEOUT);
    trace_write("SecurityLogin8(): VXMgrd retry timeout = %d", s->retry_timeout);

    if (!read_prefix(params, "rolegroupprefix", &s->role_prefix, DEFAULT_ROLE_PREFIX)) {
        return copy_failed();
    }
    trace_write("SecurityLogin8(): role prefix = %s", trace_text(s->role_prefix));
    if (!read_prefix(params, "credentialtypeprefix", &s->credential_prefix,
                     DEFAULT_CREDENTIAL_PREFIX)) {
        return copy_failed();
    }
    trace_write("SecurityLogin8(): credential prefix = %s", trace_text(s->credential_prefix));

    if (read_flag(params, "striproleprefix", &s->strip_role_prefix)) {
        trace_write("SecurityLogin8(): Strip Role Prefix is enabled.");
    } else {
        trace_write("SecurityLogin8(): Strip Role Prefix is disabled.");
    }
    if (read_flag(params, "disablechangepassword", &s->disable_change_password)) {
        trace_write("SecurityLogin8(): ChangePassword() is disabled.");
    } else {
        trace_write("SecurityLogin8(): ChangePassword() is enabled.");
    }
    if (read_flag(params, "disablesetuserinfo", &s->disable_set_user_info)) {
        trace_write("SecurityLogin8(): SetUserInfo() is disabled.");
    } else {
        trace_write("SecurityLogin8(): SetUserInfo() is enabled.");
    }

    const char *default_user = param_list_find(params, "defaultcredentialuserid");
    if (!set_text(&s->default_credential_user, default_user, Old::kKeep)) return copy_failed();
    if (default_user != nullptr) {
        trace_write("SecurityLogin8(): Default security credential id = %s", default_user);
    }
    return RC_OK;
}
