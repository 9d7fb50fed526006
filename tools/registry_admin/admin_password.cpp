/* The administrator's password: a private file or the shared prompt
 * (admin_password.h). */
#include "admin_password.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "secret_input.h"
#include "secret_prompt.h"

namespace registry_admin {
namespace {

// The error text doubles as the verdict of the checks below: it starts empty, and text in it means
// the file is refused.
bool from_file(const std::string &path, std::string *password, std::string *error) {
    error->clear();
    /* The checks run on the file that was opened, not on the name. */
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A symbolic link as the last part of the path fails here because of O_NOFOLLOW. O_NONBLOCK
    // keeps a FIFO without a writer from holding up the open, so that the file type test can
    // refuse it.
    if (fd < 0) {
        *error = "cannot open the password file " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    // The later tests read st only when fstat has filled it. The mask 077 keeps the group and
    // other bits: 0640 leaves 040 and is refused, 0600 leaves 0 and passes.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "the password file " + path + " is not a regular file";
    } else if (st.st_uid != geteuid()) {
        *error = "the password file " + path + " belongs to another user";
    } else if ((st.st_mode & 077) != 0) {
        *error =
            "the password file " + path + " can be read or written by others: chmod 600 " + path;
    }
    if (!error->empty()) {
        close(fd);
        return false;
    }
    // The password passes through this stack buffer, which is wiped on success and failure alike.
    unsigned char buffer[secret_input::kMaxLineBytes];
    size_t size = 0;
    secret_input::LineResult result = secret_input::read_line(fd, buffer, sizeof buffer, &size);
    close(fd);
    // A line that was read well but is empty or holds a zero byte falls through to the switch,
    // where kOk therefore means a refused password.
    if (result == secret_input::LineResult::kOk && size > 0 &&
        memchr(buffer, '\0', size) == nullptr) {
        password->assign(reinterpret_cast<const char *>(buffer), size);
        secret_input::wipe(buffer, sizeof buffer);
        return true;
    }
    // The messages below need only result and size, so the bytes can go before the reason is
    // chosen.
    secret_input::wipe(buffer, sizeof buffer);
    switch (result) {
        case secret_input::LineResult::kOk:
            *error = size == 0 ? "the password file " + path + " holds an empty password"
                               : "the password in " + path + " holds a zero byte";
            break;
        case secret_input::LineResult::kEndOfInput:
            *error = "the password file " + path + " is empty";
            break;
        case secret_input::LineResult::kTooLong:
            *error = "the password in " + path + " is too long";
            break;
        case secret_input::LineResult::kReadError:
            *error = "cannot read the password file " + path;
            break;
    }
    return false;
}

} /* namespace */

// An unusable password file ends in an error; it does not fall back to the prompt, which is used
// only when no file is named.
bool read_admin_password(const std::string &password_file, std::string *password,
                         std::string *error) {
    if (!password_file.empty()) return from_file(password_file, password, error);
    const secret_input::PromptWording wording = {
        "Administrator password: ",
        "",
        "the passwords do not match",
        "no administrator password on standard input (or give --password-file)",
        "cannot turn off echo on the terminal; use --password-file instead",
    };
    return secret_input::read_secret(wording, password, error);
}

} /* namespace registry_admin */
