#include "host_params.h"

#include "secret_input.h"

#include <string.h>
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

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The file stream reads through this buffer, wiped when the file is done, so
// the file's secrets are not left in a buffer the library frees unwiped.
struct WipedBuffer {
    char bytes[4096];
    ~WipedBuffer() { explicit_bzero(bytes, sizeof bytes); }
};

// Appends name=value with the value copied straight from text[begin, end)
// less surrounding blanks: no temporary copy of a possibly secret value.
void append_pair(const std::string &name, const std::string &text, size_t begin, size_t end,
                 HostParams *params) {
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    params->pairs.emplace_back();
    params->pairs.back().first = name;
    params->pairs.back().second.assign(text, begin, end - begin);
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
    WipedBuffer buffer;
    std::ifstream in;
    in.rdbuf()->pubsetbuf(buffer.bytes, sizeof buffer.bytes);  // before open, to take effect
    in.open(path);
    if (!in) {
        *error = "cannot read parameter file " + path;
        return false;
    }
    bool holds_secret = false;
    std::string line;
    bool ok = true;
    for (unsigned number = 1; ok && std::getline(in, line); ++number) {
        size_t begin = line.find_first_not_of(" \t\r");
        if (begin == std::string::npos || line[begin] == '#') continue;
        std::string where = path + ":" + std::to_string(number) + ": ";
        size_t equals = line.find('=', begin);
        if (equals == std::string::npos) {
            *error = where + "expected name=value";
            ok = false;
            continue;
        }
        std::string name = trim(line.substr(begin, equals - begin));
        if (name.empty()) {
            *error = where + "empty setting name";
            ok = false;
            continue;
        }
        note_capitals(name, where, params);
        holds_secret = holds_secret || is_secret_name(name);
        append_pair(name, line, equals + 1, line.size(), params);
    }
    // getline's buffer held every value read, secrets included.
    wipe(&line);
    if (!ok) return false;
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
    // The value is never echoed: it may be a password.
    size_t equals = text.find('=');
    if (equals == std::string::npos) {
        *error = "--param: expected name=value";
        return false;
    }
    std::string name = text.substr(0, equals);
    if (name.empty()) {
        *error = "--param: empty setting name before '='";
        return false;
    }
    if (is_secret_name(name)) {
        *error = "--param " + name +
                 ": a password on the command line is refused (other users of this machine can "
                 "see it); put it in a parameter file of mode 0600 given with --params";
        return false;
    }
    note_capitals(name, "--param: ", params);
    params->pairs.remove_if(
        [&](const std::pair<std::string, std::string> &pair) { return pair.first == name; });
    append_pair(name, text, equals + 1, text.size(), params);
    return true;
}

void wipe_secret_params(HostParams *params) {
    for (auto &pair : params->pairs) {
        if (is_secret_name(pair.first)) wipe(&pair.second);
    }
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
