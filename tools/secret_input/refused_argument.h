/* Reporting a command line that the parser refused, for the tools that read
 * secrets: a stray argument may be a password typed in the wrong place, so
 * the report never repeats the text of any argument.
 *
 * Conventions: writes only to standard output (help) and standard error; no
 * exception leaves these functions but std::bad_alloc. */
#pragma once

#include <string>

namespace CLI {
class App;
class ParseError;
} /* namespace CLI */

namespace secret_input {

/* 1-based position on the command line (argv[1] is 1) of the first argument
 * the parser left over, or 0 when none was left over. */
int stray_argument_position(const CLI::App &app, int argc, const char *const *argv);

/* The refusal in words that hold no argument's text: the parser's own message
 * only for errors that name nothing but options and counts (a missing,
 * required or excluded option, a wrong number of values), "argument N was not
 * expected" for a stray argument, "NAME: the value given was refused" for a
 * value that failed its check, and "a value on the command line was refused"
 * for the rest. */
std::string refused_argument_message(const CLI::App &app, const CLI::ParseError &error, int argc,
                                     const char *const *argv);

/* For a request for help (or version), prints what the parser prints and
 * returns 0. Otherwise writes "<program>: <refused_argument_message>" and a
 * hint to use --help to standard error and returns non-zero. */
int report_parse_error(const CLI::App &app, const CLI::ParseError &error, int argc,
                       const char *const *argv);

} /* namespace secret_input */
