/*
 * Finds the known name closest to an unknown one by counting single-byte edits, keeping just one
 * row of the distance table in memory.
 */
#include "spelling.h"

#include <algorithm>

namespace diagnosis {

size_t edit_distance(const std::string &a, const std::string &b) {
    /* One row of the table at a time. */
    std::vector<size_t> row(b.size() + 1);
    // Turning an empty text into the first j bytes of b takes j insertions.
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // diagonal keeps the value from the previous row, one column to the left, which row[j - 1]
        // no longer holds once overwritten. For "ab" and "b" the last cell goes from 1 to 1, the
        // result.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            const size_t substitute = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string near_known_name(const std::string &name, const std::vector<std::string> &known,
                            size_t limit) {
    if (std::find(known.begin(), known.end(), name) != known.end()) return std::string();
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    std::string best;
    // One above the limit, so with limit 2 a distance of 3 is never taken. The strict comparison
    // below lets the earlier name in known win a tie.
    size_t best_distance = limit + 1;
    for (const std::string &candidate : known) {
        const size_t distance =
            std::min(edit_distance(name, candidate), edit_distance(lower, candidate));
        if (distance < best_distance) {
            best_distance = distance;
            best = candidate;
        }
    }
    return best;
}

} /* namespace diagnosis */
