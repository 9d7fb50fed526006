/*
 * Salted password hashes for administrators and users of the registry.
 *
 * New hashes are yescrypt, made with libxcrypt's crypt_r in the format of
 * the system's own password file ("$y$<params>$<salt>$<hash>"), with a
 * 16-byte salt from the system's random source and libxcrypt's default cost
 * (5, params "j9T": about 16 MiB of memory per hash). ZNADMIN_HASH_COST
 * (1 to 11) changes the cost: it may only raise it, except in a library
 * built with the test controls (TAVREL_TEST_CONTROLS), where it may also
 * lower it, so that tests run fast. Each hash carries its own parameters;
 * a stored yescrypt hash verifies only when they are ones that a cost of 1
 * to 11 gives (any other, such as a cost above 11, is refused without
 * running yescrypt: it would take seconds and gigabytes per check).
 *
 * Hashes of the two earlier forms still verify; a password that is set
 * again gets yescrypt:
 *     $pbkdf2-sha256$i=<iterations>$<salt>$<hash>   (PHC string format,
 *         standard base64 without padding, salt 8..64 and hash 16..64 bytes)
 *     pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>   (16 and 32 bytes)
 * PBKDF2-HMAC-SHA256, each with its own count, up to 10000000. Nothing
 * makes PBKDF2 hashes any more. No other crypt method is accepted.
 *
 * A password longer than 511 bytes cannot be hashed (libxcrypt's limit):
 * pwhash_make fails and pwhash_verify gives 0.
 *
 * Internal to the store; all functions are thread-safe and keep no state
 * (each call allocates its own ~32 KiB crypt_r work area and wipes it).
 */
#ifndef VXADMINAPI_PASSWORD_HASH_H
#define VXADMINAPI_PASSWORD_HASH_H

#include <stddef.h>

/* Longest hash text, terminating zero included. */
#define PWHASH_TEXT_MAX 128

/* Longest password that can be hashed, in bytes (libxcrypt's limit). */
#define PWHASH_PASSWORD_MAX 511

/* Writes a new yescrypt hash of `password` (a fresh random salt) to `out`.
 * Returns 0, or -1 when the random source, an allocation or crypt_r fails
 * (a password over 511 bytes included). */
int pwhash_make(const char *password, char out[PWHASH_TEXT_MAX]);

/* 1 when `password` matches `stored` (any of the three forms), 0 otherwise
 * (also for a malformed hash or a failed allocation). The computed and the
 * stored text are compared in constant time. */
int pwhash_verify(const char *password, const char *stored);

/* Does the work of one verification of a new hash, with no result, so that
 * a lookup of an unknown name takes as long as a wrong password. */
void pwhash_burn(const char *password);

/* The yescrypt cost new hashes get, 1 to 11 (the default, or the setting as
 * the rules above allow it). */
unsigned pwhash_cost(void);

#endif /* VXADMINAPI_PASSWORD_HASH_H */
