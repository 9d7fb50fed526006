#include "key_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(KEY_LINE_MAX_CHARS < KEY_TEXT_BYTES, "room for the terminating zero");

KeyFileResult key_file_read_fd(int fd, char *key_text) {
    size_t count = 0;
    key_text[0] = '\0';
    /* One byte per read, so that nothing past the first line is consumed;
     * the line is short and read once per initialisation. */
    while (count < KEY_LINE_MAX_CHARS) {
        char c;
        const ssize_t got = read(fd, &c, 1);
        if (got < 0) {
            if (errno == EINTR) continue;
            key_text[count] = '\0';
            return KEY_FILE_UNREADABLE;
        }
        if (got == 0) break;
        key_text[count++] = c;
        if (c == '\n') break;
    }
    key_text[count] = '\0';
    return count == 0 ? KEY_FILE_EMPTY : KEY_FILE_OK;
}

KeyFileResult key_file_read(const char *path, char *key_text, unsigned *mode) {
    key_text[0] = '\0';
    if (mode != nullptr) *mode = 0;
    if (path == nullptr) return KEY_FILE_UNREADABLE;
    /* Without O_NONBLOCK, opening a FIFO waits for a writer, and the first
     * login would wait with it inside the install lock. Opened this way it
     * returns at once and fails the regular-file check below. */
    int fd;
    do {
        fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return KEY_FILE_UNREADABLE;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return KEY_FILE_UNREADABLE;
    }
    if (mode != nullptr) *mode = static_cast<unsigned>(status.st_mode & 07777);
    const KeyFileResult result = key_file_read_fd(fd, key_text);
    close(fd);
    return result;
}
