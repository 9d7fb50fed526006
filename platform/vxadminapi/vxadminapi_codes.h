/*
 * Response codes of this libvxadminapi.so. Message 0 of every response has
 * one of these codes; success has ZNADMIN_CODE_OK. Callers that must work
 * with any implementation of the library rely only on the two recovery
 * codes (reconnect now, server down); the others are this implementation's.
 *
 * Response texts never contain a password.
 */
#ifndef VXADMINAPI_CODES_H
#define VXADMINAPI_CODES_H

#define ZNADMIN_CODE_OK 0x00000000u

/* The registry asks the caller to open its contexts again. This library
 * sends it only when a test injects it. */
#ifndef ZNADMIN_CODE_RECONNECT_NOW
#define ZNADMIN_CODE_RECONNECT_NOW 0x106520EBu
#endif
/* The registry became unreachable: its file was removed or replaced, an I/O
 * error, a lock held past the busy timeout, a damaged file; or the directory
 * server went away, a connection broke, or no answer came within the
 * timeout (doc/ldap.md). */
#ifndef ZNADMIN_CODE_SERVER_DOWN
#define ZNADMIN_CODE_SERVER_DOWN 0x1354A41Eu
#endif

#define ZNADMIN_CODE_BAD_ARGUMENT 0x1354A401u   /* null handle, name or output */
#define ZNADMIN_CODE_UNKNOWN_DOMAIN 0x1354A402u /* context creation */
#define ZNADMIN_CODE_UNKNOWN_ADMIN 0x1354A403u  /* context creation */
#define ZNADMIN_CODE_WRONG_PASSWORD \
    0x1354A404u /* context creation; for a directory,
                                                         any bind refused as invalid */
#define ZNADMIN_CODE_REGISTRY_UNAVAILABLE \
    0x1354A405u /* ZNADMIN_REGISTRY unset, its file
                                                         cannot be opened as a registry, or its
                                                         URL or a ZNADMIN_LDAP_ setting is
                                                         unusable */
#define ZNADMIN_CODE_UNKNOWN_USER 0x1354A406u
#define ZNADMIN_CODE_UNKNOWN_CREDENTIAL 0x1354A407u
#define ZNADMIN_CODE_DUPLICATE_CREDENTIAL 0x1354A408u
#define ZNADMIN_CODE_OUT_OF_MEMORY 0x1354A409u
#define ZNADMIN_CODE_DATABASE_ERROR \
    0x1354A40Au                                  /* any other database or directory
                                                         failure */
#define ZNADMIN_CODE_CONTEXT_DELETED 0x1354A40Bu /* znadmin_context_delete was called */
#define ZNADMIN_CODE_PASSWORD_POLICY \
    0x1354A40Cu /* the directory's password rules (complexity, history, age) \
                   refused a new password */

/* Not a failure: the call succeeded (it returns 1), and message 0 says
 * something the caller should know about the answer, such as a user's state
 * answered from the directory cache while the directory is unavailable. */
#define ZNADMIN_CODE_NOTED 0x1354A40Du

#endif /* VXADMINAPI_CODES_H */
