/*
 * Builds the inputs the decryption tests feed to the code they test, and collects what that code
 * writes. Passwords become bytes, are encrypted through OpenSSL's EVP calls and come out as
 * hexadecimal text, while keys and the IV take the opposite way from text to bytes. All TraceLog
 * objects share one trace file, opened once per process; each object keeps only its own starting
 * line in it. Bad input is reported through EXPECT_ checks, which record a failure and let the
 * helper run on.
 */
#include "decrypt_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "password_iv.h"
#include "temp_dir.h"
#include "trace.h"
#include "trace_file.h"

namespace decrypt_test {

namespace {

int strict_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const std::string &process_trace_path() {
    /* Removed with the trace in it when the process ends. */
    static tavrel_test::TempDir dir;
    // The initialiser runs once, so trace_open is called once however many TraceLog objects exist.
    // It needs dir, which therefore has to be declared first.
    static const std::string path = [] {
        std::string p = dir.file("trace.log");
        trace_open(p.c_str());
        return p;
    }();
    return path;
}

} /* namespace */

Bytes from_hex(const std::string &hex) {
    Bytes bytes;
    EXPECT_EQ(hex.size() % 2, 0u) << hex;
    // Takes whole pairs only: "a3" gives 10 * 16 + 3 = 163, and a last unpaired digit is never
    // read.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = strict_digit(hex[i]);
        const int low = strict_digit(hex[i + 1]);
        EXPECT_GE(high, 0) << hex;
        EXPECT_GE(low, 0) << hex;
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return bytes;
}

std::string to_hex(const Bytes &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

bool write_key_file(const std::string &path, const std::string &content) {
    return tavrel_test::write_file(path, content) && chmod(path.c_str(), 0600) == 0;
}

Fifo::Fifo(std::string path, std::chrono::milliseconds grace) : path_(std::move(path)) {
    made_ = mkfifo(path_.c_str(), 0600) == 0;
    if (!made_) return;
    helper_ = std::thread([this, grace] {
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_for gives up the lock while it sleeps and returns the value of stopping_: false
        // after each full grace period, which runs the body, true once the destructor has set it.
        while (!stop_.wait_for(lock, grace, [this] { return stopping_; })) {
            /* Read and write: never waits, and counts as the writer a
             * blocked reader waits for. Closed at once, it leaves that
             * reader an end of file. */
            const int fd = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);
        }
    });
}

Fifo::~Fifo() {
    if (!helper_.joinable()) return;
    {
        // Setting the flag under the mutex keeps the notification from falling between the
        // helper's check and its sleep. The join must follow, since the thread uses this object's
        // members.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    helper_.join();
}

Bytes to_bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

Bytes random_bytes(size_t count) {
    Bytes bytes(count);
    if (count > 0) {
        EXPECT_EQ(RAND_bytes(bytes.data(), static_cast<int>(count)), 1);
    }
    return bytes;
}

Bytes encrypt(const Bytes &key, const Bytes &iv, const Bytes &plain) {
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> ctx(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(iv.size(), 16u);
    // Padding adds 1 to 16 bytes, so 16 spare bytes are enough. For 17 bytes of input, the update
    // writes 16, the final call another 16, and out shrinks from 33 to 32.
    Bytes out(plain.size() + 16);
    int first = 0;
    int second = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &first, plain.data(),
                                static_cast<int>(plain.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + first, &second), 1);
    out.resize(static_cast<size_t>(first + second));
    return out;
}

Bytes password_iv() { return from_hex(PASSWORD_INIT_VECTOR); }

std::string encrypt_password(const Bytes &key, const std::string &password) {
    return to_hex(encrypt(key, password_iv(), to_bytes(password)));
}

TraceLog::TraceLog() {
    process_trace_path();
    mark();
}

void TraceLog::mark() { mark_ = tavrel_test::read_lines(process_trace_path()).size(); }

std::vector<std::string> TraceLog::lines_since_mark() const {
    return trace_lines(process_trace_path(), mark_);
}

std::vector<std::string> trace_lines(const std::string &path, size_t first) {
    std::vector<std::string> lines = tavrel_test::read_lines(path);
    std::vector<std::string> result;
    for (size_t i = first; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        // Unstamped lines, empty ones included, pass whole; substr(21) would throw on a line
        // shorter than that.
        result.push_back(tavrel_test::has_time_stamp(line) ? line.substr(21) : line);
    }
    return result;
}

std::string capture_stderr(const std::function<void()> &body) {
    // Pushes out text buffered earlier, so that it doesn't count as output of body.
    fflush(stderr);
    testing::internal::CaptureStderr();
    body();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

} /* namespace decrypt_test */
