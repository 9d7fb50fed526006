/*
 * The trace log: one process-wide text file of time-stamped lines, on exactly
 * when a trace file could be opened.
 *
 * trace_open: opens `path` for appending (creating it with mode 0640, less
 * what the umask takes away; an existing file keeps its mode) unless a trace
 * file is already open; the first successful open wins for the life of the
 * process. Only a file that nobody else has a hand in is taken: the path's
 * last part is never followed as a symbolic link, and an existing file must
 * be a regular file of the process's own user, with no other name (hard
 * link), that neither group nor others may write. Every folder on the path
 * (as written, and the file's folder as it resolves) must belong to root or
 * to the process's user, and be writable by group or others only when it is
 * sticky, so that nobody else can swap a folder under the trace. Anything
 * else (a link, dangling or not, a FIFO, a device or a directory, another
 * user's file, a file others may write, a folder another user may swap, a
 * null path, a file that cannot be opened) leaves the trace as it was; trace_refusal
 * says why. The descriptor is close-on-exec, so child processes of the host
 * never get it.
 *
 * trace_write: formats one line, "%Y-%m-%d:%H:%M:%S: " in local time followed
 * by the message, at most TRACE_LINE_BYTES - 1 characters, then a line feed,
 * and returns once the line is in the file. Lines reach the append-mode
 * descriptor whole, in whole write(2) calls, so that lines of concurrent
 * threads never interleave; when several threads write at once, one write
 * carries the lines of all of them (the others wait for it, spinning
 * briefly, then, behind a write that takes long, asleep until it is done). Nothing is allocated. Does nothing while
 * no trace file is open. The format must be a literal: outside text is only ever
 * passed as an argument, and the control bytes (below 0x20, and 0x7f) of what
 * a %s or %c argument brings are written as "\n", "\r", "\t" or "\xNN", so
 * that a name can never start a line of its own; the format's own text is
 * written as it is. Texts that may be absent go through trace_text, so that
 * they show as "(null)".
 *
 * Lines are whole or absent: when the disk is full, a line that went in
 * only in part is taken back (the file is cut back to its last line feed),
 * and the lines that did not fit are lost; a file that ends inside a line
 * (at the open, after a rotation, or after a cut that could not be made)
 * gets a line feed before the next line.
 *
 * Rotation: the trace follows its path. When the file it writes to is no
 * longer the one the path names (renamed or removed, as logrotate does
 * before it creates a new one), the next line goes to the file under the
 * path: a file the trace makes itself (with O_EXCL), with the mode of the
 * old one less group and others' write, or one that trace_open would take.
 * While the path names nothing the trace may take, lines go on to the old
 * file. The path is looked at no more than once a second, by the first
 * write in a new second. Every line lands whole in one of the two files.
 *
 * fork(2): a child process starts with the trace usable; lines that other
 * threads of the parent had not yet written at the fork are the parent's.
 *
 * Both may be called from any thread at any time. A thread cancelled in
 * trace_write is cancelled once its line is in the file and it has let go
 * of the trace.
 */
#ifndef TAVREL_TRACE_H
#define TAVREL_TRACE_H

#include <stddef.h>

/* The line bound: time stamp and message share this many bytes with the
 * terminating zero, so a line holds at most TRACE_LINE_BYTES - 1 characters
 * before its line feed. An escape is written whole or not at all. */
#define TRACE_LINE_BYTES 2048

void trace_open(const char *path);
void trace_write(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* `text`, or "(null)" when it is absent. */
const char *trace_text(const char *text);

/* Non-zero while a trace file is open. */
int trace_is_open(void);

/* Why trace_open would leave the trace off for `path`, as a short phrase to
 * follow the path ("is a symbolic link", "belongs to another user", "group
 * or others may write it", "has a folder on its path that group or others
 * may write", "cannot be created", ...); null when it would
 * take the file there, or make one. *error (when not null) gets the
 * system's error number behind the phrase, or 0 when the phrase says it
 * all. Only looks: opens and makes nothing. A static text; any thread. */
const char *trace_refusal(const char *path, int *error);

#endif /* TAVREL_TRACE_H */
