/* adapter-host check, the directory's kind: which server ZNADMIN_REGISTRY
 * names (Active Directory, 389 Directory Server, OpenLDAP), told from its
 * root DSE, and whether the mapping (ZNADMIN_LDAP_CONFIG) fits that server.
 *
 * The root DSE is the one the location step read anonymously from the first
 * server that answered (check_servers.h); nothing is sent here. The mapping
 * is read with the library's own reader, so the check and the library cannot
 * disagree about what a file says.
 *
 * Conventions: one thread; findings are only appended. Nothing throws but
 * std::bad_alloc, as with every std::string of the check. */
#pragma once

#include <string>
#include <vector>

#include "finding.h"
#include "ldap_mapping.h"

namespace adapter_host {

enum class DirectoryKind { kUnknown, kActiveDirectory, k389, kOpenLdap };

/* The root DSE attributes the kind is told from. */
struct RootDse {
    std::vector<std::string> object_classes;
    std::vector<std::string> capabilities; /* supportedCapabilities */
    std::string vendor_name;
    std::string vendor_version;
    std::string forest_functionality; /* Active Directory's forest level */
    std::vector<std::string> naming_contexts;
};

/* Active Directory (and Samba's DC) announce LDAP_CAP_ACTIVE_DIRECTORY_OID
 * among their capabilities, 389 Directory Server names its vendor, OpenLDAP
 * gives its root DSE the class OpenLDAProotDSE. */
DirectoryKind directory_kind_of(const RootDse &dse);

/* "Active Directory", "389 Directory Server", "OpenLDAP", "an unknown
 * directory server". */
const char *directory_kind_name(DirectoryKind kind);

/* The mapping as it meets the server. */
struct MappingUse {
    vxadmin::directory::Lockout lockout = vxadmin::directory::Lockout::kAttribute;
    vxadmin::directory::PasswordChange password_change =
        vxadmin::directory::PasswordChange::kExtended;
    bool tls = false;        /* ldaps://, or ldap:// with ZNADMIN_LDAP_STARTTLS=1 */
    std::string config_path; /* ZNADMIN_LDAP_CONFIG, "" for the built-in layout */
};

/* One finding per way the mapping does not fit `kind`, or one ok line
 * naming the kind and its version when it fits. */
void judge_mapping(DirectoryKind kind, const RootDse &dse, const MappingUse &use,
                   diagnosis::Findings *findings);

struct DirectoryProbe; /* check_servers.h */

/* The step for the directory the location step probed: the mapping read
 * with the library's reader, then judged against the root DSE of the first
 * server that answered. Nothing is sent here. Returns false when the
 * mapping file cannot be read (a finding says why, with the key it most
 * likely means for an unknown one). */
bool check_directory_kind(const DirectoryProbe &probe, diagnosis::Findings *findings);

} /* namespace adapter_host */
