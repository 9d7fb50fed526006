/* Reading a trace file back in tests: each line split into its time stamp
 * and the text after it, so that a test compares whole lines. */
#pragma once

#include <string>
#include <vector>

namespace tavrel_test {

/* The lines of the file without their line feeds; empty when it is missing. */
std::vector<std::string> read_lines(const std::string &path);

/* The text after the "YYYY-MM-DD:HH:MM:SS: " stamp of each line. A line
 * without a well-formed stamp is returned as "<no time stamp>" + line, which
 * no expectation matches. */
std::vector<std::string> trace_messages(const std::string &path);

/* True when `line` starts with a well-formed time stamp. */
bool has_time_stamp(const std::string &line);

/* The whole file as bytes. */
std::string read_file(const std::string &path);

} /* namespace tavrel_test */
