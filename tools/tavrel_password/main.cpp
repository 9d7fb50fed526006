/* tavrel-password: what an administrator needs to give libTavrel.so its
 * administrator password encrypted.
 *
 *   tavrel-password genkey FILE             a new key file (0600, never overwritten)
 *   tavrel-password encrypt --key-file FILE the "adminpassword" text for the
 *                                           password read from standard input
 *   tavrel-password verify --key-file FILE  what is right or wrong with the key
 *                                           file and an "adminpassword" text
 *                                           read from standard input
 *
 * Exit status: 0 on success (verify: the text decrypts to a usable password),
 * 1 when the command fails or verify finds a fault, 2 for a usage error. */
#include <stdio.h>

#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "password_diagnosis.h"
#include "password_tool.h"
#include "refused_argument.h"
#include "secret_input.h"
#include "secret_prompt.h"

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

/* The ciphertext is read like a password (it opens the password to anyone
 * who holds the key too) and is never echoed or printed. */
int run_verify(const std::string &key_path) {
    const secret_input::PromptWording wording = {
        "adminpassword text: ",
        "",
        "",
        "no adminpassword text on standard input",
        "cannot turn off echo on the terminal",
    };
    std::string text;
    std::string error;
    if (!secret_input::read_secret(wording, &text, &error)) return fail(error);
    diagnosis::Findings findings;
    tavrel_password::Key key;
    bool usable = diagnosis::diagnose_key_file(key_path, &key, &findings);
    if (usable) usable = diagnosis::diagnose_ciphertext(key, text.data(), text.size(), &findings);
    secret_input::wipe(&text);
    diagnosis::print_findings(findings, std::cout);
    usable = usable && !diagnosis::any_failed(findings);
    std::cout << (usable ? "result: the text decrypts to a usable password\n"
                         : "result: the adapter cannot use this text with this key\n");
    std::cout.flush();
    return usable ? 0 : 1;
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

    std::string verify_key_file;
    CLI::App *verify = app.add_subcommand(
        "verify",
        "Tell what is right or wrong with the key file and the \"adminpassword\" text read from "
        "standard input (prompted for without echo on a terminal), and how to fix it.");
    verify->add_option("--key-file", verify_key_file, "The key file the adapter is given.")
        ->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        /* A stray argument may be the password itself: never repeated. */
        const int code = secret_input::report_parse_error(app, e, argc, argv);
        return code == 0 ? 0 : 2;
    }
    if (genkey->parsed()) return run_genkey(key_file_to_make);
    if (verify->parsed()) return run_verify(verify_key_file);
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
