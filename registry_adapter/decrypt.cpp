/*
 * The decryption step of the initialisation. The order of its checks, and
 * the trace line each failure writes, are what administrators see; the lines
 * ending in "\n" are followed by an empty line in the trace on purpose.
 *
 * Ownership: the library context made here serves this step alone and is
 * ended here whatever the outcome. The key text and the hex plaintext are
 * wiped before release; the decrypted password goes straight into the
 * settings.
 */
#include "decrypt.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cstring>

#include "adapter_interface.h"
#include "alloc.h"
#include "cipher.h"
#include "hex.h"
#include "kelmora.h"
#include "key_file.h"
#include "password_iv.h"
#include "secure_wipe.h"
#include "trace.h"

namespace {

/* Replaces vxadmin_pw by `password`, which the settings own from now on. */
void set_password(AdapterSettings *settings, char *password) {
    secure_free_text(settings->vxadmin_pw);
    settings->vxadmin_pw = password;
}

/* The library cannot be used: the configured placeholder stands in. */
int use_placeholder(const DecryptSettings *read, AdapterSettings *settings) {
    const char *placeholder = read->placeholder_password;
    char *copy =
        adapter_strdup(placeholder != nullptr ? placeholder : DEFAULT_PLACEHOLDER_PASSWORD);
    if (copy == nullptr) {
        trace_write("SecurityLogin8(): ERROR: Could not allocate Memory for decrypted Password\n");
        return RC_NO_KEY;
    }
    set_password(settings, copy);
    return RC_OK;
}

/* Reads the key and decrypts vxadmin_pw with it, once the library has been
 * started and attached. Works on `key_text`, KEY_TEXT_BYTES that the caller
 * owns and wipes. */
int decrypt_with_key(QRX_CTX *ctx, AdapterSettings *settings, char *key_text) {
    unsigned mode = 0;
    const KeyFileResult read = key_file_read(settings->key_path, key_text, &mode);
    /* Said once per initialisation and never with the content: whoever can
     * read the key can decrypt the administrator password. */
    if ((mode & S_IROTH) != 0) {
        trace_write("SecurityLogin8(): key file %s has mode %04o: others can read it",
                    settings->key_path, mode);
    }
    switch (read) {
        case KEY_FILE_OK:
            break;
        case KEY_FILE_UNREADABLE:
            trace_write("SecurityLogin8(): ERROR: Cannot Read Key File :%s \n", settings->key_path);
            return RC_NO_KEY;
        case KEY_FILE_EMPTY:
            /* Without a first line there is no key at all. */
            trace_write("SecurityLogin8(): ERROR: Key File is empty :%s", settings->key_path);
            return RC_NO_KEY;
    }
    /* The cipher reads ADMIN_PASSWORD_KEY_BYTES key bytes, two digits each.
     * A line with fewer digits before its end would hand it bytes that are
     * not the key: the line end or the area's padding. */
    if (std::strcspn(key_text, "\r\n") < 2 * static_cast<size_t>(ADMIN_PASSWORD_KEY_BYTES)) {
        trace_write("SecurityLogin8(): ERROR: Key in Key File is too short :%s",
                    settings->key_path);
        return RC_NO_KEY;
    }

    /* A configured text that could not be copied leaves nothing to decrypt;
     * the pool step then reports the missing password. */
    if (settings->vxadmin_pw == nullptr) return RC_OK;

    /* Obtained before decrypting, so that once the plaintext exists nothing
     * can fail any more. hex_to_text_into needs L / 2 + 1 bytes for the 2n
     * digits of the hex plaintext. */
    const size_t n = hex_byte_count(settings->vxadmin_pw);
    char *password = static_cast<char *>(adapter_calloc(n + 1, 1));
    if (password == nullptr) {
        trace_write("SecurityLogin8(): ERROR: Could not allocate Memory for decrypted Password\n");
        return RC_NO_KEY;
    }

    CipherFailure failure = CIPHER_OK;
    char *plain_hex = cipher_decrypt_hex(ctx, ADMIN_PASSWORD_CIPHER, key_text, PASSWORD_INIT_VECTOR,
                                         settings->vxadmin_pw, &failure);
    if (plain_hex == nullptr) {
        adapter_free(password);
        if (failure == CIPHER_UNKNOWN)
            trace_write("SecurityLogin8(): ERROR: Unknown cipher :%s", ADMIN_PASSWORD_CIPHER);
        else
            trace_write(
                "SecurityLogin8(): ERROR: Could not allocate Memory for decrypted Password\n");
        return RC_NO_KEY;
    }

    hex_to_text_into(password, plain_hex);
    secure_free_text(plain_hex);
    /* The password ends at its first zero byte; what the cipher left after it
     * is not kept. */
    const size_t length = strlen(password);
    secure_wipe(password + length, n + 1 - length);
    set_password(settings, password);
    return RC_OK;
}

} /* namespace */

int decrypt_admin_password(const DecryptSettings *read, AdapterSettings *settings) {
    trace_write("SecurityLogin8(): Decrypt Password is enabled.");

    const char *key_location = read->key_location;
    adapter_free(settings->key_path);
    settings->key_path = nullptr;
    if (key_location == nullptr) {
        trace_write("SecurityLogin8(): Key location NOT found =");
        return RC_NO_KEY;
    }
    settings->key_path = adapter_strdup(key_location);
    if (settings->key_path == nullptr) {
        trace_write("SecurityLogin8(): ERROR: Could not allocate Memory for Key\n");
        return RC_NO_KEY;
    }

    const char *home = getenv("QRX_HOME");
    if (home == nullptr) {
        trace_write("SecurityLogin8(): QRX_HOME_PATH = NULL");
        return use_placeholder(read, settings);
    }

    QRX_STATUS status;
    memset(&status, 0, sizeof status);
    QRX_CTX *ctx = QRX_Init(&status, home);
    if (ctx == nullptr) {
        trace_write("SecurityLogin8(): QRX Init Error - Could not create context");
        return use_placeholder(read, settings);
    }

    int rc = RC_OK;
    /* Above 1 the library will not decrypt; the configured text stays. */
    if (QRX_Attach(ctx, &status) <= 1) {
        char *key_text = static_cast<char *>(adapter_calloc(KEY_TEXT_BYTES, 1));
        if (key_text == nullptr) {
            trace_write("SecurityLogin8(): ERROR: Could not allocate Memory for Key\n");
            rc = RC_NO_KEY;
        } else {
            rc = decrypt_with_key(ctx, settings, key_text);
            secure_wipe(key_text, KEY_TEXT_BYTES);
            adapter_free(key_text);
        }
    }
    QRX_Cleanup(ctx);
    return rc;
}
