// The password comes from standard input, never from the command line: from a
// terminal through a prompt without echo, otherwise as the first line.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "password_tool.h"
#include "secret_input/secret_input.h"

namespace tavrel_password {

namespace {

void say(const char *text) {
    const size_t length = strlen(text);
    if (write(STDERR_FILENO, text, length) < 0) {
        // Nothing to do: the prompt is a courtesy.
    }
}

// Reads up to the first line feed or the end of input straight into the
// password's own buffer, so no stdio buffer holds it.
bool checked_line(Password *password, std::string *error) {
    password->clear();
    const secret_input::LineResult result =
        secret_input::read_line(STDIN_FILENO, password->bytes, kMaxPasswordBytes, &password->size);
    switch (result) {
    case secret_input::LineResult::kOk:
        break;
    case secret_input::LineResult::kEndOfInput:
        *error = "no password on standard input";
        return false;
    case secret_input::LineResult::kTooLong:
        *error = "the password is longer than " + std::to_string(kMaxPasswordBytes) + " bytes";
        return false;
    case secret_input::LineResult::kReadError:
        *error = std::string("cannot read the password: ") + strerror(errno);
        return false;
    }
    if (memchr(password->bytes, '\0', password->size) != nullptr) {
        *error = "the password contains a zero byte";
        return false;
    }
    if (password->size == 0) {
        *error = "the password is empty";
        return false;
    }
    return true;
}

}  // namespace

bool read_password(Password *password, std::string *error) {
    if (!isatty(STDIN_FILENO)) {
        const bool ok = checked_line(password, error);
        if (!ok) password->clear();
        return ok;
    }
    secret_input::EchoOff quiet(STDIN_FILENO, secret_input::EchoOff::LineFeed::kShown);
    if (!quiet.echo_off()) {
        *error = "cannot turn off echo on the terminal";
        return false;
    }
    say("Password: ");
    if (!checked_line(password, error)) {
        password->clear();
        return false;
    }
    say("Repeat password: ");
    Password again;
    if (!checked_line(&again, error)) {
        password->clear();
        return false;
    }
    if (again.size != password->size || memcmp(again.bytes, password->bytes, again.size) != 0) {
        password->clear();
        *error = "the two passwords differ";
        return false;
    }
    return true;
}

}  // namespace tavrel_password
