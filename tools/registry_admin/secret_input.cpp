#include "secret_input.h"

#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

namespace registry_admin {
namespace {

// One line from a stream, without its "\n" or "\r\n"; false at end of input
// before any character.
bool read_line(FILE *stream, std::string *line) {
    line->clear();
    int c = 0;
    bool any = false;
    while ((c = fgetc(stream)) != EOF) {
        any = true;
        if (c == '\n') break;
        line->push_back(static_cast<char>(c));
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return any;
}

bool read_without_echo(const char *prompt, std::string *line) {
    struct termios saved;
    bool restore = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (restore) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    fputs(prompt, stderr);
    fflush(stderr);
    bool ok = read_line(stdin, line);
    if (restore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    return ok;
}

}  // namespace

bool read_secret(const char *prompt, bool confirm, std::string *secret, std::string *error) {
    if (!isatty(STDIN_FILENO)) {
        if (!read_line(stdin, secret)) {
            *error = "no password on standard input";
            return false;
        }
        return true;
    }
    if (!read_without_echo(prompt, secret)) {
        *error = "no password entered";
        return false;
    }
    if (confirm) {
        std::string again;
        bool ok = read_without_echo("Repeat: ", &again);
        bool same = ok && again == *secret;
        wipe(&again);
        if (!same) {
            wipe(secret);
            *error = "the passwords do not match";
            return false;
        }
    }
    return true;
}

void wipe(std::string *secret) {
    if (!secret->empty()) OPENSSL_cleanse(&(*secret)[0], secret->size());
    secret->clear();
}

}  // namespace registry_admin
