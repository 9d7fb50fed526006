/* The hexadecimal routines: the reading rule (case, non-digits, odd length),
 * the writing rule, and the pairwise text decoding with its zero bytes. */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc.h"
#include "alloc_fault.h"
#include "hex.h"

namespace {

using Bytes = std::vector<unsigned char>;

/* Decodes into an area exactly hex_byte_count bytes long between two guard
 * bytes, so that a write outside the promised bytes shows. */
Bytes decode_exact(const std::string &hex) {
    const size_t count = hex_byte_count(hex.c_str());
    std::vector<unsigned char> area(count + 2, 0xEE);
    EXPECT_EQ(hex_to_bytes(area.data() + 1, hex.c_str()), area.data() + 1);
    EXPECT_EQ(area.front(), 0xEE) << hex;
    EXPECT_EQ(area.back(), 0xEE) << hex;
    return Bytes(area.begin() + 1, area.end() - 1);
}

struct HexCase {
    const char *hex;
    Bytes bytes;
};

TEST(HexToBytes, FollowsTheReadingRule) {
    const HexCase cases[] = {
        {"A", {0xA0}}, /* one digit: high nibble */
        {"a", {0xA0}},
        {"1g", {0x10}}, /* a letter after f counts 0 */
        {"FF", {0xFF}},
        {"ff", {0xFF}},
        {"fF", {0xFF}},
        {"", {}}, /* nothing written */
        {"00ab0f", {0x00, 0xAB, 0x0F}},
        {"123", {0x12, 0x30}}, /* odd length: last byte's low nibble 0 */
        {"abcde", {0xAB, 0xCD, 0xE0}},
        {" 1", {0x01}},  /* a blank counts 0 */
        {"1\n", {0x10}}, /* so does a line feed */
        {"-f+f", {0x0F, 0x0F}},
        {"zZ9", {0x00, 0x90}},
        {"\xc3\xa9", {0x00}}, /* bytes above 127 count 0 */
        {"0123456789abcdefABCDEF",
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF}},
    };
    for (const HexCase &c : cases) EXPECT_EQ(decode_exact(c.hex), c.bytes) << '"' << c.hex << '"';
}

TEST(HexToBytes, KeepsTheDestinationForAnAbsentText) {
    unsigned char area[2] = {0x55, 0x66};
    EXPECT_EQ(hex_to_bytes(area, nullptr), area);
    EXPECT_EQ(area[0], 0x55);
    EXPECT_EQ(area[1], 0x66);
    EXPECT_EQ(hex_to_bytes(nullptr, nullptr), nullptr);
}

TEST(HexToBytes, MakesAnAreaWhenNoneIsGiven) {
    unsigned char *bytes = hex_to_bytes(nullptr, "c0ffee1");
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{0xC0, 0xFF, 0xEE, 0x10}));
    adapter_free(bytes);

    tavrel_test::alloc_fail_at(1);
    EXPECT_EQ(hex_to_bytes(nullptr, "ab"), nullptr);
    tavrel_test::alloc_reset();
}

TEST(BytesToHex, WritesLowerCaseHighNibbleFirst) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x0F, 0xF0, 0x9C};
    struct {
        size_t count;
        const char *hex;
    } cases[] = {{0, ""}, {1, "00"}, {3, "00ab0f"}, {5, "00ab0ff09c"}};
    for (const auto &c : cases) {
        char *hex = bytes_to_hex(bytes, c.count);
        ASSERT_NE(hex, nullptr);
        EXPECT_STREQ(hex, c.hex);
        adapter_free(hex);
    }
    tavrel_test::alloc_fail_at(1);
    EXPECT_EQ(bytes_to_hex(bytes, 3), nullptr);
    tavrel_test::alloc_reset();
}

TEST(HexToText, DecodesPairsAndEndsEachWithAZero) {
    /* The pairs 41 42 00 43: four bytes and a final zero; as a text, "AB". */
    char *text = hex_to_text("41420043");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, 5), std::string("AB\0C\0", 5));
    EXPECT_STREQ(text, "AB");
    adapter_free(text);

    struct {
        const char *hex;
        const char *text;
    } cases[] = {
        {"", ""},         {"4", ""}, /* a single trailing digit is ignored */
        {"41", "A"},      {"414", "A"}, {"6d795061737321", "myPass!"},
        {"00414243", ""}, /* a leading zero byte ends the text at once */
    };
    for (const auto &c : cases) {
        char *decoded = hex_to_text(c.hex);
        ASSERT_NE(decoded, nullptr);
        EXPECT_STREQ(decoded, c.text) << c.hex;
        adapter_free(decoded);
    }
    EXPECT_EQ(hex_to_text(nullptr), nullptr);
}

TEST(HexToText, WritesNoMoreThanHalfTheLengthPlusOne) {
    for (const std::string hex : {"", "7", "7a", "7a7", "7a7b7c7d7e"}) {
        std::vector<char> area(hex.size() / 2 + 3, 'X');
        const size_t pairs = hex_to_text_into(area.data() + 1, hex.c_str());
        EXPECT_EQ(pairs, hex.size() / 2);
        EXPECT_EQ(area.front(), 'X');
        EXPECT_EQ(area[hex.size() / 2 + 1], '\0') << hex;
        EXPECT_EQ(area.back(), 'X') << hex;
    }
}

TEST(HexRoutines, RoundTripEveryByte) {
    Bytes all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i);
    char *hex = bytes_to_hex(all.data(), all.size());
    ASSERT_NE(hex, nullptr);
    EXPECT_EQ(strlen(hex), 512u);
    EXPECT_EQ(decode_exact(hex), all);
    adapter_free(hex);
}

} /* namespace */
