/* tavrel-password as an administrator uses it: genkey makes a 0600 key file
 * and never overwrites one; encrypt reads the password from standard input
 * (a prompt without echo on a terminal) and prints what AES-256-CBC with the
 * adapter's IV makes of it. */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "password_iv.h"
#include "program_run.h"
#include "temp_dir.h"
#include "trace_file.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Exit statuses as the tests use them: 0 for success, 1 when the tool refuses or finds a mistake
// in its input, 2 for a wrong command line.
struct Outcome {
    int status = -1; /* exit status, or -1 when the program did not exit normally */
    std::string out;
    std::string err;
};

/* Runs the tool with `args` and `input` on its standard input. The tool may
 * refuse before it reads its input; the runner copes with the closed pipe. */
Outcome run_tool(const std::vector<std::string> &args, const std::string &input = "") {
    const tavrel_test::ProgramResult run =
        tavrel_test::run_program(TAVREL_PASSWORD_TOOL, args, input);
    // Recorded without leaving the function, which has to return a value; the caller's own checks
    // follow.
    EXPECT_TRUE(run.started);
    Outcome outcome;
    outcome.status = run.exited ? run.exit_status : -1;
    outcome.out = run.out;
    outcome.err = run.err;
    return outcome;
}

// Upper-case digits give -1 on purpose: the tool's output is expected in lower case, and
// from_lower_hex turns anything else into a test failure.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Two digits make a byte, high half first: "1f" gives 1 * 16 + 15 = 31. Bad digits and an odd
// length are reported as failures but do not stop the conversion; a last unpaired digit is left
// out.
Bytes from_lower_hex(const std::string &hex) {
    Bytes bytes;
    EXPECT_EQ(hex.size() % 2, 0u);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        EXPECT_GE(hex_digit(hex[i]), 0) << hex;
        EXPECT_GE(hex_digit(hex[i + 1]), 0) << hex;
        bytes.push_back(static_cast<unsigned char>(hex_digit(hex[i]) * 16 + hex_digit(hex[i + 1])));
    }
    return bytes;
}

/* AES-256-CBC decryption with PKCS #7 padding, straight from OpenSSL; "<bad>"
 * when the padding is wrong. */
std::string decrypt(const Bytes &key, const Bytes &ciphertext) {
    const Bytes iv = from_lower_hex(PASSWORD_INIT_VECTOR);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> ctx(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
    // OpenSSL asks for room for one block more than the input when decrypting.
    Bytes plain(ciphertext.size() + 16);
    int first = 0, second = 0;
    // The order is fixed, and the || chain stops at the first failure. Update holds back the last
    // block, because it may be padding, and Final checks it: for a 17-byte password the ciphertext
    // is 32 bytes, first becomes 16 and second 1. A wrong key normally shows up in Final.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &first, ciphertext.data(),
                          static_cast<int>(ciphertext.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + first, &second) != 1)
        return "<bad>";
    return std::string(plain.begin(), plain.begin() + first + second);
}

/* AES-256-CBC encryption under the adapter's IV, straight from OpenSSL, as an
 * operator's own openssl command line would make it. */
std::string encrypt_to_hex(const Bytes &key, const std::string &plain) {
    const Bytes iv = from_lower_hex(PASSWORD_INIT_VECTOR);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> ctx(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
    // Padding adds 1 to 16 bytes, so one extra block is enough: 8 bytes of text become 16, and 16
    // become 32.
    Bytes out(plain.size() + 16);
    int first = 0, second = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &first,
                                reinterpret_cast<const unsigned char *>(plain.data()),
                                static_cast<int>(plain.size())),
              1);
    // Final writes behind what Update produced. For a text shorter than a block Update gives
    // nothing, first is 0, and the whole block comes from here.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + first, &second), 1);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < first + second; ++i) {
        // High half first, the order from_lower_hex reads back.
        hex.push_back(digits[out[static_cast<size_t>(i)] >> 4]);
        hex.push_back(digits[out[static_cast<size_t>(i)] & 15]);
    }
    return hex;
}

