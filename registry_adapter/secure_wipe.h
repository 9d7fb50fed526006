/*
 * secure_wipe: overwrites an area with zeros in a way the compiler may not
 * drop, for key material, plaintext and every area that held either, right
 * before it is released. A null area or a size of 0 does nothing.
 */
#ifndef TAVREL_SECURE_WIPE_H
#define TAVREL_SECURE_WIPE_H

#include <stddef.h>

void secure_wipe(void *area, size_t size);

/* Wipes the text up to its terminating zero, then releases it with
 * adapter_free. Null is ignored. */
void secure_free_text(char *text);

#endif /* TAVREL_SECURE_WIPE_H */
