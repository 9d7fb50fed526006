/*
 * Reads one password from standard input, either as a plain line or, on a terminal, at a prompt
 * with echo off and on request a second time for comparison. A failed prompt leaves the caller's
 * string wiped.
 */
#include "secret_input.h"

#include <stdio.h>
#include <unistd.h>

#include "secret_input/secret_input.h"

namespace registry_admin {
namespace {

// Echo off, the line feed still shown by the terminal.
bool read_without_echo(const char *prompt, std::string *line, std::string *error) {
    // Lives until the function returns, so its destructor restores the terminal before the caller
    // goes on.
    secret_input::EchoOff quiet(STDIN_FILENO, secret_input::EchoOff::LineFeed::kShown);
    if (!quiet.echo_off()) {
        *error = "cannot turn off echo on the terminal; send the password on standard input instead";
        return false;
    }
    fputs(prompt, stderr);
    fflush(stderr);
    return secret_input::read_line_checked(STDIN_FILENO, "no password entered", line, error);
}

}  // namespace

bool read_secret(const char *prompt, bool confirm, std::string *secret, std::string *error) {
    if (!isatty(STDIN_FILENO)) {
        return secret_input::read_line_checked(STDIN_FILENO, "no password on standard input", secret,
                                               error);
    }
    if (!read_without_echo(prompt, secret, error)) {
        wipe(secret);
        return false;
    }
    if (confirm) {
        std::string again;
        bool same = read_without_echo("Repeat: ", &again, error);
        if (same && again != *secret) {
            same = false;
            *error = "the passwords do not match";
        }
        // Done on a match too: the string's destructor frees its memory without clearing it.
        wipe(&again);
        if (!same) {
            wipe(secret);
            return false;
        }
    }
    return true;
}

// Qualified, because a bare wipe would call this function again without end.
void wipe(std::string *secret) { secret_input::wipe(secret); }

}  // namespace registry_admin
