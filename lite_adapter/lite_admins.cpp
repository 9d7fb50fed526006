#include "lite_admins.h"

#include <cstring>

#include "lite_ascii.h"

int lite_is_administrator(const LiteSettings *settings, const char *user_name) {
    if (settings == nullptr || settings->administrator_list == nullptr || user_name == nullptr)
        return 0;
    size_t name_length = std::strlen(user_name);

    /* Entries are measured in place between commas: the shared list is read by
     * many threads at once and must stay exactly as it was stored. */
    const char *entry = settings->administrator_list;
    for (;;) {
        const char *comma = std::strchr(entry, ',');
        size_t entry_length =
            comma != nullptr ? static_cast<size_t>(comma - entry) : std::strlen(entry);
        /* An empty entry never matches, not even the empty name. */
        if (entry_length > 0 && entry_length == name_length &&
            lite_ascii_equal(entry, user_name, name_length)) {
            return 1;
        }
        if (comma == nullptr) return 0;
        entry = comma + 1;
    }
}
