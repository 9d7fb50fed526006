/*
 * Reads files in binary mode, whole or line by line, and cuts a fixed-length time stamp off each
 * line when its shape matches. The stamp is checked for digits and punctuation only, so month 99
 * passes.
 */
#include "trace_file.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace tavrel_test {

// Must equal the length of kPattern without its terminator: 10 for the date, 9 for ":19:25:42" and
// 2 for ": ".
static const size_t kStampLength = 21; /* "2026-12-22:19:25:42: " */

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::vector<std::string> read_lines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool has_time_stamp(const std::string &line) {
    static const char kPattern[] = "dddd-dd-dd:dd:dd:dd: ";
    if (line.size() < kStampLength) return false;
    for (size_t i = 0; i < kStampLength; ++i) {
        // isdigit is undefined for negative values, which a plain char above 127 can be.
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (kPattern[i] == 'd' ? !std::isdigit(c) : c != static_cast<unsigned char>(kPattern[i]))
            return false;
    }
    return true;
}

std::vector<std::string> trace_messages(const std::string &path) {
    std::vector<std::string> messages;
    for (const std::string &line : read_lines(path)) {
        messages.push_back(has_time_stamp(line) ? line.substr(kStampLength)
                                                : "<no time stamp>" + line);
    }
    return messages;
}

} /* namespace tavrel_test */
