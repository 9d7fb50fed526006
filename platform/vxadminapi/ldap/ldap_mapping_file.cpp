/*
 * Reading the mapping file (ldap_mapping.h): its keys and their values,
 * each error named by its line, and the group classes settled once the
 * whole file is read.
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

#include <ldap.h>

#include "ldap_mapping_parts.h"
#include "ldap_text.h"
#include "vxadminapi_codes.h"

namespace vxadmin {
namespace directory {
namespace {

/* ------------------------------------------------------------ the file */

struct Key {
    const char *name;
    int line; /* where it was given, 0 when not yet */
};

// The values index both kKeyNames and the given array of mapping_read, which also casts a found
// index back to KeyIndex for apply. A new key therefore needs an enumerator before kKeyCount, its
// name at the same position in kKeyNames, and a case in apply.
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
    kGroupMember,
    kPasswordChange,
    kCredentialRdn,
    kPpolicyDefault,
    kKeyCount
};

// Kept in the order of KeyIndex: group_member, for example, stands at index 13, the value of
// kGroupMember. An entry left out would shift the later names onto the wrong keys and leave a null
// pointer at the end, which the strcmp search in mapping_read would follow.
const char *const kKeyNames[kKeyCount] = {
    "admin_dn",       "domain_dn",       "user_base",       "user_scope",   "user_class",
    "user_name",      "group_base",      "group_scope",     "group_class",  "group_name",
    "nested_groups",  "lockout",         "credential_base", "group_member", "password_change",
    "credential_rdn", "ppolicy_default",
};

/* Sets *slot to a copy of `value`; false when out of memory. */
bool keep(char **slot, const char *value) {
    // The copy is made before the old text is freed, so a failed strdup leaves the slot with its
    // former, still valid value.
    char *copy = strdup(value);
    if (copy == nullptr) return false;
    free(*slot);
    *slot = copy;
    return true;
}

// Matches the exact lower-case words only. For anything else *scope keeps its value, and apply
// words the message for both scope keys.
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

/* The next blank-separated word of *at, as [start, start + length); false
 * at the end. */
bool next_word(const char **at, const char **start, size_t *length) {
    while (**at == ' ' || **at == '\t') ++*at;
    // A word is not NUL-terminated, as it points into the caller's text. Callers must use the
    // length, either by comparing it or through word_copy.
    if (**at == '\0') return false;
    *start = *at;
    *length = strcspn(*at, " \t");
    *at += *length;
    return true;
}

