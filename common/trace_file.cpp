/*
 * The trace file itself: which file the trace takes, opening it, following
 * its path and writing whole lines to it.
 *
 * The trace takes a file only when nobody else can have a hand in it: the
 * last part of the path is never followed as a symbolic link (O_NOFOLLOW on
 * every open), a file the trace makes is made with O_EXCL, and an existing
 * file is taken only when it is a regular file of the process's own
 * (effective) user, with no other name (hard link), that neither group nor
 * others may write. A host that
 * runs as root and writes its trace into a folder that another user may
 * write must not append to a file that user points it at, nor write lines
 * into a file that user can read or change. refusal_of says why a file is
 * not taken, for trace_open and for trace_refusal alike.
 *
 * The folders above the file count as much as the file: whoever may rename
 * one of them may put a folder of their own in its place, holding a link or
 * a file of their choice under the trace's name, and the next reopen goes
 * there. So every folder on the path, as written and as it resolves through
 * links, must belong to root or to the process's user, and may be written
 * by group or others only when it is sticky (as /tmp is), where nobody
 * renames what is not theirs (folder_refusal_of). A path that fails is
 * refused like a file that fails, at the first open and at every reopen.
 *
 * Everything but trace_refusal runs under the writer's lock (trace_writer.cpp),
 * so the state below has no lock of its own. trace_refusal only looks
 * (lstat, faccessat) and may be called from any thread.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "alloc.h"
#include "trace_internal.h"

namespace trace_internal {
namespace {

/* The open file; fd -1 while the trace is off. */
struct File {
    int fd = -1;
    char *path = nullptr; /* absolute, so that a later chdir changes nothing */
    dev_t device = 0;     /* the file `fd` writes to */
    ino_t inode = 0;
    std::time_t checked_second = 0;
    /* The file does not end with a line feed: a fragment of a line that
     * another process, or a full disk, left. The next write starts with a
     * line feed, so that no line is glued onto it. */
    bool mid_line = false;
};

File g_file;

/* Why the trace does not take an existing file of status `st` (from lstat,
 * or fstat of a descriptor opened without following a link); null when it
 * does. */
const char *refusal_of(const struct stat &st) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    /* A hard link to a file of root's passes every test below (where the
     * system lets users make one); a trace file has one name. */
    if (st.st_nlink > 1) return "has other names (hard links)";
    if (st.st_uid != geteuid()) return "belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "group or others may write it";
    return nullptr;
}

/* Why a folder of status `st` on the trace's path lets another user
 * change what the path names; null when it does not. */
const char *folder_refusal_of(const struct stat &st) {
    if (st.st_uid != 0 && st.st_uid != geteuid()) return "has a folder on its path of another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "has a folder on its path that group or others may write";
    return nullptr;
}

/* Judges each folder named by a leading part of `path` (absolute, in a
 * buffer of the caller's that is put back as it was), up to its last slash.
 * stat follows links, so a link on the path is judged by what it leads to,
 * and the folder holding the link by a shorter part. A folder that cannot
 * be looked at is left to the open, which then fails on it too. */
const char *prefixes_refusal(char *path) {
    char *last = std::strrchr(path, '/');
    if (last == nullptr) return nullptr;
    for (char *end = path; end <= last; ++end) {
        if (*end != '/') continue;
        /* "/" itself, then "/a", "/a/b" ... up to the file's folder. */
        char *cut = end == path ? end + 1 : end;
        char kept = *cut;
        *cut = '\0';
        struct stat st;
        const char *why = stat(path, &st) == 0 ? folder_refusal_of(st) : nullptr;
        *cut = kept;
        if (why != nullptr) return why;
    }
    return nullptr;
}

/* Why the folders above the file at the absolute `path` let another user
 * swap what the path names; null when none does. Judges the path as
 * written, then the file's folder as it resolves, so that the folders
 * above a link's target are judged too. *error: the system's error
 * number when the judging itself failed. */
const char *folders_refusal(const char *path, int *error) {
    *error = 0;
    size_t length = std::strlen(path);
    char *copy = static_cast<char *>(adapter_malloc(length + 1 > PATH_MAX ? length + 1 : PATH_MAX));
    char *resolved = static_cast<char *>(adapter_malloc(PATH_MAX));
    const char *why = nullptr;
    if (copy == nullptr || resolved == nullptr) {
        *error = ENOMEM;
        why = "cannot be looked at";
    } else {
        std::memcpy(copy, path, length + 1);
        why = prefixes_refusal(copy);
        char *last = std::strrchr(copy, '/');
        if (why == nullptr && last != nullptr) {
            /* The file's folder as it resolves, with a slash after it so
             * that the folder itself is judged as well. */
            if (last == copy)
                last[1] = '\0';
            else
                *last = '\0';
            if (realpath(copy, resolved) != nullptr) {
                size_t used = std::strlen(resolved);
                if (used + 2 <= PATH_MAX) {
                    resolved[used] = '/';
                    resolved[used + 1] = '\0';
                    why = prefixes_refusal(resolved);
                }
            }
        }
    }
    adapter_free(copy);
    adapter_free(resolved);
    return why;
}

