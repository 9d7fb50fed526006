/*
 * Salted password hashes for administrators and users of the registry.
 *
 * Format: "pbkdf2-sha256$<iterations>$<salt>$<hash>", salt 16 bytes and hash
 * 32 bytes, both in lower-case hex. The iteration count of new hashes is
 * 10000 or ZNADMIN_PBKDF2_ITERATIONS (1 to 10000000); a stored hash carries
 * its own count. Internal to the store; all functions are thread-safe.
 */
#ifndef VXADMINAPI_PASSWORD_HASH_H
#define VXADMINAPI_PASSWORD_HASH_H

#include <stddef.h>

/* Longest hash text, terminating zero included. */
#define PWHASH_TEXT_MAX 128

/* Writes a new hash of `password` (a fresh random salt) to `out`. Returns 0,
 * or -1 when the random generator or the KDF fails. */
int pwhash_make(const char *password, char out[PWHASH_TEXT_MAX]);

/* 1 when `password` matches `stored`, 0 otherwise (also for a malformed
 * hash). The comparison takes constant time. */
int pwhash_verify(const char *password, const char *stored);

/* Does the work of one verification with the default count and no result,
 * so that a lookup of an unknown name takes as long as a wrong password. */
void pwhash_burn(const char *password);

#endif /* VXADMINAPI_PASSWORD_HASH_H */
