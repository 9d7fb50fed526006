/*
 * A user's new password, set as the mapping's password_change says
 * (ldap_password.h).
 */
#include "ldap_password.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <ldap.h>
#include <openssl/crypto.h>

#include "ldap_text.h"

namespace vxadmin {
namespace directory {

namespace {

/* The password-modify extended operation on the user's entry: the server
 * hashes the new password by its own policy before it stores it. */
int modify_password(LdapStorage *session, const char *dn, const char *password) {
    struct berval identity = {strlen(dn), const_cast<char *>(dn)};
    struct berval new_password = {strlen(password), const_cast<char *>(password)};
    struct berval generated = {0, nullptr};
    int rc =
        ldap_passwd_s(session->ld, &identity, nullptr, &new_password, &generated, nullptr, nullptr);
    if (generated.bv_val != nullptr) {
        OPENSSL_cleanse(generated.bv_val, generated.bv_len);
        ber_memfree(generated.bv_val);
    }
    return rc;
}

/* The password in double quotes as UTF-16LE, as unicodePwd takes it; false
 * when the text is not UTF-8 (or out of memory: *out NULL then). */
bool quoted_utf16(const char *password, struct berval *out) {
    size_t length = strlen(password);
    /* At most one UTF-16 unit per byte, plus the quotes. */
    size_t capacity = (length + 2) * 2;
    unsigned char *buffer = static_cast<unsigned char *>(malloc(capacity));
    *out = {0, nullptr};
    if (buffer == nullptr) return true;
    size_t used = 0;
    auto put = [&](uint32_t unit) {
        buffer[used++] = static_cast<unsigned char>(unit & 0xff);
        buffer[used++] = static_cast<unsigned char>(unit >> 8);
    };
    put('"');
    const unsigned char *at = reinterpret_cast<const unsigned char *>(password);
    bool ok = true;
    while (*at != 0 && ok) {
        uint32_t code = 0;
        size_t extra = 0;
        if (*at < 0x80) {
            code = *at;
        } else if ((*at & 0xe0) == 0xc0) {
            code = *at & 0x1f;
            extra = 1;
        } else if ((*at & 0xf0) == 0xe0) {
            code = *at & 0x0f;
            extra = 2;
        } else if ((*at & 0xf8) == 0xf0) {
            code = *at & 0x07;
            extra = 3;
        } else {
            ok = false;
            break;
        }
        ++at;
        for (size_t i = 0; i < extra && ok; ++i, ++at) {
            ok = (*at & 0xc0) == 0x80;
            code = (code << 6) | (*at & 0x3f);
        }
        /* Overlong forms, surrogates and values past U+10FFFF are not
         * UTF-8. */
        static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        ok = ok && code >= kLeast[extra] && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
        if (!ok) break;
        if (code >= 0x10000) {
            code -= 0x10000;
            put(0xd800 + (code >> 10));
            put(0xdc00 + (code & 0x3ff));
        } else {
            put(code);
        }
    }
    put('"');
    if (!ok) {
        OPENSSL_cleanse(buffer, capacity);
        free(buffer);
        return false;
    }
    *out = {used, reinterpret_cast<char *>(buffer)};
    return true;
}

/* Active Directory's rule behind a refused password, from the server's
 * diagnostic text (Active Directory and Samba name the check there). */
const char *password_rule(const char *diagnostic) {
    struct {
        const char *hint;
        const char *rule;
    } const rules[] = {
        {"complexity", "it does not meet the complexity rules"},
        {"history", "it was used before (password history)"},
        {"too young", "the password was changed too recently (minimum password age)"},
        {"too short", "it is too short (minimum password length)"},
    };
    for (const auto &rule : rules) {
        if (diagnostic != nullptr && strcasestr(diagnostic, rule.hint) != nullptr) return rule.rule;
    }
    return nullptr;
}

/* unicodePwd replaced: an administrator's reset, which Active Directory
 * accepts only over an encrypted connection. */
int set_unicode_password(LdapStorage *session, const char *dn, const char *name,
                         const char *password, int *rc, char **error) {
    if (!session->tls) {
        return set_error(error, REGSTORE_FAILED,
                         text_printf("the directory takes a new password only over TLS: use an "
                                     "ldaps:// URL or ZNADMIN_LDAP_STARTTLS=1"));
    }
    struct berval value = {0, nullptr};
    if (!quoted_utf16(password, &value)) {
        return set_error(error, REGSTORE_INVALID,
                         text_printf("the new password of user '%s' is not UTF-8", name));
    }
    if (value.bv_val == nullptr) return out_of_memory(error);
    struct berval *values[] = {&value, nullptr};
    LDAPMod mod = {};
    mod.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
    mod.mod_type = const_cast<char *>("unicodePwd");
    mod.mod_bvalues = values;
    LDAPMod *mods[] = {&mod, nullptr};
    *rc = ldap_modify_ext_s(session->ld, dn, mods, nullptr, nullptr);
    OPENSSL_cleanse(value.bv_val, value.bv_len);
    free(value.bv_val);
    return REGSTORE_OK;
}

} /* namespace */

int change_password(LdapStorage *session, const char *dn, bool remembered, const char *name,
                    const char *password, char **error) {
    int rc = LDAP_SUCCESS;
    if (session->mapping->password_change == PasswordChange::kUnicodePwd) {
        int status = set_unicode_password(session, dn, name, password, &rc, error);
        if (status != REGSTORE_OK) return status;
    } else {
        rc = modify_password(session, dn, password);
    }
    if (rc == LDAP_NO_SUCH_OBJECT && remembered) return kStale;
    char *diagnostic = nullptr;
    if (rc == LDAP_CONSTRAINT_VIOLATION || rc == LDAP_UNWILLING_TO_PERFORM) {
        ldap_get_option(session->ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic);
    }
    const char *rule = password_rule(diagnostic);
    /* The directory's password rules (complexity, history, age): a
     * constraint violation, or an unwilling server that names the rule. */
    if (rc == LDAP_CONSTRAINT_VIOLATION || rule != nullptr) {
        char *reason = ldap_reason(session->ld, rc);
        char *message =
            rule != nullptr
                ? text_printf("the directory refused the new password of user '%s': %s", name, rule)
                : text_printf("the directory refused the new password of user '%s': %s", name,
                              reason != nullptr ? reason : "out of memory");
        ldap_memfree(diagnostic);
        free(reason);
        return set_error(error, REGSTORE_POLICY, text_without_secret(message, password));
    }
    ldap_memfree(diagnostic);
    return user_result(session, rc, name, "set a password", password, error);
}

} /* namespace directory */
} /* namespace vxadmin */
