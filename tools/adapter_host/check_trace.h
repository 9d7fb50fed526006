/* The trace adapter-host check reads: the file the settings name, from the
 * size it had before the login, or else a file of the check's own in a
 * private folder (mode 0700) under $TMPDIR, removed again at the end.
 *
 * Conventions: a TraceCapture is used by one thread; trace_end is safe to
 * call once whatever happened before. */
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "host_params.h"

namespace adapter_host {

struct TraceCapture {
    std::string path;    /* the trace file */
    std::string own_dir; /* the private folder, when the check made one */
    off_t start = 0;     /* where this check's lines begin */
};

/* Chooses the trace file; adds "tracefile" to `params` when they name none.
 * False with *error when no private folder can be made. */
bool trace_begin(HostParams *params, TraceCapture *capture, std::string *error);

/* The lines written since trace_begin. False when the file cannot be read. */
bool trace_read(const TraceCapture &capture, std::vector<std::string> *lines);

/* Removes the check's own file and folder, if it made them. */
void trace_end(TraceCapture *capture);

} /* namespace adapter_host */
