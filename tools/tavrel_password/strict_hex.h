/* Strict hexadecimal for tavrel-password's key files and output: exactly two
 * digits a byte, nothing else taken. (The adapter's own reader is lenient on
 * purpose; this one refuses what that one would quietly read otherwise.)
 *
 * Conventions: no allocation, no copies; the caller owns every buffer and
 * wipes the secret ones. */
#pragma once

#include <stddef.h>

namespace tavrel_password {

/* The value of one hexadecimal digit of either case, or -1 for any other byte. */
int hex_digit_value(unsigned char c);

/* Reads 2 * size digits from `digits` into bytes[0, size). Returns false, with
 * `bytes` wiped, when any of them is not a hexadecimal digit. */
bool hex_to_bytes(const unsigned char *digits, size_t size, unsigned char *bytes);

/* Writes the 2 * size lower-case digits of bytes[0, size) to `digits` (no
 * terminating zero). */
void bytes_to_hex(const unsigned char *bytes, size_t size, char *digits);

} /* namespace tavrel_password */
