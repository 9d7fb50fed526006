/* What registry-admin's commands share, on a file and on a directory: the
 * registry they work on, how a failure is reported, how a user's or stored
 * password is asked for and how a name is escaped for a line of text
 * (listing.h prints the listings; its JSON strings share the escape of
 * control bytes).
 *
 * Conventions: one thread. Messages go to standard error with the tool's
 * name in front; a password is never put into one. */
#pragma once

#include <string>

#include "commands.h"
#include "storage_records.h"

namespace registry_admin {

/* The location a request works on: --file, else ZNADMIN_REGISTRY, else "". */
std::string request_location(const Request &request);

/* The registry file a file command works on (request_location); "" after
 * complaining when there is none. */
std::string registry_file(const Request &request);

/* Prints "registry-admin: <message>"; returns kExitFailed. */
int complain(const std::string &message);

/* Reports a store call that failed (its message, else the status's name)
 * and frees the message in either case, leaving `error` null; returns the
 * exit status. The message is taken by reference, so that
 * finish(call(&error), error) reads it only after the call. */
int finish(int status, char *&error);

/* Asks for a password with the shared prompt (`confirm`: a second entry on
 * a terminal). False after complaining; the caller wipes *password. */
bool get_password(const char *prompt, bool confirm, std::string *password);

/* `text` fit for one line of a listing, a message or an LDIF comment:
 * control bytes written as the trace writes them (\n, \r, \t, else \xHH),
 * so that no name can start a line of its own or shift a column. */
std::string escaped(const std::string &text);

/* Appends control byte `c` (below 0x20, or DEL) as escaped() and a JSON
 * string (listing.h) both write it: \n, \r and \t, else `hex_prefix` (\x
 * or \u00) and two hex digits. */
void append_control(std::string *out, unsigned char c, const char *hex_prefix);

} /* namespace registry_admin */
