/* registry-admin export: one domain of a registry file written as LDIF, for
 * loading into a directory server (slapadd, or ldapadd as a DN allowed to
 * write there).
 *
 * The entries follow the default layout of the directory storage
 * (doc/ldap.md), below --base: the domain, its administrators, users with
 * their validity and stored credentials, and groups with their members.
 * With --mapping FILE (the `key value` file of ZNADMIN_LDAP_CONFIG, read by
 * the library's own reader) the DNs, object classes, naming attributes,
 * lockout and credential holders come from the mapping instead
 * (export_mapping.h); posixGroup groups are numbered from --gid-base in the
 * file's order of groups.
 *
 * Passwords of users and administrators are kept in the file only as salted
 * hashes, which a directory cannot check: none is carried over. The
 * output's header and standard error say so and name every account that
 * needs a new password. Stored credential passwords are carried as given,
 * so the output is as private as the registry file: --output creates a new
 * file of mode 0600 (an existing one is refused), and without it the LDIF
 * goes to standard output.
 *
 * Exit status as for every command (commands.h). */
#pragma once

#include "commands.h"

namespace registry_admin {

int export_ldif(const Request &request);

} /* namespace registry_admin */
