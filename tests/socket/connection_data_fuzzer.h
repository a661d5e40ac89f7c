// The oracle shared by the two parser fuzzers: any byte stream, fed whole
// and fed in reads of a length taken from the input's first byte, must give
// the same messages and the same end (no crash, no leak, no read outside a
// buffer along the way).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "connection_driver.h"

inline int fuzz_connection_data(bool http, const uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t step = data[0] ? data[0] : 1;
  const char *bytes = reinterpret_cast<const char *>(data + 1);
  std::size_t n = size - 1;
  test_support::ConnectionDriver whole(http), pieces(http);
  whole.Feed(bytes, n);
  for (std::size_t at = 0; at < n; at += step) pieces.Feed(bytes + at, step < n - at ? step : n - at);
  if (!(whole.messages == pieces.messages) || whole.parseError != pieces.parseError || whole.broken != pieces.broken)
    std::abort();
  return 0;
}
