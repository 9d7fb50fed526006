/* The exports that both adapters answer alike: the interface version, the
 * user-name accessor and the release exports. */
#include "adapter_interface.h"
#include "alloc.h"

extern "C" {

int32_t SecurityAdapterVersion(void) { return ADAPTER_VERSION; }

/* The record's own pointer, not a copy: the host reads it while it holds the
 * record and never releases it separately. */
char *SecurityGetUsername8(const AdapterUser *user) {
    return user != nullptr ? user->username : nullptr;
}

/* One release function under five names. Each frees exactly the block it is
 * given; texts and records a block points to are separate blocks. */
static void adapter_release(void *block) { adapter_free(block); }

void SecurityFreeCredentials8(void *block) { adapter_release(block); }
void SecurityFreeErrMessage8(void *block) { adapter_release(block); }
void SecurityFreeRoles8(void *block) { adapter_release(block); }
void SecurityFreeUser8(void *block) { adapter_release(block); }
void SecurityFreeUserInfo8(void *block) { adapter_release(block); }

} /* extern "C" */
