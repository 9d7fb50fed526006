/* The administrator's password for a directory: read from a file given
 * with --password-file, or asked for with the shared prompt (standard
 * input, or a terminal without echo). Never from the command line.
 *
 * A password file must be a regular file of the caller's, which nobody else
 * may read or write (mode 0600 or stricter); any other file is refused, so
 * that a password left readable is noticed rather than used. Its first line
 * is the password (a line feed and a carriage return before it dropped); an
 * empty one, or one with a zero byte, is refused as the prompt refuses it.
 *
 * Returns true with the password in *password (the caller wipes it), or
 * false with the reason in *error (which never holds the password). */
#pragma once

#include <string>

namespace registry_admin {

bool read_admin_password(const std::string &password_file, std::string *password,
                         std::string *error);

} /* namespace registry_admin */
