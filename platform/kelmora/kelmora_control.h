/*
 * Test-only control of libkelmora.so. The registry adapter never calls it.
 * The settings are process-wide and may be changed from any thread.
 */
#ifndef KELMORA_CONTROL_H
#define KELMORA_CONTROL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Makes every later QRX_Attach with a context return `value`. */
void kelmora_control_set_attach_result(int value);

/* Back to normal: QRX_Attach returns 0. */
void kelmora_control_reset(void);

/* Contexts made by QRX_Init and cipher contexts made by QRX_EVP_CIPHER_CTX_new
 * that are not yet released. */
long kelmora_control_live_contexts(void);

#ifdef __cplusplus
}
#endif

#endif /* KELMORA_CONTROL_H */
