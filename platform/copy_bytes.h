// The copy of message bytes. glibc's memcpy moves blocks from a few KiB to
// about half a MiB with the string instruction (rep movsb), which some
// processors (AMD Zen 3 among them) run ten to fifteen times slower when the
// destination lies 1 to 31 bytes past the source within a 64-byte line. The
// library's copies meet that often: a record's bytes follow a 4-byte length
// or a header. Such copies go in pieces that memcpy moves with vector loads
// and stores, at full speed whatever the alignment; all others are plain
// memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline void copy_bytes(void *to, const void *from, std::size_t n) {
  constexpr std::size_t kPiece = 2048;             // below the string instruction's threshold
  constexpr std::size_t kLargest = 512 * 1024;     // from here on memcpy takes another road
  const std::uintptr_t distance = (reinterpret_cast<std::uintptr_t>(to) - reinterpret_cast<std::uintptr_t>(from)) & 63;
  if (n <= kPiece || n >= kLargest || distance == 0 || distance >= 32) {
    std::memcpy(to, from, n);
    return;
  }
  auto *out = static_cast<char *>(to);
  auto *in = static_cast<const char *>(from);
  for (; n > kPiece; n -= kPiece, out += kPiece, in += kPiece) std::memcpy(out, in, kPiece);
  std::memcpy(out, in, n);
}
