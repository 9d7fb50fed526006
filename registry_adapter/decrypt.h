/*
 * Decryption of an administrator password configured as AES-256-CBC
 * ciphertext under a key kept in a key file.
 *
 * decrypt_admin_password runs inside the initialisation, on the one thread
 * that initialises, when "adminpassword" is present and the decrypt flag is
 * on. It may replace settings->vxadmin_pw (releasing the text it held) and
 * sets settings->key_path. Returns 0 when initialisation goes on, or
 * RC_NO_KEY (19) when SecurityLogin8 is to return 19 at once.
 */
#ifndef TAVREL_DECRYPT_H
#define TAVREL_DECRYPT_H

#include "param_list.h"
#include "settings.h"

int decrypt_admin_password(const ParamList *params, AdapterSettings *settings);

#endif /* TAVREL_DECRYPT_H */
