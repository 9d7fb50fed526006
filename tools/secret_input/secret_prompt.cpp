/*
 * Obtains one secret from standard input and checks it. The std::string read_secret lends a wiped
 * block to the buffer version, which goes to prompted on a terminal and straight to checked_line
 * otherwise; both end in read_line. A failure leaves the caller with an empty result and an error
 * text, and a secret reaches the caller's string only after the checks have passed.
 */
#include "secret_prompt.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "secret_input.h"

namespace secret_input {

namespace {

/* A malloc'd block wiped and freed however the scope is left. */
struct WipedBlock {
    // malloc may fail, which leaves bytes null; both users test that before reading into the
    // block.
    explicit WipedBlock(size_t capacity)
        : bytes(static_cast<unsigned char *>(malloc(capacity))), size(capacity) {}
    ~WipedBlock() {
        if (bytes == nullptr) return;
        wipe(bytes, size);
        free(bytes);
    }
    WipedBlock(const WipedBlock &) = delete;
    WipedBlock &operator=(const WipedBlock &) = delete;
    unsigned char *bytes;
    size_t size;
};

/* The prompt goes straight to the descriptor: no stdio buffer in between. */
void say(const std::string &text) {
    const char *data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = write(STDERR_FILENO, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return; /* the prompt is a courtesy */
        // write may take only part of the text: if 4 of 10 bytes went out, the next round sends
        // the remaining 6.
        data += written;
        left -= static_cast<size_t>(written);
    }
}

/* One line with the checks every secret passes. On failure the buffer is wiped. */
bool checked_line(const PromptWording &wording, unsigned char *buffer, size_t capacity,
                  size_t *size, std::string *error) {
    // On any result but kOk read_line has already wiped the buffer and set *size to 0, so only the
    // refusals further down have to do it here.
    switch (read_line(STDIN_FILENO, buffer, capacity, size)) {
        case LineResult::kOk:
            break;
        case LineResult::kEndOfInput:
            *error = wording.no_input;
            return false;
        case LineResult::kTooLong:
            *error = "the password is longer than " + std::to_string(capacity) + " bytes";
            return false;
        case LineResult::kReadError:
            *error = std::string("cannot read the password: ") + strerror(errno);
            return false;
    }
    const char *refusal = nullptr;
    if (*size == 0)
        refusal = "the password is empty";
    else if (memchr(buffer, '\0', *size) != nullptr)
        refusal = "the password contains a zero byte";
    if (refusal == nullptr) return true;
    *error = refusal;
    wipe(buffer, capacity);
    *size = 0;
    return false;
}

/* The terminal's two entries; echo comes back before this returns. */
bool prompted(const PromptWording &wording, unsigned char *buffer, size_t capacity, size_t *size,
              std::string *error) {
    EchoOff quiet(STDIN_FILENO, EchoOff::LineFeed::kShown);
    if (!quiet.echo_off()) {
        *error = wording.no_echo;
        return false;
    }
    // Only now, with echo off, so that an answer typed at the prompt is not shown.
    say(wording.prompt);
    if (!checked_line(wording, buffer, capacity, size, error)) return false;
    if (wording.confirm.empty()) return true;
    WipedBlock again(capacity);
    if (again.bytes == nullptr) {
        *error = "out of memory";
        return false;
    }
    say(wording.confirm);
    size_t again_size = 0;
    if (!checked_line(wording, again.bytes, capacity, &again_size, error)) return false;
    // Lengths first: memcmp looks at *size bytes only, so "abc" followed by "abcd" would otherwise
    // pass as equal.
    if (again_size != *size || memcmp(again.bytes, buffer, *size) != 0) {
        *error = wording.mismatch;
        return false;
    }
    return true;
}

} /* namespace */

bool read_secret(const PromptWording &wording, unsigned char *buffer, size_t capacity, size_t *size,
                 std::string *error) {
    *size = 0;
    const bool ok = isatty(STDIN_FILENO) ? prompted(wording, buffer, capacity, size, error)
                                         : checked_line(wording, buffer, capacity, size, error);
    // Needed above all for the second entry: when that one is missing, refused or different,
    // buffer still holds the valid first one.
    if (!ok) {
        wipe(buffer, capacity);
        *size = 0;
    }
    return ok;
}

bool read_secret(const PromptWording &wording, std::string *secret, std::string *error) {
    wipe(secret);
    WipedBlock buffer(kMaxLineBytes);
    if (buffer.bytes == nullptr) {
        *error = "out of memory";
        return false;
    }
    size_t size = 0;
    // secret was wiped on entry, so a failure here leaves it empty.
    if (!read_secret(wording, buffer.bytes, buffer.size, &size, error)) return false;
    /* One allocation of the final size: no shorter copy is left behind. */
    secret->assign(reinterpret_cast<const char *>(buffer.bytes), size);
    return true;
}

} /* namespace secret_input */
