/* tavrel-password: what an administrator needs to give libTavrel.so its
 * administrator password encrypted.
 *
 *   tavrel-password genkey FILE             a new key file (0600, never overwritten)
 *   tavrel-password encrypt --key-file FILE the "adminpassword" text for the
 *                                           password read from standard input
 *
 * Exit status: 0 on success, 1 when the command fails, 2 for a usage error. */
#include <stdio.h>

#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "password_tool.h"
#include "refused_argument.h"

namespace {

int fail(const std::string &message) {
    fprintf(stderr, "tavrel-password: %s\n", message.c_str());
    return 1;
}

int run_genkey(const std::string &path) {
    std::string error;
    if (!tavrel_password::generate_key_file(path, &error)) return fail(error);
    return 0;
}

int run_encrypt(const std::string &key_path) {
    std::string error;
    std::string warning;
    tavrel_password::Key key;
    if (!tavrel_password::read_key_file(key_path, &key, &error, &warning)) return fail(error);
    if (!warning.empty()) fprintf(stderr, "tavrel-password: warning: %s\n", warning.c_str());
    tavrel_password::Password password;
    if (!tavrel_password::read_password(&password, &error)) return fail(error);
    std::string hex;
    if (!tavrel_password::encrypt_password(key, password, &hex, &error)) return fail(error);
    if (printf("%s\n", hex.c_str()) < 0 || fflush(stdout) != 0)
        return fail("cannot write the result");
    return 0;
}

int run(int argc, char **argv) {
    CLI::App app{"Makes the key file and the encrypted \"adminpassword\" for libTavrel.so.",
                 "tavrel-password"};
    app.require_subcommand(1);
    app.set_version_flag("--version", TAVREL_VERSION_LINE); /* set by cmake/TavrelInstall.cmake */

    std::string key_file_to_make;
    CLI::App *genkey =
        app.add_subcommand("genkey", "Write a new random AES-256 key to FILE (created 0600).");
    genkey->add_option("FILE", key_file_to_make, "The key file to create; it must not exist.")
        ->required();

    std::string key_file;
    CLI::App *encrypt = app.add_subcommand(
        "encrypt",
        "Print the \"adminpassword\" text for the password read from standard input "
        "(prompted for without echo on a terminal).");
    encrypt->add_option("--key-file", key_file, "The key file made by genkey.")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        /* A stray argument may be the password itself: never repeated. */
        const int code = secret_input::report_parse_error(app, e, argc, argv);
        return code == 0 ? 0 : 2;
    }
    if (genkey->parsed()) return run_genkey(key_file_to_make);
    return run_encrypt(key_file);
}

} /* namespace */

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        return fail(e.what());
    } catch (...) {
        return fail("unexpected failure");
    }
}
