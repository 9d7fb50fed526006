/*
 * The registry adapter's initialisation: the first SecurityLogin8 that
 * carries parameters while no pool exists turns them into adapter_settings,
 * opens the trace and creates the pool.
 *
 * One thread at a time: the initialisation holds the install lock of
 * pool_lease.h from its check for a pool to its end, so a second first call
 * waits for the first one's outcome and takes it: it finds the pool, or,
 * when the first one failed, fails as it did (result and message) without
 * initialising again. A first call that waited for no one initialises.
 * Settings are written only here.
 */
#ifndef TAVREL_INIT_H
#define TAVREL_INIT_H

#include <stdint.h>

#include "adapter_interface.h"

/* Initialises from `params` unless a pool exists by the time the install
 * lock is held. Returns RC_OK when a pool exists afterwards, RC_NO_KEY (19)
 * when the decryption step ended the call, RC_NO_CONNECTION (3) otherwise,
 * also when the parameters or a setting cannot be copied for want of memory.
 * On a failed pool creation *error_message (null on entry) receives the
 * message for the host. */
int32_t adapter_initialise(const AdapterParam *params, char **error_message);

#endif /* TAVREL_INIT_H */
