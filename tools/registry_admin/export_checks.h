/* What a directory takes, for registry-admin export: every name that goes
 * into a DN or a value is checked before anything is written, so that the
 * export fails with the list of what cannot be carried instead of writing
 * LDIF the server refuses in part (a refused member DN fails its group's
 * whole entry). No state; nothing throws but std::bad_alloc. */
#pragma once

#include <stddef.h>

#include <string>

namespace registry_admin {

/* The longest RDN the export writes, in bytes as written (attribute, '=',
 * escaped value). OpenLDAP's mdb backend keeps an entry's RDN and its
 * normalized form together in one key of at most 511 bytes, so an RDN much
 * over 250 bytes is refused (code 80); 240 leaves room for a normalized form
 * a little longer than the RDN. */
constexpr size_t kMaxRdnBytes = 240;

/* Strict UTF-8 (RFC 3629), as a DN and a directory string must be. */
bool valid_utf8(const std::string &text);
/* A byte below 0x20, or 0x7f. */
bool has_control(const std::string &text);
/* A name as a message shows it: control bytes escaped, and each byte that
 * is not part of valid UTF-8 as \xHH. */
std::string shown(const std::string &text);
/* True when `dn` is UTF-8 without control bytes and parses as a DN. */
bool parses_as_dn(const std::string &dn);
/* Why `value`, named by the first RDN of `dn`, cannot be carried; "" when
 * it can. */
std::string unfit(const std::string &value, const std::string &dn);
bool ascii_only(const std::string &text);

} /* namespace registry_admin */
