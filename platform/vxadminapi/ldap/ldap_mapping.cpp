/*
 * The mapping file and the resolution of its templates (ldap_mapping.h).
 */
#include "ldap_mapping.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <new>

#include <ldap.h>

#include "ldap_mapping_parts.h"
#include "ldap_text.h"
#include "vxadminapi_codes.h"

namespace vxadmin {
namespace directory {

/* A dotted OID (RFC 4512 numericoid). */
bool is_oid(const char *text) {
    // An empty text fails here, as its terminator is no digit. The cast matters because isdigit is
    // undefined for negative char values, which bytes above 127 may have.
    if (!isdigit(static_cast<unsigned char>(*text))) return false;
    // Tracks whether the last character was a digit, so that a dot needs one before it and the
    // text must end in one: "1.2" passes, while "1..2" and "1." fail.
    bool digit_last = false;
    for (const char *c = text; *c != '\0'; ++c) {
        if (isdigit(static_cast<unsigned char>(*c))) {
            digit_last = true;
        } else if (*c == '.' && digit_last) {
            digit_last = false;
        } else {
            return false;
        }
    }
    return digit_last;
}

/* An attribute or class name (RFC 4512 keystring): safe to place in a
 * filter as it is. Not an OID: the server names attributes and classes in
 * its answers, where the storage compares them with the mapping's. */
bool is_descriptor(const char *text) {
    if (*text == '\0' || strlen(text) > 128) return false;
    if (!isalpha(static_cast<unsigned char>(*text))) return false;
    for (const char *c = text; *c != '\0'; ++c) {
        // Letters, digits and hyphens alone leave out every character with a meaning in a filter,
        // such as parentheses, "*" and the backslash. Attribute options such as ";binary" are
        // refused too.
        if (!isalnum(static_cast<unsigned char>(*c)) && *c != '-') return false;
    }
    return true;
}

/* The escapes a template of `key` may use: %d, %b, %n, %%, and %a in the
 * bind DN only. */
bool template_ok(const char *text, bool admin, char *bad) {
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c != '%') continue;
        // Reading c[1] stays within the text: after a trailing "%" it is the terminator, which
        // matches no escape, so the template is refused with *bad set to NUL.
        char next = c[1];
        if (next == 'd' || next == 'b' || next == 'n' || next == '%' || (admin && next == 'a')) {
            // Steps over the escape's second character, so that "%%d" is read as a literal percent
            // sign followed by a plain "d", not as "%d".
            ++c;
            continue;
        }
        *bad = next;
        return false;
    }
    return true;
}

/* The template with its escapes replaced; the values are used as given.
 * `dns` (for %n) may be NULL when the template has no %n. */
char *substitute(const char *text, const char *admin, const char *domain, const char *base,
                 const char *dns) {
    // Works in two passes, one to measure and one to write. Both must treat each escape alike, or
    // the second would run past the buffer. For "ou=%d,%b" with domain "x" and base "dc=a" the
    // length is 3 + 1 + 1 + 4 = 9, and 10 bytes are allocated.
    size_t length = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c == '%' && c[1] != '\0') {
            ++c;
            length += *c == 'a'   ? strlen(admin)
                      : *c == 'd' ? strlen(domain)
                      : *c == 'b' ? strlen(base)
                      : *c == 'n' ? strlen(dns)
                                  : 1;
        } else {
            ++length;
        }
    }
    char *out = static_cast<char *>(malloc(length + 1));
    if (out == nullptr) return nullptr;
    char *at = out;
    for (const char *c = text; *c != '\0'; ++c) {
        // As in the first pass, a "%" at the very end is copied as it stands, and a letter that is
        // no escape gives a single "%".
        if (*c == '%' && c[1] != '\0') {
            ++c;
            const char *value = *c == 'a'   ? admin
                                : *c == 'd' ? domain
                                : *c == 'b' ? base
                                : *c == 'n' ? dns
                                            : "%";
            size_t size = strlen(value);
            memcpy(at, value, size);
            at += size;
        } else {
            *at++ = *c;
        }
    }
    *at = '\0';
    return out;
}

// Resets each freed slot and the count, so the mapping can take new group classes or be cleared
// again without a second free of the same texts.
void clear_groups(Mapping *mapping) {
    for (size_t i = 0; i < mapping->group_count; ++i) {
        free(mapping->groups[i].object_class);
        free(mapping->groups[i].attribute);
        mapping->groups[i] = GroupKind{};
    }
    mapping->group_count = 0;
}

/* name@domain: one '@' with text on both sides, no blanks, controls, '='
 * or ','. */
