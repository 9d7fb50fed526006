/*
 * Picks the trace file for a check, reads what was added to it and clears up afterwards. A
 * TraceCapture carries the path, the starting offset and any private folder between the three
 * calls. trace_begin must come before the login, because it measures the existing file and may add
 * a setting.
 */
#include "check_trace.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace adapter_host {

bool trace_begin(HostParams *params, TraceCapture *capture, std::string *error) {
    for (const auto &pair : params->pairs) {
        // The last tracefile pair wins, as in param_value; an empty value leads to a private file.
        if (pair.first == "tracefile") capture->path = pair.second;
    }
    if (!capture->path.empty()) {
        struct stat info;
        capture->start = stat(capture->path.c_str(), &info) == 0 ? info.st_size : 0;
        return true;
    }
    const char *tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/adapter-host-check.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the real folder name.
    if (mkdtemp(&pattern[0]) == nullptr) {
        *error = "cannot make a private folder for the trace under " + pattern + ": " +
                 std::strerror(errno);
        return false;
    }
    capture->own_dir = pattern;
    capture->path = pattern + "/check.trace";
    params->pairs.emplace_back("tracefile", capture->path);
    return true;
}

bool trace_read(const TraceCapture &capture, std::vector<std::string> *lines) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which S_ISREG then refuses.
    const int fd = open(capture.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    /* A file rotated away since (smaller now) is read from its start. */
    const off_t start = ok && info.st_size >= capture.start ? capture.start : 0;
    ok = ok && lseek(fd, start, SEEK_SET) == start;
    std::string text;
    char chunk[4096];
    while (ok) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    if (!ok) return false;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        // A last line without a newline is still kept.
        if (end == std::string::npos) end = text.size();
        lines->push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return true;
}

void trace_end(TraceCapture *capture) {
    // An empty own_dir means the settings named the file, which must stay.
    if (capture->own_dir.empty()) return;
    unlink(capture->path.c_str());
    rmdir(capture->own_dir.c_str());
    capture->own_dir.clear();
}

} /* namespace adapter_host */
