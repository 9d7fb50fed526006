/*
 * Another process writing a registry file, as a tool does: opens its own
 * handle, makes one change and closes it, so that it may be the last
 * connection to close.
 *
 *   store_write_child FILE DOMAIN set-valid USER 0|1
 *   store_write_child FILE DOMAIN set-password USER   (the password on stdin)
 *   store_write_child FILE DOMAIN churn USER MS       (turns USER's validity over and
 *                                                       over for MS milliseconds, about
 *                                                       2,000 commits a second)
 *
 * Exits 0 when the change was made.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "registry_store.h"

int main(int argc, char **argv) {
    if (argc != 5 && argc != 6) return 2;
    const char *domain = argv[2];
    const char *command = argv[3];
    const char *user = argv[4];
    regstore *store = nullptr;
    int status = regstore_open(argv[1], 0, &store, nullptr);
    if (status == REGSTORE_OK && strcmp(command, "set-valid") == 0 && argc == 6) {
        status = regstore_set_user_valid(store, domain, user, strcmp(argv[5], "1") == 0 ? 1 : 0,
                                         nullptr);
    } else if (status == REGSTORE_OK && strcmp(command, "set-password") == 0 && argc == 5) {
        char password[256];
        if (fgets(password, sizeof password, stdin) == nullptr) {
            status = REGSTORE_INVALID;
        } else {
            password[strcspn(password, "\n")] = '\0';
            status = regstore_set_user_password(store, domain, user, password, nullptr);
        }
    } else if (status == REGSTORE_OK && strcmp(command, "churn") == 0 && argc == 6) {
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        long run_ms = atol(argv[5]);
        for (int valid = 0; status == REGSTORE_OK; valid ^= 1) {
            status = regstore_set_user_valid(store, domain, user, valid, nullptr);
            clock_gettime(CLOCK_MONOTONIC, &now);
            long spent_ms =
                (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (spent_ms >= run_ms) break;
            struct timespec pause = {0, 500 * 1000};
            nanosleep(&pause, nullptr);
        }
    } else if (status == REGSTORE_OK) {
        status = REGSTORE_INVALID;
    }
    regstore_close(store);
    return status == REGSTORE_OK ? 0 : 1;
}
