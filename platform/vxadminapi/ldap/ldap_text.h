/*
 * Texts for the directory storage: escaping of values placed in search
 * filters and distinguished names, and formatted messages.
 *
 * Every value that comes from a caller and goes into a filter or a DN passes
 * through one of the two escapes, so that no name can change what a search
 * matches or which entry an operation names. Both return a new text from
 * malloc (the caller frees it), or NULL when out of memory. The escaped text
 * holds only printable ASCII.
 */
#ifndef VXADMINAPI_LDAP_TEXT_H
#define VXADMINAPI_LDAP_TEXT_H

#include <stdint.h>

namespace vxadmin {

/* A value for an assertion in a search filter (RFC 4515): '*', '(', ')',
 * '\' and every byte outside printable ASCII become \XX, so that the value
 * matches only itself. */
char *ldap_filter_value(const char *value);

/* An attribute value for a relative distinguished name (RFC 4514): the
 * special characters  " + , ; < > \ =  get a backslash, so do a leading
 * '#' or space and a trailing space, and every byte outside printable ASCII
 * becomes \XX. */
char *ldap_dn_value(const char *value);

/* printf into a new text from malloc, or NULL when out of memory. */
char *text_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Replaces every occurrence of `secret` (when not empty) in the malloc'd
 * text by five asterisks. Returns the text to use from then on: `text`
 * itself, or a new one (`text` is then freed); NULL stays NULL, and out of
 * memory gives NULL. */
char *text_without_secret(char *text, const char *secret);

/* FNV-1a of a text, with ASCII letters folded to lower case when
 * `fold_case` (as DNs compare): for tables, never for security. */
uint64_t text_hash(const char *text, bool fold_case = false);

} /* namespace vxadmin */

#endif /* VXADMINAPI_LDAP_TEXT_H */
