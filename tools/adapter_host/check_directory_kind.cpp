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
#include <sys/time.h>

#include <ldap.h>

#include "vxadminapi_codes.h"

namespace adapter_host {

namespace {

using diagnosis::add;
using diagnosis::Verdict;
using vxadmin::directory::Lockout;
using vxadmin::directory::PasswordChange;

const char kStep[] = "directory kind";
/* LDAP_CAP_ACTIVE_DIRECTORY_OID */
const char kActiveDirectoryCapability[] = "1.2.840.113556.1.4.800";
/* As the registry library: 1 to 600000 ms, 5000 when unset. */
const long kDefaultTimeoutMs = 5000;
const long kMaxTimeoutMs = 600000;

bool env_on(const char *name) {
    const char *value = getenv(name);
    return value != nullptr && strcmp(value, "1") == 0;
}

long timeout_ms() {
    const char *text = getenv("ZNADMIN_LDAP_TIMEOUT_MS");
    if (text == nullptr || *text == '\0') return kDefaultTimeoutMs;
    char *end = nullptr;
    const long value = strtol(text, &end, 10);
    /* A bad value fails context creation, and the administrator step
     * quotes the library's message; the check itself stays bounded. */
    if (*end != '\0' || value < 1 || value > kMaxTimeoutMs) return kDefaultTimeoutMs;
    return value;
}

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

const char *password_change_name(PasswordChange change) {
    return change == PasswordChange::kUnicodePwd ? "unicodepwd" : "extended";
}

/* Where a mapping line goes, for the fix. */
std::string set_line(const MappingUse &use, const std::string &line) {
    if (use.config_path.empty()) {
        return "set ZNADMIN_LDAP_CONFIG to a mapping file with the line '" + line +
               "' (doc/ldap.md, Mapping)";
    }
    return "write '" + line + "' in " + use.config_path;
}

std::string mapping_name(const MappingUse &use) {
    return use.config_path.empty() ? std::string("the built-in mapping")
                                   : "the mapping " + use.config_path;
}

/* The values of `name` in `entry`, appended as text. */
void values_of(LDAP *ld, LDAPMessage *entry, const char *name, std::vector<std::string> *out) {
    berval **values = ldap_get_values_len(ld, entry, name);
    if (values == nullptr) return;
    for (berval **v = values; *v != nullptr; ++v) out->emplace_back((*v)->bv_val, (*v)->bv_len);
    ldap_value_free_len(values);
}

std::string first_value(LDAP *ld, LDAPMessage *entry, const char *name) {
    std::vector<std::string> values;
    values_of(ld, entry, name, &values);
    return values.empty() ? std::string() : values[0];
}

std::string ldap_reason(LDAP *ld, int rc) {
    std::string reason = ldap_err2string(rc);
    char *diagnostic = nullptr;
    if (ld != nullptr && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == 0 &&
        diagnostic != nullptr) {
        /* The TLS layer leaves "(unknown error code)" when it has nothing to add. */
        if (*diagnostic != '\0' && strcmp(diagnostic, "(unknown error code)") != 0) {
            reason += std::string(" (") + diagnostic + ")";
        }
        ldap_memfree(diagnostic);
    }
    return reason;
}

/* The server's URI (scheme, host and port) of a parsed URL. */
std::string server_uri(const LDAPURLDesc &url) {
    std::string host = url.lud_host != nullptr ? url.lud_host : "";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::string uri = std::string(url.lud_scheme) + "://" + host;
    if (url.lud_port > 0) uri += ":" + std::to_string(url.lud_port);
    return uri;
}

/* Connects to `uri` with the library's TLS settings, starts TLS when asked
 * and reads the root DSE without binding. False with *why on failure, and
 * *refused when the server answered the search but gave no root DSE (its
 * access rules). */
bool read_root_dse(const std::string &uri, bool start_tls, RootDse *dse, std::string *why,
                   bool *refused) {
    *refused = false;
    const long ms = timeout_ms();
    timeval timeout{ms / 1000, (ms % 1000) * 1000};
    LDAP *ld = nullptr;
    int rc = ldap_initialize(&ld, uri.c_str());
    if (rc != LDAP_SUCCESS || ld == nullptr) {
        *why = "cannot use " + uri + ": " + ldap_err2string(rc);
        return false;
    }
    const int version = LDAP_VERSION3;
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    const int is_server = 0;
    const char *ca_file = getenv("ZNADMIN_LDAP_CA");
    bool ok = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) == LDAP_OPT_SUCCESS;
    if (ok && ca_file != nullptr && *ca_file != '\0') {
        ok = ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca_file) == LDAP_OPT_SUCCESS;
    }
    /* The TLS settings take effect in a context made after them. */
    if (ok) ok = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server) == LDAP_OPT_SUCCESS;
    if (!ok) {
        *why = "the TLS settings (ZNADMIN_LDAP_CA) cannot be used";
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return false;
    }
    if (start_tls) {
        rc = ldap_start_tls_s(ld, nullptr, nullptr);
        if (rc != LDAP_SUCCESS) {
            *why = "StartTLS failed: " + ldap_reason(ld, rc);
            ldap_unbind_ext_s(ld, nullptr, nullptr);
            return false;
        }
    }
    char object_class[] = "objectClass";
    char vendor_name[] = "vendorName";
    char vendor_version[] = "vendorVersion";
    char capabilities[] = "supportedCapabilities";
    char forest[] = "forestFunctionality";
    char *attributes[] = {object_class, vendor_name, vendor_version, capabilities, forest, nullptr};
    LDAPMessage *result = nullptr;
    rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0, nullptr,
                           nullptr, &timeout, 1, &result);
    LDAPMessage *entry = rc == LDAP_SUCCESS ? ldap_first_entry(ld, result) : nullptr;
    if (rc != LDAP_SUCCESS) {
        *why = ldap_reason(ld, rc);
        *refused = rc == LDAP_NO_SUCH_OBJECT || rc == LDAP_INSUFFICIENT_ACCESS;
    } else if (entry == nullptr) {
        *why = "the server returned no root DSE to an anonymous search";
        *refused = true;
    } else {
        values_of(ld, entry, "objectClass", &dse->object_classes);
        values_of(ld, entry, "supportedCapabilities", &dse->capabilities);
        dse->vendor_name = first_value(ld, entry, "vendorName");
        dse->vendor_version = first_value(ld, entry, "vendorVersion");
        dse->forest_functionality = first_value(ld, entry, "forestFunctionality");
    }
    ldap_msgfree(result);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return entry != nullptr;
}

