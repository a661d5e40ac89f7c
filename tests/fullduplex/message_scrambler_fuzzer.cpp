// Any bytes as a scrambled body and as a body to scramble: no crash, no leak,
// no read outside the buffer; scrambling then unscrambling gives the body
// back, and a text that unscrambles scrambles back to the same digits (in
// lower case, without an odd last digit), while any other text comes back
// as itself.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fullduplex/message_scrambler.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

constexpr std::size_t kSeedDigits = 8;

bool all_hex(const char *text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

std::string lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A scrambler result as a string; NULL as a marker that no text came.
struct Owned {
  explicit Owned(char *p) : p(p) {}
  ~Owned() { free_scrambled(p); }
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  char *p;
};

uint32_t seed_of(const char *digits) {
  uint32_t seed = 0;
  for (std::size_t i = 0; i < kSeedDigits; ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i])));
    seed = seed << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return seed;
}

// The body scrambled from a seed taken from the input, then unscrambled.
void round_trip(const char *body, int n, uint32_t seed) {
  Owned text(scramble_string_seeded(body, n, seed));
  check(text.p != nullptr);
  const std::size_t length = std::strlen(text.p);
  check(length == kSeedDigits + 2 * static_cast<std::size_t>(n) + (n == 0 ? 1 : 0));
  for (std::size_t i = 0; i < length; ++i) check(std::strchr("0123456789abcdef", text.p[i]) != nullptr);
  check(seed_of(text.p) == seed);

  int plainLength = -1;
  Owned plain(unscramble_string(text.p, &plainLength));
  check(plain.p != nullptr && plainLength == n);
  check(std::memcmp(plain.p, body, static_cast<std::size_t>(n)) == 0 && plain.p[n] == '\0');

  // A NUL-terminated body may be given by its terminator instead.
  if (static_cast<int>(strnlen(body, static_cast<std::size_t>(n))) == n) {
    std::string terminated(body, static_cast<std::size_t>(n));
    Owned same(scramble_string_seeded(terminated.c_str(), -1, seed));
    check(same.p != nullptr && std::strcmp(same.p, text.p) == 0);
  }

  // Each byte turns back with the same start state.
  uint32_t forward = seed, backward = seed;
  for (int i = 0; i < n; ++i) {
    unsigned char scrambled = scramble_byte(static_cast<unsigned char>(body[i]), &forward);
    check(scramble_byte(scrambled, &backward) == static_cast<unsigned char>(body[i]));
  }
}

// The input as a body received in a frame: exactly `size` bytes, with or
// without a NUL among them.
void unscramble(const char *bytes, std::size_t size) {
  char *plain = reinterpret_cast<char *>(1);
  int length = -1;
  check(unscramble_bounded(bytes, static_cast<int>(size), &plain, &length));
  Owned owned(plain);
  const std::size_t n = strnlen(bytes, size);
  const std::string text(bytes, n);

  if (n >= kSeedDigits + 2 && all_hex(bytes, n)) {
    const std::size_t count = n / 2 - 4;
    check(plain != nullptr && length == static_cast<int>(count) && plain[count] == '\0');
    // Decode, then encode with the start state the text carried.
    Owned again(scramble_string_seeded(plain, length, seed_of(bytes)));
    check(again.p != nullptr);
    check(std::string(again.p) == lower(text.substr(0, kSeedDigits + 2 * count)));
  } else if (n == kSeedDigits && all_hex(bytes, n)) {
    check(plain == nullptr && length == 0);  // a start state and no body
  } else if (n == kSeedDigits + 1 && all_hex(bytes, n)) {
    check(plain != nullptr && length == 0 && plain[0] == '\0');  // an empty body
  } else {
    // Not a scrambled text: its own plain form.
    check(plain != nullptr && length == static_cast<int>(n) && std::string(plain, n) == text && plain[n] == '\0');
  }

  // The same text with its terminator gives the same.
  int terminatedLength = -1;
  Owned terminated(unscramble_string(text.c_str(), &terminatedLength));
  check(terminatedLength == length && (terminated.p == nullptr) == (plain == nullptr));
  if (plain) check(std::memcmp(terminated.p, plain, static_cast<std::size_t>(length) + 1) == 0);

  int hexLength = -1;
  check(is_hex_string(text.c_str(), &hexLength) == (all_hex(bytes, n) ? 1 : 0) && hexLength == static_cast<int>(n));
}

// Pairs of digits into `room` bytes, and back.
void hex_pairs(const std::string &text, int room) {
  std::unique_ptr<unsigned char[]> out(new unsigned char[static_cast<std::size_t>(room > 0 ? room : 1)]);
  int count = hex_decode(text.c_str(), out.get(), room);
  if (room <= 0) {
    check(count == 0);
    return;
  }
  check(count >= 0 && count <= room - 1 && out[count] == '\0');
  check(static_cast<std::size_t>(2 * count) <= text.size() && all_hex(text.data(), static_cast<std::size_t>(2 * count)));
  // It stopped at the room, the end, or a pair that is not two digits.
  const std::size_t next = static_cast<std::size_t>(2 * count);
  check(count == room - 1 || next + 1 >= text.size() || !all_hex(text.data() + next, 2));
  std::unique_ptr<char[]> encoded(new char[2 * static_cast<std::size_t>(count) + 2]);
  char *end = hex_encode(encoded.get(), count, out.get(), 0);
  check(end == encoded.get() + 2 * count && *end == '\0');
  check(std::string(encoded.get()) == lower(text.substr(0, next)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  // A heap copy of exactly the input: a read past it is caught.
  std::unique_ptr<char[]> bytes(new char[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);

  unscramble(bytes.get(), size);

  const std::string text(bytes.get(), strnlen(bytes.get(), size));
  hex_pairs(text, size ? data[0] % 64 : 0);

  if (size >= 4) {
    uint32_t seed = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                    static_cast<uint32_t>(data[2]) << 8 | data[3];
    std::unique_ptr<char[]> body(new char[size - 4 ? size - 4 : 1]);
    if (size > 4) std::memcpy(body.get(), data + 4, size - 4);
    round_trip(body.get(), static_cast<int>(size - 4), seed);
  }
  // No body at all: the start state alone, which unscrambles to nothing.
  Owned none(scramble_string_seeded(nullptr, 0, 7));
  check(none.p != nullptr && std::strlen(none.p) == kSeedDigits);
  int noneLength = -1;
  Owned back(unscramble_string(none.p, &noneLength));
  check(back.p == nullptr && noneLength == 0);
  return 0;
}
