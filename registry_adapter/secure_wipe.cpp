#include "secure_wipe.h"

#include <string.h>

#include "alloc.h"

void secure_wipe(void *area, size_t size) {
    if (area == nullptr || size == 0) return;
    /* glibc's explicit_bzero is a memset the optimiser must keep. */
    explicit_bzero(area, size);
}

void secure_free_text(char *text) {
    if (text == nullptr) return;
    secure_wipe(text, strlen(text));
    adapter_free(text);
}
