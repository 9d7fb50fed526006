/* adapter-host check, the directory's entries and the meaning of a refused
 * bind (check_servers.h): the mapping resolved as the library resolves it,
 * then each of its bases looked up as the administrator.
 *
 * Why the check binds itself: a wrong user_base lets the administrator in
 * and the domain be found, and only fails the first lookup, as "unknown
 * domain"; the login's answer alone would blame the domain. */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <ldap.h>

#include "check_servers.h"
#include "ldap_connect.h"
#include "ldap_mapping.h"
#include "vxadminapi_codes.h"

namespace adapter_host {

namespace {

using diagnosis::add;
using diagnosis::Verdict;
namespace directory = vxadmin::directory;

// Checks that the places a mapping points to exist in the directory, and turns the text of a
// refused bind into advice. check_mapping_bases reads and resolves the mapping, opens its own
// session, starts TLS where needed, binds, and then has count_below look at each base in turn. The
// order matters: the resolved mapping supplies the bind name, and the password may go out only
// once TLS is up. A missing base makes the result false, whereas a session that cannot be opened
// or bound only leaves a note. bind_refusal_fix is separate and works on text alone.
const char kEntriesStep[] = "directory entries";

/* A simple bind as `dn`; the libldap result. */
int bind_simple(LDAP *ld, const char *dn, const char *password, size_t size) {
    // berval holds a non-const pointer, hence the cast. The length goes along with it, so the
    // password need not end in a NUL.
    berval credential;
    credential.bv_val = const_cast<char *>(password);
    credential.bv_len = size;
    return ldap_sasl_bind_s(ld, dn, LDAP_SASL_SIMPLE, &credential, nullptr, nullptr, nullptr);
}

/* Does `base` exist, and how many entries of `filter` lie in `scope` below
 * it (0, 1, or 2 for "more than one")? False when it does not exist; *why
 * for any other failure. */
bool count_below(LDAP *ld, const char *base, int scope, const char *filter, long timeout_ms,
                 int *count, std::string *why) {
    // The attribute list takes writable strings, so the constant is copied into an array. Asking
    // for no attributes keeps the answers small, as entries are only counted.
    char no_attributes[] = LDAP_NO_ATTRS;
    char *attributes[] = {no_attributes, nullptr};
    timeval timeout = directory::as_timeval(timeout_ms);
    LDAPMessage *result = nullptr;
    // The base is looked up on its own first, so that "no such object" can only mean the base
    // itself and is not confused with an empty result below it.
    int rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0, nullptr,
                               nullptr, &timeout, 1, &result);
    // libldap may hand back a result even when the search fails, so it is freed before the code is
    // judged.
    ldap_msgfree(result);
    result = nullptr;
    // Returns with *count and *why untouched; the caller has to test the return value before it
    // looks at the count.
    if (rc == LDAP_NO_SUCH_OBJECT) return false;
    *count = -1;
    if (rc != LDAP_SUCCESS) {
        *why = directory_reason(ld, rc);
        return true;
    }
    *count = 1;
    // Without a filter existence is all that is asked, and the count stays 1 for the base found
    // above.
    if (filter == nullptr) return true;
    *count = -1;
    // A limit of 2 is enough to tell none from some without fetching a large directory. With 500
    // matching users the server sends two and reports the size limit exceeded, which is therefore
    // counted as success below.
    rc = ldap_search_ext_s(ld, base, scope, filter, attributes, 0, nullptr, nullptr, &timeout, 2,
                           &result);
    if (rc == LDAP_SUCCESS || rc == LDAP_SIZELIMIT_EXCEEDED) {
        *count = ldap_count_entries(ld, result);
    } else {
        *why = directory_reason(ld, rc);
    }
    ldap_msgfree(result);
    return true;
}

std::string mapping_where() {
    const char *path = getenv("ZNADMIN_LDAP_CONFIG");
    return path != nullptr && *path != '\0' ? std::string("in ") + path
                                            : std::string(
                                                  "in a mapping file named by "
                                                  "ZNADMIN_LDAP_CONFIG");
}

} /* namespace */

