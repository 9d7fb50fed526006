/*
 * The trace log: one process-wide text file of time-stamped lines, on exactly
 * when a trace file could be opened.
 *
 * trace_open: opens `path` for appending (creating it) unless a trace file is
 * already open; the first successful open wins for the life of the process.
 * A null path or a file that cannot be opened leaves the trace as it was.
 *
 * trace_write: formats one line, "%Y-%m-%d:%H:%M:%S: " in local time followed
 * by the message, at most 2047 characters, then a line feed; writes text and
 * line feed in one write and flushes, so that lines of concurrent threads never
 * interleave. Does nothing while no trace file is open. The format must be a
 * literal: outside text is only ever passed as an argument. Texts that may be
 * absent go through trace_text, so that they show as "(null)".
 *
 * Both may be called from any thread at any time.
 */
#ifndef TAVREL_TRACE_H
#define TAVREL_TRACE_H

#include <stddef.h>

/* The line bound: time stamp and message share this many bytes with the
 * terminating zero, so a line holds at most TRACE_LINE_BYTES - 1 characters
 * before its line feed. */
#define TRACE_LINE_BYTES 2048

void trace_open(const char *path);
void trace_write(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* `text`, or "(null)" when it is absent. */
const char *trace_text(const char *text);

/* Non-zero while a trace file is open. */
int trace_is_open(void);

#endif /* TAVREL_TRACE_H */
