/* What a directory takes, checked before the export writes anything
 * (export_checks.h). */
#include "export_checks.h"

#include <ldap.h>

#include "command_support.h"

namespace registry_admin {

/* Strict UTF-8 (RFC 3629): no overlong forms, surrogates or code points
 * past U+10FFFF. A DN and a directory string are UTF-8 (RFC 4514, 4517). */
bool valid_utf8(const std::string &text) {
    const unsigned char *c = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = c + text.size();
    while (c < end) {
        if (*c < 0x80) {
            ++c;
            continue;
        }
        size_t length;
        unsigned long low;
        unsigned long code;
        if (*c >= 0xc2 && *c <= 0xdf) {
            length = 2, low = 0x80, code = *c & 0x1fu;
        } else if (*c >= 0xe0 && *c <= 0xef) {
            length = 3, low = 0x800, code = *c & 0x0fu;
        } else if (*c >= 0xf0 && *c <= 0xf4) {
            length = 4, low = 0x10000, code = *c & 0x07u;
        } else {
            return false;
        }
        if (static_cast<size_t>(end - c) < length) return false;
        for (size_t i = 1; i < length; ++i) {
            if ((c[i] & 0xc0) != 0x80) return false;
            code = (code << 6) | (c[i] & 0x3fu);
        }
        if (code < low || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        c += length;
    }
    return true;
}

bool has_control(const std::string &text) {
    for (char byte : text) {
        unsigned char c = static_cast<unsigned char>(byte);
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

/* A name as a message shows it: control bytes escaped, and each byte that
 * is not part of valid UTF-8 as \xHH. */
std::string shown(const std::string &text) {
    if (valid_utf8(text)) return escaped(text);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        /* The longest valid sequence from here, taken whole. */
        size_t take = 0;
        for (size_t n = 4; n >= 2 && take == 0; --n) {
            if (i + n <= text.size() && c >= 0x80 && valid_utf8(text.substr(i, n))) take = n;
        }
        if (take > 0) {
            out += text.substr(i, take);
            i += take - 1;
        } else if (c >= 0x80) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += escaped(std::string(1, static_cast<char>(c)));
        }
    }
    return out;
}

/* libldap's parser takes a line feed or bytes outside UTF-8 in a value, so
 * both are refused here as well. */
bool parses_as_dn(const std::string &dn) {
    if (dn.empty() || has_control(dn) || !valid_utf8(dn)) return false;
    LDAPDN parsed = nullptr;
    int rc = ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3);
    bool ok = rc == LDAP_SUCCESS && parsed != nullptr;
    ldap_dnfree(parsed);
    return ok;
}

/* The first RDN of a DN as written: up to the first ',' not escaped. */
static std::string first_rdn(const std::string &dn) {
    for (size_t i = 0; i < dn.size(); ++i) {
        if (dn[i] == '\\') {
            ++i;
        } else if (dn[i] == ',') {
            return dn.substr(0, i);
        }
    }
    return dn;
}

/* Why `value`, named by the first RDN of `dn`, cannot be carried; "" when
 * it can. */
std::string unfit(const std::string &value, const std::string &dn) {
    if (!valid_utf8(value)) return "not UTF-8, which a DN and a directory string must be";
    const std::string rdn = first_rdn(dn);
    if (rdn.size() > kMaxRdnBytes) {
        return "its RDN is " + std::to_string(rdn.size()) + " bytes, more than the " +
               std::to_string(kMaxRdnBytes) + " a directory takes";
    }
    if (!parses_as_dn(dn)) return "'" + shown(dn) + "' is not a DN";
    return "";
}

/* Only ASCII, as memberUid (IA5String) holds. */
bool ascii_only(const std::string &text) {
    for (char byte : text) {
        if (static_cast<unsigned char>(byte) > 0x7f) return false;
    }
    return true;
}

} /* namespace registry_admin */
