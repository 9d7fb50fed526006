/* The diagnosis of an encrypted administrator password, shared by
 * `adapter-host check` and `tavrel-password verify`: is the key file usable,
 * and what does the ciphertext decrypt to under it. Each mistake operators
 * make is named as what it is (the line feed of echo encrypted with the
 * password, base64 instead of hexadecimal, another key), not as a failed
 * login.
 *
 * Conventions: the key and the plaintext live only in wiped buffers
 * (tavrel_password::SecretBuffer) for the length of one call; no Finding ever
 * holds the password, the key or the ciphertext. Not thread-safe only in the
 * sense that the Findings belong to the caller. */
#pragma once

#include <cstddef>
#include <string>

#include "finding.h"
#include "password_tool.h"

namespace diagnosis {

/* Checks the key file at `path` as the host's account sees it: present, a
 * regular file, closed to others (group access is a warning), and a first
 * line of exactly 64 hexadecimal digits. True with *key set when the key can
 * be used. */
bool diagnose_key_file(const std::string &path, tavrel_password::Key *key, Findings *findings);

/* Decrypts the "adminpassword" text text[0, size) under `key` and names what
 * is wrong with it: empty, base64 rather than hexadecimal, not hexadecimal,
 * not whole blocks, not made with this key (or damaged), a password ending in
 * a line feed or a carriage return. True when it decrypts to a password the
 * adapter can use; whether the registry accepts that password is the
 * registry's to say. */
bool diagnose_ciphertext(const tavrel_password::Key &key, const char *text, size_t size,
                         Findings *findings);

/* The password the adapter would decrypt from the hexadecimal text
 * text[0, size) under `key`, into *password (wiped when it goes); false when
 * the text does not decrypt. For a check that logs in as the adapter does;
 * the caller never prints it. */
bool decrypt_hex_password(const tavrel_password::Key &key, const char *text, size_t size,
                          tavrel_password::Password *password);

} /* namespace diagnosis */
