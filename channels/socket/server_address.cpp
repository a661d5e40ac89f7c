/*
 * Turns a connection string into a server's IPv4 address for clients, and binds and publishes a
 * server's own address. resolve_server_address tries host names before dotted text and writes
 * *address only on success. On the server side, append_server_address reads the port from the
 * socket, so it needs one that is already bound, as by bind_all_interfaces. Failures come back as
 * codes, with the cause in the thread's last error.
 */
#include "socket/server_address.h"

#include <arpa/inet.h>
#include <cstring>

#include "platform/last_error.h"
#include "runtime/debug_log.h"

namespace {

constexpr int kUnresolved = -59928;
constexpr int kConnectFailed = -59983;
constexpr int kOwnAddressUnknown = -59919;
constexpr int kHostNameUnknown = -59920;
constexpr int kHostNotResolved = -59921;
constexpr int kAddressNotAvailable = 10049;
constexpr int kInvalidArgument = 10022;

const char *or_empty(const char *text) { return text ? text : ""; }

}  // namespace

void describe_server(const CConduoCommandAnalyzer &analyzer, char (&infoText)[1024]) {
  char description[3 * 1023 + 3 + 1];
  analyzer.GetServerInfoString(description);
  // At most 1021 characters are kept: they fill indexes 1 to 1021, leaving 1022 for the bracket
  // and 1023 for the NUL.
  std::size_t n = strnlen(description, sizeof infoText - 3);
  infoText[0] = '[';
  std::memcpy(infoText + 1, description, n);
  infoText[n + 1] = ']';
  infoText[n + 2] = '\0';
}

int resolve_server_address(const CConduoCommandAnalyzer &analyzer, const void *tracer,
                           const ServerLookupTraces &traces, sockaddr_in *address) {
  in_addr found{};
  int resolverError = 0;  // of the last failed lookup, for the report
  auto lookUp = [&](const char *name, int line, const char *by) {
    sock_host_entry host;
    if (name && sock_gethostbyname(name, &host) == 0) {
      found = host.address;
      return true;
    }
    // Read before the trace call, which might change it; an absent name leaves the earlier error.
    if (name) resolverError = WSAGetLastError();
    conduo_debug_log(tracer, 5, "%s(%d) Unresolved server by %s - %s\n", traces.source, line, by, or_empty(name));
    return false;
  };
  // (Two blanks before "Name", as the trace has always read.)
  bool resolved = lookUp(analyzer.GetServerName(), traces.nameLine, " Name") ||
                  lookUp(analyzer.GetServerFullName(), traces.fullNameLine, "Full Name");
  if (!resolved) {
    const char *ip = analyzer.GetServerIp();
    in_addr_t dotted = ip ? sock_inet_addr(ip) : INADDR_NONE;
    if (dotted == INADDR_NONE) {
      conduo_debug_log(tracer, 5, "%s(%d) Unresolved server by IP - %s\n", traces.source, traces.ipLine, or_empty(ip));
      // Restores the last failed lookup's error, or sets 0 when neither name was given.
      WSASetLastError(resolverError);
      return kUnresolved;
    }
    found.s_addr = dotted;
  }

  int port = analyzer.GetServerPortNumber();
  if (port < 0 || port > 65535) {
    WSASetLastError(kAddressNotAvailable);  // no such port: never reach a truncated one
    return kConnectFailed;
  }
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_addr = found;
  address->sin_port = htons(static_cast<uint16_t>(port));
  return 0;
}

int bind_all_interfaces(SOCKET s, int port) {
  if (port < 0 || port > 65535) {
    WSASetLastError(kInvalidArgument);
    return SOCKET_ERROR;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the system choose a free port; append_server_address later finds out which.
  return sock_bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
}

int append_server_address(CConnectionStringBuilder &info, SOCKET bound) {
  sockaddr_in own{};
  socklen_t length = sizeof own;
  // Each failure returns at once, before another call can replace its last error.
  if (sock_getsockname(bound, reinterpret_cast<sockaddr *>(&own), &length) != 0) return kOwnAddressUnknown;
  char hostName[1024];
  if (sock_gethostname(hostName, sizeof hostName) != 0) return kHostNameUnknown;
  sock_host_entry host;
  if (sock_gethostbyname(hostName, &host) != 0) return kHostNotResolved;
  // Nothing is appended until all three lookups have succeeded, so a failure leaves info
  // unchanged.
  info.AddServerName(hostName);
  info.AddServerFullName(host.officialName);
  info.AddServerIpName(sock_inet_ntoa(host.address));
  info.AddServerPort(ntohs(own.sin_port));
  return 0;
}
