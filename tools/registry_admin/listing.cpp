/* registry-admin's listings as text or JSON (listing.h). */
#include "listing.h"

#include <stdio.h>

#include "command_support.h"
#include "secret_input.h"

namespace registry_admin {
namespace {

/* The length of the well-formed UTF-8 sequence at text[0] (RFC 3629: no
 * overlong form, no surrogate, nothing above U+10FFFF), or 0. */
size_t utf8_sequence(const unsigned char *text) {
    unsigned char c = text[0];
    if (c < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xbf; /* the range of the second byte */
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        if (c == 0xe0) low = 0xa0;  /* overlong */
        if (c == 0xed) high = 0x9f; /* surrogates */
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        if (c == 0xf0) low = 0x90;  /* overlong */
        if (c == 0xf4) high = 0x8f; /* above U+10FFFF */
    } else {
        return 0;
    }
    if (text[1] < low || text[1] > high) return 0;
    /* A zero byte ends the text and fails this test, so no read passes it. */
    for (size_t i = 2; i < length; ++i) {
        if (text[i] < 0x80 || text[i] > 0xbf) return 0;
    }
    return length;
}

/* Prints the document and its line feed in one write, so that a reader
 * never sees half of it from this process. */
void print_document(const std::string &document) {
    fwrite(document.data(), 1, document.size(), stdout);
    fputc('\n', stdout);
}

/* The document's opening: {"domain":D, when there is a domain, and
 * "user":U, for the listings of one user. */
std::string opening(const Request &request, const char *domain) {
    std::string out = "{";
    if (domain != nullptr) out += "\"domain\":" + json_string(domain) + ",";
    if (!request.user.empty()) out += "\"user\":" + json_string(request.user.c_str()) + ",";
    return out;
}

} /* namespace */

std::string json_string(const char *text) {
    std::string out = "\"";
    const unsigned char *at = reinterpret_cast<const unsigned char *>(text);
    while (*at != 0) {
        unsigned char c = *at;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            /* DEL is legal JSON but no terminal should get it raw. */
            append_control(&out, c, "\\u00");
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            size_t length = utf8_sequence(at);
            if (length == 0) {
                out += "\\ufffd";
                ++at;
                continue;
            }
            out.append(reinterpret_cast<const char *>(at), length);
            at += length;
            continue;
        }
        ++at;
    }
    out += '"';
    return out;
}

void print_names(const Request &request, int status, const char *domain, const char *key,
                 char *const *names, size_t count) {
    if (!request.json) {
        for (size_t i = 0; i < count; ++i) printf("%s\n", escaped(names[i]).c_str());
        return;
    }
    if (status != REGSTORE_OK) return;
    std::string out = opening(request, domain) + "\"" + key + "\":[";
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        out += json_string(names[i]);
    }
    print_document(out + "]}");
}

void print_users(const Request &request, int status, const char *domain,
                 const std::vector<UserRow> &users) {
    if (!request.json) {
        for (const UserRow &user : users) {
            printf("%s\t%s\t%s\n", escaped(user.name).c_str(), user.active ? "active" : "suspended",
                   user.has_password ? "password" : "no-password");
        }
        return;
    }
    if (status != REGSTORE_OK) return;
    std::string out = opening(request, domain) + "\"users\":[";
    for (size_t i = 0; i < users.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"name\":" + json_string(users[i].name) +
               ",\"active\":" + (users[i].active ? "true" : "false") +
               ",\"has_password\":" + (users[i].has_password ? "true" : "false") + "}";
    }
    print_document(out + "]}");
}

void print_credentials(const Request &request, int status, const char *domain,
                       const regstore_credential *list, size_t count) {
    if (request.json) {
        if (status != REGSTORE_OK) return;
        std::string out = opening(request, domain) + "\"credentials\":[";
        for (size_t i = 0; i < count; ++i) {
            if (i > 0) out += ',';
            out += "{\"resource\":" + json_string(list[i].resource_id) +
                   ",\"type\":" + std::to_string(list[i].resource_type) +
                   ",\"sso_user\":" + json_string(list[i].sso_user) + "}";
        }
        print_document(out + "]}");
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        if (request.show_secrets) {
            std::string password = escaped(list[i].sso_password);
            printf("%s\t%d\t%s\t%s\n", escaped(list[i].resource_id).c_str(), list[i].resource_type,
                   escaped(list[i].sso_user).c_str(), password.c_str());
            secret_input::wipe(&password);
        } else {
            printf("%s\t%d\t%s\n", escaped(list[i].resource_id).c_str(), list[i].resource_type,
                   escaped(list[i].sso_user).c_str());
        }
    }
}

} /* namespace registry_admin */
