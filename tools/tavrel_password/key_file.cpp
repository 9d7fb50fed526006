// Key files: made with a fresh random key, read back strictly.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "password_tool.h"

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

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void cleanse(void *area, size_t size) { OPENSSL_cleanse(area, size); }

bool generate_key_file(const std::string &path, std::string *error) {
    Key key;
    if (RAND_bytes(key.bytes, static_cast<int>(kKeyBytes)) != 1) {
        *error = "cannot obtain random bytes for a key";
        return false;
    }
    key.size = kKeyBytes;
    SecretBuffer<2 * kKeyBytes + 1> line;
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < kKeyBytes; ++i) {
        line.bytes[2 * i] = static_cast<unsigned char>(digits[key.bytes[i] >> 4]);
        line.bytes[2 * i + 1] = static_cast<unsigned char>(digits[key.bytes[i] & 0x0f]);
    }
    line.bytes[2 * kKeyBytes] = '\n';

    // O_EXCL refuses any existing name, a symbolic link included.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = errno == EEXIST ? "refusing to overwrite " + path + ": it exists already"
                                 : system_error("cannot create", path, errno);
        return false;
    }
    // The umask may take bits away but the file is to be exactly 0600.
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    if (ok) ok = write_all(fd, reinterpret_cast<const char *>(line.bytes), sizeof line.bytes);
    if (ok) ok = fsync(fd) == 0;
    const int write_error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
    }
    if (!ok) {
        *error = system_error("cannot write", path, write_error);
        unlink(path.c_str());
        return false;
    }
    return true;
}

bool read_key_file(const std::string &path, Key *key, std::string *error,
                   std::string *warning) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = system_error("cannot open key file", path, errno);
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[16];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        *warning = "key file " + path + " is open to others than its owner (mode " + mode +
                   "); make it 0600";
    }

    // Byte by byte up to the end of the first line: only it counts, and
    // nothing of the key passes through a buffer that is not wiped.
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
            if (hex_value(c) < 0) ok = false;
        } else if (c != ' ' && c != '\t' && c != '\r') {
            ok = false;
        }
        cleanse(&c, sizeof c);
    }
    close(fd);
    if (ok && digits.size < 2 * kKeyBytes) ok = false;
    if (!ok) {
        if (!read_failed)
            *error = "key file " + path +
                     " does not start with a line of 64 hexadecimal digits (make one with genkey)";
        return false;
    }
    for (size_t i = 0; i < kKeyBytes; ++i)
        key->bytes[i] = static_cast<unsigned char>(hex_value(digits.bytes[2 * i]) * 16 +
                                                   hex_value(digits.bytes[2 * i + 1]));
    key->size = kKeyBytes;
    return true;
}

}  // namespace tavrel_password
