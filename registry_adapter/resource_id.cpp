#include "resource_id.h"

#include <cstring>

#include "alloc.h"
#include "prefix.h"

static const char *or_empty(const char *prefix) { return prefix != nullptr ? prefix : ""; }

char *resource_id_build(const char *prefix, const char *data_source) {
    if (data_source == nullptr) return nullptr;
    const char *head = or_empty(prefix);
    size_t head_length = std::strlen(head);
    size_t tail_length = std::strlen(data_source);
    /* Both lengths come from texts that exist in memory, so the sum cannot
     * wrap; the terminating zero is the one extra byte. */
    char *id = static_cast<char *>(adapter_malloc(head_length + tail_length + 1));
    if (id == nullptr) return nullptr;
    std::memcpy(id, head, head_length);
    std::memcpy(id + head_length, data_source, tail_length + 1);
    return id;
}

int resource_id_has_prefix(const char *id, const char *prefix) {
    return name_has_prefix(id, prefix);
}

const char *resource_id_data_source(const char *id, const char *prefix) {
    return id + std::strlen(or_empty(prefix));
}
