/*
 * Test-only control of libvxadminapi.so. The registry adapter never calls
 * these; tests and benchmarks link the library directly to use them.
 *
 * Operation names are the znadmin_* function names without the prefix, e.g.
 * "context_createdefault2", "user_get", "ssocred_create". The name "*" means
 * every operation that produces a response.
 *
 * An injected failure makes the operation return `return_value` (use 0 for an
 * ordinary failure) and store a response whose message 0 has `code` and
 * `message`; the operation has no other effect. All functions are thread-safe.
 */
#ifndef VXADMINAPI_CONTROL_H
#define VXADMINAPI_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZNADMIN_CODE_RECONNECT_NOW 0x106520EBu
#define ZNADMIN_CODE_SERVER_DOWN 0x1354A41Eu

/* Clears every injected fault, the latency, and the call counters. Live
 * object and context counts are not reset. */
void znadmin_control_reset(void);

/* The nth call of `op` from now on (1 = the next one) fails once. Several
 * pending failures of one operation may be queued. */
void znadmin_control_fail_nth(const char *op, uint32_t nth, int return_value, uint32_t code,
                              const char *message);

/* Every call of `op` fails from now on, until znadmin_control_clear(op). */
void znadmin_control_fail_always(const char *op, int return_value, uint32_t code,
                                 const char *message);

/* Each call of `op` fails with probability permille/1000, drawn from a
 * generator seeded with `seed`, until cleared. */
void znadmin_control_fail_random(const char *op, uint32_t permille, uint32_t seed, int return_value,
                                 uint32_t code, const char *message);

/* Removes every fault injected for `op` ("*" removes all of them). */
void znadmin_control_clear(const char *op);

/* Server outage: while on, every operation that produces a response fails
 * with ZNADMIN_CODE_SERVER_DOWN and the message "policy server is down". */
void znadmin_control_server_down(int down);

/* Adds `microseconds` of latency to every operation that produces a response. */
void znadmin_control_set_latency_us(uint32_t microseconds);

/* Calls of `op` since the last reset, failed ones included. */
uint64_t znadmin_control_call_count(const char *op);

/* Handles, texts and arrays handed out and not yet released with
 * znadmin_free (contexts included). */
int64_t znadmin_control_live_objects(void);

/* Contexts created and not yet released with znadmin_free. */
int64_t znadmin_control_live_contexts(void);

#ifdef __cplusplus
}
#endif

#endif /* VXADMINAPI_CONTROL_H */
