// HTTP responses: any stream, whole or in pieces, gives the same messages.
#include "connection_data_fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  return fuzz_connection_data(true, data, size);
}
