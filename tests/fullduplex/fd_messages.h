// The messages of the full-duplex process tests: a body of any size whose
// every byte follows from its size and a seed, so that the receiving
// process can check it whole, and the short receipt it answers with.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace fd_test {

inline std::string make_body(std::size_t size, unsigned seed) {
  std::string body(size, '\0');
  uint32_t x = 2463534242u ^ (seed * 2654435761u) ^ static_cast<uint32_t>(size);
  for (char &c : body) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return body;
}

// FNV-1a over the bytes.
inline uint32_t digest(const char *data, std::size_t size) {
  uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 16777619u;
  }
  return h;
}

// What a process answers for a message it received.
inline std::string receipt(const char *data, std::size_t size) {
  char text[64];
  std::snprintf(text, sizeof text, "got %zu %08x", size, digest(data, size));
  return text;
}

}  // namespace fd_test
