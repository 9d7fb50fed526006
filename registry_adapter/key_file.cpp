#include "key_file.h"

#include <errno.h>
#include <fcntl.h>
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

KeyFileResult key_file_read(const char *path, char *key_text) {
    key_text[0] = '\0';
    if (path == nullptr) return KEY_FILE_UNREADABLE;
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return KEY_FILE_UNREADABLE;
    const KeyFileResult result = key_file_read_fd(fd, key_text);
    close(fd);
    return result;
}