std::string base64_of_hex(const std::string &hex) {
    const Bytes bytes = from_lower_hex(hex);
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // zero byte, hence the + 1. For 16 bytes that is 4 * 6 + 1 = 25; the call returns 24, and the
    // resize drops the terminator.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]), bytes.data(),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

// Keys are made by the tool's own genkey and read back from the file, so the tests can encrypt and
// decrypt on their own with the key the tool uses. Results are thus compared with OpenSSL
// directly, not with the tool itself.
class TavrelPasswordTest : public ::testing::Test {
  protected:
    /* A new key file; its key in *key. */
    std::string make_key(const std::string &name, Bytes *key = nullptr) {
        // The name must be new within the test, as genkey refuses a path that exists.
        const std::string path = dir_.file(name);
        const Outcome made = run_tool({"genkey", path});
        EXPECT_EQ(made.status, 0) << made.err;
        if (key != nullptr) {
            // The first 64 characters are the key; the line feed after them is not a digit and has
            // to stay out of the conversion.
            std::string text = tavrel_test::read_file(path);
            *key = from_lower_hex(text.substr(0, 64));
        }
        return path;
    }
    tavrel_test::TempDir dir_;
};

TEST_F(TavrelPasswordTest, GenkeyWritesA0600FileOf64LowerCaseDigitsAndALineFeed) {
    // The tool inherits the umask. With 0277 a file created with mode 0600 would end up as 0400,
    // so an exact 0600 under each mask shows that the mode does not depend on the caller's
    // setting.
    for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}, mode_t{0277}}) {
        const mode_t old = umask(mask);
        // to_string writes the mask in decimal: 022 becomes "key18" and 0 becomes "key0", the two
        // names compared at the end.
        const std::string path = make_key("key" + std::to_string(mask));
        // Put back at once, since the umask belongs to the whole test process.
        umask(old);
        const std::string text = tavrel_test::read_file(path);
        ASSERT_EQ(text.size(), 65u);
        EXPECT_EQ(text.back(), '\n');
        // The first character that is not a lower-case digit sits at index 64, so the 64 before it
        // are digits and it is the line feed.
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u) << text;
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << mask;
    }
    // Two runs must not yield the same key.
    EXPECT_NE(tavrel_test::read_file(dir_.file("key0")),
              tavrel_test::read_file(dir_.file("key18")));
}

TEST_F(TavrelPasswordTest, GenkeyNeverOverwrites) {
    const std::string path = dir_.file("existing");
    ASSERT_TRUE(tavrel_test::write_file(path, "keep me\n"));
    const Outcome again = run_tool({"genkey", path});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err,
              "tavrel-password: refusing to overwrite " + path + ": it exists already\n");
    EXPECT_EQ(tavrel_test::read_file(path), "keep me\n");

    /* Nor does it follow a symbolic link, even one that leads nowhere yet. */
    const std::string link = dir_.file("link");
    ASSERT_EQ(symlink(dir_.file("target").c_str(), link.c_str()), 0);
    EXPECT_EQ(run_tool({"genkey", link}).status, 1);
    // The link's target must not have come into being through the link.
    EXPECT_NE(access(dir_.file("target").c_str(), F_OK), 0);

    EXPECT_EQ(run_tool({"genkey", dir_.file("no/such/dir/key")}).status, 1);
    // A missing argument is a usage error, 2, unlike the failed file creations above.
    EXPECT_EQ(run_tool({"genkey"}).status, 2);
}

