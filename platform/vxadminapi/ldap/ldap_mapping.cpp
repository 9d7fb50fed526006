/*
 * The mapping file and the resolution of its templates (ldap_mapping.h).
 */
#include "ldap_mapping.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>
#include <new>

#include <ldap.h>

#include "ldap_text.h"
#include "vxadminapi_codes.h"

namespace vxadmin {
namespace directory {
namespace {

// Used when the mapping has no domain_dn key: domain "sales" with base "dc=example,dc=com" gives
// "ou=sales,dc=example,dc=com".
constexpr char kDefaultDomainDn[] = "ou=%d,%b";

/* ------------------------------------------------------------ checks */

/* An attribute descriptor (RFC 4512 keystring or numericoid): safe to place
 * in a filter as it is. */
bool is_descriptor(const char *text) {
    if (*text == '\0' || strlen(text) > 128) return false;
    if (isdigit(static_cast<unsigned char>(*text))) {
        // Tracks whether the last character was a digit, so a dot must follow a digit and the text
        // must end in one: "2.5.4" passes, while "2..5" and "2.5." fail.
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
    if (!isalpha(static_cast<unsigned char>(*text))) return false;
    for (const char *c = text; *c != '\0'; ++c) {
        if (!isalnum(static_cast<unsigned char>(*c)) && *c != '-') return false;
    }
    return true;
}

/* The escapes a template of `key` may use: %d, %b, %%, and %a in the bind
 * DN only. */
bool template_ok(const char *text, bool admin, char *bad) {
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c != '%') continue;
        // At the end of the text this is the terminator, so *bad becomes '\0'; parse_template
        // tells a lone '%' from an unknown escape by that.
        char next = c[1];
        if (next == 'd' || next == 'b' || next == '%' || (admin && next == 'a')) {
            // Steps over the escape's second character, so "%%d" reads as a literal percent sign
            // followed by a plain d, not as a second escape.
            ++c;
            continue;
        }
        *bad = next;
        return false;
    }
    return true;
}

/* The template with its escapes replaced; the values are used as given. */
char *substitute(const char *text, const char *admin, const char *domain, const char *base) {
    // The first pass measures and the second copies. Both must take the same branch for each
    // character, or the copy would overrun the buffer. Inserted values are not scanned again, so a
    // percent sign inside a domain or id stays as it is.
    size_t length = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c == '%' && c[1] != '\0') {
            ++c;
            // With an admin of 5 characters and a base of 17, "cn=%a,%b" needs 3 + 5 + 1 + 17 = 26
            // characters, plus the terminator.
            length += *c == 'a'   ? strlen(admin)
                      : *c == 'd' ? strlen(domain)
                      : *c == 'b' ? strlen(base)
                                  : 1;
        } else {
            ++length;
        }
    }
    char *out = static_cast<char *>(malloc(length + 1));
    if (out == nullptr) return nullptr;
    char *at = out;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c == '%' && c[1] != '\0') {
            ++c;
            const char *value = *c == 'a' ? admin : *c == 'd' ? domain : *c == 'b' ? base : "%";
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

bool same_text(const struct berval &a, const struct berval &b) {
    // The lengths are compared first because strncasecmp looks at no more than a.bv_len characters
    // and would otherwise accept a value of which a is just a prefix.
    return a.bv_len == b.bv_len && strncasecmp(a.bv_val, b.bv_val, a.bv_len) == 0;
}

// Counts up to the terminating null entry. A null DN counts as 0, which lets dn_within call this
// even when a parse failed.
size_t rdn_count(LDAPDN dn) {
    size_t count = 0;
    while (dn != nullptr && dn[count] != nullptr) ++count;
    return count;
}

/* ------------------------------------------------------------ the file */

struct Key {
    const char *name;
    int line; /* where it was given, 0 when not yet */
};

// The values index kKeyNames and the array of line numbers in mapping_read, so a new key goes in
// at the same position here and in kKeyNames, before kKeyCount, and needs a case in apply.
enum KeyIndex {
    kAdminDn,
    kDomainDn,
    kUserBase,
    kUserScope,
    kUserClass,
    kUserName,
    kGroupBase,
    kGroupScope,
    kGroupClass,
    kGroupName,
    kNestedGroups,
    kLockout,
    kCredentialBase,
    kKeyCount
};

const char *const kKeyNames[kKeyCount] = {
    "admin_dn",      "domain_dn",  "user_base",       "user_scope",  "user_class",
    "user_name",     "group_base", "group_scope",     "group_class", "group_name",
    "nested_groups", "lockout",    "credential_base",
};

/* Sets *slot to a copy of `value`; false when out of memory. */
bool keep(char **slot, const char *value) {
    // The copy is made before the old text is freed, so running out of memory leaves the slot with
    // its previous valid value. The copy is needed because `value` points into the line buffer
    // that mapping_read reuses.
    char *copy = strdup(value);
    if (copy == nullptr) return false;
    free(*slot);
    *slot = copy;
    return true;
}

// Matches the exact lower-case words and leaves *scope untouched when it returns false.
bool parse_scope(const char *value, int *scope) {
    if (strcmp(value, "sub") == 0) {
        *scope = LDAP_SCOPE_SUBTREE;
    } else if (strcmp(value, "one") == 0) {
        *scope = LDAP_SCOPE_ONELEVEL;
    } else {
        return false;
    }
    return true;
}

/* One or more class names separated by blanks, each at most once. */
bool parse_group_classes(const char *value, unsigned *classes, GroupClass *first) {
    // Collects the bits seen so far: "posixGroup groupOfNames" sets *first to kPosixGroup (4) and
    // ends with 4 | 1 = 5 in *classes. *classes is written only on success, but *first may already
    // be set when a later name fails.
    unsigned found = 0;
    const char *at = value;
    while (*at != '\0') {
        while (*at == ' ' || *at == '\t') ++at;
        if (*at == '\0') break;
        size_t length = strcspn(at, " \t");
        unsigned bit = 0;
        // The length test makes the whole word match; without it a short word such as "group"
        // would compare equal over its own length.
        if (length == 12 && strncasecmp(at, "groupOfNames", length) == 0) {
            bit = kGroupOfNames;
        } else if (length == 18 && strncasecmp(at, "groupOfUniqueNames", length) == 0) {
            bit = kGroupOfUniqueNames;
        } else if (length == 10 && strncasecmp(at, "posixGroup", length) == 0) {
            bit = kPosixGroup;
        }
        // Rejects both an unknown name and one already in the list.
        if (bit == 0 || (found & bit) != 0) return false;
        if (found == 0) *first = static_cast<GroupClass>(bit);
        found |= bit;
        at += length;
    }
    if (found == 0) return false;
    *classes = found;
    return true;
}

bool parse_count(const char *value, int *count) {
    // strtol itself would accept leading blanks and a sign; demanding a digit first rules out
    // "+3", "-1" and an empty value.
    if (!isdigit(static_cast<unsigned char>(*value))) return false;
    char *end = nullptr;
    // strtol reports overflow only through errno, so an old value must be cleared first. The test
    // below then rejects trailing text such as "3x", overflow, and depths above kMaxNestedGroups.
    errno = 0;
    long number = strtol(value, &end, 10);
    if (*end != '\0' || errno != 0 || number < 0 || number > kMaxNestedGroups) return false;
    *count = static_cast<int>(number);
    return true;
}

/* A DN template: only the allowed escapes, and a DN once substituted. */
bool parse_template(const char *value, bool admin, char **slot, char **why) {
    char bad = 0;
    if (!template_ok(value, admin, &bad)) {
        *why = bad == '\0' ? text_printf("a lone '%%' at its end")
                           : text_printf("'%%%c' is not one of %s", bad,
                                         admin ? "%a, %d, %b, %%" : "%d, %b, %%");
        return false;
    }
    // The real administrator, domain and base are not known while the file is read, so the syntax
    // is tried with sample values: "ou=people,%b" becomes "ou=people,dc=example,dc=com". This lets
    // a malformed template be reported with its line number; resolve_one parses again with the
    // real values.
    char *sample = substitute(value, "admin", "domain", "dc=example,dc=com");
    LDAPDN parsed = nullptr;
    bool valid = sample != nullptr &&
                 ldap_str2dn(sample, &parsed, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS &&
                 parsed != nullptr;
    ldap_dnfree(parsed);
    free(sample);
    if (!valid) {
        *why = text_printf("'%s' is not a distinguished name", value);
        return false;
    }
    // Stores the template itself, not the sample, since mapping_resolve substitutes into it later.
    if (!keep(slot, value)) {
        *why = nullptr;
        return false;
    }
    return true;
}

/* Applies one "key value" pair; false with *why (NULL: out of memory). */
bool apply(Mapping *mapping, KeyIndex key, const char *value, char **why) {
    *why = nullptr;
    // Only the scope and lockout cases use this flag; the others return directly.
    bool ok = true;
    switch (key) {
        case kAdminDn:
            return parse_template(value, true, &mapping->admin_dn_template, why);
        case kDomainDn:
            return parse_template(value, false, &mapping->domain_dn_template, why);
        case kUserBase:
            return parse_template(value, false, &mapping->user_base_template, why);
        case kGroupBase:
            return parse_template(value, false, &mapping->group_base_template, why);
        case kCredentialBase:
            return parse_template(value, false, &mapping->credential_base_template, why);
        case kUserScope:
            ok = parse_scope(value, &mapping->user_scope);
            break;
        case kGroupScope:
            ok = parse_scope(value, &mapping->group_scope);
            break;
        case kUserClass:
        case kUserName:
        case kGroupName: {
            // These names go into search filters unescaped, so anything but a plain descriptor is
            // refused before it is stored.
            if (!is_descriptor(value)) {
                *why = text_printf("'%s' is not an attribute or class name", value);
                return false;
            }
            char **slot = key == kUserClass  ? &mapping->user_class
                          : key == kUserName ? &mapping->user_name
                                             : &mapping->group_name;
            // If this fails, *why is still NULL, which the caller reads as out of memory.
            return keep(slot, value);
        }
        case kGroupClass:
            if (!parse_group_classes(value, &mapping->group_classes, &mapping->first_group_class)) {
                *why = text_printf(
                    "'%s' is not a list of groupOfNames, groupOfUniqueNames and "
                    "posixGroup",
                    value);
                return false;
            }
            return true;
        case kNestedGroups:
            if (!parse_count(value, &mapping->nested_groups)) {
                *why = text_printf("'%s' is not a depth from 0 to %d", value, kMaxNestedGroups);
                return false;
            }
            return true;
        case kLockout:
            if (strcmp(value, "attribute") == 0) {
                mapping->lockout = Lockout::kAttribute;
            } else if (strcmp(value, "ppolicy") == 0) {
                mapping->lockout = Lockout::kPpolicy;
            } else {
                ok = false;
            }
            if (!ok) {
                *why = text_printf("'%s' is neither 'attribute' nor 'ppolicy'", value);
                return false;
            }
            return true;
        // Not a key; mapping_read rejects this index before calling.
        case kKeyCount:
            break;
    }
    // Only the two scope keys can arrive here with ok false, so the message can name their two
    // words.
    if (!ok) *why = text_printf("'%s' is neither 'sub' nor 'one'", value);
    return ok;
}

/* Strips blanks and the line end from both ends, in place. */
char *trim(char *text) {
    while (*text == ' ' || *text == '\t') ++text;
    // Blanks at the front are skipped by moving the pointer, so the result may lie inside the
    // caller's buffer and must not be freed. The end is cut by writing terminators, which also
    // removes "\r\n".
    size_t length = strlen(text);
    while (length > 0 && strchr(" \t\r\n", text[length - 1]) != nullptr) text[--length] = '\0';
    return text;
}

// Takes ownership of `why` and frees it. Callers pass the result of text_printf straight in, so a
// NULL here means that the text could not be allocated.
uint32_t line_error(const char *path, int line, char *why, char **message) {
    if (why == nullptr) return ZNADMIN_CODE_OUT_OF_MEMORY;
    *message = text_printf("ZNADMIN_LDAP_CONFIG file %s, line %d: %s", path, line, why);
    free(why);
    return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
}

/* Resolves one template into *out and checks that it lies within the base
 * DN. */
uint32_t resolve_one(const char *key, const char *text, const char *admin, const char *domain,
                     const char *base, bool within_base, char **out, char **message) {
    // Drops the DN of an earlier resolution, so a mapping can be resolved again without a leak. If
    // a check below fails, the rejected DN stays in *out and is freed by mapping_free or the next
    // resolution.
    free(*out);
    *out = substitute(text, admin, domain, base);
    if (*out == nullptr) return ZNADMIN_CODE_OUT_OF_MEMORY;
    LDAPDN parsed = nullptr;
    // parse_template only proved the template with sample values; the real base or domain may
    // still give a text that does not parse.
    bool valid = ldap_str2dn(*out, &parsed, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS;
    ldap_dnfree(parsed);
    if (!valid) {
        *message = text_printf(
            "ZNADMIN_LDAP_CONFIG: %s gives '%s', which is not a "
            "distinguished name",
            key, *out);
        return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    }
    // With base "dc=example,dc=com", a user_base of "ou=people,dc=other" parses but is refused
    // here.
    if (within_base && !dn_within(*out, base)) {
        *message = text_printf(
            "ZNADMIN_LDAP_CONFIG: %s gives '%s', which lies outside the base "
            "DN '%s' of ZNADMIN_REGISTRY",
            key, *out, base);
        return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    }
    return ZNADMIN_CODE_OK;
}

} /* namespace */

// Compares parsed DNs rather than strings, so a base that is merely a textual suffix of another
// component does not match, and spacing between components makes no difference.
bool dn_within(const char *dn, const char *base) {
    LDAPDN inner = nullptr;
    LDAPDN outer = nullptr;
    bool within = ldap_str2dn(dn, &inner, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS &&
                  ldap_str2dn(base, &outer, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS;
    size_t inner_count = rdn_count(inner);
    size_t outer_count = rdn_count(outer);
    // A DN with fewer components than the base cannot lie below it; this check also keeps the
    // unsigned subtraction in the loop from wrapping around.
    within = within && inner_count >= outer_count;
    for (size_t i = 0; within && i < outer_count; ++i) {
        // Components run from the entry up to the root, so the base is matched against the tail:
        // for "uid=ann,ou=people,dc=example,dc=com" and "dc=example,dc=com", i = 0 compares
        // inner[4 - 2 + 0], the first dc, with outer[0].
        LDAPRDN a = inner[inner_count - outer_count + i];
        LDAPRDN b = outer[i];
        size_t j = 0;
        // A component can hold several type and value pairs joined by '+'. They are compared by
        // position.
        for (; within && a[j] != nullptr && b[j] != nullptr; ++j) {
            within = same_text(a[j]->la_attr, b[j]->la_attr) &&
                     same_text(a[j]->la_value, b[j]->la_value);
        }
        // Both lists must end together, otherwise "cn=a+uid=b" would match "cn=a".
        within = within && a[j] == nullptr && b[j] == nullptr;
    }
    ldap_dnfree(inner);
    ldap_dnfree(outer);
    return within;
}

Mapping *mapping_new() {
    Mapping *mapping = new (std::nothrow) Mapping;
    if (mapping == nullptr) return nullptr;
    // The scopes have no initializers in the struct, so they hold no defined value until set here.
    mapping->user_scope = LDAP_SCOPE_SUBTREE;
    mapping->group_scope = LDAP_SCOPE_SUBTREE;
    mapping->user_class = strdup("inetOrgPerson");
    mapping->user_name = strdup("uid");
    mapping->group_name = strdup("cn");
    if (mapping->user_class == nullptr || mapping->user_name == nullptr ||
        mapping->group_name == nullptr) {
        // Works on a half-filled mapping, since the pointers not yet set are null and free ignores
        // those.
        mapping_free(mapping);
        return nullptr;
    }
    return mapping;
}

void mapping_free(Mapping *mapping) {
    if (mapping == nullptr) return;
    // Lists every owned text of the struct; a new char pointer field must be added here too, or it
    // leaks.
    for (char *text :
         {mapping->admin_dn_template, mapping->domain_dn_template, mapping->user_base_template,
          mapping->group_base_template, mapping->credential_base_template, mapping->user_class,
          mapping->user_name, mapping->group_name, mapping->admin_dn, mapping->domain_dn,
          mapping->user_base, mapping->group_base, mapping->credential_base}) {
        free(text);
    }
    delete mapping;
}

// Stops at the first bad line. Settings from earlier lines stay in the mapping, which remains the
// caller's to free, also on failure.
uint32_t mapping_read(const char *path, Mapping *mapping, char **message) {
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        *message = text_printf("ZNADMIN_LDAP_CONFIG names %s, which cannot be read: %s", path,
                               strerror(errno));
        return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    }
    // Holds the line on which each key was given. Lines count from 1, so 0 means not given yet.
    int given[kKeyCount] = {};
    char *buffer = nullptr;
    size_t capacity = 0;
    int line = 0;
    uint32_t code = ZNADMIN_CODE_OK;
    while (code == ZNADMIN_CODE_OK) {
        // getline returns -1 at the end of the file as well as on failure, so errno is cleared to
        // recognize ENOMEM from this call.
        errno = 0;
        ssize_t got = getline(&buffer, &capacity, file);
        if (got < 0) {
            if (errno == ENOMEM) code = ZNADMIN_CODE_OUT_OF_MEMORY;
            break;
        }
        ++line;
        // The string functions below stop at a NUL and would silently ignore the rest of the line.
        if (memchr(buffer, '\0', static_cast<size_t>(got)) != nullptr) {
            code = line_error(path, line, text_printf("it holds a NUL byte"), message);
            break;
        }
        char *text = trim(buffer);
        // A '#' counts as a comment only at the start of the trimmed line; further on it belongs
        // to the value.
        if (*text == '\0' || *text == '#') continue;
        size_t key_length = strcspn(text, " \t");
        char *value = text + key_length;
        // Ends the key in place and moves to what follows: "user_base  ou=people,%b" splits into
        // "user_base" and, once trimmed, "ou=people,%b". On a line with only a key, value stays on
        // the terminator and is reported as missing.
        if (*value != '\0') *value++ = '\0';
        value = trim(value);
        int key = 0;
        while (key < kKeyCount && strcmp(kKeyNames[key], text) != 0) ++key;
        if (key == kKeyCount) {
            code = line_error(path, line, text_printf("unknown key '%s'", text), message);
        } else if (given[key] != 0) {
            code = line_error(path, line,
                              text_printf("%s was given already on line %d", text, given[key]),
                              message);
        } else if (*value == '\0') {
            code = line_error(path, line, text_printf("%s has no value", text), message);
        } else {
            char *why = nullptr;
            if (!apply(mapping, static_cast<KeyIndex>(key), value, &why)) {
                code = why == nullptr
                           ? ZNADMIN_CODE_OUT_OF_MEMORY
                           : line_error(path, line, text_printf("bad value for %s: %s", text, why),
                                        message);
                // line_error frees only the text built around `why`, so the inner text is freed
                // here.
                free(why);
            }
            given[key] = line;
        }
    }
    free(buffer);
    fclose(file);
    return code;
}

uint32_t mapping_resolve(Mapping *mapping, const char *admin_id, const char *domain,
                         const char *base_dn, char **message) {
    // The escaped forms keep a comma in an id or domain from starting a new DN component. base_dn
    // is a whole DN already and is substituted as it is.
    char *admin = ldap_dn_value(admin_id);
    char *domain_value = ldap_dn_value(domain);
    uint32_t code =
        admin != nullptr && domain_value != nullptr ? ZNADMIN_CODE_OK : ZNADMIN_CODE_OUT_OF_MEMORY;
    const char *domain_template =
        mapping->domain_dn_template != nullptr ? mapping->domain_dn_template : kDefaultDomainDn;
    if (code == ZNADMIN_CODE_OK) {
        // The domain's DN comes first because the defaults of admin_dn, user_base and group_base
        // are built from it.
        code = resolve_one("domain_dn", domain_template, admin, domain_value, base_dn, true,
                           &mapping->domain_dn, message);
    }
    /* The defaults lie below the domain's entry, as in the built-in layout. */
    char *admin_default = code == ZNADMIN_CODE_OK
                              ? text_printf("cn=%s,ou=admins,%s", admin, mapping->domain_dn)
                              : nullptr;
    if (code == ZNADMIN_CODE_OK && admin_default == nullptr) code = ZNADMIN_CODE_OUT_OF_MEMORY;
    // Borrowed from the mapping and read only after resolve_one, which replaces the pointer.
    const char *domain_default = mapping->domain_dn;
    // admin_dn alone may lie outside the base DN, so an administrator from elsewhere in the
    // directory can bind. credential_base has no fallback.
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
    };
    for (const Part &part : parts) {
        if (code != ZNADMIN_CODE_OK) break;
        const char *text = part.text;
        if (text == nullptr && part.fallback != nullptr) {
            /* A default is a DN already: copy it as it is, no escapes. */
            free(*part.out);
            *part.out = strdup(part.fallback);
            if (*part.out == nullptr) code = ZNADMIN_CODE_OUT_OF_MEMORY;
            continue;
        }
        // Only credential_base gets here without a text; it stays NULL, meaning that credentials
        // live below their users.
        if (text == nullptr) continue;
        code = resolve_one(part.key, text, admin, domain_value, base_dn, part.within_base, part.out,
                           message);
    }
    // Reached on success and failure alike; whichever of these was never allocated is null, which
    // free accepts.
    free(admin_default);
    free(admin);
    free(domain_value);
    return code;
}

bool mapping_admin_in_domain(const Mapping *mapping) {
    // dn_within also accepts equal DNs, so the reverse test excludes an administrator that is the
    // domain's entry itself. A mapping not yet resolved gives false.
    return mapping->admin_dn != nullptr && mapping->domain_dn != nullptr &&
           dn_within(mapping->admin_dn, mapping->domain_dn) &&
           !dn_within(mapping->domain_dn, mapping->admin_dn);
}

} /* namespace directory */
} /* namespace vxadmin */
