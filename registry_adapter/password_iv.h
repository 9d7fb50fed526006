/*
 * PASSWORD_INIT_VECTOR: the initialisation vector of every encrypted
 * administrator password, as 32 hexadecimal digits (16 bytes, the AES block).
 *
 * The adapter decrypts "adminpassword" with it and tools/tavrel_password
 * encrypts with it; both include this one definition, so the two can never
 * disagree. Changing it makes every stored ciphertext undecryptable.
 *
 * It is not a secret. Because it is fixed, equal passwords under one key give
 * equal ciphertexts; the stored format (ciphertext only, no IV of its own)
 * leaves no room for a fresh IV per password.
 */
#ifndef TAVREL_PASSWORD_IV_H
#define TAVREL_PASSWORD_IV_H

#define PASSWORD_INIT_VECTOR "5c1e8a73d29f40b6e37a0c9d18f26b4e"

#endif /* TAVREL_PASSWORD_IV_H */
