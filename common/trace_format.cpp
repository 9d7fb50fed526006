/*
 * The trace's lines: the time stamp and the message, formatted into a Line
 * that the caller provides (nothing is allocated). The format's own text is
 * copied as it is; what a %s or %c argument brings has its control bytes
 * escaped, so that no argument can start a line of its own; the line is cut
 * at TRACE_LINE_BYTES - 1 characters, an escape whole or not at all.
 *
 * Any thread may format at any time. The time stamp is formatted once a
 * second for the whole process and shared; localtime_r runs under a lock of
 * the trace's own, which fork(2) holds (stamp_hold_for_fork).
 */
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <mutex>

#include "trace_internal.h"

namespace trace_internal {
namespace {

/* localtime_r takes the C library's time-zone lock, which a child forked
 * while another thread is inside localtime_r inherits taken: the child's
 * first line would wait for it for ever. The trace's own calls take this
 * lock around localtime_r, and so does fork (stamp_hold_for_fork), so that
 * no thread is inside it on the trace's behalf at a fork. */
TraceLock g_localtime_lock;

/* ---------------------------------------------------------------------------
 * The time stamp, formatted once a second for the whole process.
 *
 * A sequence lock: whoever formats the stamp of a new second publishes it,
 * keeping `sequence` odd while it stores; a reader that finds the sequence
 * odd or changed, or the stamp of another second, formats its own. Every
 * field is an atomic, so no read races with a store. (No thread-local cache:
 * the adapters are loaded with dlopen, and a module's own thread-local
 * storage is one more thing each new host thread has to allocate.) */

constexpr size_t kStampBytes = 32; /* "%Y-%m-%d:%H:%M:%S: " and zeros */

struct SharedStamp {
    std::atomic<uint64_t> sequence{0};
    std::atomic<std::time_t> second{-1};
    std::atomic<uint64_t> words[kStampBytes / 8];
};

SharedStamp g_stamp;

/* The published stamp of `now` into `text`, zero-padded; false when there
 * is none to be had without formatting. */
bool read_stamp(std::time_t now, uint64_t *seen, char *text) {
    *seen = g_stamp.sequence.load(std::memory_order_acquire);
    if ((*seen & 1u) != 0 || g_stamp.second.load(std::memory_order_acquire) != now) return false;
    /* Acquire loads: a field from a later publication brings that
     * publication's odd sequence with it, so the check below fails. */
    uint64_t words[kStampBytes / 8];
    for (size_t i = 0; i < kStampBytes / 8; ++i)
        words[i] = g_stamp.words[i].load(std::memory_order_acquire);
    if (g_stamp.sequence.load(std::memory_order_relaxed) != *seen) return false;
    std::memcpy(text, words, kStampBytes);
    return true;
}

/* Publishes `text` as the stamp of `now`, unless another thread published
 * since `seen` or is publishing. */
void publish_stamp(std::time_t now, uint64_t seen, const char *text) {
    if ((seen & 1u) != 0 ||
        !g_stamp.sequence.compare_exchange_strong(seen, seen + 1, std::memory_order_acquire))
        return;
    uint64_t words[kStampBytes / 8];
    std::memcpy(words, text, kStampBytes);
    g_stamp.second.store(now, std::memory_order_release);
    for (size_t i = 0; i < kStampBytes / 8; ++i)
        g_stamp.words[i].store(words[i], std::memory_order_release);
    g_stamp.sequence.store(seen + 2, std::memory_order_release);
}

/* A fork in the middle of another thread's publication leaves the child an
 * odd sequence that nobody will make even: the child starts with no stamp
 * and an even sequence. */
void forget_stamp_in_child() {
    g_stamp.second.store(-1, std::memory_order_relaxed);
    uint64_t sequence = g_stamp.sequence.load(std::memory_order_relaxed);
    g_stamp.sequence.store((sequence | 1u) + 1, std::memory_order_relaxed);
}

void put_stamp(std::time_t now, char *line, size_t *used) {
    char text[kStampBytes] = {0};
    uint64_t seen = 0;
    if (!read_stamp(now, &seen, text)) {
        struct tm local;
        bool converted;
        {
            /* localtime_r may read the zone file, and a thread cancelled
             * there would leave the lock taken. */
            NoCancel no_cancel;
            std::lock_guard<TraceLock> hold(g_localtime_lock);
            converted = localtime_r(&now, &local) != nullptr;
        }
        size_t formatted = 0;
        if (converted) formatted = std::strftime(text, sizeof text, "%Y-%m-%d:%H:%M:%S: ", &local);
        if (formatted > 0)
            publish_stamp(now, seen, text);
        else
            text[0] = '\0'; /* what strftime left is undefined */
    }
    size_t length = strnlen(text, sizeof text);
    std::memcpy(line, text, length);
    *used = length;
}

/* ---------------------------------------------------------------------------
 * Formatting. The format's own text is copied; each conversion is formatted
 * on its own, and what %s and %c bring is escaped. */

size_t room(const Line &line) { return line.full ? 0 : kLineRoom - line.used; }

void put_raw(Line *line, const char *bytes, size_t count) {
    size_t take = count < room(*line) ? count : room(*line);
    std::memcpy(line->text + line->used, bytes, take);
    line->used += take;
}

/* Appends `count` bytes with control bytes escaped; an escape that does not
 * fit whole ends the line there. */
void put_escaped(Line *line, const char *bytes, size_t count) {
    static const char kHex[] = "0123456789abcdef";
    size_t i = 0;
    while (i < count) {
        size_t plain = i;
        while (plain < count && static_cast<unsigned char>(bytes[plain]) >= 0x20 &&
               static_cast<unsigned char>(bytes[plain]) != 0x7f)
            ++plain;
        put_raw(line, bytes + i, plain - i);
        if (plain == count || room(*line) == 0) return;
        unsigned char c = static_cast<unsigned char>(bytes[plain]);
        char escape[4] = {'\\', 0, 0, 0};
        size_t length = 2;
        if (c == '\n') {
            escape[1] = 'n';
        } else if (c == '\r') {
            escape[1] = 'r';
        } else if (c == '\t') {
            escape[1] = 't';
        } else {
            escape[1] = 'x';
            escape[2] = kHex[c >> 4];
            escape[3] = kHex[c & 0xf];
            length = 4;
        }
        if (room(*line) < length) {
            line->full = true;
            return;
        }
        put_raw(line, escape, length);
        i = plain + 1;
    }
}

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif

/* One conversion whose output holds no control bytes (numbers, pointers). */
template <typename T>
void put_converted(Line *line, const char *spec, T value) {
    int wanted = std::snprintf(line->text + line->used, room(*line) + 1, spec, value);
    if (wanted > 0) {
        size_t take = static_cast<size_t>(wanted);
        line->used += take < room(*line) ? take : room(*line);
    }
}

/* One %s or %c conversion with flags, width or precision: formatted apart,
 * then escaped. Escaping only lengthens, so the room is all that is needed. */
template <typename T>
void put_converted_text(Line *line, const char *spec, T value) {
    char scratch[TRACE_LINE_BYTES];
    size_t size = room(*line) + 1;
    int wanted = std::snprintf(scratch, size, spec, value);
    if (wanted > 0) {
        size_t take = static_cast<size_t>(wanted);
        put_escaped(line, scratch, take < size - 1 ? take : size - 1);
    }
}

#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

bool append_char(char *spec, size_t *length, size_t size, char c) {
    if (*length + 1 >= size) return false;
    spec[(*length)++] = c;
    spec[*length] = '\0';
    return true;
}

bool append_number(char *spec, size_t *length, size_t size, long value) {
    char digits[24];
    int count = std::snprintf(digits, sizeof digits, "%ld", value);
    for (int i = 0; i < count; ++i)
        if (!append_char(spec, length, size, digits[i])) return false;
    return true;
}

/* Formats `format` with `args` after what the line holds. A conversion it
 * does not know ends the interpretation: the rest of the format is copied. */
void put_message(Line *line, const char *format, va_list args) {
    const char *p = format;
    while (*p != '\0') {
        const char *percent = std::strchr(p, '%');
        if (percent == nullptr) {
            put_raw(line, p, std::strlen(p));
            return;
        }
        put_raw(line, p, static_cast<size_t>(percent - p));
        p = percent + 1;
        if (*p == '%') {
            put_raw(line, "%", 1);
            ++p;
            continue;
        }
        if (*p == 's') { /* the common case, straight from the argument */
            const char *text = va_arg(args, const char *);
            if (text == nullptr) text = "(null)";
            put_escaped(line, text, strnlen(text, room(*line)));
            ++p;
            continue;
        }

        /* The conversion rebuilt with '*' resolved: flags, width, precision,
         * length, conversion. */
        char spec[64] = "%";
        size_t length = 1;
        bool ok = true;
        while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr)
            ok = append_char(spec, &length, sizeof spec, *p++) && ok;
        if (*p == '*') {
            long width = va_arg(args, int);
            if (width < 0) {
                ok = ok && append_char(spec, &length, sizeof spec, '-');
                width = -width;
            }
            ok = ok && append_number(spec, &length, sizeof spec, width);
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') ok = append_char(spec, &length, sizeof spec, *p++) && ok;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                int precision = va_arg(args, int);
                if (precision >= 0) {
                    ok = ok && append_char(spec, &length, sizeof spec, '.');
                    ok = ok && append_number(spec, &length, sizeof spec, precision);
                }
                ++p;
            } else {
                ok = ok && append_char(spec, &length, sizeof spec, '.');
                while (*p >= '0' && *p <= '9')
                    ok = append_char(spec, &length, sizeof spec, *p++) && ok;
            }
        }
        char size_mod[3] = {0, 0, 0};
        if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l')) {
            size_mod[0] = p[0];
            size_mod[1] = p[1];
            p += 2;
        } else if (*p != '\0' && std::strchr("hljztL", *p) != nullptr) {
            size_mod[0] = *p++;
        }
        for (const char *m = size_mod; *m != '\0'; ++m)
            ok = ok && append_char(spec, &length, sizeof spec, *m);
        char conversion = *p;
        ok = ok && conversion != '\0' && append_char(spec, &length, sizeof spec, conversion);
        if (!ok) {
            put_raw(line, percent, std::strlen(percent));
            return;
        }
        ++p;

