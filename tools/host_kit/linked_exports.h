/* The export table of an adapter whose sources are linked into the program
 * itself (the fuzz targets compile an adapter in for coverage), so that such
 * a program gives blocks back with the same helpers as one that loads the
 * adapter. Include it only where an adapter's exports are linked in. */
#pragma once

#include "host_kit.h"

namespace host_kit {

inline AdapterExports linked_exports() {
    AdapterExports table;
    table.AdapterVersion = &SecurityAdapterVersion;
    table.Login = &SecurityLogin8;
    table.GetUsername = &SecurityGetUsername8;
    table.GetAccountStatus = &SecurityGetAccountStatus8;
    table.GetCredentials = &SecurityGetCredentials8;
    table.GetRoles = &SecurityGetRoles8;
    table.GetUserInfo = &SecurityGetUserInfo8;
    table.SetUserInfo = &SecuritySetUserInfo8;
    table.ChangePassword = &SecurityChangePassword8;
    table.FreeCredentials = &SecurityFreeCredentials8;
    table.FreeErrMessage = &SecurityFreeErrMessage8;
    table.FreeRoles = &SecurityFreeRoles8;
    table.FreeUser = &SecurityFreeUser8;
    table.FreeUserInfo = &SecurityFreeUserInfo8;
    return table;
}

} /* namespace host_kit */
