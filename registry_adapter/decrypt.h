/*
 * Decryption of an administrator password configured as AES-256-CBC
 * ciphertext under a key kept in a key file.
 *
 * decrypt_admin_password runs inside the initialisation, on the one thread
 * that initialises, when "adminpassword" is present and the decrypt flag is
 * on. It may replace settings->vxadmin_pw (wiping and releasing the text it
 * held) and sets settings->key_path. Returns 0 when initialisation goes on, or
 * RC_NO_KEY (19) when SecurityLogin8 is to return 19 at once.
 *
 * Its two settings come from settings_read, which reads every setting (see
 * DecryptSettings). The environment variable QRX_HOME names the library's
 * home directory.
 *
 * Key, plaintext and every working area are wiped before release; the
 * decrypted password is kept only in settings->vxadmin_pw. Neither the
 * password nor the key is ever traced. A key file that others can read is
 * still used, with one warning line that names it and gives its mode.
 */
#ifndef TAVREL_DECRYPT_H
#define TAVREL_DECRYPT_H

#include "settings.h"

/* The default of "placeholderpassword": ten capital letters. */
#define DEFAULT_PLACEHOLDER_PASSWORD "KELMORAOFF"

/* The cipher the stored password is encrypted with, and its key length. */
#define ADMIN_PASSWORD_CIPHER "AES256"
#define ADMIN_PASSWORD_KEY_BYTES 32

/* The settings of the step as settings_read found them, each null when it is
 * absent. The texts are the caller's and need only live for the call. */
typedef struct DecryptSettings {
    const char *key_location;         /* "keylocation": the key file */
    const char *placeholder_password; /* "placeholderpassword": the password
                                       * that stands in when the library cannot
                                       * be started (QRX_HOME unset, or QRX_Init
                                       * failing); absent, it is
                                       * DEFAULT_PLACEHOLDER_PASSWORD */
} DecryptSettings;

int decrypt_admin_password(const DecryptSettings *read, AdapterSettings *settings);

#endif /* TAVREL_DECRYPT_H */