        const char m = size_mod[0];
        const bool twice = size_mod[1] != '\0';
        switch (conversion) {
            case 'd':
            case 'i':
                if (m == 'l' && twice)
                    put_converted(line, spec, va_arg(args, long long));
                else if (m == 'l')
                    put_converted(line, spec, va_arg(args, long));
                else if (m == 'j')
                    put_converted(line, spec, va_arg(args, intmax_t));
                else if (m == 'z')
                    put_converted(line, spec, va_arg(args, ssize_t));
                else if (m == 't')
                    put_converted(line, spec, va_arg(args, ptrdiff_t));
                else
                    put_converted(line, spec, va_arg(args, int)); /* hh, h: promoted */
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                if (m == 'l' && twice)
                    put_converted(line, spec, va_arg(args, unsigned long long));
                else if (m == 'l')
                    put_converted(line, spec, va_arg(args, unsigned long));
                else if (m == 'j')
                    put_converted(line, spec, va_arg(args, uintmax_t));
                else if (m == 'z')
                    put_converted(line, spec, va_arg(args, size_t));
                else if (m == 't')
                    put_converted(line, spec, va_arg(args, ptrdiff_t));
                else
                    put_converted(line, spec, va_arg(args, unsigned int));
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (m == 'L')
                    put_converted(line, spec, va_arg(args, long double));
                else
                    put_converted(line, spec, va_arg(args, double));
                break;
            case 'p':
                put_converted(line, spec, va_arg(args, void *));
                break;
            case 'c':
                if (m == 'l')
                    put_converted_text(line, spec, va_arg(args, wint_t));
                else
                    put_converted_text(line, spec, va_arg(args, int));
                break;
            case 's':
                if (m == 'l') {
                    put_converted_text(line, spec, va_arg(args, const wchar_t *));
                } else {
                    const char *text = va_arg(args, const char *);
                    put_converted_text(line, spec, text != nullptr ? text : "(null)");
                }
                break;
            case 'n':
                (void)va_arg(args, void *); /* counts nothing into the caller's memory */
                break;
            default:
                put_raw(line, percent, std::strlen(percent));
                return;
        }
    }
}

} /* namespace */

void format_line(Line *line, std::time_t now, const char *format, va_list args) {
    line->full = false;
    put_stamp(now, line->text, &line->used);
    put_message(line, format, args);
    line->text[line->used++] = '\n';
}

void stamp_hold_for_fork() { g_localtime_lock.lock(); }

void stamp_release_in_parent() { g_localtime_lock.unlock(); }

void stamp_release_in_child() {
    forget_stamp_in_child();
    g_localtime_lock.unlock();
}

} /* namespace trace_internal */

const char *trace_text(const char *text) { return text != nullptr ? text : "(null)"; }
