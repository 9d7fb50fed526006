/*
 * Salted password hashes for administrators and users of the registry.
 *
 * New hashes are PBKDF2-HMAC-SHA256 in the PHC string format, the form other
 * tools read (Python's passlib and hashlib, for one):
 *     $pbkdf2-sha256$i=<iterations>$<salt>$<hash>
 * salt 16 bytes and hash 32 bytes in standard base64 without padding. The
 * iteration count of new hashes is 600000 (current OWASP guidance).
 * ZNADMIN_PBKDF2_ITERATIONS (up to 10000000) changes it: it may only raise
 * the count, except in a library built with the test controls
 * (TAVREL_TEST_CONTROLS), where it may also lower it, down to 1, so that
 * tests run fast.
 *
 * Hashes of the earlier format of this project's own,
 *     pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>
 * still verify; a password that is set again gets the new format. Each
 * stored hash carries its own count, up to 10000000.
 *
 * Internal to the store; all functions are thread-safe and keep no state.
 */
#ifndef VXADMINAPI_PASSWORD_HASH_H
#define VXADMINAPI_PASSWORD_HASH_H

#include <stddef.h>

/* Longest hash text, terminating zero included. */
#define PWHASH_TEXT_MAX 128

/* Writes a new hash of `password` (a fresh random salt) to `out`. Returns 0,
 * or -1 when the random generator or the KDF fails. */
int pwhash_make(const char *password, char out[PWHASH_TEXT_MAX]);

/* 1 when `password` matches `stored` (either format), 0 otherwise (also for
 * a malformed hash). The comparison takes constant time. */
int pwhash_verify(const char *password, const char *stored);

/* Does the work of one verification with the count of new hashes and no
 * result, so that a lookup of an unknown name takes as long as a wrong
 * password. */
void pwhash_burn(const char *password);

/* The iteration count new hashes get (the default, or the setting as the
 * rules above allow it). */
unsigned pwhash_iterations(void);

#endif /* VXADMINAPI_PASSWORD_HASH_H */
