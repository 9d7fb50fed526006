/* A host that uses SQLite itself loads libvxadminapi.so, opens a context on
 * a registry file, unloads the library and goes on with SQLite: nothing the
 * library set for the process may outlive it. Each run is a child process,
 * as the library is loaded once per process; this program does not link
 * the library. */
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "program_run.h"
#include "temp_dir.h"

namespace {

using Create = int (*)(const char *, const char *, const char *, void **, void **);
using Delete = int (*)(void *, void **);
using Free = void (*)(void *);

/* In the child: a context on `file` through the loaded library, the library
 * unloaded, then SQLite used by the host. The exit status says how far it
 * got (0: all of it). */
int load_use_unload_then_sqlite(const std::string &file) {
    setenv("ZNADMIN_REGISTRY", file.c_str(), 1);
    std::string path = std::string(TAVREL_LIB_DIR) + "/libvxadminapi.so";
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return 10;
    auto create = reinterpret_cast<Create>(dlsym(library, "znadmin_context_createdefault2"));
    auto remove = reinterpret_cast<Delete>(dlsym(library, "znadmin_context_delete"));
    auto release = reinterpret_cast<Free>(dlsym(library, "znadmin_free"));
    if (create == nullptr || remove == nullptr || release == nullptr) return 11;
    void *context = nullptr;
    void *response = nullptr;
    if (create("sadmin", "Admin-Pw-1", "corp", &context, &response) != 1) return 12;
    release(response);
    response = nullptr;
    remove(context, &response);
    release(response);
    release(context);
    if (dlclose(library) != 0) return 13;
    sqlite3 *db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 14;
    int rc =
        sqlite3_exec(db, "create table t(x); insert into t values (1);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : 15;
}

TEST(UnloadTest, TheHostsSqliteWorksAfterTheLibraryIsUnloaded) {
    tavrel_test::TempDir dir;
    const std::string file = dir.file("registry.db");
    tavrel_test::ProgramResult made = tavrel_test::run_program(
        REGISTRY_ADMIN_PATH, {"--file", file, "create", "--domain", "corp", "--admin", "sadmin"},
        "Admin-Pw-1\n");
    ASSERT_EQ(made.exit_status, 0) << made.err;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(load_use_unload_then_sqlite(file));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} /* namespace */
