#include "trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "alloc.h"

namespace {

// Set once by the first successful trace_open and never closed: lines may be
// written from any thread until the process ends.
std::atomic<FILE *> trace_file{nullptr};
std::mutex open_mutex;

}  // namespace

void trace_open(const char *path) {
    if (path == nullptr) return;
    std::lock_guard<std::mutex> lock(open_mutex);
    if (trace_file.load(std::memory_order_acquire) != nullptr) return;
    FILE *file = std::fopen(path, "a+");
    if (file != nullptr) trace_file.store(file, std::memory_order_release);
}

int trace_is_open(void) { return trace_file.load(std::memory_order_acquire) != nullptr ? 1 : 0; }

const char *trace_text(const char *text) { return text != nullptr ? text : "(null)"; }

void trace_write(const char *format, ...) {
    FILE *file = trace_file.load(std::memory_order_acquire);
    if (file == nullptr || format == nullptr) return;

    // The line's text fills at most TRACE_LINE_BYTES - 1 bytes; one more byte
    // holds the line feed so that text and line feed leave in one write.
    char *line = static_cast<char *>(adapter_calloc(TRACE_LINE_BYTES + 1, 1));
    if (line == nullptr) return;

    std::time_t now = std::time(nullptr);
    struct tm local;
    size_t used = 0;
    if (localtime_r(&now, &local) != nullptr) {
        used = std::strftime(line, TRACE_LINE_BYTES, "%Y-%m-%d:%H:%M:%S: ", &local);
    }

    va_list args;
    va_start(args, format);
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    int wanted = std::vsnprintf(line + used, TRACE_LINE_BYTES - used, format, args);
#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    va_end(args);

    size_t length = used;
    if (wanted > 0) {
        size_t room = TRACE_LINE_BYTES - 1 - used;
        length += static_cast<size_t>(wanted) < room ? static_cast<size_t>(wanted) : room;
    }
    line[length] = '\n';
    // stdio locks the stream for the whole call, so the line stays in one piece.
    std::fwrite(line, 1, length + 1, file);
    std::fflush(file);
    adapter_free(line);
}
