/* Fuzzes the administrator list: for a fuzzed list and user name, the answer
 * of lite_is_administrator must equal a plain restatement of the rule (an
 * entry is the text between commas, nothing trimmed, empty entries skipped,
 * ASCII case ignored), must be the same when asked again, and must leave the
 * stored list exactly as it was.
 *
 * Input: the list, a zero byte, the user name (fuzz_texts.h; 0xFF alone is
 * an absent text). */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_texts.h"
#include "lite_admins.h"

namespace {

using fuzz_texts::check;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool reference(const fuzz_texts::Text &list, const fuzz_texts::Text &user) {
    if (!list.present || !user.present) return false;
    std::vector<std::string> entries;
    std::string entry;
    for (char c : list.bytes) {
        if (c == ',') {
            entries.push_back(entry);
            entry.clear();
        } else {
            entry += c;
        }
    }
    entries.push_back(entry);
    for (const std::string &e : entries) {
        if (e.empty() || e.size() != user.bytes.size()) continue;
        bool same = true;
        for (size_t i = 0; i < e.size() && same; ++i) same = lower(e[i]) == lower(user.bytes[i]);
        if (same) return true;
    }
    return false;
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<fuzz_texts::Text> texts = fuzz_texts::split(data, size);
    if (texts.size() < 2) texts.resize(2);
    const fuzz_texts::Text &list = texts[0];
    const fuzz_texts::Text &user = texts[1];

    /* The list in a block of exactly its own size, so that the sanitizer sees
     * any read past its end. */
    std::vector<char> stored(list.bytes.begin(), list.bytes.end());
    stored.push_back('\0');
    LiteSettings settings;
    memset(&settings, 0, sizeof settings);
    settings.administrator_list = list.present ? stored.data() : nullptr;

    int first = lite_is_administrator(&settings, user.get());
    check(first == (reference(list, user) ? 1 : 0));
    check(lite_is_administrator(&settings, user.get()) == first);
    check(!list.present || memcmp(stored.data(), list.bytes.c_str(), list.bytes.size() + 1) == 0);
    return 0;
}