/* The mapping the library would use; false with a finding when the file
 * cannot be read. */
bool read_mapping(MappingUse *use, diagnosis::Findings *findings) {
    const char *path = getenv("ZNADMIN_LDAP_CONFIG");
    if (path == nullptr || *path == '\0') return true;
    use->config_path = path;
    vxadmin::directory::Mapping *mapping = vxadmin::directory::mapping_new();
    if (mapping == nullptr) {
        add(findings, Verdict::kFail, kStep, "out of memory reading the mapping");
        return false;
    }
    char *message = nullptr;
    const uint32_t code = vxadmin::directory::mapping_read(path, mapping, &message);
    if (code == ZNADMIN_CODE_OK) {
        use->lockout = mapping->lockout;
        use->password_change = mapping->password_change;
    } else {
        add(findings, Verdict::kFail, kStep,
            message != nullptr ? std::string(message)
                               : "the mapping " + use->config_path + " cannot be read",
            "correct the mapping file (doc/ldap.md, Mapping): the registry library refuses "
            "every context while it is wrong");
    }
    free(message);
    vxadmin::directory::mapping_free(mapping);
    return code == ZNADMIN_CODE_OK;
}

} /* namespace */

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
    const size_t before = findings->size();
    const std::string lockout = lockout_name(use.lockout);
    const std::string change = password_change_name(use.password_change);
    const std::string on = std::string("the directory is ") + directory_kind_name(kind) + ", and " +
                           mapping_name(use) + " has ";
    switch (kind) {
        case DirectoryKind::kActiveDirectory:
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
            if (use.lockout != Lockout::kNsAccountLock) {
                add(findings, Verdict::kWarn, kStep,
                    on + "lockout " + lockout +
                        ": accounts locked with 'dsidm account lock' would be answered active",
                    set_line(use, "lockout nsaccountlock"));
            }
            break;
        case DirectoryKind::kOpenLdap:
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
            add(findings, Verdict::kNote, kStep,
                std::string("the root DSE names no server the check knows") +
                    (dse.vendor_name.empty() ? std::string()
                                             : " (vendorName '" + dse.vendor_name + "')") +
                    ": the mapping is not checked against it");
            return;
    }
    if (findings->size() != before) return;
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

bool check_directory_kind(const std::string &registry, bool reachable,
                          diagnosis::Findings *findings) {
    MappingUse use;
    if (!read_mapping(&use, findings)) return false;
    if (!reachable) {
        add(findings, Verdict::kNote, kStep,
            "not read: the directory cannot be used (see the registry location above)");
        return true;
    }
    const std::string first = registry.substr(0, registry.find(' '));
    LDAPURLDesc *url = nullptr;
    if (ldap_url_parse(first.c_str(), &url) != LDAP_URL_SUCCESS || url == nullptr) {
        add(findings, Verdict::kNote, kStep,
            "not read: ZNADMIN_REGISTRY (" + first + ") is not a valid LDAP URL");
        return true;
    }
    const bool ldaps = strcasecmp(url->lud_scheme, "ldaps") == 0;
    const bool start_tls = !ldaps && env_on("ZNADMIN_LDAP_STARTTLS");
    use.tls = ldaps || start_tls;
    const std::string uri = server_uri(*url);
    ldap_free_urldesc(url);

    RootDse dse;
    std::string why;
    bool refused = false;
    if (!read_root_dse(uri, start_tls, &dse, &why, &refused)) {
        add(findings, Verdict::kNote, kStep,
            "the root DSE of " + uri + " cannot be read: " + why +
                "; the mapping is not checked against the directory's kind",
            refused ? "let anonymous users read the root DSE (OpenLDAP: access to dn.base=\"\" "
                      "by * read, before the databases)"
                    : "see the administrator step for what the library met at the same "
                      "server");
        return true;
    }
    judge_mapping(directory_kind_of(dse), dse, use, findings);
    return true;
}

} /* namespace adapter_host */