/* A copy of a word, or NULL when out of memory. */
char *word_copy(const char *start, size_t length) {
    char *copy = static_cast<char *>(malloc(length + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, start, length);
    copy[length] = '\0';
    return copy;
}

/* One or more class names separated by blanks, each at most once; their
 * membership attributes are settled when the whole file is read
 * (settle_groups). */
bool parse_group_classes(const char *value, Mapping *mapping, char **why) {
    // A group_class line replaces the class list instead of adding to it, so the mapping's groups
    // are cleared before the first word is stored.
    clear_groups(mapping);
    const char *at = value;
    const char *start = nullptr;
    size_t length = 0;
    while (next_word(&at, &start, &length)) {
        char *name = word_copy(start, length);
        // *why is still NULL here, as apply set it, and that is how running out of memory is told
        // from a bad value.
        if (name == nullptr) return false;
        bool repeated = false;
        // Compared without regard to case, as LDAP class names are: "group Group" is refused as a
        // repeat. The same comparison later matches the group_member lines and the built-in
        // classes.
        for (size_t i = 0; i < mapping->group_count && !repeated; ++i) {
            repeated = strcasecmp(mapping->groups[i].object_class, name) == 0;
        }
        // The count is tested before the store below, so a ninth class is refused and never
        // written past groups[7]. The message tests the conditions in the same order, so a word
        // that is no class name is reported as that first.
        if (!is_descriptor(name) || repeated || mapping->group_count == kMaxGroupClasses) {
            *why = !is_descriptor(name) ? text_printf("'%s' is not a class name", name)
                   : repeated           ? text_printf("class '%s' is listed twice", name)
                                        : text_printf("more than %zu classes", kMaxGroupClasses);
            // Freed only after the message has been formatted from it. Classes stored earlier stay
            // in the mapping and are released with it.
            free(name);
            return false;
        }
        // The mapping takes over the copy. The attribute is not set here; settle_groups fills it
        // in, so the list is not ready for use until then.
        mapping->groups[mapping->group_count++].object_class = name;
    }
    return true;
}

/* The classes whose membership attribute needs no group_member line. */
struct BuiltinGroup {
    const char *object_class;
    const char *attribute;
    MemberKind kind;
};
// settle_groups consults this table only for a class without a group_member line, so a line for
// posixGroup, say, overrides both the attribute and the kind given here.
constexpr BuiltinGroup kBuiltinGroups[] = {
    {"groupOfNames", "member", MemberKind::kDn},
    {"groupOfUniqueNames", "uniqueMember", MemberKind::kDnUid},
    {"posixGroup", "memberUid", MemberKind::kName},
    {"group", "member", MemberKind::kDn}, /* Active Directory */
};

/* A group_member line: "CLASS ATTRIBUTE dn|dn-uid|name". */
struct MemberRule {
    // Both texts come from malloc, and the struct has no destructor: a plain copy shares them, so
    // exactly one holder may free them.
    char *object_class = nullptr;
    char *attribute = nullptr;
    MemberKind kind = MemberKind::kDn;
    // The line is kept because a rule for an unlisted class is only found out in settle_groups,
    // after the file has been closed.
    int line = 0;
};

// Splits the value into exactly three words, then checks the kind before copying anything. On
// failure the rule may hold one or both copies, which the caller must free; *why stays NULL when
// memory ran out.
bool parse_member_rule(const char *value, MemberRule *rule, char **why) {
    const char *at = value;
    const char *start[3] = {};
    size_t length[3] = {};
    size_t words = 0;
    const char *extra = nullptr;
    size_t extra_length = 0;
    while (words < 3 && next_word(&at, &start[words], &length[words])) ++words;
    // Trying for a fourth word is what catches surplus text: "team member dn x" fails here just as
    // "team member" does.
    if (words < 3 || next_word(&at, &extra, &extra_length)) {
        *why = text_printf("'%s' is not 'CLASS ATTRIBUTE dn|dn-uid|name'", value);
        return false;
    }
    const char *kind = start[2];
    // The length is compared as well because the words are not terminated. With strncmp alone,
    // "dn-uid" would match "dn" on its first two characters and get the wrong kind.
    if (length[2] == 2 && strncmp(kind, "dn", 2) == 0) {
        rule->kind = MemberKind::kDn;
    } else if (length[2] == 6 && strncmp(kind, "dn-uid", 6) == 0) {
        rule->kind = MemberKind::kDnUid;
    } else if (length[2] == 4 && strncmp(kind, "name", 4) == 0) {
        rule->kind = MemberKind::kName;
    } else {
        *why =
            text_printf("'%.*s' is none of dn, dn-uid and name", static_cast<int>(length[2]), kind);
        return false;
    }
    rule->object_class = word_copy(start[0], length[0]);
    rule->attribute = word_copy(start[1], length[1]);
    if (rule->object_class == nullptr || rule->attribute == nullptr) return false;
    // The class and the attribute both end up in search filters unescaped, so neither may hold
    // anything beyond a plain name.
    for (const char *name : {rule->object_class, rule->attribute}) {
        if (!is_descriptor(name)) {
            *why = text_printf("'%s' is not an attribute or class name", name);
            return false;
        }
    }
    return true;
}

bool parse_count(const char *value, int *count) {
    if (strcmp(value, "in_chain") == 0) return false; /* handled by the caller */
    // strtol would skip leading white space and take a sign, so the first character must be a
    // digit: "+3" and "-1" are refused here.
    if (!isdigit(static_cast<unsigned char>(*value))) return false;
    char *end = nullptr;
    errno = 0;
    long number = strtol(value, &end, 10);
    // The end test refuses trailing text such as "3x", and errno catches a number too large for
    // long. The range then admits 0 to 64, so "65" fails.
    if (*end != '\0' || errno != 0 || number < 0 || number > kMaxNestedGroups) return false;
    *count = static_cast<int>(number);
    return true;
}

/* A DN template: only the allowed escapes, and a DN once substituted. */
bool parse_template(const char *value, bool admin, char **slot, char **why) {
    // template_ok reports the offending escape letter through this; a value still 0 after a
    // failure means that the text ended in a lone '%'.
    char bad = 0;
    if (!template_ok(value, admin, &bad)) {
        *why = bad == '\0' ? text_printf("a lone '%%' at its end")
                           : text_printf("'%%%c' is not one of %s", bad,
                                         admin ? "%a, %d, %b, %n, %%" : "%d, %b, %n, %%");
        return false;
    }
    // Whether a template makes a DN shows only after substitution, so it is tried with sample
    // values: "cn=%a,%b" becomes "cn=admin,dc=example,dc=com". The sample is thrown away; the
    // template itself is what gets stored.
    char *sample = substitute(value, "admin", "domain", "dc=example,dc=com");
    LDAPDN parsed = nullptr;
    // ldap_str2dn succeeds on an empty string but gives a NULL DN, hence the separate test of
    // parsed.
    bool valid = sample != nullptr &&
                 ldap_str2dn(sample, &parsed, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS &&
                 parsed != nullptr;
    ldap_dnfree(parsed);
    /* The bind name may also be a user principal name, as Active Directory
     * takes it: name@dns.domain, without '=' or blanks. */
    bool principal = admin && sample != nullptr && !valid && is_principal(sample);
    free(sample);
    if (!valid && !principal) {
        *why = admin ? text_printf("'%s' is neither a distinguished name nor a user principal name",
                                   value)
                     : text_printf("'%s' is not a distinguished name", value);
        return false;
    }
    // A NULL *why tells apply's caller that memory ran out, not that the value was bad.
    if (!keep(slot, value)) {
        *why = nullptr;
        return false;
    }
    return true;
}

/* Applies one "key value" pair; false with *why (NULL: out of memory). */
bool apply(Mapping *mapping, KeyIndex key, const char *value, char **why) {
    *why = nullptr;
    // Only the two scope keys can leave the switch with ok false, so the message after it can
    // speak of 'sub' and 'one'. The other keys return from their own case.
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
        case kPpolicyDefault:
            return parse_template(value, false, &mapping->ppolicy_default_template, why);
        case kUserScope:
            ok = parse_scope(value, &mapping->user_scope);
            break;
        case kGroupScope:
            ok = parse_scope(value, &mapping->group_scope);
            break;
        case kUserClass:
        case kUserName:
        case kGroupName: {
            // Tested ahead of is_descriptor so that an OID gets a message saying what to write
            // instead of the general one.
            if (is_oid(value)) {
                *why = text_printf("'%s' is an OID: give the name, which the server answers with",
                                   value);
                return false;
            }
            if (!is_descriptor(value)) {
                *why = text_printf("'%s' is not an attribute or class name", value);
                return false;
            }
            char **slot = key == kUserClass  ? &mapping->user_class
                          : key == kUserName ? &mapping->user_name
                                             : &mapping->group_name;
            return keep(slot, value);
        }
        case kGroupClass:
            return parse_group_classes(value, mapping, why);
        case kNestedGroups:
            // The word selects the one-search method, so no depth applies and nested_groups is set
            // to 0. A number leaves nested_in_chain as it was.
            if (strcmp(value, "in_chain") == 0) {
                mapping->nested_in_chain = true;
                mapping->nested_groups = 0;
                return true;
            }
            if (!parse_count(value, &mapping->nested_groups)) {
                *why = text_printf("'%s' is neither a depth from 0 to %d nor 'in_chain'", value,
                                   kMaxNestedGroups);
                return false;
            }
            return true;
        case kLockout: {
            struct {
                const char *name;
                Lockout mode;
            } const modes[] = {{"attribute", Lockout::kAttribute},
                               {"ppolicy", Lockout::kPpolicy},
                               {"active-directory", Lockout::kActiveDirectory},
                               {"nsaccountlock", Lockout::kNsAccountLock}};
            // The names must match exactly, case included. With no match the lockout mode is left
            // alone and the line fails, so a misspelt mode cannot pass as the default one.
            for (const auto &mode : modes) {
                if (strcmp(value, mode.name) == 0) {
                    mapping->lockout = mode.mode;
                    return true;
                }
            }
            *why = text_printf(
                "'%s' is none of attribute, ppolicy, active-directory and nsaccountlock", value);
            return false;
        }
        case kPasswordChange:
            if (strcmp(value, "extended") == 0) {
                mapping->password_change = PasswordChange::kExtended;
            } else if (strcmp(value, "unicodepwd") == 0) {
                mapping->password_change = PasswordChange::kUnicodePwd;
            } else {
                *why = text_printf("'%s' is neither 'extended' nor 'unicodepwd'", value);
                return false;
            }
            return true;
        case kCredentialRdn:
            if (strcmp(value, "attributes") == 0) {
                mapping->credential_rdn = CredentialRdn::kAttributes;
            } else if (strcmp(value, "cn") == 0) {
                mapping->credential_rdn = CredentialRdn::kCn;
            } else {
                *why = text_printf("'%s' is neither 'attributes' nor 'cn'", value);
                return false;
            }
            return true;
        case kGroupMember: /* read by mapping_read itself */
        // mapping_read sends a group_member line with a value to parse_member_rule and reports one
        // without a value itself, so neither of these reaches apply.
        case kKeyCount:
            break;
    }
    if (!ok) *why = text_printf("'%s' is neither 'sub' nor 'one'", value);
    return ok;
}

/* Strips blanks and the line end from both ends, in place. */
char *trim(char *text) {
    while (*text == ' ' || *text == '\t') ++text;
    // The result may start later than the buffer passed in, so it must not be given to free or
    // getline; mapping_read keeps the original pointer for both.
    size_t length = strlen(text);
    while (length > 0 && strchr(" \t\r\n", text[length - 1]) != nullptr) text[--length] = '\0';
    return text;
}

// Takes ownership of why and frees it. Callers pass the result of text_printf directly: a NULL
// there means that the text could not be allocated, which is why it turns into the out-of-memory
// code and sets no message.
uint32_t line_error(const char *path, int line, char *why, char **message) {
    if (why == nullptr) return ZNADMIN_CODE_OUT_OF_MEMORY;
    *message = text_printf("ZNADMIN_LDAP_CONFIG file %s, line %d: %s", path, line, why);
    free(why);
    return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
}

/* Gives every group class its membership attribute: its group_member line,
 * else the built-in one. A class with neither, or a group_member line for a
 * class that group_class does not list, fails with the line named. */
uint32_t settle_groups(const char *path, Mapping *mapping, MemberRule *rules, size_t rule_count,
                       int class_line, char **message) {
    // Runs once the whole file is read, so group_member lines may stand before or after the
    // group_class line. Rules for unlisted classes are refused first, before any attribute is set.
    for (size_t r = 0; r < rule_count; ++r) {
        bool listed = false;
        for (size_t i = 0; i < mapping->group_count && !listed; ++i) {
            listed = strcasecmp(mapping->groups[i].object_class, rules[r].object_class) == 0;
        }
        if (!listed) {
            return line_error(path, rules[r].line,
                              text_printf("group_member names class '%s', which group_class does "
                                          "not list",
                                          rules[r].object_class),
                              message);
        }
    }
    for (size_t i = 0; i < mapping->group_count; ++i) {
        GroupKind &group = mapping->groups[i];
        const char *attribute = nullptr;
        // The group_member line is looked up first, and the built-in table is used only while
        // attribute is still NULL. With "group_class group team" and "group_member team
        // uniqueMember dn-uid", group gets member and kDn from the table, while team gets
        // uniqueMember and kDnUid from its line. mapping_read has already refused repeated rules,
        // so at most one matches.
        for (size_t r = 0; r < rule_count && attribute == nullptr; ++r) {
            if (strcasecmp(rules[r].object_class, group.object_class) == 0) {
                attribute = rules[r].attribute;
                group.kind = rules[r].kind;
            }
        }
        for (const BuiltinGroup &builtin : kBuiltinGroups) {
            if (attribute == nullptr && strcasecmp(builtin.object_class, group.object_class) == 0) {
                attribute = builtin.attribute;
                group.kind = builtin.kind;
            }
        }
        if (attribute == nullptr) {
            return line_error(path, class_line,
                              text_printf("class '%s' needs a group_member line naming its "
                                          "membership attribute",
                                          group.object_class),
                              message);
        }
        // The mapping needs its own copy: attribute points into the rules, which mapping_read
        // frees after this call, or into the constant table, which must not be freed. An attribute
        // the group already had is released first.
        free(group.attribute);
        group.attribute = strdup(attribute);
        if (group.attribute == nullptr) return ZNADMIN_CODE_OUT_OF_MEMORY;
    }
    return ZNADMIN_CODE_OK;
}

/* The mapping file, opened for reading: a regular file of at most
 * kMaxMappingBytes, opened without blocking (a FIFO would hold context
 * creation for ever, a device could be read without end). NULL with
 * *message otherwise. A mapping that cannot be read whole must never count
 * as an empty one, which would turn a lockout mode off. */
constexpr off_t kMaxMappingBytes = 65536;

static FILE *open_mapping(const char *path, char **message) {
    // The checks below use fstat on the open descriptor and not the path, so they describe the
    // very file that will be read, even if the path is replaced meanwhile. O_CLOEXEC keeps the
    // descriptor out of programs the process starts.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat info;
    const char *why = nullptr;
    if (fd < 0) {
        why = strerror(errno);
    } else if (fstat(fd, &info) != 0) {
        why = strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        why = "it is not a regular file";
    } else if (info.st_size > kMaxMappingBytes) {
        why = "it is larger than 64 KiB";
    }
    // From a successful fdopen on, the descriptor belongs to the stream and fclose closes it. When
    // a check or fdopen itself fails, it is closed by hand below.
    FILE *file = why == nullptr ? fdopen(fd, "r") : nullptr;
    if (why == nullptr && file == nullptr) why = strerror(errno);
    if (file == nullptr) {
        if (fd >= 0) close(fd);
        *message = text_printf("ZNADMIN_LDAP_CONFIG names %s, which cannot be read: %s", path, why);
    }
    return file;
}

/* A key as mapping files spell them: lower-case letters and '_'. A line
 * that does not start with one is not quoted in a message: the file may
 * not be a mapping at all (a password file named by mistake). */
bool looks_like_key(const char *text) {
    // Receives only the first word of a line, already cut off by mapping_read. "root:x:0:0" fails
    // on the ':' and is not echoed, while a misspelling such as "user_scop" passes and is quoted.
    // The longest real key has 15 characters, so the limit of 32 leaves room for misspellings.
    size_t length = strlen(text);
    if (length == 0 || length > 32) return false;
    for (const char *c = text; *c != '\0'; ++c) {
        if (!(*c >= 'a' && *c <= 'z') && *c != '_') return false;
    }
    return true;
}

} /* namespace */

