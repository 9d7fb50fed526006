/*
 * Reading the key file: only its first line counts, and of that at most
 * KEY_LINE_MAX_CHARS characters, the line feed among them when the whole line
 * fits. Later lines are never read. The bytes are taken as they are (no
 * trimming); the caller decodes them as hexadecimal.
 *
 * The file is read with plain reads into the caller's area and nowhere else,
 * so no stdio buffer keeps a copy of the key after the file is closed. The
 * caller wipes the area when done. No state; callable from any thread.
 */
#ifndef TAVREL_KEY_FILE_H
#define TAVREL_KEY_FILE_H

#include <stddef.h>

/* Size of the key text area, and the longest first line taken from it. */
#define KEY_TEXT_BYTES 256
#define KEY_LINE_MAX_CHARS 254

typedef enum KeyFileResult {
    KEY_FILE_OK = 0,         /* at least one character was read */
    KEY_FILE_UNREADABLE = 1, /* the file cannot be opened, or reading fails */
    KEY_FILE_EMPTY = 2       /* the file ends before its first character */
} KeyFileResult;

/* Reads the first line from the open descriptor `fd` into `key_text`, which
 * has room for KEY_TEXT_BYTES bytes; the text read is followed by a zero byte.
 * Does not close `fd`. */
KeyFileResult key_file_read_fd(int fd, char *key_text);

/* Opens the file at `path` without blocking, takes it only when it is a
 * regular file, reads its first line as key_file_read_fd does, and closes
 * it. A null path, a file that cannot be opened and one that is not a regular
 * file (a FIFO, a device, a directory) are unreadable; nothing is read from
 * those. When `mode` is not null it receives the permission bits of the
 * regular file that was read (st_mode & 07777), for the caller to judge, and
 * 0 when no regular file was opened. */
KeyFileResult key_file_read(const char *path, char *key_text, unsigned *mode);

#endif /* TAVREL_KEY_FILE_H */
