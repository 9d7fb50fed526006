/*
 * Builds the ordered name/value list for a login, from a file and from single options, and lends
 * it out as an array of C pointers. Both readers store through append_pair and share the checks
 * for capitals and secret names; bad input returns false with a message, while doubtful but usable
 * input only adds a warning. An option replaces only pairs that are already in the list, so the
 * file has to be read first. The array borrows its texts from HostParams, so wipe_secret_params
 * belongs after the array's last use.
 */
#include "host_params.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "secret_input.h"

namespace adapter_host {

namespace {

// Used for names only, since it returns a copy; values go through append_pair. Text of nothing but
// blanks gives an empty string, which the caller reports as an empty name.
std::string trim(const std::string &text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

/* Reads the whole of `fd` into *text, which is wiped first. Every buffer
 * that held the file's bytes is wiped before it is left: the read chunk and,
 * when the text must grow, the shorter copy it outgrew. */
bool read_all_wiped(int fd, size_t expected, std::string *text) {
    secret_input::wipe(text);
    // The size is only a hint from fstat: a file that kept its size fits without growing, and one
    // that grew meanwhile is still read to its end.
    text->reserve(expected + 1);
    char chunk[4096];
    bool ok = true;
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        // A signal may interrupt the read before any byte arrives; that is no error, so the read
        // is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        const size_t size = static_cast<size_t>(got);
        // Growth is done by hand because append would free the old buffer without wiping it. With
        // 4096 bytes held, 4096 more arriving and no room, the new buffer gets 2 * 8192 = 16384
        // bytes, and the old one is wiped before the swap lets it go.
        if (text->size() + size > text->capacity()) {
            std::string larger;
            larger.reserve(2 * (text->size() + size));
            larger.assign(*text);
            secret_input::wipe(text);
            text->swap(larger);
        }
        text->append(chunk, size);
    }
    secret_input::wipe(chunk, sizeof chunk);
    return ok;
}

/* Appends name=value with the value copied straight from text[begin, end)
 * less surrounding blanks: no temporary copy of a possibly secret value. */
void append_pair(const std::string &name, const std::string &text, size_t begin, size_t end,
                 HostParams *params) {
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    // The pair is created empty inside the list and filled in place, so the value is written once,
    // where it stays. A value of only blanks is kept as an empty string.
    params->pairs.emplace_back();
    params->pairs.back().first = name;
    params->pairs.back().second.assign(text, begin, end - begin);
}

// Only warns: the caller still stores the pair under the name as written. `where` is the prefix
// that tells the user which line or option is meant.
void note_capitals(const std::string &name, const std::string &where, HostParams *params) {
    if (has_capital(name)) {
        params->warnings.push_back(where + "setting name '" + name +
                                   "' has capitals; the adapters only recognise lower-case names");
    }
}

} /* namespace */

std::string lower_case(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool has_capital(const std::string &name) {
    return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The match is a substring in any case, so "AdminPassword" and "password2" both count. The same
// test decides the refusal on the command line, the file-mode warning and what gets wiped.
bool is_secret_name(const std::string &name) {
    return lower_case(name).find("password") != std::string::npos;
}

bool read_params_file(const std::string &path, HostParams *params, std::string *error) {
    /* O_NONBLOCK: opening a FIFO would otherwise wait for a writer for ever.
     * Only a regular file is read, and for it the flag changes nothing. */
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = "cannot read parameter file " + path + ": " + strerror(errno);
        return false;
    }
    struct stat info;
    // The check is made on the open descriptor, not on the path, so the file examined is the one
    // that is read.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = "parameter file " + path + " is not a regular file";
        close(fd);
        return false;
    }
    std::string text;
    const bool read_ok = read_all_wiped(fd, static_cast<size_t>(info.st_size), &text);
    close(fd);
    if (!read_ok) {
        secret_input::wipe(&text);
        *error = "error reading parameter file " + path;
        return false;
    }
    bool holds_secret = false;
    bool ok = true;
    size_t line_begin = 0;
    // Blank and comment lines also pass through ++number, so the number in a message matches the
    // line in an editor. A bad line clears `ok` instead of returning, so that the wipe after the
    // loop is reached.
    for (unsigned number = 1; ok && line_begin < text.size(); ++number) {
        size_t line_end = text.find('\n', line_begin);
        if (line_end == std::string::npos) line_end = text.size();
        const size_t next = line_end + 1;
        size_t begin = text.find_first_not_of(" \t\r", line_begin);
        // The search does not skip '\n', so on a blank line it stops at line_end, or gives npos at
        // the end of the text. Both are caught before text[begin] is read.
        if (begin >= line_end || text[begin] == '#') {
            line_begin = next;
            continue;
        }
        std::string where = path + ":" + std::to_string(number) + ": ";
        size_t equals = text.find('=', begin);
        // The search may run on into a later line or give npos; either way this line has no '='.
        if (equals >= line_end) {
            *error = where + "expected name=value";
            ok = false;
            continue;
        }
        std::string name = trim(text.substr(begin, equals - begin));
        if (name.empty()) {
            *error = where + "empty setting name";
            ok = false;
            continue;
        }
        note_capitals(name, where, params);
        holds_secret = holds_secret || is_secret_name(name);
        // For " user = a=b" the name is "user" and the value "a=b": only the first '=' splits, and
        // the blanks on both sides go.
        append_pair(name, text, equals + 1, line_end, params);
        line_begin = next;
    }
    /* The text held every value read, secrets included. */
    secret_input::wipe(&text);
    // Pairs from the lines before the bad one stay in *params, so a caller must not use the list
    // after a failure.
    if (!ok) return false;
    // Any permission bit for group or others counts: 0640 & 077 leaves 040 and warns, 0600 leaves
    // 0.
    if (holds_secret && (info.st_mode & 077) != 0) {
        params->warnings.push_back(path +
                                   " holds a password and can be read by other users; "
                                   "restrict it with chmod 600 " +
                                   path);
    }
    return true;
}

bool apply_param_option(const std::string &text, HostParams *params, std::string *error) {
    /* The value is never echoed: it may be a password. */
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
    // The refusal comes before the list is touched, so a rejected option leaves the earlier pairs
    // as they were.
    if (is_secret_name(name)) {
        *error = "--param " + name +
                 ": a password on the command line is refused (other users of this machine can "
                 "see it); put it in a parameter file of mode 0600 given with --params";
        return false;
    }
    note_capitals(name, "--param: ", params);
    // After port=1 and port=2 from a file, the option port=3 leaves one pair, placed at the end.
    // Names are compared exactly, capitals included.
    params->pairs.remove_if(
        [&](const std::pair<std::string, std::string> &pair) { return pair.first == name; });
    append_pair(name, text, equals + 1, text.size(), params);
    return true;
}

// The pairs themselves stay in the list; only the values of secret names are overwritten.
void wipe_secret_params(HostParams *params) {
    for (auto &pair : params->pairs) {
        if (is_secret_name(pair.first)) secret_input::wipe(&pair.second);
    }
}

// The entries point into the strings of `params`, so changing or removing a pair invalidates them,
// and a pair added later is not in the array. An empty list still gives the closing null pair.
std::vector<AdapterParam> host_param_array(const HostParams &params) {
    std::vector<AdapterParam> array;
    array.reserve(params.pairs.size() + 1);
    for (const auto &pair : params.pairs) {
        array.push_back(AdapterParam{pair.first.c_str(), pair.second.c_str()});
    }
    array.push_back(AdapterParam{nullptr, nullptr});
    return array;
}

} /* namespace adapter_host */
