#include "secret_input.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace adapter_host {

namespace {

// Longest password accepted; the line is read into a buffer of this size on
// the stack, so the text never passes through a growing string or a stdio
// buffer that is freed unwiped.
constexpr size_t kMaxSecretBytes = 4096;

// While echo is off, a signal that ends the program first turns it back on,
// so that an interrupted prompt does not leave the terminal silent.
struct termios saved_terminal;
volatile sig_atomic_t echo_is_off = 0;
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
constexpr size_t kSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

extern "C" void restore_echo_and_reraise(int signal_number) {
    if (echo_is_off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    echo_is_off = 0;
    ::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Echo off on the terminal for the object's lifetime. echo_off() is false
// when the terminal refused; the caller must then not read a password.
class EchoOff {
public:
    EchoOff() {
        if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = restore_echo_and_reraise;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < kSignalCount; ++i) sigaction(kEndingSignals[i], &action, &previous_[i]);
        active_ = true;
        struct termios quiet = saved_terminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        echo_is_off = 1;
        // tcsetattr succeeds when any of the changes took: check the result.
        struct termios now;
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0 || tcgetattr(STDIN_FILENO, &now) != 0 ||
            (now.c_lflag & ECHO) != 0) {
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
            echo_is_off = 0;
            quiet_ = false;
        } else {
            quiet_ = true;
        }
    }
    ~EchoOff() {
        if (!active_) return;
        if (echo_is_off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
        echo_is_off = 0;
        for (size_t i = 0; i < kSignalCount; ++i) sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;
    bool echo_off() const { return quiet_; }

private:
    bool active_ = false;
    bool quiet_ = false;
    struct sigaction previous_[kSignalCount];
};

enum class LineResult { kOk, kEndOfInput, kTooLong, kReadError };

// One line of standard input, byte by byte so that nothing after the line is
// consumed (the next password may follow); the line feed and a carriage
// return before it are dropped. The buffer is wiped before it goes.
LineResult read_line(std::string *line) {
    wipe(line);
    char buffer[kMaxSecretBytes];
    size_t size = 0;
    bool any = false;
    LineResult result = LineResult::kOk;
    for (;;) {
        char c;
        ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result = LineResult::kReadError;
            break;
        }
        if (got == 0) {
            if (!any) result = LineResult::kEndOfInput;
            break;
        }
        any = true;
        if (c == '\n') break;
        if (size == sizeof buffer) {
            result = LineResult::kTooLong;
            break;
        }
        buffer[size++] = c;
    }
    if (result == LineResult::kOk) {
        if (size > 0 && buffer[size - 1] == '\r') --size;
        line->assign(buffer, size);  // one allocation of the final size
    }
    explicit_bzero(buffer, sizeof buffer);
    return result;
}

bool read_checked(const std::string &what, std::string *line, std::string *error) {
    switch (read_line(line)) {
        case LineResult::kOk:
            return true;
        case LineResult::kEndOfInput:
            *error = what;
            return false;
        case LineResult::kTooLong:
            *error = "password longer than " + std::to_string(kMaxSecretBytes) + " bytes";
            return false;
        case LineResult::kReadError:
            break;
    }
    *error = std::string("cannot read standard input: ") + strerror(errno);
    return false;
}

// One entry from the terminal with echo off; refused when echo cannot be
// switched off, and echo comes back even when the read fails.
bool read_hidden(const std::string &prompt, std::string *line, std::string *error) {
    EchoOff quiet;
    if (!quiet.echo_off()) {
        *error = "cannot turn off echo on the terminal; send the password on standard input instead";
        return false;
    }
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    bool ok = read_checked("no password entered", line, error);
    std::fputs("\n", stderr);
    return ok;
}

}  // namespace

void wipe(std::string *secret) {
    // The whole capacity: bytes past the end (an old, longer value, or what a
    // move left in a short string's inline buffer) are cleared as well.
    secret->resize(secret->capacity());
    if (!secret->empty()) explicit_bzero(&(*secret)[0], secret->size());
    secret->clear();
}

bool read_secret(const std::string &prompt, bool confirm, std::string *secret, std::string *error) {
    if (!isatty(STDIN_FILENO)) {
        return read_checked("expected a password on standard input (" + prompt + ")", secret, error);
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
