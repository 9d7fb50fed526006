/* Key files: made with a fresh random key, read back strictly. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "password_tool.h"
#include "strict_hex.h"

namespace tavrel_password {

namespace {

std::string system_error(const std::string &what, const std::string &path, int error_number) {
    return what + " " + path + ": " + strerror(error_number);
}

bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

} /* namespace */

void cleanse(void *area, size_t size) { OPENSSL_cleanse(area, size); }

bool generate_key_file(const std::string &path, std::string *error) {
    Key key;
    if (RAND_bytes(key.bytes, static_cast<int>(kKeyBytes)) != 1) {
        *error = "cannot obtain random bytes for a key";
        return false;
    }
    key.size = kKeyBytes;
    SecretBuffer<2 * kKeyBytes + 1> line;
    bytes_to_hex(key.bytes, kKeyBytes, reinterpret_cast<char *>(line.bytes));
    line.bytes[2 * kKeyBytes] = '\n';

    /* O_EXCL refuses any existing name, a symbolic link included. */
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = errno == EEXIST ? "refusing to overwrite " + path + ": it exists already"
                                 : system_error("cannot create", path, errno);
        return false;
    }
    /* The umask may take bits away but the file is to be exactly 0600. */
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    if (ok) ok = write_all(fd, reinterpret_cast<const char *>(line.bytes), sizeof line.bytes);
    if (ok) ok = fsync(fd) == 0;
    int write_error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        write_error = errno;
    }
    if (!ok) {
        *error = system_error("cannot write", path, write_error);
        unlink(path.c_str());
        return false;
    }
    return true;
}

bool read_key_file(const std::string &path, Key *key, std::string *error, std::string *warning) {
    /* Without O_NONBLOCK, opening a FIFO waits for a writer for ever; only a
     * regular file is read, so the flag never matters after the check. */
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = system_error("cannot open key file", path, errno);
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        *error = system_error("cannot open key file", path, errno);
        close(fd);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = "key file " + path + " is not a regular file";
        close(fd);
        return false;
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[16];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        *warning = "key file " + path + " is open to others than its owner (mode " + mode +
                   "); make it 0600";
    }

    /* Byte by byte up to the end of the first line: only it counts, and
     * nothing of the key passes through a buffer that is not wiped. */
    SecretBuffer<2 * kKeyBytes> digits;
    bool ok = true;
    bool read_failed = false;
    bool more = true;
    while (ok && more) {
        unsigned char c;
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = system_error("cannot read key file", path, errno);
            ok = false;
            read_failed = true;
        } else if (got == 0 || c == '\n') {
            more = false;
        } else if (digits.size < sizeof digits.bytes) {
            digits.bytes[digits.size++] = c;
        } else if (c != ' ' && c != '\t' && c != '\r') {
            ok = false;
        }
        cleanse(&c, sizeof c);
    }
    close(fd);
    if (ok) ok = digits.size == 2 * kKeyBytes && hex_to_bytes(digits.bytes, kKeyBytes, key->bytes);
    if (!ok) {
        if (!read_failed)
            *error = "key file " + path +
                     " does not start with a line of 64 hexadecimal digits (make one with genkey)";
        return false;
    }
    key->size = kKeyBytes;
    return true;
}

} /* namespace tavrel_password */