TEST_F(TavrelPasswordTest, EncryptGivesTheAdapterItsCiphertext) {
    Bytes key;
    const std::string key_path = make_key("key", &key);
    // The lengths lie around the 16-byte block boundary, plus 1023, the longest password accepted.
    for (size_t length : {1u, 15u, 16u, 17u, 40u, 1023u}) {
        std::string password;
        // Cycles through the 90 characters from '!' to 'z', so the password has no blank and no
        // line end that could be taken for something else.
        for (size_t i = 0; i < length; ++i) password.push_back(static_cast<char>('!' + i % 90));
        const Outcome made = run_tool({"encrypt", "--key-file", key_path}, password + "\n");
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(made.err, "");
        ASSERT_EQ(made.out.back(), '\n');
        const std::string hex = made.out.substr(0, made.out.size() - 1);
        // Padding is added even to a full block: 15 bytes give 32 digits, 16 give 64, and 1023
        // give 32 * 64 = 2048.
        EXPECT_EQ(hex.size(), 32 * (length / 16 + 1)) << length; /* whole blocks, padded */
        EXPECT_EQ(decrypt(key, from_lower_hex(hex)), password) << length;
    }
}

TEST_F(TavrelPasswordTest, EncryptReadsTheFirstLineOfStandardInput) {
    Bytes key;
    const std::string key_path = make_key("key", &key);
    // Kept with its line feed, because the runs below are compared with the entire output; the
    // feed is cut off just for decrypting.
    const std::string expected = run_tool({"encrypt", "--key-file", key_path}, "pa ss\n").out;
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(decrypt(key, from_lower_hex(expected.substr(0, expected.size() - 1))), "pa ss");
    // A missing line end, a CR LF and further lines must make no difference, while the blank
    // inside the password counts.
    for (const std::string input : {"pa ss", "pa ss\r\n", "pa ss\nsecond line\n"})
        EXPECT_EQ(run_tool({"encrypt", "--key-file", key_path}, input).out, expected) << input;
    /* The IV is fixed: equal passwords under one key give equal ciphertexts. */
    EXPECT_NE(run_tool({"encrypt", "--key-file", key_path}, "pa sS\n").out, expected);
}

TEST_F(TavrelPasswordTest, EncryptAcceptsKeyLinesTheAdapterReadsAlike) {
    Bytes key;
    const std::string key_path = make_key("key", &key);
    const std::string expected = run_tool({"encrypt", "--key-file", key_path}, "pw\n").out;
    std::string hex = tavrel_test::read_file(key_path).substr(0, 64);
    std::string upper = hex;
    for (char &c : upper) c = static_cast<char>(toupper(c));
    // Variants of one key: upper case, no line end, blanks and CR after the digits, and further
    // lines. Equal ciphertext proves that the same key was read, as the IV is fixed.
    for (const std::string &content : {upper + "\n", hex, hex + "  \r\n", hex + "\nanything\n"}) {
        ASSERT_TRUE(tavrel_test::write_file(dir_.file("variant"), content));
        // The mode of a file made by write_file is not set here otherwise, and one open to others
        // would bring a warning that breaks the check for empty standard error.
        chmod(dir_.file("variant").c_str(), 0600);
        const Outcome made = run_tool({"encrypt", "--key-file", dir_.file("variant")}, "pw\n");
        EXPECT_EQ(made.out, expected) << content;
        EXPECT_EQ(made.err, "") << content;
    }
}

TEST_F(TavrelPasswordTest, EncryptRefusesKeyFilesTheAdapterWouldMisread) {
    // 64 digits make a valid key, so each case below is wrong in one respect: a digit missing or
    // replaced, a character too many, or the key not at the very start.
    const std::string hex(64, 'a');
    struct {
        std::string name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"short", hex.substr(0, 63) + "\n"},
        {"blank", " " + hex + "\n"},
        {"nonhex", hex.substr(0, 63) + "g\n"},
        {"trailing", hex + "x\n"},
        {"secondline", "\n" + hex + "\n"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(tavrel_test::write_file(dir_.file(c.name), c.content));
        const Outcome made = run_tool({"encrypt", "--key-file", dir_.file(c.name)}, "pw\n");
        EXPECT_EQ(made.status, 1) << c.name;
        // Standard output stays empty on a refusal, so a script that captures it cannot store
        // something that is not a ciphertext.
        EXPECT_EQ(made.out, "") << c.name;
        EXPECT_EQ(made.err, "tavrel-password: key file " + dir_.file(c.name) +
                                " does not start with a line of 64 hexadecimal digits (make one "
                                "with genkey)\n")
            << c.name;
    }
    const Outcome missing = run_tool({"encrypt", "--key-file", dir_.file("missing")}, "pw\n");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
}

