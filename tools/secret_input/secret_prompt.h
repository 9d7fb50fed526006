/* Asking for one secret: the read / confirm / wipe policy the password-reading
 * tools share, with each tool's wording given as data.
 *
 * Conventions: the secret comes from standard input, never from the command
 * line. When standard input is a terminal, the prompt goes to standard error
 * and the entry is typed with echo off (see EchoOff); otherwise the first line
 * of standard input is taken without a prompt. A secret is never put into a
 * message. Every buffer that held a secret is wiped before it is given back
 * or freed; on failure the caller's buffer is wiped too. Not thread-safe (one
 * prompt at a time per process, as EchoOff requires). */
#pragma once

#include <stddef.h>

#include <string>

namespace secret_input {

/* What a tool says around one secret. Every text is the tool's own. */
struct PromptWording {
    std::string prompt;   /* terminal only: the first prompt, e.g. "Password: " */
    std::string confirm;  /* terminal only: the second prompt; empty asks once */
    std::string mismatch; /* the two entries differ */
    std::string no_input; /* the input ended before a line was read */
    std::string no_echo;  /* echo cannot be switched off (the secret is then not read) */
};

/* Reads one secret into buffer[0, capacity), its length into *size, with the
 * line feed (and a carriage return just before it) dropped. Returns false with
 * *error for end of input, a read failure, a line longer than `capacity`
 * bytes, an empty line, a zero byte (a C string would end there, so the
 * secret would be cut short silently), two different entries, or a terminal
 * that keeps its echo. The rule is the same for every tool. */
bool read_secret(const PromptWording &wording, unsigned char *buffer, size_t capacity, size_t *size,
                 std::string *error);

/* read_secret into *secret (wiped first, set only on success), for secrets of
 * up to kMaxLineBytes bytes. */
bool read_secret(const PromptWording &wording, std::string *secret, std::string *error);

} /* namespace secret_input */
