// The length field of a TCP message frame: a 4-byte XDR int (big-endian
// two's complement), encoded and decoded with the XDR library. A negative
// length announces a scrambled body of -length bytes.
#pragma once

#include <cstdint>

constexpr int kFrameLengthSize = 4;

void frame_length_encode(int32_t length, char out[kFrameLengthSize]);
int32_t frame_length_decode(const char in[kFrameLengthSize]);
