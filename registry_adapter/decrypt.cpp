// Placeholder until encrypted administrator passwords are supported.
#include "decrypt.h"

#include "adapter_interface.h"
#include "trace.h"

int decrypt_admin_password(const ParamList *, AdapterSettings *) {
    trace_write("SecurityLogin8(): Decrypt Password is enabled.");
    return RC_NO_KEY;
}
