// Any text given to the builder as a value: it is either left out or read
// back by the analyzer exactly as it was given.
#include <conduo/command_analyzer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/connection_string_builder.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// Appends `value` behind `fill` other items; what was appended must read back
// as `value`, and what was left out must not be there at all.
template <typename Add, typename Get>
void round_trip(const char *value, std::size_t fill, Add add, Get get) {
  CConnectionStringBuilder builder;
  for (std::size_t i = 0; i < fill; ++i) builder.AddServerPort(static_cast<int>(i));  // 16 to 18 characters each
  std::size_t before = std::strlen(builder.GetString());
  add(builder, value);
  std::size_t after = std::strlen(builder.GetString());
  check(after <= 1023);
  CConduoCommandAnalyzer analyzer(builder.GetString());
  const char *read = get(analyzer);
  if (after == before) {
    check(read == nullptr);
  } else {
    check(read != nullptr && std::strcmp(read, value) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t fill = data[0] % 64;  // items in front, so that some values do not fit
  std::unique_ptr<char[]> value(new char[size]);
  std::memcpy(value.get(), data + 1, size - 1);
  value[size - 1] = '\0';

  round_trip(value.get(), fill, [](CConnectionStringBuilder &b, const char *v) { b.AddUserExtraData(v); },
             [](CConduoCommandAnalyzer &a) -> const char * { return a.GetUserExtraData(); });
  round_trip(value.get(), fill, [](CConnectionStringBuilder &b, const char *v) { b.AddExtraCmdLine(v); },
             [](CConduoCommandAnalyzer &a) -> const char * { return a.GetExtraCmdLine(); });
  round_trip(value.get(), fill, [](CConnectionStringBuilder &b, const char *v) { b.AddServerName(v); },
             [](CConduoCommandAnalyzer &a) -> const char * { return a.GetServerName(); });
  return 0;
}