/* Write-only for appending, close-on-exec, never through a link.
 * O_NONBLOCK keeps the open itself from waiting (a FIFO without a reader,
 * a device); it is cleared again for the writes. */
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

int open_retrying(const char *path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

/* Opens the trace file at `path`: a new file of mode `mode` (less what the
 * umask takes away) made with O_EXCL, or else the file under the path when
 * refusal_of lets it be taken. Its status goes to *st; -1 when there is no
 * file to take, and when the folders above it may be swapped by another
 * user (folders_refusal). An existing file is looked at before it is opened, so that
 * no device or FIFO is opened at all in the common case, and again through
 * the descriptor, which is what counts: the path may have changed in
 * between. */
int open_trace_file(const char *path, mode_t mode, struct stat *st, bool *created) {
    *created = false;
    int error = 0;
    if (folders_refusal(path, &error) != nullptr) return -1;
    int fd = open_retrying(path, kOpenFlags | O_CREAT | O_EXCL, mode);
    *created = fd >= 0;
    if (fd < 0) {
        if (errno != EEXIST) return -1;
        struct stat named;
        if (lstat(path, &named) != 0 || refusal_of(named) != nullptr) return -1;
        fd = open_retrying(path, kOpenFlags, 0);
        if (fd < 0) return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || (!*created && refusal_of(*st) != nullptr) ||
        flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Whether the regular file `fd` was opened on (at `path`) ends inside a line:
 * its last byte, read through a descriptor of its own (the trace's own is
 * write-only), is not a line feed. An empty file, or one that cannot be
 * read, counts as ending a line. */
bool ends_mid_line(const char *path, int fd) {
    struct stat held;
    if (fstat(fd, &held) != 0 || held.st_size == 0) return false;
    int reader = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (reader < 0) return false;
    struct stat read_st;
    char last = '\n';
    if (fstat(reader, &read_st) == 0 && read_st.st_dev == held.st_dev &&
        read_st.st_ino == held.st_ino && pread(reader, &last, 1, held.st_size - 1) != 1)
        last = '\n';
    close(reader);
    return last != '\n';
}

/* A copy of `path` that stays right when the process changes its directory. */
char *absolute_copy(const char *path) {
    if (path[0] == '/') return adapter_strdup(path);
    char *cwd = static_cast<char *>(adapter_malloc(PATH_MAX));
    if (cwd == nullptr) return nullptr;
    char *copy = nullptr;
    if (getcwd(cwd, PATH_MAX) != nullptr) {
        size_t head = std::strlen(cwd), tail = std::strlen(path);
        copy = static_cast<char *>(adapter_malloc(head + 1 + tail + 1));
        if (copy != nullptr) {
            std::memcpy(copy, cwd, head);
            copy[head] = '/';
            std::memcpy(copy + head + 1, path, tail + 1);
        }
    }
    adapter_free(cwd);
    return copy;
}

/* Once a second: when the path no longer names the file being written to,
 * moves the trace to the file under the path, creating it with the old
 * file's mode less group and others' write (which the trace would refuse
 * in a file it did not make). Any failure, a file the trace may not take
 * among them, keeps the current file and tries again a second later. */
void follow_path(std::time_t now) {
    if (g_file.checked_second == now) return;
    g_file.checked_second = now;
    if (g_file.fd < 0 || g_file.path == nullptr) return;

    struct stat named;
    if (lstat(g_file.path, &named) == 0) {
        if (named.st_dev == g_file.device && named.st_ino == g_file.inode) return;
    } else if (errno != ENOENT) {
        return;
    }

    struct stat old;
    mode_t mode = 0640; /* 0755: the old mode less group and others' write */
    if (fstat(g_file.fd, &old) == 0) mode = old.st_mode & 0755;
    struct stat st;
    bool created = false;
    int fresh = open_trace_file(g_file.path, mode, &st, &created);
    if (fresh < 0) return;
    /* Ours alone so far: give it the old mode in full, whatever the umask. */
    if (created && (st.st_mode & 0777) != mode) (void)fchmod(fresh, mode);
    g_file.device = st.st_dev;
    g_file.inode = st.st_ino;
    g_file.mid_line = ends_mid_line(g_file.path, fresh);
    close(g_file.fd);
    g_file.fd = fresh;
}

/* Writes the batch, whole lines or none: resumes after a partial write or a
 * signal, and when the disk is full (or any other failure stops it) takes
 * back the part of a line that went in, so that the file ends with a line
 * feed and the next line is not glued onto a fragment. The lines that did
 * not fit are lost. When the file ends inside a line already (mid_line), a
 * line feed goes first. */
void write_whole_lines(int fd, const char *bytes, size_t count) {
    char feed = '\n';
    struct iovec parts[2];
    int first = g_file.mid_line ? 0 : 1;
    parts[0].iov_base = &feed;
    parts[0].iov_len = 1;
    parts[1].iov_base = const_cast<char *>(bytes);
    parts[1].iov_len = count;
    size_t done = 0; /* bytes of the batch in the file */
    while (first < 2) {
        ssize_t written = writev(fd, parts + first, 2 - first);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        size_t taken = static_cast<size_t>(written);
        if (first == 0) {
            g_file.mid_line = false;
            first = 1;
            --taken;
        }
        done += taken;
        parts[1].iov_base = const_cast<char *>(bytes) + done;
        parts[1].iov_len = count - done;
        if (done == count) return;
    }
    if (first == 0) return; /* nothing went in; the file still ends inside a line */
    size_t whole = done;
    while (whole > 0 && bytes[whole - 1] != '\n') --whole;
    size_t fragment = done - whole;
    if (fragment == 0) return;
    /* O_APPEND left the offset at the end of what went in. Only when nothing
     * was appended after it is that the end of the file. */
    off_t end = lseek(fd, 0, SEEK_CUR);
    struct stat st;
    bool taken_back = end >= static_cast<off_t>(fragment) && fstat(fd, &st) == 0 &&
                      st.st_size == end && ftruncate(fd, end - static_cast<off_t>(fragment)) == 0;
    g_file.mid_line = !taken_back;
}

} /* namespace */

bool file_open(const char *path) {
    if (g_file.fd >= 0) return true;
    char *copy = absolute_copy(path);
    if (copy == nullptr) return false;
    struct stat st;
    bool created = false;
    int fd = open_trace_file(copy, 0640, &st, &created);
    if (fd < 0) {
        adapter_free(copy);
        return false;
    }
    g_file.path = copy;
    g_file.device = st.st_dev;
    g_file.inode = st.st_ino;
    g_file.mid_line = ends_mid_line(copy, fd);
    g_file.checked_second = std::time(nullptr);
    g_file.fd = fd;
    return true;
}

void file_follow(std::time_t now) { follow_path(now); }

void file_write(const char *bytes, size_t count) {
    if (g_file.fd >= 0) write_whole_lines(g_file.fd, bytes, count);
}

} /* namespace trace_internal */

const char *trace_refusal(const char *path, int *error) {
    int ignored = 0;
    if (error == nullptr) error = &ignored;
    *error = 0;
    if (path == nullptr) return "no path";
    errno = 0;
    char *absolute = trace_internal::absolute_copy(path);
    if (absolute == nullptr) {
        *error = errno != 0 ? errno : ENOMEM;
        return "cannot be looked at";
    }
    const char *folders = trace_internal::folders_refusal(absolute, error);
    adapter_free(absolute);
    if (folders != nullptr) return folders;
    struct stat st;
    if (lstat(path, &st) == 0) {
        const char *why = trace_internal::refusal_of(st);
        if (why != nullptr) return why;
        if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) {
            *error = errno;
            return "cannot be written";
        }
        return nullptr;
    }
    if (errno != ENOENT) {
        *error = errno;
        return "cannot be looked at";
    }
    /* Not there: the trace would make it, in a folder that must let it. */
    const char *slash = std::strrchr(path, '/');
    size_t length = slash == nullptr ? 1 : (slash == path ? 1 : static_cast<size_t>(slash - path));
    char *folder = static_cast<char *>(adapter_malloc(length + 1));
    if (folder == nullptr) {
        *error = ENOMEM;
        return "cannot be looked at";
    }
    if (slash == nullptr)
        std::memcpy(folder, ".", 2);
    else {
        std::memcpy(folder, path, length);
        folder[length] = '\0';
    }
    const char *why = nullptr;
    if (faccessat(AT_FDCWD, folder, W_OK | X_OK, AT_EACCESS) != 0) {
        *error = errno;
        why = "cannot be created";
    }
    adapter_free(folder);
    return why;
}
