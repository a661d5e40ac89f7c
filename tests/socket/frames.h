// Message frames as a peer writes them: the 4-byte XDR length, then the body.
#pragma once

#include <cstdint>
#include <string>

#include "socket/message_frame.h"

namespace test_support {

inline std::string frame(int32_t length, const std::string &body) {
  char prefix[kFrameLengthSize];
  frame_length_encode(length, prefix);
  return std::string(prefix, kFrameLengthSize) + body;
}
inline std::string frame(const std::string &body) { return frame(static_cast<int32_t>(body.size()), body); }

}  // namespace test_support
