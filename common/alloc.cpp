#include "alloc.h"

#include <cstdlib>
#include <cstring>

/* Weak and with default visibility, so that the dynamic loader binds it to the
 * loading program's definition when there is one and leaves it null otherwise. */
extern "C" __attribute__((weak, visibility("default"))) int tavrel_alloc_fault_hook(size_t size);

static bool injected_failure(size_t size) {
    return tavrel_alloc_fault_hook != nullptr && tavrel_alloc_fault_hook(size) != 0;
}

void *adapter_malloc(size_t size) {
    if (injected_failure(size)) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void *adapter_aligned_malloc(size_t alignment, size_t size) {
    if (injected_failure(size)) return nullptr;
    void *block = nullptr;
    if (posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0) return nullptr;
    return block;
}

void *adapter_calloc(size_t count, size_t size) {
    if (size != 0 && count > static_cast<size_t>(-1) / size) return nullptr;
    if (injected_failure(count * size)) return nullptr;
    return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

char *adapter_strndup(const char *text, size_t length) {
    if (text == nullptr) return nullptr;
    char *copy = static_cast<char *>(adapter_malloc(length + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

char *adapter_strdup(const char *text) {
    if (text == nullptr) return nullptr;
    return adapter_strndup(text, std::strlen(text));
}

void adapter_free(void *block) { std::free(block); }
