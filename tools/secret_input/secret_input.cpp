#include "secret_input.h"

#include <errno.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace secret_input {

namespace {

/* While echo is off, a signal that ends the program first turns it back on,
 * so that an interrupted prompt does not leave the terminal silent. The
 * handler reads only these, which are set before echo_is_off is raised. */
struct termios saved_terminal;
int terminal_fd = -1;
volatile sig_atomic_t echo_is_off = 0;
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
constexpr size_t kEndingSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

extern "C" void restore_echo_and_reraise(int signal_number) {
    if (echo_is_off) tcsetattr(terminal_fd, TCSAFLUSH, &saved_terminal);
    echo_is_off = 0;
    ::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

} /* namespace */

EchoOff::EchoOff(int fd, LineFeed line_feed) {
    static_assert(kSignalCount == kEndingSignalCount, "one saved handler per signal");
    if (tcgetattr(fd, &saved_terminal) != 0) return;
    terminal_fd = fd;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = restore_echo_and_reraise;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i) sigaction(kEndingSignals[i], &action, &previous_[i]);
    active_ = true;
    struct termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (line_feed == LineFeed::kShown) quiet.c_lflag |= ECHONL;
    echo_is_off = 1;
    /* tcsetattr succeeds when any of the changes took: check the result. */
    struct termios now;
    if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0 || tcgetattr(fd, &now) != 0 ||
        (now.c_lflag & ECHO) != 0) {
        tcsetattr(fd, TCSAFLUSH, &saved_terminal);
        echo_is_off = 0;
    } else {
        quiet_ = true;
    }
}

EchoOff::~EchoOff() {
    if (!active_) return;
    if (echo_is_off) tcsetattr(terminal_fd, TCSAFLUSH, &saved_terminal);
    echo_is_off = 0;
    for (size_t i = 0; i < kSignalCount; ++i) sigaction(kEndingSignals[i], &previous_[i], nullptr);
}

LineResult read_line(int fd, unsigned char *buffer, size_t capacity, size_t *size) {
    *size = 0;
    bool any = false;
    LineResult result = LineResult::kOk;
    unsigned char c = 0;
    for (;;) {
        const ssize_t got = read(fd, &c, 1);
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
        if (*size == capacity) {
            result = LineResult::kTooLong;
            break;
        }
        buffer[(*size)++] = c;
    }
    const int saved_errno = errno;
    wipe(&c, sizeof c);
    if (result == LineResult::kOk) {
        if (*size > 0 && buffer[*size - 1] == '\r') buffer[--*size] = 0;
    } else {
        wipe(buffer, capacity);
        *size = 0;
    }
    errno = saved_errno;
    return result;
}

void wipe(void *area, size_t size) { explicit_bzero(area, size); }

void wipe(std::string *secret) {
    /* The whole capacity: bytes past the end (an old, longer value, or what a
     * move left in a short string's inline buffer) are cleared as well. */
    secret->resize(secret->capacity());
    if (!secret->empty()) wipe(&(*secret)[0], secret->size());
    secret->clear();
}

} /* namespace secret_input */
