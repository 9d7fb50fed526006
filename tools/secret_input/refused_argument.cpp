#include "refused_argument.h"

#include <stdio.h>

#include <CLI/CLI.hpp>

namespace secret_input {

namespace {

/* True when `name` is the name of an option of `app` or of its subcommands,
 * so text of the program's own and not of the command line. */
bool is_option_name(const CLI::App &app, const std::string &name) {
    for (const CLI::Option *option : app.get_options()) {
        if (option->get_name() == name) return true;
    }
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; })) {
        if (is_option_name(*sub, name)) return true;
    }
    return false;
}

} /* namespace */

int stray_argument_position(const CLI::App &app, int argc, const char *const *argv) {
    const std::vector<std::string> left = app.remaining(true);
    if (left.empty()) return 0;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && left.front() == argv[i]) return i;
    }
    return 0;
}

std::string refused_argument_message(const CLI::App &app, const CLI::ParseError &error, int argc,
                                     const char *const *argv) {
    /* These name options and counts only, never a value. */
    if (dynamic_cast<const CLI::RequiredError *>(&error) != nullptr ||
        dynamic_cast<const CLI::RequiresError *>(&error) != nullptr ||
        dynamic_cast<const CLI::ExcludesError *>(&error) != nullptr ||
        dynamic_cast<const CLI::ArgumentMismatch *>(&error) != nullptr) {
        return error.what();
    }
    if (dynamic_cast<const CLI::ExtrasError *>(&error) != nullptr) {
        const int position = stray_argument_position(app, argc, argv);
        if (position > 0) return "argument " + std::to_string(position) + " was not expected";
        return "unexpected argument";
    }
    /* A value that failed its check: "NAME: reason", and the reason may
     * repeat the value, so only a name the program itself declared is kept. */
    if (dynamic_cast<const CLI::ValidationError *>(&error) != nullptr) {
        const std::string text = error.what();
        const size_t colon = text.find(": ");
        if (colon != std::string::npos && is_option_name(app, text.substr(0, colon))) {
            return text.substr(0, colon) + ": the value given was refused";
        }
    }
    return "a value on the command line was refused";
}

int report_parse_error(const CLI::App &app, const CLI::ParseError &error, int argc,
                       const char *const *argv) {
    if (dynamic_cast<const CLI::Success *>(&error) != nullptr) return app.exit(error);
    const std::string message = refused_argument_message(app, error, argc, argv);
    fprintf(stderr, "%s: %s\nRun with --help for more information.\n", app.get_name().c_str(),
            message.c_str());
    return error.get_exit_code() != 0 ? error.get_exit_code() : 1;
}

} /* namespace secret_input */
