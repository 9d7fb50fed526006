/* tavrel-password's wording around the shared prompt; the rules (no empty
 * password, no zero byte, the length limit, two equal entries on a terminal)
 * are the prompt's own. */
#include "password_tool.h"
#include "secret_prompt.h"

namespace tavrel_password {

bool read_password(Password *password, std::string *error) {
    const secret_input::PromptWording wording = {
        "Password: ",
        "Repeat password: ",
        "the two passwords differ",
        "no password on standard input",
        "cannot turn off echo on the terminal",
    };
    return secret_input::read_secret(wording, password->bytes, kMaxPasswordBytes, &password->size,
                                     error);
}

} /* namespace tavrel_password */
