/* Loading an adapter as the host does. Every export is looked up, also after
 * one is missing, so that the error names all that a library lacks at once. */
#include <dlfcn.h>

#include "host_kit.h"

namespace host_kit {

const char *const kExportNames[kExportCount] = {
    "SecurityAdapterVersion",    "SecurityLogin8",          "SecurityGetUsername8",
    "SecurityGetAccountStatus8", "SecurityGetCredentials8", "SecurityGetRoles8",
    "SecurityGetUserInfo8",      "SecuritySetUserInfo8",    "SecurityChangePassword8",
    "SecurityFreeCredentials8",  "SecurityFreeErrMessage8", "SecurityFreeRoles8",
    "SecurityFreeUser8",         "SecurityFreeUserInfo8"};

namespace {

/* Stores the symbol named kExportNames[index] in *out; false when the
 * library has no such symbol. */
template <typename F>
bool resolve(void *handle, int index, F *out) {
    void *symbol = dlsym(handle, kExportNames[index]);
    if (symbol == nullptr) return false;
    *out = reinterpret_cast<F>(symbol);
    return true;
}

/* Resolves every export into *table; returns how many are missing and marks
 * them in missing[]. */
int resolve_all(void *handle, AdapterExports *table, bool missing[kExportCount]) {
    bool found[kExportCount] = {
        resolve(handle, 0, &table->AdapterVersion),  resolve(handle, 1, &table->Login),
        resolve(handle, 2, &table->GetUsername),     resolve(handle, 3, &table->GetAccountStatus),
        resolve(handle, 4, &table->GetCredentials),  resolve(handle, 5, &table->GetRoles),
        resolve(handle, 6, &table->GetUserInfo),     resolve(handle, 7, &table->SetUserInfo),
        resolve(handle, 8, &table->ChangePassword),  resolve(handle, 9, &table->FreeCredentials),
        resolve(handle, 10, &table->FreeErrMessage), resolve(handle, 11, &table->FreeRoles),
        resolve(handle, 12, &table->FreeUser),       resolve(handle, 13, &table->FreeUserInfo)};
    int count = 0;
    for (int i = 0; i < kExportCount; ++i) {
        missing[i] = !found[i];
        if (missing[i]) ++count;
    }
    return count;
}

} /* namespace */

bool load_adapter(const std::string &path, AdapterExports *exports, std::string *error) {
    try {
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char *why = dlerror();
            *error = "cannot load " + path + ": " + (why != nullptr ? why : "dlopen failed");
            return false;
        }
        AdapterExports table;
        bool missing[kExportCount];
        int missing_count = resolve_all(handle, &table, missing);
        if (missing_count != 0) {
            std::string names;
            for (int i = 0; i < kExportCount; ++i) {
                if (missing[i]) names += (names.empty() ? "" : ", ") + std::string(kExportNames[i]);
            }
            *error = path + " is not a security adapter: it lacks " +
                     (missing_count == 1 ? "the export " : "the exports ") + names;
            /* The handle stays open: a library once loaded may have run
             * constructors that expect to stay mapped. */
            return false;
        }
        table.handle = handle;
        *exports = table;
        return true;
    } catch (...) {
        /* Only the texts allocate; saying so may fail as well. */
        try {
            *error = "out of memory while loading " + path;
        } catch (...) {
            error->clear();
        }
        return false;
    }
}

} /* namespace host_kit */
