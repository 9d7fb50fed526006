/* How registry-admin prints its listings (domains, users, groups, a user's
 * memberships and credentials), on a file and on a directory alike: text
 * lines by default, or with --json one JSON document (RFC 8259) on standard
 * output, a single line ending in a line feed.
 *
 * The JSON documents:
 *   domain list  {"domains":[NAME...]}
 *   user list    {"domain":D,"users":[{"name":N,"active":B,"has_password":B}...]}
 *   group list   {"domain":D,"groups":[NAME...]}
 *   member list  {"domain":D,"user":U,"groups":[NAME...]}
 *   cred list    {"domain":D,"user":U,"credentials":[{"resource":R,"type":T,
 *                "sso_user":S}...]}
 * A JSON listing never holds a password (--json refuses --show-secrets),
 * and is printed only when the listing succeeded: on a failure standard
 * output stays empty and the error goes to standard error as usual.
 *
 * Strings are escaped as JSON wants (quote, backslash, every control byte),
 * and a byte that is not part of valid UTF-8 becomes U+FFFD, so that every
 * document is valid UTF-8 that any JSON parser reads. One thread. */
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "commands.h"
#include "storage_records.h"

namespace registry_admin {

/* `text` as a JSON string, quotes included. */
std::string json_string(const char *text);

/* Prints a listing of names under `key` ("domains", "groups"). `domain` is
 * null for the domains themselves; member list names its user
 * (request.user). Text: one escaped name a line. In JSON only when
 * `status` is REGSTORE_OK. */
void print_names(const Request &request, int status, const char *domain, const char *key,
                 char *const *names, size_t count);

/* One user of a user listing. */
struct UserRow {
    const char *name;
    bool active;
    bool has_password;
};

/* Text: name, active or suspended, password or no-password, a tab between. */
void print_users(const Request &request, int status, const char *domain,
                 const std::vector<UserRow> &users);

/* Text: resource id, type, stored user, and the stored password only with
 * --show-secrets; JSON never has the password. */
void print_credentials(const Request &request, int status, const char *domain,
                       const regstore_credential *list, size_t count);

} /* namespace registry_admin */
