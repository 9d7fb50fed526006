/*
 * A registry file on a full disk. The file lies on a small tmpfs mounted in
 * a mount namespace of this test program's own (made in main, before any
 * thread exists, so the mount is seen by this process and the
 * registry-admin it starts, and goes away with them). The disk is filled
 * with a file of filler, then credentials are written until a write fails:
 *  - that write fails with exit status 1 and says that the disk is full;
 *  - while a process holds the file open (as the adapter's pool does), it
 *    stays readable: `registry-admin check` passes, and every write
 *    acknowledged before is there, for registry-admin and for the library's
 *    readers (a context already open, and one made while the disk is full);
 *  - the library's own write fails as a lost server does, and contexts made
 *    again after all were closed (the adapter's rebuild of its pool) read
 *    as before;
 *  - while nobody holds it, it can be opened only while there is room for
 *    the -shm index that SQLite makes first; where there is none, the
 *    opening says so;
 *  - once the filler is gone, `check` passes, the file holds every
 *    acknowledged write and not the refused one, and the same write
 *    succeeds.
 */
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.h"
#include "temp_dir.h"
#include "vxadminapi.h"
#include "vxadminapi_codes.h"

namespace {

constexpr char kDomain[] = "corp";
constexpr char kAdmin[] = "admin";
constexpr char kAdminPassword[] = "Fu11-Disk-Adm1n";

/* Set by main: why this process has no mount namespace of its own. */
std::string g_no_namespace;

tavrel_test::ProgramResult admin(const std::string &file, std::vector<std::string> args,
                                 const std::string &input = std::string()) {
    args.insert(args.begin(), {"--file", file});
    return tavrel_test::run_program(REGISTRY_ADMIN_PATH, args, input);
}

/* A stored user or password of `size` bytes, told apart by `i`. */
std::string big(const char *prefix, int i, size_t size) {
    std::string text = std::string(prefix) + std::to_string(i) + "-";
    text.resize(size, 'x');
    return text;
}

/* Fills the file system that holds `path` with one file, to the last byte
 * it takes, and gives `room` bytes of it back. */
bool fill(const std::string &path, off_t room) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> block(64 * 1024, 'f');
    for (size_t size = block.size(); size > 0; size /= 2) {
        while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {}
    }
    bool full = errno == ENOSPC;
    struct stat st;
    if (full && room > 0) full = fstat(fd, &st) == 0 && ftruncate(fd, st.st_size - room) == 0;
    close(fd);
    return full;
}

znadmin_context open_context(const std::string &file) {
    setenv("ZNADMIN_REGISTRY", file.c_str(), 1);
    znadmin_context context = nullptr;
    znadmin_response response = nullptr;
    int rc = znadmin_context_createdefault2(kAdmin, kAdminPassword, kDomain, &context, &response);
    EXPECT_EQ(rc, 1) << (response != nullptr ? znadmin_response_getmessage(response, 0) : "");
    znadmin_free(response);
    unsetenv("ZNADMIN_REGISTRY");
    return rc == 1 ? context : nullptr;
}

void close_context(znadmin_context context) {
    if (context == nullptr) return;
    znadmin_response response = nullptr;
    znadmin_context_delete(context, &response);
    znadmin_free(response);
    znadmin_free(context);
}

/* The library finds credential `resource` of u1 with the stored user it
 * was given. */
void expect_credential(znadmin_context context, const std::string &resource,
                       const std::string &sso_user) {
    znadmin_ssocred credential = nullptr;
    znadmin_response response = nullptr;
    int rc = znadmin_ssocred_get(context, resource.c_str(), 0, "u1", &credential, &response);
    EXPECT_EQ(rc, 1) << resource << ": "
                     << (response != nullptr ? znadmin_response_getmessage(response, 0) : "");
    if (rc == 1) {
        EXPECT_EQ(znadmin_ssocred_getssouser(credential), sso_user) << resource;
    }
    znadmin_free(credential);
    znadmin_free(response);
}

/* registry-admin lists every acknowledged credential of u1, and not the
 * refused one. */
void expect_credentials(const std::string &file, const std::vector<std::string> &acknowledged,
                        int refused) {
    tavrel_test::ProgramResult listed = admin(file, {"cred", "list", "u1"});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    for (const std::string &resource : acknowledged) {
        EXPECT_NE(listed.out.find(resource + "\t"), std::string::npos) << resource;
    }
    EXPECT_EQ(listed.out.find("c" + std::to_string(refused) + "\t"), std::string::npos)
        << "the refused write is in the file";
}

/* SQLite's words for a write that found no room, or the system's for an
 * opening that could not make its index. */
bool names_full_disk(const std::string &message) {
    return message.find("disk is full") != std::string::npos ||
           message.find("No space left on device") != std::string::npos;
}

/* Takes the test's tmpfs away again, however the test ends. */
struct Unmount {
    std::string path;
    ~Unmount() { EXPECT_EQ(umount2(path.c_str(), MNT_DETACH), 0) << strerror(errno); }
};

/* The stored user written for credential "c<i>" (or "lib", i = 1000). */
std::string sso_user_of(const std::string &resource) {
    return big("S", resource == "lib" ? 1000 : atoi(resource.c_str() + 1), 4096);
}

struct Case {
    const char *name;
    bool reader_holds_file;
    off_t room; /* left on the disk: the writes that fit first, then one that
                   runs out halfway */
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class RegistryFullDisk : public ::testing::TestWithParam<Case> {};

TEST_P(RegistryFullDisk, AWriteFailsClearlyAndTheFileStaysWholeAndReadable) {
    if (!g_no_namespace.empty()) GTEST_SKIP() << g_no_namespace;
    tavrel_test::TempDir dir;
    std::string disk = dir.file("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700"), 0)
        << strerror(errno);
    Unmount unmount{disk};
    std::string file = disk + "/registry.db";
    std::string filler = disk + "/filler";

