/*
 * Hexadecimal texts of byte strings, as stored in "adminpassword" and in the
 * key file.
 *
 * Reading: a character folded to lower case counts 10 to 15 for a to f and 0
 * to 9 for the decimal digits; every other character (blank, line feed, sign,
 * letters after f, bytes above 127) counts 0. Two characters make one byte,
 * high nibble first; a text of L characters stands for (L + 1) / 2 bytes, and
 * the last byte of an odd-length text has the low nibble 0.
 * Writing: lower-case digits, high nibble first.
 *
 * Every area these functions return comes from adapter_malloc and is released
 * by the caller (secure_free_text or adapter_free). Null is returned only when
 * memory cannot be had. No state; callable from any thread.
 */
#ifndef TAVREL_HEX_H
#define TAVREL_HEX_H

#include <stddef.h>

/* The value of one hexadecimal character under the reading rule above. */
unsigned hex_digit_value(char c);

/* (L + 1) / 2 for a text of L characters; 0 for null. */
size_t hex_byte_count(const char *hex);

/* Decodes `hex` into `destination`, which must have room for
 * hex_byte_count(hex) bytes; exactly that many are written. A null
 * `destination` is replaced by a new area of that size (at least one byte),
 * which is returned; null then means no memory. A null `hex` writes nothing
 * and returns `destination` as given. */
unsigned char *hex_to_bytes(unsigned char *destination, const char *hex);

/* A new text of 2 * count lower-case digits for `bytes`, or null. A count of
 * 0 gives the empty text. */
char *bytes_to_hex(const unsigned char *bytes, size_t count);

/* Decodes `hex` pair by pair while a pair is complete (a single trailing digit
 * is ignored) into `destination`, which must have room for L / 2 + 1 bytes;
 * the byte after the last pair is set to zero. Returns the number of pairs. */
size_t hex_to_text_into(char *destination, const char *hex);

/* hex_to_text_into a new zero-filled area of L / 2 + 1 bytes, or null. Read
 * as a text, the result ends at the first zero byte decoded. */
char *hex_to_text(const char *hex);

#endif /* TAVREL_HEX_H */
