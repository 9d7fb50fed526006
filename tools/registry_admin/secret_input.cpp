#include "secret_input.h"

#include <errno.h>
#include <stdio.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

namespace registry_admin {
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

// Echo off (the line feed still shown) for the object's lifetime. echo_off()
// is false when the terminal refused; no password may then be read.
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
        quiet.c_lflag |= ECHONL;
        echo_is_off = 1;
        // tcsetattr succeeds when any of the changes took: check the result.
        struct termios now;
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0 || tcgetattr(STDIN_FILENO, &now) != 0 ||
            (now.c_lflag & ECHO) != 0) {
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
            echo_is_off = 0;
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

// One line of standard input without its "\n" or "\r\n", byte by byte so that
// nothing after it is consumed; the buffer is wiped before it goes. False
// with *error at end of input before any byte, on a read error or for a line
// that is too long.
bool read_line(const char *at_end, std::string *line, std::string *error) {
    wipe(line);
    char buffer[kMaxSecretBytes];
    size_t size = 0;
    bool any = false;
    bool ok = true;
    for (;;) {
        char c;
        ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = std::string("cannot read standard input: ") + strerror(errno);
            ok = false;
            break;
        }
        if (got == 0) {
            if (!any) {
                *error = at_end;
                ok = false;
            }
            break;
        }
        any = true;
        if (c == '\n') break;
        if (size == sizeof buffer) {
            *error = "password longer than " + std::to_string(kMaxSecretBytes) + " bytes";
            ok = false;
            break;
        }
        buffer[size++] = c;
    }
    if (ok) {
        if (size > 0 && buffer[size - 1] == '\r') --size;
        line->assign(buffer, size);  // one allocation of the final size
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    return ok;
}

bool read_without_echo(const char *prompt, std::string *line, std::string *error) {
    EchoOff quiet;
    if (!quiet.echo_off()) {
        *error = "cannot turn off echo on the terminal; send the password on standard input instead";
        return false;
    }
    fputs(prompt, stderr);
    fflush(stderr);
    return read_line("no password entered", line, error);
}

}  // namespace

bool read_secret(const char *prompt, bool confirm, std::string *secret, std::string *error) {
    if (!isatty(STDIN_FILENO)) return read_line("no password on standard input", secret, error);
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
        wipe(&again);
        if (!same) {
            wipe(secret);
            return false;
        }
    }
    return true;
}

void wipe(std::string *secret) {
    // The whole capacity: bytes past the end (an old, longer value, or what a
    // move left in a short string's inline buffer) are cleared as well.
    secret->resize(secret->capacity());
    if (!secret->empty()) OPENSSL_cleanse(&(*secret)[0], secret->size());
    secret->clear();
}

}  // namespace registry_admin