bool check_mapping_bases(const DirectoryProbe &probe, const std::string &admin,
                         const std::string &domain, const char *password, size_t size,
                         diagnosis::Findings *findings) {
    // No server answered, so there is nothing to bind to, and the missing server is not held
    // against the mapping.
    if (probe.server.empty()) return true;
    directory::Mapping *mapping = directory::mapping_new();
    if (mapping == nullptr) {
        add(findings, Verdict::kFail, kEntriesStep, "out of memory reading the mapping");
        return false;
    }
    char *message = nullptr;
    const char *path = getenv("ZNADMIN_LDAP_CONFIG");
    uint32_t code = path != nullptr && *path != '\0'
                        ? directory::mapping_read(path, mapping, &message)
                        : static_cast<uint32_t>(ZNADMIN_CODE_OK);
    // True here means only that this step adds no second complaint about the same file, not that
    // the bases were found.
    if (code != ZNADMIN_CODE_OK) { /* named at the directory kind step */
        free(message);
        directory::mapping_free(mapping);
        return true;
    }
    // Has to come before the session: the bind and the searches below use admin_dn and the bases
    // as they stand after this call.
    code = directory::mapping_resolve(mapping, admin.c_str(), domain.c_str(), probe.base_dn.c_str(),
                                      &message);
    if (code != ZNADMIN_CODE_OK) {
        // The message supplies the text of the finding, so it is freed only afterwards.
        add(findings, Verdict::kFail, kEntriesStep,
            message != nullptr ? message : "the mapping cannot be applied",
            "correct the mapping file");
        free(message);
        directory::mapping_free(mapping);
        return false;
    }
    const long timeout_ms = directory_timeout_ms();
    SocketBound bound;
    LDAP *ld = open_directory_session(probe.server, &bound);
    // From here rc carries the state: each later step runs only while it is LDAP_SUCCESS, so a
    // failed StartTLS also keeps the password from being sent.
    int rc = ld == nullptr ? LDAP_LOCAL_ERROR : LDAP_SUCCESS;
    if (rc == LDAP_SUCCESS && probe.tls && strncasecmp(probe.server.c_str(), "ldaps:", 6) != 0) {
        rc = ldap_start_tls_s(ld, nullptr, nullptr);
    }
    if (rc == LDAP_SUCCESS) rc = bind_simple(ld, mapping->admin_dn, password, size);
    bool bases_ok = true;
    // bases_ok stays true, because a failed bind says nothing about whether the bases exist.
    if (rc != LDAP_SUCCESS) {
        add(findings, Verdict::kNote, kEntriesStep,
            "not read: the check's own bind at " + probe.server +
                " failed: " + directory_reason(ld, rc));
    } else {
        // Two classes groupOfNames and posixGroup give
        // "(|(objectClass=groupOfNames)(objectClass=posixGroup))". Without classes it would be
        // "(|)", so the table below passes no filter in that case and only the base is tested.
        std::string group_filter = "(|";
        for (size_t i = 0; i < mapping->group_count; ++i) {
            group_filter += std::string("(objectClass=") + mapping->groups[i].object_class + ")";
        }
        group_filter += ")";
        const std::string user_filter = std::string("(objectClass=") + mapping->user_class + ")";
        // The rows point into the mapping and into the two filter strings, so none of these may be
        // changed or freed while the loop runs.
        const struct {
            const char *key;
            const char *dn;
            int scope;
            const char *filter;
            const char *what; /* what the class finds, "" for none */
        } bases[] = {
            {"domain_dn", mapping->domain_dn, LDAP_SCOPE_BASE, nullptr, ""},
            {"user_base", mapping->user_base, mapping->user_scope, user_filter.c_str(), "user"},
            {"group_base", mapping->group_base, mapping->group_scope,
             mapping->group_count > 0 ? group_filter.c_str() : nullptr, "group"},
            {"credential_base", mapping->credential_base, LDAP_SCOPE_BASE, nullptr, ""},
        };
        std::string found;
        for (const auto &base : bases) {
            // A base the mapping leaves null is not looked up and brings no finding.
            if (base.dn == nullptr) continue;
            int count = 0;
            std::string why;
            if (!count_below(ld, base.dn, base.scope, base.filter, timeout_ms, &count, &why)) {
                add(findings, Verdict::kFail, kEntriesStep,
                    std::string("the mapping's ") + base.key + " " + base.dn +
                        " does not exist at " + probe.server +
                        (strcmp(base.key, "domain_dn") == 0
                             ? ": the domain is unknown there"
                             : ": every lookup below it would answer 'unknown domain'"),
                    std::string("write the DN where they are as '") + base.key + " ...' " +
                        mapping_where() + " (%d stands for the domain, %b for the base DN)");
                // The only place in the loop that fails the step; a base that is empty or cannot
                // be searched leaves the result true.
                bases_ok = false;
            } else if (count < 0) {
                add(findings, Verdict::kNote, kEntriesStep,
                    std::string("the mapping's ") + base.key + " " + base.dn +
                        " cannot be searched: " + why);
            } else if (count == 0 && strcmp(base.what, "user") == 0) {
                // The base exists but the class or scope matches nothing. The domain may simply
                // have no users yet, so this warns instead of failing.
                add(findings, Verdict::kWarn, kEntriesStep,
                    std::string("no entry of class ") + mapping->user_class +
                        " lies below the mapping's user_base " + base.dn + ": no user of domain '" +
                        domain + "' can be found",
                    "check user_base, user_class and user_scope " + mapping_where());
            } else if (count == 0 && strcmp(base.what, "group") == 0) {
                // Only a note, since users can still be found without groups.
                add(findings, Verdict::kNote, kEntriesStep,
                    std::string("no group of the mapping's classes lies below its group_base ") +
                        base.dn + ": users get no roles");
            } else {
                found += (found.empty() ? "" : ", ") + std::string(base.key) + " " + base.dn;
            }
        }
        // Withheld as soon as one base is missing, but it may stand beside a warning or note about
        // another base, as it lists only those that raised no finding.
        if (bases_ok && !found.empty()) {
            add(findings, Verdict::kOk, kEntriesStep, "the mapping's entries exist: " + found);
        }
    }
    // Unbinding also releases the handle, so it is due after a failed StartTLS or bind as well.
    if (ld != nullptr) ldap_unbind_ext_s(ld, nullptr, nullptr);
    // Freed last, because the table's DNs and the user class in the findings point into it.
    directory::mapping_free(mapping);
    return bases_ok;
}

