#include "secret_input.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace adapter_host {

namespace {

bool read_line(std::string *line) {
    if (!std::getline(std::cin, *line)) return false;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

// One entry from the terminal with echo off; echo comes back even when the
// read fails.
bool read_hidden(const std::string &prompt, std::string *line) {
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    termios saved;
    bool restore = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        restore = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    bool ok = read_line(line);
    if (restore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
    return ok;
}

}  // namespace

void wipe(std::string *secret) {
    std::fill(secret->begin(), secret->end(), '\0');
    secret->clear();
}

bool read_secret(const std::string &prompt, bool confirm, std::string *secret, std::string *error) {
    if (!isatty(STDIN_FILENO)) {
        if (read_line(secret)) return true;
        *error = "expected a password on standard input (" + prompt + ")";
        return false;
    }
    if (!read_hidden(prompt + ": ", secret)) {
        *error = "no password entered";
        return false;
    }
    if (!confirm) return true;
    std::string again;
    bool ok = read_hidden("again: ", &again) && again == *secret;
    wipe(&again);
    if (!ok) {
        wipe(secret);
        *error = "the two passwords differ";
    }
    return ok;
}

}  // namespace adapter_host
