#include "host_params.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace adapter_host {

namespace {

std::string trim(const std::string &text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

bool has_capital(const std::string &name) {
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return c >= 'A' && c <= 'Z'; });
}

void note_capitals(const std::string &name, const std::string &where, HostParams *params) {
    if (has_capital(name)) {
        params->warnings.push_back(where + "setting name '" + name +
                                   "' has capitals; the adapters only recognise lower-case names");
    }
}

}  // namespace

bool is_secret_name(const std::string &name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("password") != std::string::npos;
}

bool read_params_file(const std::string &path, HostParams *params, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read parameter file " + path;
        return false;
    }
    bool holds_secret = false;
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        std::string text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        std::string where = path + ":" + std::to_string(number) + ": ";
        size_t equals = text.find('=');
        if (equals == std::string::npos) {
            *error = where + "expected name=value";
            return false;
        }
        std::string name = trim(text.substr(0, equals));
        if (name.empty()) {
            *error = where + "empty setting name";
            return false;
        }
        note_capitals(name, where, params);
        holds_secret = holds_secret || is_secret_name(name);
        params->pairs.emplace_back(name, trim(text.substr(equals + 1)));
    }
    if (in.bad()) {
        *error = "error reading parameter file " + path;
        return false;
    }
    struct stat info;
    if (holds_secret && stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
        params->warnings.push_back(path +
                                   " holds a password and can be read by other users; "
                                   "restrict it with chmod 600 " + path);
    }
    return true;
}

bool apply_param_option(const std::string &text, HostParams *params, std::string *error) {
    size_t equals = text.find('=');
    if (equals == std::string::npos) {
        *error = "--param '" + text + "': expected name=value";
        return false;
    }
    std::string name = text.substr(0, equals);
    if (name.empty()) {
        // The value is not echoed: it may be a password.
        *error = "--param: empty setting name before '='";
        return false;
    }
    note_capitals(name, "--param: ", params);
    if (is_secret_name(name)) {
        params->warnings.push_back("--param " + name +
                                   ": a password on the command line is visible to other users "
                                   "of this machine; put it in a parameter file (mode 0600)");
    }
    auto &pairs = params->pairs;
    pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                               [&](const std::pair<std::string, std::string> &pair) {
                                   return pair.first == name;
                               }),
                pairs.end());
    pairs.emplace_back(name, text.substr(equals + 1));
    return true;
}

std::vector<AdapterParam> host_param_array(const HostParams &params) {
    std::vector<AdapterParam> array;
    array.reserve(params.pairs.size() + 1);
    for (const auto &pair : params.pairs) {
        array.push_back(AdapterParam{pair.first.c_str(), pair.second.c_str()});
    }
    array.push_back(AdapterParam{nullptr, nullptr});
    return array;
}

}  // namespace adapter_host
