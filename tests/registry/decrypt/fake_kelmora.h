/* A stand-in for libkelmora.so, linked into one test program instead of it,
 * to show what the adapter does with a cryptographic library that behaves
 * differently from ours while staying within its contract: one that does not
 * know the cipher, makes no cipher context, reports other IV lengths, or
 * writes as much output as an implementation may (a whole ciphertext in the
 * update and one more block of CIPHER_MAX_BLOCK_BYTES in the final call). */
#pragma once

#include <string>
#include <vector>

namespace fake_kelmora {

struct Behaviour {
    bool know_cipher = true;
    bool make_cipher_ctx = true;
    int iv_length = 16;
    int attach_result = 0;
};

struct Record {
    int inits = 0;
    int cleanups = 0;
    int cipher_ctx_made = 0;
    int cipher_ctx_freed = 0;
    std::string home;               /* QRX_Init's argument */
    bool same_status = false;       /* QRX_Attach got QRX_Init's status record */
    std::vector<unsigned char> key; /* the CIPHER_MAX_KEY_BYTES bytes DecryptInit read */
    std::vector<unsigned char> iv;  /* the iv_length bytes it read */
    int update_in_len = -1;
};

Behaviour &behaviour();
Record &record();
void reset();

} /* namespace fake_kelmora */
