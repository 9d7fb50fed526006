#include "secret_input.h"

#include <unistd.h>

#include <cstdio>

#include "secret_input/secret_input.h"

namespace adapter_host {

namespace {

// One entry from the terminal with echo off; refused when echo cannot be
// switched off, and echo comes back even when the read fails. The line feed
// is not echoed: it is written here once the entry is in.
bool read_hidden(const std::string &prompt, std::string *line, std::string *error) {
    secret_input::EchoOff quiet(STDIN_FILENO, secret_input::EchoOff::LineFeed::kHidden);
    if (!quiet.echo_off()) {
        *error = "cannot turn off echo on the terminal; send the password on standard input instead";
        return false;
    }
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    bool ok = secret_input::read_line_checked(STDIN_FILENO, "no password entered", line, error);
    std::fputs("\n", stderr);
    return ok;
}

}  // namespace

void wipe(std::string *secret) { secret_input::wipe(secret); }

bool read_secret(const std::string &prompt, bool confirm, std::string *secret, std::string *error) {
    if (!isatty(STDIN_FILENO)) {
        return secret_input::read_line_checked(
            STDIN_FILENO, "expected a password on standard input (" + prompt + ")", secret, error);
    }
    if (!read_hidden(prompt + ": ", secret, error)) {
        wipe(secret);
        return false;
    }
    if (!confirm) return true;
    std::string again;
    bool ok = read_hidden("again: ", &again, error);
    if (ok && again != *secret) {
        ok = false;
        *error = "the two passwords differ";
    }
    wipe(&again);
    if (!ok) wipe(secret);
    return ok;
}

}  // namespace adapter_host
