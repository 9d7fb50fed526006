/* registry-admin on a directory server: the commands that work on a
 * registry as the library sees it (users, validity, passwords, groups,
 * members, stored credentials), run through the storage seam of
 * libvxadminapi (storage.h) as the library runs them, so that the
 * directory's layout is the library's.
 *
 * The session is the library's: bound as administrator --admin of
 * --domain, with the administrator's password from --password-file or the
 * prompt (admin_password.h), and the ZNADMIN_LDAP_* settings of the
 * environment. Outputs and exit statuses are those of the same commands on
 * a file (commands.h). */
#pragma once

#include <string>

#include "commands.h"

namespace registry_admin {

/* True when `location` is a directory URL rather than a file. */
bool is_directory_location(const std::string &location);

/* Runs on the directory the command whose file version is `file_command`;
 * a command that exists only for files is refused with exit status 1. */
int run_on_directory(int (*file_command)(const Request &), const Request &request);

} /* namespace registry_admin */
