// Any text given to the analyzer: no crash, no leak, no read outside the
// string, and the invariants that callers rely on.
#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// Reads every text, so that a dangling one shows under AddressSanitizer.
std::size_t read_all(const CConduoCommandAnalyzer &a) {
  const char *texts[] = {a.GetServerName(),    a.GetServerFullName(), a.GetServerIp(),       a.GetProxyName(),
                         a.GetProxyFullName(), a.GetProxyIp(),        a.GetExtraCmdLine(),   a.GetUserExtraData(),
                         a.GetConfigurePath(), a.GetSectionName(),    a.GetAcceptorName(),   a.GetWebServerName(),
                         a.GetGuidIdentifier(), a.GetConnectionString()};
  std::size_t total = 0;
  for (const char *text : texts) total += text ? std::strlen(text) : 0;
  char info[3 * 1024];
  a.GetServerInfoString(info);
  total += std::strlen(info);
  return total + a.GetChannelType() + a.GetSharedMemSize() + static_cast<unsigned>(a.GetServerState());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // A heap copy of exactly the input and its terminator: a read past it is
  // caught. An inner NUL ends the string early, as it would for any caller.
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';

  auto analyzer = std::make_unique<CConduoCommandAnalyzer>(text.get());
  check(std::strlen(analyzer->GetConnectionString()) <= 1023);
  read_all(*analyzer);

  // A second conversion, as the proxy tunnel makes one.
  CConduoCommandAnalyzer again(analyzer->GetConnectionString());
  read_all(again);

  // Copies own their texts: the source may go first.
  CConduoCommandAnalyzer copy(*analyzer);
  CConduoCommandAnalyzer assigned(nullptr);
  assigned = again;
  assigned = *analyzer;
  analyzer.reset();
  read_all(copy);
  read_all(assigned);
  check(std::strcmp(copy.GetConnectionString(), assigned.GetConnectionString()) == 0);
  check((copy == assigned) == 1);

  // Comparison is reflexive and the C function symmetric.
  int forward = conduo_cmp_connection_string(text.get(), again.GetConnectionString());
  check(forward == conduo_cmp_connection_string(again.GetConnectionString(), text.get()));
  check(conduo_cmp_connection_string(text.get(), text.get()) == 1);
  return 0;
}