TEST_F(TavrelPasswordTest, EncryptWarnsAboutAKeyFileOpenToOthers) {
    const std::string key_path = make_key("key");
    ASSERT_EQ(chmod(key_path.c_str(), 0644), 0);
    const Outcome made = run_tool({"encrypt", "--key-file", key_path}, "pw\n");
    // Just a warning: encrypt still does its work, whereas verify treats the same mode as a
    // mistake and exits with 1.
    EXPECT_EQ(made.status, 0);
    EXPECT_EQ(made.err, "tavrel-password: warning: key file " + key_path +
                            " is open to others than its owner (mode 0644); make it 0600\n");
}

TEST_F(TavrelPasswordTest, EncryptRefusesPasswordsTheAdapterCannotUse) {
    const std::string key_path = make_key("key");
    // std::string carries the zero byte, given its explicit length of 6; a plain literal would end
    // at "ab". The last case has 1024 bytes, one over the limit. No input and an empty line get
    // different messages.
    struct {
        std::string input;
        std::string message;
    } cases[] = {
        {"", "no password on standard input"},
        {"\n", "the password is empty"},
        {"\r\n", "the password is empty"},
        {std::string("ab\0cd\n", 6), "the password contains a zero byte"},
        {std::string(1024, 'x') + "\n", "the password is longer than 1023 bytes"},
    };
    for (const auto &c : cases) {
        const Outcome made = run_tool({"encrypt", "--key-file", key_path}, c.input);
        EXPECT_EQ(made.status, 1) << c.message;
        EXPECT_EQ(made.out, "");
        EXPECT_EQ(made.err, "tavrel-password: " + c.message + "\n");
    }
}

/* A password typed on the command line by mistake is refused, and the refusal
 * never repeats it. */
TEST_F(TavrelPasswordTest, ThePasswordIsNeverTakenFromTheCommandLine) {
    const std::string key_path = make_key("key");
    const std::string secret = "Typed-S3cret";
    // Arguments are counted from 1 after the program name: in "encrypt --key-file PATH
    // Typed-S3cret" the secret is the fourth. The number lets the user find the mistake without
    // the text being shown.
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"encrypt", "--key-file", key_path, "--password", secret}, "was not expected"},
        {{"encrypt", "--key-file", key_path, secret}, "argument 4 was not expected"},
        {{"encrypt", secret}, "--key-file is required"},
        {{"genkey", dir_.file("new-key"), secret}, "argument 3 was not expected"},
        {{"verify", "--key-file", key_path, secret}, "argument 4 was not expected"},
        {{secret}, "A subcommand is required"},
        {{}, "A subcommand is required"},
    };
    for (const auto &c : cases) {
        const Outcome made = run_tool(c.args, "");
        EXPECT_EQ(made.status, 2) << c.message;
        EXPECT_EQ(made.out, "");
        EXPECT_NE(made.err.find(c.message), std::string::npos) << made.err;
        EXPECT_NE(made.err.find("Run with --help"), std::string::npos) << made.err;
        EXPECT_EQ(made.err.find(secret), std::string::npos) << made.err;
    }
}

/* verify names each mistake made with an encrypted password, and never shows
 * the password or the ciphertext. */