    ASSERT_EQ(admin(file, {"create", "--domain", kDomain, "--admin", kAdmin},
                    std::string(kAdminPassword) + "\n")
                  .exit_status,
              0);
    ASSERT_EQ(admin(file, {"user", "add", "u1", "--password-stdin"}, "pw-u1\n").exit_status, 0);
    /* Written before the disk fills: c0, c1, ... in turn. */
    std::vector<std::string> acknowledged;
    auto write_credential = [&](int i) {
        return admin(
            file, {"cred", "set", "u1", "c" + std::to_string(i), "--sso-user", big("S", i, 4096)},
            big("P", i, 4096) + "\n");
    };
    ASSERT_EQ(write_credential(0).exit_status, 0);
    acknowledged.push_back("c0");
    znadmin_context held = GetParam().reader_holds_file ? open_context(file) : nullptr;

    ASSERT_TRUE(fill(filler, GetParam().room));
    /* Credentials of 8 KiB each until one does not fit (the WAL and the
     * file may have room left in pages they hold already). */
    tavrel_test::ProgramResult refused;
    int failed = -1;
    for (int i = 1; i < 64 && failed < 0; ++i) {
        tavrel_test::ProgramResult run = write_credential(i);
        if (run.exit_status == 0) {
            acknowledged.push_back("c" + std::to_string(i));
        } else {
            failed = i;
            refused = run;
        }
    }
    ASSERT_GE(failed, 0) << "63 writes of 8 KiB fitted on a full 1 MiB disk";
    EXPECT_TRUE(refused.exited);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_TRUE(names_full_disk(refused.err)) << refused.err;
    EXPECT_EQ(refused.err.find(big("P", failed, 4096)), std::string::npos) << "the password";

    /* Still full. With the file held open, it is read as before. Held by
     * nobody, it can be opened only while there is room for the -shm index
     * that SQLite makes first; where there is none, the opening says so. */
    tavrel_test::ProgramResult check = admin(file, {"check"});
    bool readable = check.exit_status == 0;
    if (GetParam().reader_holds_file) {
        EXPECT_TRUE(readable) << check.out << check.err;
    }
    znadmin_context fresh = nullptr;
    if (readable) {
        expect_credentials(file, acknowledged, failed);
        fresh = open_context(file);
        for (znadmin_context context : {held, fresh}) {
            for (const std::string &resource : acknowledged) {
                if (context != nullptr) expect_credential(context, resource, sso_user_of(resource));
            }
        }
    } else {
        EXPECT_EQ(check.exit_status, 1);
        EXPECT_TRUE(names_full_disk(check.out + check.err)) << check.out << check.err;
    }

    /* The library's own write of the same size, on the full disk, fails as
     * a lost server does (or fits, when a checkpoint let the WAL start over
     * in the room it holds), and the adapter then rebuilds its pool: every
     * context closed, new ones made, still on the full disk. They read as
     * before. */
    if (held != nullptr) {
        znadmin_response response = nullptr;
        std::string sso_user = big("S", 1000, 4096), sso_password = big("P", 1000, 4096);
        if (znadmin_ssocred_create(held, "lib", 0, "u1", sso_user.c_str(), sso_password.c_str(),
                                   &response) == 1) {
            acknowledged.push_back("lib");
        } else {
            EXPECT_EQ(znadmin_response_getcode(response, 0), ZNADMIN_CODE_SERVER_DOWN)
                << znadmin_response_getmessage(response, 0);
        }
        znadmin_free(response);
        close_context(fresh);
        close_context(held);
        held = open_context(file);
        fresh = nullptr;
        for (const std::string &resource : acknowledged) {
            if (held != nullptr) expect_credential(held, resource, sso_user_of(resource));
        }
    }

    /* Room again: the file is whole, holds every acknowledged write and not
     * the refused one, and the same write goes through and is seen. */
    ASSERT_EQ(unlink(filler.c_str()), 0);
    check = admin(file, {"check"});
    EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
    expect_credentials(file, acknowledged, failed);
    tavrel_test::ProgramResult again = write_credential(failed);
    EXPECT_EQ(again.exit_status, 0) << again.err;
    check = admin(file, {"check"});
    EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
    if (fresh == nullptr) fresh = open_context(file);
    for (znadmin_context context : {held, fresh}) {
        if (context != nullptr) {
            expect_credential(context, "c" + std::to_string(failed), big("S", failed, 4096));
        }
    }

    close_context(fresh);
    close_context(held);
    printf("%zu writes of 8 KiB went through on the full disk before one was refused: %s",
           acknowledged.size() - 1, refused.err.c_str());
}

INSTANTIATE_TEST_SUITE_P(Readers, RegistryFullDisk,
                         ::testing::Values(Case{"ReaderHoldsTheFile", true, 0},
                                           Case{"ReaderHoldsTheFileWithRoomLeft", true, 40960},
                                           Case{"NobodyHoldsTheFile", false, 0},
                                           Case{"NobodyHoldsTheFileWithRoomLeft", false, 40960}),
                         [](const ::testing::TestParamInfo<Case> &param) {
                             return std::string(param.param.name);
                         });

} /* namespace */

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    /* Before any thread: unshare() of the mount namespace refuses a process
     * with threads. Mounts made later stay in this namespace. */
    if (unshare(CLONE_NEWNS) != 0) {
        g_no_namespace = std::string("cannot make a mount namespace: ") + strerror(errno);
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        g_no_namespace = std::string("cannot make the mounts private: ") + strerror(errno);
    }
    return RUN_ALL_TESTS();
}
