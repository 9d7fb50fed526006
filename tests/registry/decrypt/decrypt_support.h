/* Helpers shared by the decryption tests: AES-256-CBC vectors made with
 * OpenSSL directly, hexadecimal texts, key files, and the trace lines a step
 * writes. */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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

/* Writes a key file as an administrator keeps one: readable by its owner
 * only (a key file that others can read earns a warning line in the trace).
 * Returns false on failure. */
bool write_key_file(const std::string &path, const std::string &content);

/* A FIFO (mode 0600) handed to code that must never wait on one. Should that
 * code block in open(2) all the same, a helper thread opens the FIFO itself
 * every `grace` until the object goes, which lets the blocked open return and
 * its read meet an end of file: the fault then fails the test instead of
 * hanging it. */
class Fifo {
  public:
    explicit Fifo(std::string path, std::chrono::milliseconds grace = std::chrono::seconds(2));
    ~Fifo();
    Fifo(const Fifo &) = delete;
    Fifo &operator=(const Fifo &) = delete;
    bool made() const { return made_; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
    bool made_ = false;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread helper_;
};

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
