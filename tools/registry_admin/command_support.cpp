/* What registry-admin's commands share (command_support.h). */
#include "command_support.h"

#include <stdio.h>
#include <stdlib.h>

#include "secret_input.h"
#include "secret_prompt.h"
#include "storage_records.h"

namespace registry_admin {

std::string request_location(const Request &request) {
    // An empty --file counts as not given, so the environment decides; an unset variable gives ""
    // as well, because a std::string must not be built from null.
    if (!request.file.empty()) return request.file;
    const char *from_environment = getenv("ZNADMIN_REGISTRY");
    return from_environment != nullptr ? from_environment : "";
}

std::string registry_file(const Request &request) {
    std::string path = request_location(request);
    if (path.empty()) complain("no registry file: give --file or set ZNADMIN_REGISTRY");
    return path;
}

int complain(const std::string &message) {
    fprintf(stderr, "registry-admin: %s\n", message.c_str());
    return kExitFailed;
}

int finish(int status, char *&error) {
    int rc = kExitOk;
    if (status != REGSTORE_OK)
        rc = complain(error != nullptr ? error : regstore_status_name(status));
    // Freeing null does nothing, so a call that set no message passes through here too. The
    // caller's own variable is then cleared through the reference, so it never points at freed
    // memory.
    free(error);
    error = nullptr;
    return rc;
}

bool get_password(const char *prompt, bool confirm, std::string *password) {
    const secret_input::PromptWording wording = {
        prompt,
        confirm ? "Repeat: " : "",
        "the passwords do not match",
        "no password on standard input",
        "cannot turn off echo on the terminal; send the password on standard input instead",
    };
    std::string error;
    if (secret_input::read_secret(wording, password, &error)) return true;
    // The reason is printed here, so a caller that gets false only has to return its exit status.
    complain(error);
    return false;
}

void append_control(std::string *out, unsigned char c, const char *hex_prefix) {
    static const char kHex[] = "0123456789abcdef";
    if (c == '\n') {
        *out += "\\n";
    } else if (c == '\r') {
        *out += "\\r";
    } else if (c == '\t') {
        *out += "\\t";
    } else {
        *out += hex_prefix;
        *out += kHex[c >> 4];
        *out += kHex[c & 0xf];
    }
}

std::string escaped(const std::string &text) {
    std::string out;
    out.reserve(4 * text.size()); /* never moved: a stored password may pass through */
    for (char byte : text) {
        // The cast comes first because a plain char may be signed: the UTF-8 byte 0xc3 would be
        // negative, fall below 0x20 and be escaped, where now it is copied as it is. Byte 0x1b
        // becomes \x1b, four characters, the longest form the reserve has to cover.
        unsigned char c = static_cast<unsigned char>(byte);
        if (c >= 0x20 && c != 0x7f) {
            out += byte;
        } else {
            append_control(&out, c, "\\x");
        }
    }
    return out;
}

} /* namespace registry_admin */