std::string bind_refusal_fix(const std::string &refusal) {
    std::string text = refusal;
    // The search words below are all in lower case, so a copy of the refusal is brought to the
    // same form. Only A to Z are changed, whatever the locale.
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The first match wins, so order matters. A text naming ZNADMIN_LDAP_STARTTLS contains both
    // "znadmin_ldap_" and "starttls", and gets the advice about the environment because that entry
    // comes first.
    static const struct {
        const char *words;
        const char *fix;
    } kCauses[] = {
        {"invalid credentials", ""},
        {"confidentiality required",
         "the server takes passwords over TLS only: use an ldaps:// URL or set "
         "ZNADMIN_LDAP_STARTTLS=1"},
        {"invalid dn syntax",
         "the server takes a DN as the bind name, and the mapping's admin_dn gives none: write "
         "admin_dn as a DN template in the mapping file (the default is cn=%a,ou=admins,"
         "ou=%d,%b)"},
        {"inappropriate authentication",
         "the administrator's entry has no password the server checks (no userPassword): give "
         "it one, or bind by ZNADMIN_LDAP_SASL_MECH"},
        {"unwilling to perform",
         "the server does not take simple binds here (OpenLDAP: 'disallow bind_simple', or a "
         "'require' or 'security' rule): let it take them over TLS, or bind by "
         "ZNADMIN_LDAP_SASL_MECH"},
        {"strong(er) authentication required",
         "the server asks for a stronger bind: use TLS, or bind by ZNADMIN_LDAP_SASL_MECH"},
        {"znadmin_ldap_",
         "correct the environment variable the message names (see the "
         "environment step)"},
        {"cannot reach", "see the registry location above"},
        {"starttls", "see the registry location above"},
    };
    for (const auto &cause : kCauses) {
        // An empty fix is a match too: "Invalid credentials" returns an empty text and does not go
        // on to the hint about the server's log.
        if (text.find(cause.words) != std::string::npos) return cause.fix;
    }
    return "see the directory server's log for why it refused the bind";
}

} /* namespace adapter_host */