TEST_F(TavrelPasswordTest, VerifyNamesTheMistake) {
    Bytes key;
    const std::string key_path = make_key("key", &key);
    const std::string good = encrypt_to_hex(key, "Adm1n-pw");
    /* Another key meets the padding rule under this one about once in 256
     * keys, and then only the registry could tell: such a key is made again. */
    std::string under_other;
    // The tool picks the key, so the test can just try again. At about 1 in 256 for each failure,
    // 64 attempts in a row practically cannot fail; the limit keeps the loop finite.
    for (int attempt = 0; attempt < 64 && under_other.empty(); ++attempt) {
        Bytes other;
        // genkey refuses an existing file, so the previous attempt's key has to go first. On the
        // first pass there is nothing to remove, which does no harm.
        unlink(dir_.file("other").c_str());
        make_key("other", &other);
        const std::string hex = encrypt_to_hex(other, "Adm1n-pw");
        if (decrypt(key, from_lower_hex(hex)) == "<bad>") under_other = hex;
    }
    ASSERT_FALSE(under_other.empty());
    // The password has 8 bytes, so the good text is one block, 32 digits. Replacing its first
    // three characters by "no-" keeps that length and puts the fault at character 1; cutting it to
    // 30 breaks the multiple of 32 instead.
    struct {
        const char *name;
        std::string text;
        int status;
        const char *words;
    } cases[] = {
        {"usable", good, 0, "result: the text decrypts to a usable password"},
        {"line feed", encrypt_to_hex(key, "Adm1n-pw\n"), 1,
         "the ciphertext decrypts to a password ending in a line feed: encrypt without the line "
         "feed"},
        {"base64", base64_of_hex(good), 1, "written in base64 instead of hexadecimal"},
        {"other key", under_other, 1, "does not decrypt under this key"},
        {"not hexadecimal", "no-" + good.substr(3), 1, "character 1 of 32 is not a hexadecimal"},
        {"cut short", good.substr(0, 30), 1, "not a multiple of 32"},
    };
    for (const auto &c : cases) {
        const Outcome made = run_tool({"verify", "--key-file", key_path}, c.text + "\n");
        EXPECT_EQ(made.status, c.status) << c.name << made.out << made.err;
        // The findings go to standard output, also when the status is 1, because they are the
        // result of this command.
        EXPECT_NE(made.out.find(c.words), std::string::npos) << c.name << "\n" << made.out;
        EXPECT_EQ(made.out.find(c.text), std::string::npos) << c.name;
        EXPECT_EQ(made.out.find("Adm1n-pw"), std::string::npos) << c.name;
    }
    /* The key file's own faults come first. */
    chmod(key_path.c_str(), 0644);
    // The ciphertext is the good one, so the status of 1 comes from the key file's mode alone.
    const Outcome open_key = run_tool({"verify", "--key-file", key_path}, good + "\n");
    EXPECT_EQ(open_key.status, 1);
    EXPECT_NE(open_key.out.find("others can read the key file"), std::string::npos) << open_key.out;
    const Outcome no_key = run_tool({"verify", "--key-file", dir_.file("none")}, good + "\n");
    EXPECT_EQ(no_key.status, 1);
    EXPECT_NE(no_key.out.find("does not exist"), std::string::npos) << no_key.out;
}

/* A FIFO or a directory named as the key file is refused at once: opening a
 * FIFO for reading would otherwise wait for a writer for ever. */
