// The messages that the TCP tests exchange between processes: message
// `seq` of writer `writer` has a size chosen from the pair, a 12-byte
// header (writer, seq, size) and then bytes of a fixed pseudo-random
// pattern at an offset of its own, so that a receiver can tell each
// message's writer and place in its stream and check every byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace tcp_test {

constexpr int kHeaderSize = 12;
constexpr std::size_t kPatternSpan = 1 << 16;
constexpr std::size_t kMaxSize = 1 << 16;

// kPatternSpan + kMaxSize bytes of a xorshift sequence.
inline const char *pattern() {
  static const std::string bytes = [] {
    std::string b(kPatternSpan + kMaxSize, '\0');
    uint32_t x = 2463534242u;
    for (char &c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return b;
  }();
  return bytes.data();
}

inline uint32_t mix(uint32_t a, uint32_t b) {
  uint32_t h = a * 2654435761u ^ (b + 0x9e3779b9u + (a << 6) + (a >> 2));
  h ^= h >> 15;
  h *= 2246822519u;
  return h ^ (h >> 13);
}

// A size in [minSize, maxSize] (both at least kHeaderSize, at most kMaxSize).
inline int message_size(int writer, int seq, int minSize, int maxSize) {
  return minSize + static_cast<int>(mix(static_cast<uint32_t>(writer), static_cast<uint32_t>(seq)) %
                                    static_cast<uint32_t>(maxSize - minSize + 1));
}

inline std::size_t pattern_offset(int writer, int seq) {
  return mix(static_cast<uint32_t>(seq), static_cast<uint32_t>(writer) + 77u) % kPatternSpan;
}

// Writes the message into `out` (resized to its size).
inline void make_message(std::string &out, int writer, int seq, int size) {
  out.resize(static_cast<std::size_t>(size));
  const int32_t header[3] = {writer, seq, size};
  std::memcpy(&out[0], header, sizeof header);
  std::memcpy(&out[kHeaderSize], pattern() + pattern_offset(writer, seq) + kHeaderSize,
              static_cast<std::size_t>(size - kHeaderSize));
}

// The writer and seq of a message, when it is whole and intact.
inline bool check_message(const char *data, int length, int *writer, int *seq) {
  if (length < kHeaderSize || static_cast<std::size_t>(length) > kMaxSize) return false;
  int32_t header[3];
  std::memcpy(header, data, sizeof header);
  if (header[2] != length || header[1] < 0) return false;
  *writer = header[0];
  *seq = header[1];
  return std::memcmp(data + kHeaderSize, pattern() + pattern_offset(header[0], header[1]) + kHeaderSize,
                     static_cast<std::size_t>(length - kHeaderSize)) == 0;
}

}  // namespace tcp_test
