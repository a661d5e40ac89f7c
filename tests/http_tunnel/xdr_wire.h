// XDR bytes written by hand (big-endian words, strings padded to 4), so that
// the tests compare the library's encodings with an encoding of their own.
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

struct XdrWire {
  std::string bytes;

  XdrWire &u32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xff);
    return *this;
  }
  XdrWire &i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  XdrWire &u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
  XdrWire &str(const std::string &s) {
    u32(static_cast<uint32_t>(s.size()));
    bytes += s;
    bytes.append((4 - s.size() % 4) % 4, '\0');
    return *this;
  }
  XdrWire &raw(const std::string &s) {
    bytes += s;
    return *this;
  }

  // An optional-field header: count, mask, then the fields the caller adds.
  static XdrWire opt(int32_t count, uint32_t mask) { return XdrWire{}.i32(count).u32(mask); }
  // A message header with both fields present.
  static std::string msgHeader(const std::string &sender, uint64_t sequence) {
    return opt(2, 3).str(sender).u64(sequence).bytes;
  }
};

}  // namespace test_support
