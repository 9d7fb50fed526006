/* Fuzzes the reading of the registry adapter's integer settings: for any
 * text, settings_read_int must give what the plain restatement in
 * settings_reference.h gives.
 *
 * Input: the text, up to the first zero byte, in a block of exactly its own
 * size plus the terminator, so that the sanitizer sees any read past it. */
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "fuzz_texts.h"
#include "settings.h"
#include "settings_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    fuzz_texts::check(settings_read_int(text.data()) == settings_reference::read_int(text.data()));
    return 0;
}