bool is_principal(const char *text) {
    // `at` is the first "@"; the search from at + 1 then finds a second one, which rules the text
    // out.
    const char *at = strchr(text, '@');
    if (at == nullptr || at == text || at[1] == '\0' || strchr(at + 1, '@') != nullptr) {
        return false;
    }
    for (const char *c = text; *c != '\0'; ++c) {
        unsigned char byte = static_cast<unsigned char>(*c);
        // Bytes above 0x7f pass, so names in UTF-8 are accepted.
        if (byte <= ' ' || byte == 0x7f || *c == '=' || *c == ',') return false;
    }
    return true;
}

namespace {

// Stands in when the mapping has no domain_dn template: domain "corp" under base
// "dc=example,dc=com" becomes "ou=corp,dc=example,dc=com".
constexpr char kDefaultDomainDn[] = "ou=%d,%b";

/* ------------------------------------------------------------ checks */

bool same_text(const struct berval &a, const struct berval &b) {
    // A berval carries its own length, so lengths are compared first and the bytes after, with
    // letter case ignored.
    return a.bv_len == b.bv_len && strncasecmp(a.bv_val, b.bv_val, a.bv_len) == 0;
}

// A NULL DN, as a failed parse leaves it, counts as zero components.
size_t rdn_count(LDAPDN dn) {
    size_t count = 0;
    while (dn != nullptr && dn[count] != nullptr) ++count;
    return count;
}

/* Resolves one template into *out and checks that it lies within the base
 * DN. */
uint32_t resolve_one(const char *key, const char *text, const char *admin, const char *domain,
                     const char *base, const char *dns, bool within_base, char **out,
                     char **message) {
    // Drops the result of an earlier resolution, so a mapping can be resolved again. From here on
    // *out is replaced on every path.
    free(*out);
    if (dns == nullptr && strstr(text, "%n") != nullptr) {
        *message = text_printf(
            "ZNADMIN_LDAP_CONFIG: %s uses %%n, but the base DN '%s' of ZNADMIN_REGISTRY is not "
            "made of DC= components alone",
            key, base);
        *out = nullptr;
        return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    }
    *out = substitute(text, admin, domain, base, dns != nullptr ? dns : "");
    // Running out of memory is told by the code alone; *message is left untouched.
    if (*out == nullptr) return ZNADMIN_CODE_OUT_OF_MEMORY;
    LDAPDN parsed = nullptr;
    // The check comes after the substitution, so it judges the final text with the id and domain
    // in place, not the template.
    bool valid = ldap_str2dn(*out, &parsed, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS;
    ldap_dnfree(parsed);
    /* The bind name alone may be a user principal name. */
    if (!valid && !within_base && strcmp(key, "admin_dn") == 0 && is_principal(*out)) {
        // The key is compared as well because ppolicy_default also comes with within_base false,
        // yet has to be a real DN.
        return ZNADMIN_CODE_OK;
    }
    if (!valid) {
        *message = text_printf(
            "ZNADMIN_LDAP_CONFIG: %s gives '%s', which is not a "
            "distinguished name",
            key, *out);
        // The refused text stays in *out, where the mapping owns it: the next resolution or
        // mapping_free releases it.
        return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    }
    if (within_base && !dn_within(*out, base)) {
        *message = text_printf(
            "ZNADMIN_LDAP_CONFIG: %s gives '%s', which lies outside the base "
            "DN '%s' of ZNADMIN_REGISTRY",
            key, *out, base);
        return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    }
    return ZNADMIN_CODE_OK;
}

/* The DNS name of a base DN made only of DC= components
 * (DC=corp,DC=example,DC=com: corp.example.com), for %n; NULL when the DN
 * has other components or is out of memory (then *dc_only tells which). */
char *dns_name(const char *base, bool *dc_only) {
    *dc_only = false;
    LDAPDN parsed = nullptr;
    if (ldap_str2dn(base, &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || parsed == nullptr) {
        ldap_dnfree(parsed);
        return nullptr;
    }
    // Each component adds its value and one byte, for the dot after it or, for the last one, the
    // terminator. "corp", "example" and "com" give 5 + 8 + 4 = 17, which is "corp.example.com" and
    // its NUL.
    size_t length = 0;
    bool ok = true;
    for (size_t i = 0; parsed[i] != nullptr && ok; ++i) {
        const LDAPAVA *ava = parsed[i][0];
        // A component qualifies only as a single, non-empty "dc" value without NUL bytes; one with
        // a second value (dc=a+l=b) ends the loop and leaves no name.
        ok = parsed[i][1] == nullptr && ava->la_attr.bv_len == 2 &&
             strncasecmp(ava->la_attr.bv_val, "dc", 2) == 0 &&
             (ava->la_flags & LDAP_AVA_BINARY) == 0 && ava->la_value.bv_len > 0 &&
             memchr(ava->la_value.bv_val, '\0', ava->la_value.bv_len) == nullptr;
        length += ava->la_value.bv_len + 1;
    }
    // A NULL name with *dc_only true can thus only mean that this allocation failed, and
    // mapping_resolve relies on that.
    char *name = ok ? static_cast<char *>(malloc(length)) : nullptr;
    *dc_only = ok;
    if (name != nullptr) {
        char *at = name;
        for (size_t i = 0; parsed[i] != nullptr; ++i) {
            if (i > 0) *at++ = '.';
            memcpy(at, parsed[i][0]->la_value.bv_val, parsed[i][0]->la_value.bv_len);
            at += parsed[i][0]->la_value.bv_len;
        }
        *at = '\0';
    }
    ldap_dnfree(parsed);
    return name;
}

} /* namespace */

// Bit i of `classes` stands for mapping.groups[i], the same numbering membership_filter uses. With
// groups of kinds kDn, kName and kDnUid, a set of 7 is reduced to 5.
unsigned dn_group_classes(const Mapping &mapping, unsigned classes) {
    unsigned dn = 0;
    for (size_t i = 0; i < mapping.group_count; ++i) {
        if ((classes & (1u << i)) != 0 && mapping.groups[i].kind != MemberKind::kName) {
            dn |= 1u << i;
        }
    }
    return dn;
}

// Tells the two forms that resolve_one admits for the bind name apart: a user principal name does
// not parse as a DN. The test of `parsed` turns away an empty name, which parses to no components.
bool mapping_admin_is_dn(const Mapping *mapping) {
    LDAPDN parsed = nullptr;
    bool dn = mapping->admin_dn != nullptr &&
              ldap_str2dn(mapping->admin_dn, &parsed, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS &&
              parsed != nullptr;
    ldap_dnfree(parsed);
    return dn;
}

// Compares parsed components, not text, so spacing and letter case do not matter and a base can
// match only at a component boundary. A DN lies within itself.
bool dn_within(const char *dn, const char *base) {
    LDAPDN inner = nullptr;
    LDAPDN outer = nullptr;
    bool within = ldap_str2dn(dn, &inner, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS &&
                  ldap_str2dn(base, &outer, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS;
    size_t inner_count = rdn_count(inner);
    size_t outer_count = rdn_count(outer);
    within = within && inner_count >= outer_count;
    for (size_t i = 0; within && i < outer_count; ++i) {
        // Lines the two DNs up at their right ends, where the root is. For
        // "ou=corp,dc=example,dc=com" in "dc=example,dc=com" the counts are 3 and 2, so the
        // comparison starts at inner[1].
        LDAPRDN a = inner[inner_count - outer_count + i];
        LDAPRDN b = outer[i];
        size_t j = 0;
        for (; within && a[j] != nullptr && b[j] != nullptr; ++j) {
            within = same_text(a[j]->la_attr, b[j]->la_attr) &&
                     same_text(a[j]->la_value, b[j]->la_value);
        }
        // Both components must also end together, or "dc=com+l=x" would pass for "dc=com". Their
        // parts are compared by position.
        within = within && a[j] == nullptr && b[j] == nullptr;
    }
    ldap_dnfree(inner);
    ldap_dnfree(outer);
    return within;
}

Mapping *mapping_new() {
    Mapping *mapping = new (std::nothrow) Mapping;
    if (mapping == nullptr) return nullptr;
    mapping->user_scope = LDAP_SCOPE_SUBTREE;
    mapping->group_scope = LDAP_SCOPE_SUBTREE;
    // The defaults are copies, not literals, because mapping_free and clear_groups free these
    // fields whatever set them.
    mapping->user_class = strdup("inetOrgPerson");
    mapping->user_name = strdup("uid");
    mapping->group_name = strdup("cn");
    mapping->groups[0].object_class = strdup("groupOfNames");
    mapping->groups[0].attribute = strdup("member");
    mapping->groups[0].kind = MemberKind::kDn;
    // Set before the copies are checked, so that on a failure mapping_free reaches the half-filled
    // first group through clear_groups.
    mapping->group_count = 1;
    if (mapping->user_class == nullptr || mapping->user_name == nullptr ||
        mapping->group_name == nullptr || mapping->groups[0].object_class == nullptr ||
        mapping->groups[0].attribute == nullptr) {
        mapping_free(mapping);
        return nullptr;
    }
    return mapping;
}

void mapping_free(Mapping *mapping) {
    if (mapping == nullptr) return;
    // The mapping owns all of these texts, both templates and resolved values. A new text field
    // has to be added here, or it leaks; those still NULL do no harm.
    for (char *text :
         {mapping->admin_dn_template, mapping->domain_dn_template, mapping->user_base_template,
          mapping->group_base_template, mapping->credential_base_template, mapping->user_class,
          mapping->user_name, mapping->group_name, mapping->admin_dn, mapping->domain_dn,
          mapping->user_base, mapping->group_base, mapping->credential_base,
          mapping->ppolicy_default_template, mapping->ppolicy_default}) {
        free(text);
    }
    clear_groups(mapping);
    delete mapping;
}

// Resolves domain_dn first, as the defaults of the other parts are built from it, then the rest in
// table order up to the first failure. Parts resolved before a failure keep their new values.
uint32_t mapping_resolve(Mapping *mapping, const char *admin_id, const char *domain,
                         const char *base_dn, char **message) {
    // Escaping keeps an id or domain with a comma, such as "a,b", one value instead of letting it
    // add a component to the DN.
    char *admin = ldap_dn_value(admin_id);
    char *domain_value = ldap_dn_value(domain);
    bool dc_only = false;
    char *dns = dns_name(base_dn, &dc_only);
    // A missing DNS name is an error only when the base consists of DC= components. With another
    // base it merely makes %n unavailable, which resolve_one reports if a template uses it.
    uint32_t code = admin != nullptr && domain_value != nullptr && (dns != nullptr || !dc_only)
                        ? ZNADMIN_CODE_OK
                        : ZNADMIN_CODE_OUT_OF_MEMORY;
    const char *domain_template =
        mapping->domain_dn_template != nullptr ? mapping->domain_dn_template : kDefaultDomainDn;
    if (code == ZNADMIN_CODE_OK) {
        code = resolve_one("domain_dn", domain_template, admin, domain_value, base_dn, dns, true,
                           &mapping->domain_dn, message);
    }
    /* The defaults lie below the domain's entry, as in the built-in layout. */
    char *admin_default = code == ZNADMIN_CODE_OK
                              ? text_printf("cn=%s,ou=admins,%s", admin, mapping->domain_dn)
                              : nullptr;
    // For id "root" the default is "cn=root,ou=admins," followed by the domain's DN. It is built
    // even when a template replaces it, so this failure counts either way.
    if (code == ZNADMIN_CODE_OK && admin_default == nullptr) code = ZNADMIN_CODE_OUT_OF_MEMORY;
    const char *domain_default = mapping->domain_dn;
    struct Part {
        const char *key;
        const char *text;
        const char *fallback;
        bool within_base;
        char **out;
    } parts[] = {
        {"admin_dn", mapping->admin_dn_template, admin_default, false, &mapping->admin_dn},
        {"user_base", mapping->user_base_template, domain_default, true, &mapping->user_base},
        {"group_base", mapping->group_base_template, domain_default, true, &mapping->group_base},
        {"credential_base", mapping->credential_base_template, nullptr, true,
         &mapping->credential_base},
        /* The policy may live anywhere in the directory, as slapd's own. */
        {"ppolicy_default", mapping->ppolicy_default_template, nullptr, false,
         &mapping->ppolicy_default},
    };
    for (const Part &part : parts) {
        if (code != ZNADMIN_CODE_OK) break;
        const char *text = part.text;
        // Passing a default through substitute would expand it twice: a domain named "a%b" would
        // have the base DN put into its name.
        if (text == nullptr && part.fallback != nullptr) {
            /* A default is a DN already: copy it as it is, no escapes. */
            free(*part.out);
            *part.out = strdup(part.fallback);
            if (*part.out == nullptr) code = ZNADMIN_CODE_OUT_OF_MEMORY;
            continue;
        }
        // Only credential_base and ppolicy_default come here, having no default; leaving them out
        // is no error.
        if (text == nullptr) continue;
        /* In a user principal name the id is used as it is, not DN-escaped. */
        bool principal = part.out == &mapping->admin_dn && !strchr(text, '=');
        code = resolve_one(part.key, text, principal ? admin_id : admin, domain_value, base_dn, dns,
                           part.within_base, part.out, message);
    }
    // Only the working copies are freed. domain_default is not among them, as it points at the
    // mapping's own domain_dn.
    free(dns);
    free(admin_default);
    free(admin);
    free(domain_value);
    return code;
}

// True only strictly below the domain's entry: dn_within accepts equal DNs, and the reversed
// second test rules that case out. A user principal name does not parse as a DN, so it gives
// false.
bool mapping_admin_in_domain(const Mapping *mapping) {
    return mapping->admin_dn != nullptr && mapping->domain_dn != nullptr &&
           dn_within(mapping->admin_dn, mapping->domain_dn) &&
           !dn_within(mapping->domain_dn, mapping->admin_dn);
}

} /* namespace directory */
} /* namespace vxadmin */
