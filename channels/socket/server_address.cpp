#include "socket/server_address.h"

#include <arpa/inet.h>
#include <cstring>

#include "platform/last_error.h"
#include "runtime/debug_log.h"

namespace {
const char *or_empty(const char *text) { return text ? text : ""; }
}  // namespace

void describe_server(const CConduoCommandAnalyzer &analyzer, char (&infoText)[1024]) {
  char description[3 * 1023 + 3 + 1];
  analyzer.GetServerInfoString(description);
  std::size_t n = strnlen(description, sizeof infoText - 3);
  infoText[0] = '[';
  std::memcpy(infoText + 1, description, n);
  infoText[n + 1] = ']';
  infoText[n + 2] = '\0';
}

bool resolve_server_address(const CConduoCommandAnalyzer &analyzer, const ResolveTrace &trace, in_addr *out) {
  int resolverError = 0;  // of the last failed lookup, for the caller's report
  auto lookUp = [&](const char *name, int line, const char *by) {
    sock_host_entry host;
    if (name && sock_gethostbyname(name, &host) == 0) {
      *out = host.address;
      return true;
    }
    if (name) resolverError = WSAGetLastError();
    conduo_debug_log(nullptr, 5, "%s(%d) Unresolved server by %s - %s\n", trace.source, line, by, or_empty(name));
    return false;
  };
  // (Two blanks before "Name", as the trace has always read.)
  if (lookUp(analyzer.GetServerName(), trace.nameLine, " Name")) return true;
  if (lookUp(analyzer.GetServerFullName(), trace.fullNameLine, "Full Name")) return true;
  const char *ip = analyzer.GetServerIp();
  in_addr_t address = ip ? sock_inet_addr(ip) : INADDR_NONE;
  if (address != INADDR_NONE) {
    out->s_addr = address;
    return true;
  }
  conduo_debug_log(nullptr, 5, "%s(%d) Unresolved server by IP - %s\n", trace.source, trace.ipLine, or_empty(ip));
  WSASetLastError(resolverError);
  return false;
}

int append_host_items(CConnectionStringBuilder &info, SOCKET s) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (sock_getsockname(s, reinterpret_cast<sockaddr *>(&bound), &length) != 0) return -59919;
  char hostName[1024];
  if (sock_gethostname(hostName, sizeof hostName) != 0) return -59920;
  sock_host_entry host;
  if (sock_gethostbyname(hostName, &host) != 0) return -59921;
  info.AddServerName(hostName);
  info.AddServerFullName(host.officialName);
  info.AddServerIpName(sock_inet_ntoa(host.address));
  info.AddServerPort(ntohs(bound.sin_port));
  return 0;
}
