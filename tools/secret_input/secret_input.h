/* Reading a secret from a file descriptor without leaving copies behind, and
 * switching a terminal's echo off while it is typed.
 *
 * Conventions: nothing here writes to the terminal or to standard error, and
 * only wipe(std::string *) touches the heap; the prompt that uses these is in
 * secret_prompt.h.
 * Only one EchoOff may exist at a time in a process (the signal
 * handlers share one saved terminal state), and it must be made and destroyed
 * on the same thread. */
#pragma once

#include <signal.h>
#include <stddef.h>

#include <string>

namespace secret_input {

/* Echo off on terminal `fd` for the object's lifetime. With
 * LineFeed::kShown the terminal still echoes the line feed that ends the
 * entry. echo_off() is false when `fd` is no terminal or the terminal refused
 * (tcsetattr may take some changes and report success, so the state is read
 * back); the caller must then not read a secret. While echo is off, SIGINT,
 * SIGTERM, SIGHUP, SIGQUIT and SIGTSTP first restore the terminal and then
 * take their default action; the previous handlers come back with the
 * destructor, which also restores the terminal. */
class EchoOff {
  public:
    enum class LineFeed { kHidden, kShown };
    EchoOff(int fd, LineFeed line_feed);
    ~EchoOff();
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;
    bool echo_off() const { return quiet_; }

  private:
    static constexpr size_t kSignalCount = 5;
    bool active_ = false;
    bool quiet_ = false;
    struct sigaction previous_[kSignalCount];
};

enum class LineResult { kOk, kEndOfInput, kTooLong, kReadError };

/* Reads one line from `fd` into buffer[0, capacity), byte by byte so that
 * nothing after the line is consumed (another secret may follow). The line
 * feed, and a carriage return just before it, are dropped; *size is the
 * length kept. kEndOfInput: the input ended before any byte (an empty line
 * is kOk with *size 0). kTooLong: more than `capacity` bytes before the line
 * feed. kReadError: read(2) failed, and errno is left as it set it. On any
 * result but kOk the buffer is wiped; on kOk wiping it is the caller's job. */
LineResult read_line(int fd, unsigned char *buffer, size_t capacity, size_t *size);

/* Longest secret the std::string prompt (secret_prompt.h) takes. */
constexpr size_t kMaxLineBytes = 4096;

/* Overwrites `size` bytes in a way the compiler may not drop. */
void wipe(void *area, size_t size);

/* Overwrites the text's whole buffer (its capacity, not just its length) and
 * empties it. Copies made elsewhere are not reached. */
void wipe(std::string *secret);

} /* namespace secret_input */
