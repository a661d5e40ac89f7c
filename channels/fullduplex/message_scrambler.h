// The library's reversible scrambling of message bodies, used by the
// full-duplex asynchronous client (flag 2) and undone by the full-duplex
// server. A shift-register keystream runs over the bytes from a 4-byte start
// state (the time in seconds), and the start state and the scrambled bytes
// are written as lower-case hexadecimal text.
//
// This keeps bodies from being read at a glance; it is not encryption. The
// start state travels with every message and the feedback constant is fixed,
// so anyone can turn a body back. Use SSL (flag 4) to keep bodies secret.
//
// Texts and plain copies come from qaw_malloc; free them with free_scrambled.
#pragma once

#include <cstdint>

// The feedback constant both ends use: mixed into the state on every step
// whose lowest state bit is 1. Changing it breaks every peer's messages.
constexpr uint32_t kScrambleFeedback = 0xD0000001u;

// One byte through eight steps of the register, most significant bit first;
// the state carries over to the next byte. The same call with the same
// state turns a scrambled byte back.
unsigned char scramble_byte(unsigned char byte, uint32_t *state);

// The scrambled text of `length` bytes of `data` (-1: a NUL-terminated
// text), NUL-terminated: 8 digits of the start state, 2 digits per byte, and
// "e" for an empty body that was given. NULL data with a length of 0 or -1
// gives the 8 digits alone. NULL for a length below -1, NULL data with a
// positive length, or no memory.
char *scramble_string(const void *data, int length);
// The same from a given start state (the time's 0 becomes 1 before this).
char *scramble_string_seeded(const void *data, int length, uint32_t seed);

// The plain copy of a scrambled text, NUL-terminated, and its length in
// *length (it may hold NUL bytes). A text that is not a scrambled one (a
// character that is no hexadecimal digit, an empty text, fewer than 8
// digits) comes back as a copy of itself. 8 digits alone give NULL with
// length 0; 8 digits and one more give an empty text. NULL text: NULL.
char *unscramble_string(const char *text, int *length);

// The same for a text of at most `size` bytes that need not end in a NUL
// within them: the text ends at its first NUL or after `size` bytes. False
// only when memory ran out; *plain may be NULL (8 digits alone).
bool unscramble_bounded(const char *text, int size, char **plain, int *length);

// Two digits per byte, high nibble first, then "e" when `marker` is set,
// then the NUL; `out` holds 2n + 2 characters. Returns the end of the text.
char *hex_encode(char *out, int n, const unsigned char *bytes, int marker);
// Decodes pairs of hexadecimal digits while two remain and fewer than
// room - 1 bytes were written, then writes a NUL after them: the count.
int hex_decode(const char *text, unsigned char *out, int room);
// 1 when every character is a hexadecimal digit (either case), else 0; the
// text's length in *length when given.
int is_hex_string(const char *text, int *length);

void free_scrambled(void *textOrCopy);
