/* Helpers shared by the decryption tests: AES-256-CBC vectors made with
 * OpenSSL directly, hexadecimal texts, key files, and the trace lines a step
 * writes. */
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace decrypt_test {

using Bytes = std::vector<unsigned char>;

/* Strict decoding of digits (either case); fails the test on anything else. */
Bytes from_hex(const std::string &hex);
std::string to_hex(const Bytes &bytes);
Bytes to_bytes(const std::string &text);

Bytes random_bytes(size_t count);

/* AES-256-CBC with PKCS #7 padding. */
Bytes encrypt(const Bytes &key, const Bytes &iv, const Bytes &plain);

/* The adapter's IV as bytes. */
Bytes password_iv();

/* The "adminpassword" text for `password` under `key`, as the password tool
 * makes it. */
std::string encrypt_password(const Bytes &key, const std::string &password);

/* The process's trace file, opened with trace_open on first use. Tests
 * compare the lines written after a mark: the text after the time stamp, or
 * the line as it is when it has none (the empty line after a message that
 * ends in a line feed). */
class TraceLog {
  public:
    TraceLog(); /* opens the trace once per process and sets the mark */
    void mark();
    std::vector<std::string> lines_since_mark() const;

  private:
    size_t mark_ = 0;
};

/* Lines of a trace file from `first` on, time stamps taken off. */
std::vector<std::string> trace_lines(const std::string &path, size_t first = 0);

/* Runs `body` with standard error captured and returns what it wrote. */
std::string capture_stderr(const std::function<void()> &body);

} /* namespace decrypt_test */
