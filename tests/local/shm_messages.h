// The numbered messages that writer processes post in the shared-memory
// tests: 4 to `longest` bytes (5000 unless told), the first four holding
// the writer and the sequence number, the rest a pattern of both.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace shm_test {

inline uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

constexpr int kLongest = 5000;

inline std::string message_text(int writer, int seq, int longest = kLongest) {
  std::size_t size = 4 + mix(static_cast<uint32_t>(writer) * 100003u + static_cast<uint32_t>(seq)) %
                             static_cast<uint32_t>(longest - 3);
  std::string text(size, '\0');
  uint32_t tag = (static_cast<uint32_t>(writer) << 24) | static_cast<uint32_t>(seq);
  std::memcpy(&text[0], &tag, 4);
  for (std::size_t i = 4; i < size; ++i) text[i] = static_cast<char>((writer * 31 + seq * 7 + i) & 0xff);
  return text;
}

// The writer and number of a received message; false when its bytes are
// not exactly those that message_text gives for them.
inline bool parse_message(const char *data, int length, int *writer, int *seq, int longest = kLongest) {
  if (length < 4) return false;
  uint32_t tag;
  std::memcpy(&tag, data, 4);
  *writer = static_cast<int>(tag >> 24);
  *seq = static_cast<int>(tag & 0xffffff);
  return message_text(*writer, *seq, longest) == std::string(data, static_cast<std::size_t>(length));
}

}  // namespace shm_test