// Works line by line until the end or the first error; each error sets code and falls through to
// the shared clean-up. After a failure the mapping may hold values from earlier lines and group
// classes without an attribute, so it should only be given to mapping_free, not used.
uint32_t mapping_read(const char *path, Mapping *mapping, char **message) {
    FILE *file = open_mapping(path, message);
    if (file == nullptr) return ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
    // The line on which each key was given. Lines count from 1, so 0 can stand for "not yet".
    int given[kKeyCount] = {};
    MemberRule rules[kMaxGroupClasses];
    size_t rule_count = 0;
    char *buffer = nullptr;
    size_t capacity = 0;
    int line = 0;
    uint32_t code = ZNADMIN_CODE_OK;
    while (code == ZNADMIN_CODE_OK) {
        // getline returns -1 both at the end of the file and on failure. Clearing errno first
        // makes sure that an ENOMEM seen below comes from this call; with neither that nor a
        // stream error, the loop ends with code still OK.
        errno = 0;
        ssize_t got = getline(&buffer, &capacity, file);
        if (got < 0) {
            if (errno == ENOMEM) {
                code = ZNADMIN_CODE_OUT_OF_MEMORY;
            } else if (ferror(file)) {
                *message = text_printf("ZNADMIN_LDAP_CONFIG names %s, which cannot be read: %s",
                                       path, strerror(errno != 0 ? errno : EIO));
                code = ZNADMIN_CODE_REGISTRY_UNAVAILABLE;
            }
            break;
        }
        ++line;
        // The string functions below would stop at a NUL and silently ignore the rest of the line,
        // so such a line is refused.
        if (memchr(buffer, '\0', static_cast<size_t>(got)) != nullptr) {
            code = line_error(path, line, text_printf("it holds a NUL byte"), message);
            break;
        }
        char *text = trim(buffer);
        if (*text == '\0' || *text == '#') continue;
        // Splits the line in place: "user_scope   one" is cut after 10 characters, and the second
        // trim drops the blanks left before "one". A key without a value leaves value at the
        // terminating NUL, which is reported further down as having no value.
        size_t key_length = strcspn(text, " \t");
        char *value = text + key_length;
        if (*value != '\0') *value++ = '\0';
        value = trim(value);
        int key = 0;
        while (key < kKeyCount && strcmp(kKeyNames[key], text) != 0) ++key;
        if (key == kKeyCount) {
            code = line_error(path, line,
                              looks_like_key(text)
                                  ? text_printf("unknown key '%s'", text)
                                  : text_printf("not a 'key value' line of a mapping file"),
                              message);
        } else if (key == kGroupMember && *value != '\0') {
            /* One line per class. */
            MemberRule rule;
            char *why = nullptr;
            bool parsed = parse_member_rule(value, &rule, &why);
            bool repeated = false;
            // group_member may be given several times, so it bypasses the given array; what must
            // not repeat is the class, compared without regard to case.
            for (size_t r = 0; parsed && r < rule_count && !repeated; ++r) {
                repeated = strcasecmp(rules[r].object_class, rule.object_class) == 0;
                if (repeated) {
                    why = text_printf("class '%s' was given a group_member already on line %d",
                                      rule.object_class, rules[r].line);
                }
            }
            // Checked before the store, as rules has room for only kMaxGroupClasses entries.
            // Setting repeated merely sends the rule to the rejecting branch; why already holds
            // the right message.
            if (parsed && !repeated && rule_count == kMaxGroupClasses) {
                why = text_printf("more than %zu group_member lines", kMaxGroupClasses);
                repeated = true;
            }
            if (parsed && !repeated) {
                rule.line = line;
                // The plain copy hands the two texts over to rules, and the loop at the end frees
                // them. A rejected rule is freed in the other branch instead, where either text
                // may still be NULL.
                rules[rule_count++] = rule;
            } else {
                free(rule.object_class);
                free(rule.attribute);
                code = why == nullptr
                           ? ZNADMIN_CODE_OUT_OF_MEMORY
                           : line_error(path, line, text_printf("bad value for %s: %s", text, why),
                                        message);
                // line_error frees the text it is given, which was formatted from why, not why
                // itself.
                free(why);
            }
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
                free(why);
            }
            given[key] = line;
        }
    }
    free(buffer);
    fclose(file);
    if (code == ZNADMIN_CODE_OK) {
        // Skipped after an error, so that the first message stands and is neither overwritten nor
        // leaked.
        code = settle_groups(path, mapping, rules, rule_count, given[kGroupClass], message);
    }
    // Comes after settle_groups, which reads these texts and copies the attributes it needs.
    for (size_t r = 0; r < rule_count; ++r) {
        free(rules[r].object_class);
        free(rules[r].attribute);
    }
    return code;
}

} /* namespace directory */
} /* namespace vxadmin */
