/* Reading the key file: the first line only, at most 254 characters with the
 * line feed among them, and the two ways of having no key text. */
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "decrypt_support.h"
#include "key_file.h"
#include "temp_dir.h"

namespace {

class KeyFileTest : public ::testing::Test {
  protected:
    /* The key text read from a file holding `content`, with the result. */
    std::string read(const std::string &content, KeyFileResult *result) {
        const std::string path = dir_.file("key");
        EXPECT_TRUE(tavrel_test::write_file(path, content));
        char area[KEY_TEXT_BYTES + 1];
        memset(area, 'X', sizeof area);
        *result = key_file_read(path.c_str(), area, nullptr);
        EXPECT_EQ(area[KEY_TEXT_BYTES], 'X'); /* never past the area */
        return std::string(area);
    }
    tavrel_test::TempDir dir_;
};

TEST_F(KeyFileTest, TakesTheFirstLineWithItsLineFeed) {
    const std::string key(64, 'a');
    struct {
        std::string content;
        std::string text;
    } cases[] = {
        {key + "\n", key + "\n"},
        {key, key},                            /* no line feed at the end of the file */
        {key + "\nsecond line\n", key + "\n"}, /* later lines are not read */
        {" " + key + "\n", " " + key + "\n"},  /* taken as it is: no trimming */
        {"\n" + key + "\n", "\n"},             /* an empty first line is still a line */
        {key + "\r\n", key + "\r\n"},
        {std::string(254, '1') + "\n", std::string(254, '1')}, /* cut after 254 */
        {std::string(300, '2'), std::string(254, '2')},
        {std::string(253, '3') + "\nnext", std::string(253, '3') + "\n"},
    };
    for (const auto &c : cases) {
        KeyFileResult result = KEY_FILE_UNREADABLE;
        EXPECT_EQ(read(c.content, &result), c.text);
        EXPECT_EQ(result, KEY_FILE_OK);
    }
}

TEST_F(KeyFileTest, AnEmptyFileHasNoFirstLine) {
    KeyFileResult result = KEY_FILE_OK;
    EXPECT_EQ(read("", &result), "");
    EXPECT_EQ(result, KEY_FILE_EMPTY);
}

TEST_F(KeyFileTest, AZeroByteEndsTheText) {
    KeyFileResult result = KEY_FILE_UNREADABLE;
    EXPECT_EQ(read(std::string("ab\0cd\n", 6), &result), "ab");
    EXPECT_EQ(result, KEY_FILE_OK);
}

/* Only a regular file is read: a FIFO without a writer would block the
 * open (and the first login with it), a device would hand out whatever it
 * produces. */
TEST_F(KeyFileTest, OnlyARegularFileIsRead) {
    decrypt_test::Fifo fifo(dir_.file("fifo"));
    ASSERT_TRUE(fifo.made());
    const std::string paths[] = {dir_.file("missing"), dir_.path() /* a directory */, fifo.path(),
                                 "/dev/zero"};
    for (const std::string &path : paths) {
        char area[KEY_TEXT_BYTES];
        memset(area, 'X', sizeof area);
        unsigned mode = 01234;
        EXPECT_EQ(key_file_read(path.c_str(), area, &mode), KEY_FILE_UNREADABLE) << path;
        EXPECT_STREQ(area, "") << path;
        EXPECT_EQ(mode, 0u) << path;
    }
    char area[KEY_TEXT_BYTES];
    EXPECT_EQ(key_file_read(nullptr, area, nullptr), KEY_FILE_UNREADABLE);
}

TEST_F(KeyFileTest, GivesThePermissionBitsOfTheFileItRead) {
    const std::string path = dir_.file("key");
    ASSERT_TRUE(tavrel_test::write_file(path, "00\n"));
    for (unsigned bits : {0600u, 0640u, 0644u, 0604u, 0400u}) {
        ASSERT_EQ(chmod(path.c_str(), bits), 0);
        char area[KEY_TEXT_BYTES];
        unsigned mode = 0;
        EXPECT_EQ(key_file_read(path.c_str(), area, &mode), KEY_FILE_OK);
        EXPECT_EQ(mode, bits);
    }
}

TEST_F(KeyFileTest, LeavesTheRestOfTheStreamUnread) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string content = "0123\nrest";
    ASSERT_EQ(write(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fds[1]);
    char area[KEY_TEXT_BYTES];
    EXPECT_EQ(key_file_read_fd(fds[0], area), KEY_FILE_OK);
    EXPECT_STREQ(area, "0123\n");
    char rest[8] = {};
    EXPECT_EQ(::read(fds[0], rest, sizeof rest), 4);
    EXPECT_STREQ(rest, "rest");
    close(fds[0]);
}

} /* namespace */
