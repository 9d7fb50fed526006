// Reading passwords without putting them on the command line: one line of
// standard input each, or, when standard input is a terminal, a prompt on
// standard error with echo switched off.
#pragma once

#include <string>

namespace adapter_host {

// Reads one password. `prompt` is shown only on a terminal; with `confirm`
// a terminal user types it twice. The trailing line feed (and a carriage
// return before it) is dropped. Returns false with *error at end of input, for
// a line longer than 4096 bytes, when the two entries differ, or when echo
// cannot be switched off (the password is then not read). A signal that ends
// the program during a prompt turns echo back on first.
bool read_secret(const std::string &prompt, bool confirm, std::string *secret, std::string *error);

// Overwrites the text's whole buffer (its capacity, not just its length) and
// empties it. Copies made elsewhere are not reached.
void wipe(std::string *secret);

}  // namespace adapter_host
