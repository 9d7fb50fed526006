// The password comes from standard input, never from the command line: from a
// terminal through a prompt without echo, otherwise as the first line.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "password_tool.h"

namespace tavrel_password {

namespace {

// While echo is off, a signal that ends the program first turns it back on.
struct termios saved_terminal;
volatile sig_atomic_t echo_is_off = 0;
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

extern "C" void restore_echo_and_reraise(int signal_number) {
    if (echo_is_off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    echo_is_off = 0;
    ::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

class EchoOff {
public:
    EchoOff() {
        if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = restore_echo_and_reraise;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i)
            sigaction(kEndingSignals[i], &action, &previous_[i]);
        struct termios quiet = saved_terminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        echo_is_off = 1;
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) echo_is_off = 0;
        active_ = true;
    }
    ~EchoOff() {
        if (!active_) return;
        if (echo_is_off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
        echo_is_off = 0;
        for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i)
            sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;
    bool echo_off() const { return echo_is_off != 0; }

private:
    bool active_ = false;
    struct sigaction previous_[sizeof kEndingSignals / sizeof kEndingSignals[0]];
};

void say(const char *text) {
    const size_t length = strlen(text);
    if (write(STDERR_FILENO, text, length) < 0) {
        // Nothing to do: the prompt is a courtesy.
    }
}

enum class LineResult { kOk, kEmptyInput, kTooLong, kReadError };

// Reads up to the first line feed or the end of input, byte by byte so that
// nothing after the line is consumed and no stdio buffer holds the password.
LineResult read_line(Password *password, bool *saw_zero) {
    password->clear();
    *saw_zero = false;
    bool any = false;
    for (;;) {
        unsigned char c;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return LineResult::kReadError;
        if (got == 0) break;
        any = true;
        if (c == '\n') break;
        if (password->size >= kMaxPasswordBytes) {
            cleanse(&c, sizeof c);
            return LineResult::kTooLong;
        }
        if (c == '\0') *saw_zero = true;
        password->bytes[password->size++] = c;
        cleanse(&c, sizeof c);
    }
    if (password->size > 0 && password->bytes[password->size - 1] == '\r')
        password->bytes[--password->size] = '\0';
    return any ? LineResult::kOk : LineResult::kEmptyInput;
}

bool checked_line(Password *password, std::string *error) {
    bool saw_zero = false;
    switch (read_line(password, &saw_zero)) {
    case LineResult::kOk:
        break;
    case LineResult::kEmptyInput:
        *error = "no password on standard input";
        return false;
    case LineResult::kTooLong:
        *error = "the password is longer than " + std::to_string(kMaxPasswordBytes) + " bytes";
        return false;
    case LineResult::kReadError:
        *error = std::string("cannot read the password: ") + strerror(errno);
        return false;
    }
    if (saw_zero) {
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
    EchoOff quiet;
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
