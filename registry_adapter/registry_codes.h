/*
 * Response codes of the registry library that the adapter acts on. Every
 * other code is only passed on (in an error message and a trace line).
 */
#ifndef TAVREL_REGISTRY_CODES_H
#define TAVREL_REGISTRY_CODES_H

/* The registry asks for new contexts: rebuild the pool at once. */
#define CODE_RECONNECT_NOW 0x106520EBu

/* The policy server is unreachable: wait the retry timeout, then rebuild. */
#define CODE_SERVER_DOWN 0x1354A41Eu

/* A lookup that succeeded with something to say about its answer (our
 * registry library: a user's state from its directory cache while the
 * directory is out); the adapter traces the message. */
#define CODE_NOTED 0x1354A40Du

#endif /* TAVREL_REGISTRY_CODES_H */
