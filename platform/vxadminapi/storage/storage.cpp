/*
 * Chooses the storage of a new context from its location: an ldap://,
 * ldaps:// or ldapi:// URL is a directory server, anything else a registry
 * file.
 */
#include <strings.h>

#include "storage.h"

namespace vxadmin {

uint32_t storage_open(const char *location, const char *admin_id, const char *admin_pw,
                      const char *domain, Storage **storage, char **message) {
    if (storage_is_directory(location)) {
        return ldap_storage_open(location, admin_id, admin_pw, domain, storage, message);
    }
    return sqlite_storage_open(location, admin_id, admin_pw, domain, storage, message);
}

} /* namespace vxadmin */
