#include "fullduplex/message_scrambler.h"

#include <cstring>
#include <ctime>

#include "platform/memory.h"

namespace {

constexpr char kDigits[] = "0123456789abcdef";
constexpr int kSeedBytes = 4;
constexpr int kSeedDigits = 2 * kSeedBytes;

// The value of each hexadecimal digit (either case), -1 for any other byte.
struct HexValues {
  signed char value[256];
};

constexpr HexValues make_hex_values() {
  HexValues h{};
  for (int c = 0; c < 256; ++c) h.value[c] = -1;
  for (int d = 0; d < 10; ++d) h.value['0' + d] = static_cast<signed char>(d);
  for (int d = 0; d < 6; ++d) {
    h.value['a' + d] = static_cast<signed char>(10 + d);
    h.value['A' + d] = static_cast<signed char>(10 + d);
  }
  return h;
}

constexpr HexValues kHex = make_hex_values();

int nibble(char c) { return kHex.value[static_cast<unsigned char>(c)]; }

char *write_byte(char *out, unsigned char byte) {
  *out++ = kDigits[byte >> 4];
  *out++ = kDigits[byte & 0x0f];
  return out;
}

char *copy_of(const char *text, std::size_t n) {
  char *copy = static_cast<char *>(qaw_malloc(n + 1));
  if (copy) {
    std::memcpy(copy, text, n);
    copy[n] = '\0';
  }
  return copy;
}

bool all_hex(const char *text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (nibble(text[i]) < 0) return false;
  }
  return true;
}

// Eight steps of the register depend only on the low byte of the state
// (the constant's bits above its lowest byte never reach bit 0 within eight
// shifts), so a byte takes two lookups: the bits it flips, and what the
// steps mix into the state shifted by eight.
struct ScrambleTables {
  unsigned char flips[256];
  uint32_t mix[256];
};

constexpr ScrambleTables make_tables() {
  ScrambleTables t{};
  for (uint32_t low = 0; low < 256; ++low) {
    uint32_t s = low;
    unsigned flips = 0;
    for (unsigned mask = 0x80; mask != 0; mask >>= 1) {
      if (s & 1u) {
        flips |= mask;
        s = (s >> 1) ^ kScrambleFeedback;
      } else {
        s >>= 1;
      }
    }
    t.flips[low] = static_cast<unsigned char>(flips);
    t.mix[low] = s;  // (low >> 8) is 0
  }
  return t;
}

constexpr ScrambleTables kTables = make_tables();

}  // namespace

unsigned char scramble_byte(unsigned char byte, uint32_t *state) {
  const uint32_t low = *state & 0xffu;
  *state = (*state >> 8) ^ kTables.mix[low];
  return static_cast<unsigned char>(byte ^ kTables.flips[low]);
}

char *scramble_string(const void *data, int length) {
  uint32_t seed = static_cast<uint32_t>(std::time(nullptr));
  return scramble_string_seeded(data, length, seed == 0 ? 1 : seed);
}

char *scramble_string_seeded(const void *data, int length, uint32_t seed) {
  const bool given = data != nullptr;
  if (length < -1 || (!given && length > 0)) return nullptr;
  if (length == -1) length = given ? static_cast<int>(std::strlen(static_cast<const char *>(data))) : 0;

  // 8 digits, 2 per byte, the marker and the NUL; the work bytes are
  // encoded as they are made, so nothing else is allocated.
  auto *text = static_cast<char *>(qaw_malloc(2 * static_cast<std::size_t>(length) + kSeedDigits + 2));
  if (!text) return nullptr;
  char *out = text;
  for (int shift = 24; shift >= 0; shift -= 8) out = write_byte(out, static_cast<unsigned char>(seed >> shift));
  uint32_t state = seed;
  const auto *bytes = static_cast<const unsigned char *>(data);
  for (int i = 0; i < length; ++i) out = write_byte(out, scramble_byte(bytes[i], &state));
  if (length == 0 && given) *out++ = 'e';
  *out = '\0';
  return text;
}

char *unscramble_string(const char *text, int *length) {
  char *plain = nullptr;
  int n = 0;
  if (text && !unscramble_bounded(text, static_cast<int>(std::strlen(text)), &plain, &n)) n = 0;
  if (length) *length = n;
  return plain;
}

bool unscramble_bounded(const char *text, int size, char **plain, int *length) {
  *plain = nullptr;
  *length = 0;
  if (!text || size < 0) return true;
  const std::size_t n = strnlen(text, static_cast<std::size_t>(size));
  if (n == 0 || !all_hex(text, n) || n < kSeedDigits) {
    // Not a scrambled text: it is its own plain form.
    *plain = copy_of(text, n);
    *length = static_cast<int>(n);
    return *plain != nullptr;
  }
  if (n < kSeedDigits + 2) {
    // The start state alone: a NULL body, or with its marker an empty one.
    if (n == kSeedDigits) return true;
    *plain = copy_of("", 0);
    return *plain != nullptr;
  }
  // A last single digit is ignored.
  const std::size_t count = n / 2 - kSeedBytes;
  char *out = static_cast<char *>(qaw_malloc(count + 1));
  if (!out) return false;
  uint32_t state = 0;
  for (int i = 0; i < kSeedBytes; ++i)
    state = (state << 8) | static_cast<uint32_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  const char *digits = text + kSeedDigits;
  for (std::size_t i = 0; i < count; ++i, digits += 2) {
    auto byte = static_cast<unsigned char>(nibble(digits[0]) << 4 | nibble(digits[1]));
    out[i] = static_cast<char>(scramble_byte(byte, &state));
  }
  out[count] = '\0';
  *plain = out;
  *length = static_cast<int>(count);
  return true;
}

char *hex_encode(char *out, int n, const unsigned char *bytes, int marker) {
  for (int i = 0; i < n; ++i) out = write_byte(out, bytes[i]);
  if (marker) *out++ = 'e';
  *out = '\0';
  return out;
}

int hex_decode(const char *text, unsigned char *out, int room) {
  int count = 0;
  if (room <= 0) return 0;
  for (; text[0] && text[1] && count < room - 1; text += 2) {
    if (nibble(text[0]) < 0 || nibble(text[1]) < 0) break;  // as a "%02x" read that fails
    out[count++] = static_cast<unsigned char>(nibble(text[0]) << 4 | nibble(text[1]));
  }
  out[count] = '\0';
  return count;
}

int is_hex_string(const char *text, int *length) {
  const std::size_t n = text ? std::strlen(text) : 0;
  if (length) *length = static_cast<int>(n);
  return all_hex(text, n) ? 1 : 0;
}

void free_scrambled(void *textOrCopy) { qaw_free(textOrCopy); }
