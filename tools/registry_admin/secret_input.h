// Reading a password for registry-admin: never from the command line.
#pragma once

#include <string>

namespace registry_admin {

// When standard input is a terminal, writes `prompt` to standard error and
// reads a line with echo off; with `confirm`, asks a second time and
// insists on the same answer. Otherwise reads one line from standard input
// (its line end removed) without prompting. Returns false with *error set
// when nothing could be read, for a line longer than 4096 bytes, or when echo
// cannot be switched off (the password is then not read). A signal that ends
// the program during a prompt turns echo back on first.
bool read_secret(const char *prompt, bool confirm, std::string *secret, std::string *error);

// Overwrites the text's whole buffer (its capacity, not just its length) and
// empties it.
void wipe(std::string *secret);

}  // namespace registry_admin