TEST_F(TavrelPasswordTest, EncryptRefusesAKeyFileThatIsNotARegularFile) {
    const std::string fifo = dir_.file("key-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The test's own directory serves as the directory case.
    for (const std::string &path : {fifo, dir_.path()}) {
        const Outcome made = run_tool({"encrypt", "--key-file", path}, "pw\n");
        EXPECT_EQ(made.status, 1) << path;
        EXPECT_EQ(made.out, "");
        EXPECT_EQ(made.err, "tavrel-password: key file " + path + " is not a regular file\n");
    }
}

/* A terminal on standard input: the password is asked for twice and never
 * echoed. */
class TerminalSession {
  public:
    explicit TerminalSession(const std::vector<std::string> &args) {
        // The argument list is built before the fork, so the child has nothing left to do but
        // execv. Its pointers refer to the strings in args, which outlive the constructor.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(TAVREL_PASSWORD_TOOL));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // The child gets a new terminal as its standard input, output and error, so prompts,
        // results and error messages all arrive at master_.
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            execv(argv[0], argv.data());
            // _exit ends the child without running the exit handlers or flushing the buffers it
            // copied from the test process.
            _exit(127);
        }
    }
    ~TerminalSession() {
        if (master_ >= 0) close(master_);
    }
    /* Everything the terminal shows until `text` appears (or 20 s pass or the
     * program ends). */
    std::string read_until(const std::string &text) {
        // seen_ keeps the whole session and is searched from its start, so text that has already
        // appeared returns at once, and an empty text returns what was collected without reading.
        while (seen_.find(text) == std::string::npos) {
            struct pollfd p = {master_, POLLIN, 0};
            // The limit of 20000 ms holds for one wait and starts anew after each piece of output.
            if (poll(&p, 1, 20000) <= 0) break;
            char buffer[512];
            const ssize_t got = read(master_, buffer, sizeof buffer);
            // On Linux, reading the master fails with an error once the program has closed its
            // side, so a negative result also means the end of output.
            if (got <= 0) break;
            seen_.append(buffer, static_cast<size_t>(got));
        }
        return seen_;
    }
    // To be called after the matching prompt was read: typed earlier, the text could be echoed by
    // the terminal while echo is still on.
    void type(const std::string &text) {
        ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    int wait() {
        // The output is drained before waitpid, because a program blocked on a full terminal
        // buffer would not end. The text is one the tool does not print, so reading goes on to the
        // end and seen_ is complete afterwards.
        read_until("\x01never"); /* to the end of output */
        int status = 0;
        // This reaps the child, so wait() is meant to be called once for a session.
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string seen_;
};

TEST_F(TavrelPasswordTest, ATerminalGetsAPromptWithoutEcho) {
    Bytes key;
    const std::string key_path = make_key("key", &key);
    TerminalSession session({"encrypt", "--key-file", key_path});
    ASSERT_TRUE(session.started());
    session.read_until("Password: ");
    session.type("s3cret-on-tty\n");
    // The search is case-sensitive, so this prompt and the capitalised "Password: " above cannot
    // be mistaken for each other.
    session.read_until("Repeat password: ");
    session.type("s3cret-on-tty\n");
    EXPECT_EQ(session.wait(), 0);
    // The session is over by now; an empty text just fetches what it showed.
    const std::string shown = session.read_until("");
    // Searching for the start of the password also catches an echo that was cut off.
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    const size_t start = shown.find_last_of(' '); /* the hex line follows the last prompt */
    ASSERT_NE(start, std::string::npos);
    std::string hex;
    // The terminal turns a line feed into CR LF, and the line end after the prompt comes along
    // too; keeping just the hex digits removes them.
    for (char c : shown.substr(start)) {
        if (hex_digit(c) >= 0) hex.push_back(c);
    }
    EXPECT_EQ(decrypt(key, from_lower_hex(hex)), "s3cret-on-tty") << shown;
}

TEST_F(TavrelPasswordTest, ATerminalMustRepeatThePassword) {
    const std::string key_path = make_key("key");
    TerminalSession session({"encrypt", "--key-file", key_path});
    ASSERT_TRUE(session.started());
    session.read_until("Password: ");
    session.type("first\n");
    session.read_until("Repeat password: ");
    session.type("second\n");
    // The message is found in the session's output because standard error leads to the same
    // terminal.
    EXPECT_EQ(session.wait(), 1);
    EXPECT_NE(session.read_until("").find("the two passwords differ"), std::string::npos);
}

} /* namespace */
