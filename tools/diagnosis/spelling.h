/* Setting names that look misspelled: a name the adapter does not know that
 * lies close to one it does. The adapters match names exactly, so such a
 * setting is silently ignored, which is why it is worth a warning.
 *
 * Conventions: pure functions over the caller's texts; no allocation beyond
 * the distance table. */
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace diagnosis {

/* The Levenshtein distance (insertions, deletions, substitutions of bytes). */
size_t edit_distance(const std::string &a, const std::string &b);

/* The known name nearest to `name` when it is at most `limit` edits away and
 * `name` is not itself known; otherwise empty. The name is compared as it is
 * and in lower case, so a name in capitals finds its lower-case original. */
std::string near_known_name(const std::string &name, const std::vector<std::string> &known,
                            size_t limit = 2);

} /* namespace diagnosis */
