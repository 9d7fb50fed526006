/*
 * Library contexts: QRX_Init, QRX_Attach and QRX_Cleanup.
 *
 * A context records the home directory it was started with. The library
 * keeps nothing in that directory; it only insists that the directory is
 * there, so that a misconfigured home is reported where it is handed in.
 *
 * Status records are the caller's storage. Every call that takes one fills it
 * in whole (major 0 on success), and a null status is allowed. The texts name
 * the home directory at most, never anything given to the cipher calls.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#pragma GCC visibility push(default)
#include "kelmora.h"
#pragma GCC visibility pop

#include "kelmora_internal.h"

namespace {

/* Status majors. */
constexpr int32_t kStatusOk = 0;
constexpr int32_t kStatusNoHome = 1;
constexpr int32_t kStatusNoMemory = 2;
constexpr int32_t kStatusRefused = 3;

/* QRX_Attach's answer for a null context: above 1, so the caller stops. */
constexpr int kAttachRefused = 2;

__attribute__((format(printf, 4, 5))) void set_status(QRX_STATUS *status, int32_t major,
                                                      int32_t minor, const char *format, ...) {
    if (status == nullptr) return;
    status->major = major;
    status->minor = minor;
    va_list args;
    va_start(args, format);
    vsnprintf(status->text, sizeof status->text, format, args);
    va_end(args);
}

} /* namespace */

extern "C" {

QRX_CTX *QRX_Init(QRX_STATUS *status, const char *home) {
    if (home == nullptr) {
        set_status(status, kStatusNoHome, EINVAL, "QRX_Init: no home directory given");
        return nullptr;
    }
    struct stat info;
    if (stat(home, &info) != 0) {
        const int error = errno;
        char reason[128];
        /* GNU strerror_r (g++ and clang++ define _GNU_SOURCE): thread-safe. */
        set_status(status, kStatusNoHome, error, "QRX_Init: cannot use home directory %s: %s", home,
                   strerror_r(error, reason, sizeof reason));
        return nullptr;
    }
    if (!S_ISDIR(info.st_mode)) {
        set_status(status, kStatusNoHome, ENOTDIR, "QRX_Init: home %s is not a directory", home);
        return nullptr;
    }

    QRX_CTX *ctx = static_cast<QRX_CTX *>(malloc(sizeof *ctx));
    char *home_copy = strdup(home);
    if (ctx == nullptr || home_copy == nullptr) {
        free(ctx);
        free(home_copy);
        set_status(status, kStatusNoMemory, ENOMEM, "QRX_Init: out of memory");
        return nullptr;
    }
    ctx->home = home_copy;
    kelmora_count_context_made();
    set_status(status, kStatusOk, 0, "QRX_Init: started");
    return ctx;
}

int QRX_Attach(QRX_CTX *ctx, QRX_STATUS *status) {
    if (ctx == nullptr) {
        set_status(status, kStatusRefused, EINVAL, "QRX_Attach: no context");
        return kAttachRefused;
    }
    const int result = kelmora_attach_result();
    if (result > 1)
        set_status(status, kStatusRefused, 0, "QRX_Attach: refused (%d)", result);
    else
        set_status(status, kStatusOk, 0, "QRX_Attach: attached");
    return result;
}

void QRX_Cleanup(QRX_CTX *ctx) {
    if (ctx == nullptr) return;
    free(ctx->home);
    free(ctx);
    kelmora_count_context_released();
}

} /* extern "C" */
