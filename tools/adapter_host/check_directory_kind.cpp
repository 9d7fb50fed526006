/* adapter-host check, the directory's kind (check_directory_kind.h): the
 * root DSE read anonymously, the server told from it, and the mapping's
 * lockout and password change judged against what that server keeps.
 *
 * Why each judgement: a lockout mode reads attributes of one server's own.
 * Where they are missing, the library reads "no value", and that means
 * "active" for the attribute and password-policy modes (so Active
 * Directory's disabled accounts would log in) but "suspended" for the
 * Active Directory and 389 modes, which fail closed (so on OpenLDAP nobody
 * could log in). */
#include "check_directory_kind.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "check_servers.h"
#include "spelling.h"
#include "vxadminapi_codes.h"

namespace adapter_host {

namespace {

using diagnosis::add;
using diagnosis::Verdict;
using vxadmin::directory::Lockout;
using vxadmin::directory::PasswordChange;

// Reads the configured mapping with the library's own reader and compares its lockout and
// password-change modes with what the probed server supports. check_directory_kind drives the
// step: read_mapping fills a MappingUse, the probe adds whether TLS is in use, directory_kind_of
// names the server and judge_mapping appends the findings. The boolean result speaks only of
// whether the mapping could be read; a mapping that does not fit is reported through the findings
// alone.
const char kStep[] = "directory kind";
/* LDAP_CAP_ACTIVE_DIRECTORY_OID */
const char kActiveDirectoryCapability[] = "1.2.840.113556.1.4.800";

/* The keys of a mapping file, for the spelling suggestion. */
const std::vector<std::string> &mapping_keys() {
    // These names serve only as candidates for the spelling suggestion. Whether a key is accepted
    // is decided by mapping_read, so a key absent here is merely not offered as a correction.
    static const std::vector<std::string> keys = {
        "admin_dn",       "domain_dn",      "user_base",       "user_scope",   "user_class",
        "user_name",      "group_base",     "group_scope",     "group_class",  "group_name",
        "nested_groups",  "lockout",        "credential_base", "group_member", "password_change",
        "credential_rdn", "ppolicy_default"};
    return keys;
}

// The words have to stay the same as those in the lines judge_mapping tells the operator to write,
// since both appear in one finding. The return after the switch covers a value outside the
// enumerators.
const char *lockout_name(Lockout lockout) {
    switch (lockout) {
        case Lockout::kAttribute:
            return "attribute";
        case Lockout::kPpolicy:
            return "ppolicy";
        case Lockout::kActiveDirectory:
            return "active-directory";
        case Lockout::kNsAccountLock:
            return "nsaccountlock";
    }
    return "attribute";
}

// A value other than kUnicodePwd reads as "extended", so a new mode needs its own case here.
const char *password_change_name(PasswordChange change) {
    return change == PasswordChange::kUnicodePwd ? "unicodepwd" : "extended";
}

/* Where a mapping line goes, for the fix. */
std::string set_line(const MappingUse &use, const std::string &line) {
    // An empty config_path means the built-in mapping is in use. There is no file to edit then, so
    // the advice has to start with naming one.
    if (use.config_path.empty()) {
        return "set ZNADMIN_LDAP_CONFIG to a mapping file with the line '" + line +
               "' (doc/ldap.md, Mapping)";
    }
    return "write '" + line + "' in " + use.config_path;
}

// Phrased to stand in the middle of a sentence, both before " has " and before " fits it".
std::string mapping_name(const MappingUse &use) {
    return use.config_path.empty() ? std::string("the built-in mapping")
                                   : "the mapping " + use.config_path;
}

/* The fix for the reader's refusal: for an unknown key, the known key it
 * most likely means, as for a misspelled setting. */
std::string mapping_fix(const std::string &message, const std::string &path) {
    // The advice used whenever the message does not have the expected shape, so a changed wording
    // in the reader costs the suggestion but still leaves a fix.
    const std::string general =
        "correct the mapping file (doc/ldap.md, Mapping): the registry library refuses every "
        "context while it is wrong";
    const char marker[] = "unknown key '";
    const size_t at = message.find(marker);
    if (at == std::string::npos) return general;
    // sizeof counts the closing NUL, so 1 is taken off. The marker has 13 characters, and for
    // "unknown key 'lockot'" the key therefore starts 13 past the match and runs to the next
    // quote.
    const size_t start = at + sizeof marker - 1;
    const size_t end = message.find('\'', start);
    if (end == std::string::npos) return general;
    const std::string key = message.substr(start, end - start);
    const std::string near = diagnosis::near_known_name(key, mapping_keys());
    std::string line;
    // The line number is optional: without ", line " in the message, the advice simply names no
    // line.
    const size_t line_at = message.find(", line ");
    if (line_at != std::string::npos) {
        line = " on line " + message.substr(line_at + 7, message.find(':', line_at) - line_at - 7);
    }
    // No known key is close enough to suggest, so removing the line is offered first.
    if (near.empty()) {
        return "remove '" + key + "'" + line + " of " + path + ", or write one of its keys (" +
               "doc/ldap.md, Mapping)";
    }
    return "'" + key + "' looks like a misspelling of '" + near + "': rename it" + line + " of " +
           path;
}

/* The mapping the library would use; false with a finding when the file
 * cannot be read. */
bool read_mapping(MappingUse *use, diagnosis::Findings *findings) {
    const char *path = getenv("ZNADMIN_LDAP_CONFIG");
    // Unset and empty are treated alike: the defaults of MappingUse stand and config_path stays
    // empty, which the wording helpers take as the built-in mapping.
    if (path == nullptr || *path == '\0') return true;
    // Set before the file is read, because the failure finding below names the path too.
    use->config_path = path;
    vxadmin::directory::Mapping *mapping = vxadmin::directory::mapping_new();
    if (mapping == nullptr) {
        add(findings, Verdict::kFail, kStep, "out of memory reading the mapping");
        return false;
    }
    char *message = nullptr;
    const uint32_t code = vxadmin::directory::mapping_read(path, mapping, &message);
    if (code == ZNADMIN_CODE_OK) {
        // Only these two values are copied out, so the mapping can be freed before returning.
        // After a failed read the caller's defaults are left as they were.
        use->lockout = mapping->lockout;
        use->password_change = mapping->password_change;
    } else {
        // The reader may fail without giving a message. The finding then names the file itself,
        // and mapping_fix receives an empty text, which leads to the general advice.
        add(findings, Verdict::kFail, kStep,
            message != nullptr ? std::string(message)
                               : "the mapping " + use->config_path + " cannot be read",
            mapping_fix(message != nullptr ? message : "", use->config_path));
    }
    // Reached on success and failure alike; message starts as null, and free accepts that.
    free(message);
    vxadmin::directory::mapping_free(mapping);
    return code == ZNADMIN_CODE_OK;
}

} /* namespace */

// The order decides when several marks are present: the capability wins over the vendor name, and
// that over the object class. The OID is compared exactly, while the two names ignore case.
DirectoryKind directory_kind_of(const RootDse &dse) {
    for (const std::string &capability : dse.capabilities) {
        if (capability == kActiveDirectoryCapability) return DirectoryKind::kActiveDirectory;
    }
    if (strcasecmp(dse.vendor_name.c_str(), "389 Project") == 0) return DirectoryKind::k389;
    for (const std::string &name : dse.object_classes) {
        if (strcasecmp(name.c_str(), "OpenLDAProotDSE") == 0) return DirectoryKind::kOpenLdap;
    }
    return DirectoryKind::kUnknown;
}

// kUnknown leaves the switch and shares the final return with values outside the enumerators. The
// text is written to follow "the directory is ".
const char *directory_kind_name(DirectoryKind kind) {
    switch (kind) {
        case DirectoryKind::kActiveDirectory:
            return "Active Directory";
        case DirectoryKind::k389:
            return "389 Directory Server";
        case DirectoryKind::kOpenLdap:
            return "OpenLDAP";
        case DirectoryKind::kUnknown:
            break;
    }
    return "an unknown directory server";
}

void judge_mapping(DirectoryKind kind, const RootDse &dse, const MappingUse &use,
                   diagnosis::Findings *findings) {
    // Findings of earlier steps may already be in the list, so the size at entry is what shows
    // whether this call added something.
    const size_t before = findings->size();
    const std::string lockout = lockout_name(use.lockout);
    const std::string change = password_change_name(use.password_change);
    const std::string on = std::string("the directory is ") + directory_kind_name(kind) + ", and " +
                           mapping_name(use) + " has ";
    switch (kind) {
        case DirectoryKind::kActiveDirectory:
            // The tests of this case are independent and can all report. The defaults of
            // MappingUse (attribute, extended, no TLS) give one failure and two warnings here.
            if (use.lockout != Lockout::kActiveDirectory) {
                add(findings, Verdict::kFail, kStep,
                    on + "lockout " + lockout +
                        ": disabled, locked-out and expired accounts would be answered active",
                    set_line(use, "lockout active-directory"));
            }
            if (use.password_change != PasswordChange::kUnicodePwd) {
                add(findings, Verdict::kWarn, kStep,
                    on + "password_change " + change +
                        ": Active Directory does not take the password-modify extended "
                        "operation, so every password change would fail",
                    set_line(use, "password_change unicodepwd"));
            }
            // tls is false unless the caller sets it from the probe, so a MappingUse taken
            // straight from read_mapping would bring this warning on an encrypted connection as
            // well.
            if (!use.tls) {
                add(findings, Verdict::kWarn, kStep,
                    "ZNADMIN_REGISTRY is a plain ldap:// URL without ZNADMIN_LDAP_STARTTLS=1: "
                    "Active Directory takes a new password only over TLS, so password changes "
                    "would fail",
                    "use an ldaps:// URL, or set ZNADMIN_LDAP_STARTTLS=1 in the host's "
                    "environment");
            }
            break;
        case DirectoryKind::k389:
            // Only the lockout is judged for this server; password_change and TLS have no
            // influence on the result.
            if (use.lockout != Lockout::kNsAccountLock) {
                add(findings, Verdict::kWarn, kStep,
                    on + "lockout " + lockout +
                        ": accounts locked with 'dsidm account lock' would be answered active",
                    set_line(use, "lockout nsaccountlock"));
            }
            break;
        case DirectoryKind::kOpenLdap:
            // The attribute and ppolicy modes both pass, since either can suit this server; which
            // of them is in use shows only in the ok line.
            if (use.lockout == Lockout::kActiveDirectory ||
                use.lockout == Lockout::kNsAccountLock) {
                add(findings, Verdict::kFail, kStep,
                    on + "lockout " + lockout +
                        ": the attributes it reads do not exist there, so every user would "
                        "count as suspended",
                    set_line(use, "lockout attribute") +
                        " (or 'lockout ppolicy' with the "
                        "password-policy overlay)");
            }
            if (use.password_change == PasswordChange::kUnicodePwd) {
                add(findings, Verdict::kFail, kStep,
                    on + "password_change unicodepwd: OpenLDAP has no unicodePwd, so every "
                         "password change would fail",
                    set_line(use, "password_change extended"));
            }
            break;
        case DirectoryKind::kUnknown:
            // A note rather than a warning, because nothing is known against the mapping. The
            // vendor name is quoted if the server gave one, to help the operator tell what
            // answered.
            add(findings, Verdict::kNote, kStep,
                std::string("the root DSE names no server the check knows") +
                    (dse.vendor_name.empty() ? std::string()
                                             : " (vendorName '" + dse.vendor_name + "')") +
                    ": the mapping is not checked against it");
            return;
    }
    // The ok line is for a mapping without a single objection, so one warning is enough to leave
    // it out.
    if (findings->size() != before) return;
    // Each part brings its own leading space, so the sentence reads correctly with both, one or
    // none. A vendor version "2.4" and a forest level "7" give " 2.4 (forest functional level 7)".
    std::string version;
    if (!dse.vendor_version.empty()) version = " " + dse.vendor_version;
    if (!dse.forest_functionality.empty()) {
        version += " (forest functional level " + dse.forest_functionality + ")";
    }
    add(findings, Verdict::kOk, kStep,
        std::string("the directory is ") + directory_kind_name(kind) + version + "; " +
            mapping_name(use) + " fits it (lockout " + lockout + ", password_change " + change +
            ")");
}

bool check_directory_kind(const DirectoryProbe &probe, diagnosis::Findings *findings) {
    MappingUse use;
    // Read before the probe is looked at, so a broken mapping file is reported even when no server
    // answered.
    if (!read_mapping(&use, findings)) return false;
    // Without a server there is nothing to judge against, but that is no fault of the mapping, so
    // the step still returns true.
    if (probe.server.empty()) {
        add(findings, Verdict::kNote, kStep,
            "not read: no server of the list answered (see the registry location above)");
        return true;
    }
    use.tls = probe.tls;
    // dse_hidden selects the advice: a root DSE withheld from anonymous users calls for an access
    // rule on the server, while other failures are left to the administrator step.
    if (!probe.dse_read) {
        add(findings, Verdict::kNote, kStep,
            "the root DSE of " + probe.server + " cannot be read: " + probe.dse_why +
                "; the mapping is not checked against the directory's kind",
            probe.dse_hidden ? "let anonymous users read the root DSE (OpenLDAP: access to "
                               "dn.base=\"\" by * read, before the databases)"
                             : "see the administrator step for what the library met at the "
                               "same server");
        return true;
    }
    judge_mapping(directory_kind_of(probe.dse), probe.dse, use, findings);
    return true;
}

} /* namespace adapter_host */
