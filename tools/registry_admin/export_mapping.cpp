/* Reading the layout of an export from a mapping file (export_mapping.h). */
#include "export_mapping.h"

#include <stdlib.h>

#include <fstream>
#include <memory>

#include "ldap_text.h"

namespace registry_admin {
namespace {

struct FreeText {
    void operator()(char *text) const { free(text); }
};

/* A value escaped for a DN, or "" when out of memory (refused later). */
std::string dn_value(const std::string &value) {
    std::unique_ptr<char, FreeText> escaped(vxadmin::ldap_dn_value(value.c_str()));
    return escaped != nullptr ? escaped.get() : "";
}

bool refuse(const std::string &path, int line, const std::string &why, std::string *error) {
    *error = path + ":" + std::to_string(line) + ": " + why;
    return false;
}

std::string trimmed(const std::string &text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} /* namespace */

const char *ExportLayout::member_attribute() const {
    return group_class == "groupOfUniqueNames" ? "uniqueMember" : "member";
}

bool expand_pattern(const std::string &pattern, const std::string &domain, const std::string &admin,
                    const std::string &base, std::string *out) {
    out->clear();
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            *out += pattern[i];
            continue;
        }
        char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        ++i;
        if (next == 'd') {
            *out += dn_value(domain);
        } else if (next == 'a') {
            *out += dn_value(admin);
        } else if (next == 'b') {
            *out += base;
        } else if (next == '%') {
            *out += '%';
        } else {
            return false;
        }
    }
    return true;
}

bool read_export_mapping(const std::string &path, ExportLayout *layout, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the mapping file " + path;
        return false;
    }
    layout->mapped = true;
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        std::string entry = trimmed(text);
        if (entry.empty() || entry[0] == '#') continue;
        size_t space = entry.find_first_of(" \t");
        std::string key = entry.substr(0, space);
        std::string value = space == std::string::npos ? "" : trimmed(entry.substr(space));
        if (value.empty()) return refuse(path, line, "'" + key + "' needs a value", error);
        std::string check;
        if (key == "domain_dn" || key == "admin_dn" || key == "user_base" || key == "group_base") {
            if (!expand_pattern(value, "d", "a", "b", &check)) {
                return refuse(path, line, "unknown % sequence in '" + key + "'", error);
            }
            std::string *field = key == "domain_dn"   ? &layout->domain_dn
                                 : key == "admin_dn"  ? &layout->admin_dn
                                 : key == "user_base" ? &layout->user_base
                                                      : &layout->group_base;
            *field = value;
        } else if (key == "user_class") {
            layout->user_class = value;
        } else if (key == "user_name") {
            layout->user_name = value;
        } else if (key == "group_name") {
            layout->group_name = value;
        } else if (key == "group_class") {
            /* One or more classes: the export writes the first. */
            std::string first = value.substr(0, value.find_first_of(" \t,"));
            if (first == "posixGroup") {
                return refuse(path, line,
                              "the export cannot write posixGroup groups (they need a gidNumber "
                              "the registry does not keep); list groupOfNames or "
                              "groupOfUniqueNames first",
                              error);
            }
            if (first != "groupOfNames" && first != "groupOfUniqueNames") {
                return refuse(path, line, "unknown group class '" + first + "'", error);
            }
            layout->group_class = first;
        } else if (key == "lockout") {
            if (value != "attribute" && value != "ppolicy") {
                return refuse(path, line, "lockout is 'attribute' or 'ppolicy'", error);
            }
            layout->ppolicy = value == "ppolicy";
        } else if (key == "user_scope" || key == "group_scope") {
            if (value != "sub" && value != "one") {
                return refuse(path, line, "'" + key + "' is 'sub' or 'one'", error);
            }
        } else if (key == "nested_groups") {
            char *end = nullptr;
            long depth = strtol(value.c_str(), &end, 10);
            if (*end != '\0' || depth < 0 || depth > 100) {
                return refuse(path, line, "nested_groups is a depth from 0 to 100", error);
            }
        } else if (key == "credential_base") {
            return refuse(path, line,
                          "the export cannot write credentials below credential_base yet; it "
                          "writes them below their users",
                          error);
        } else {
            return refuse(path, line, "unknown key '" + key + "'", error);
        }
    }
    return true;
}

} /* namespace registry_admin */
