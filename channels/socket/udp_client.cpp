/*
 * Turns the server named by an info string into a datagram socket with a fixed peer, then sends
 * each post through it as one datagram. All setting up happens in the constructor, which reports a
 * failure before it throws, so a client that exists has a connected socket. A post of one part
 * goes out from the caller's memory. Several parts are first copied into the client's one buffer,
 * which no lock guards, so posts on the same client must not overlap.
 */
#include "socket/udp_client.h"

#include <cstring>

#include "platform/last_error.h"
#include "runtime/msg_buffer.h"
#include "runtime/pf_chan_exception.h"
#include "socket/server_address.h"

namespace {

constexpr int kUdpType = 1;
constexpr int kUnresolved = -59928;
constexpr int kSocketFailed = -59986;
constexpr int kConnectFailed = -59983;
constexpr int kSendFailed = -59977;
constexpr int kBadParts = -300;
constexpr int kWsaMessageSize = 10040;
constexpr ServerLookupTraces kTraces{"udp_client", 99, 109, 118};
constexpr char kWhileConnecting[] = "while calling connect function";

}  // namespace

CUdpClient::CUdpClient(const CConduoCommandAnalyzer &analyzer, void *errorData, conduo_error_callback_t errorCallback)
    : CPfChanClient(kUdpType, analyzer.GetMessageSizeLimit(), analyzer.GetMessagesNumLimit(), errorData,
                    errorCallback) {
  ResolveAndConnect(analyzer);
}

CUdpClient::~CUdpClient() {
  if (socket != INVALID_SOCKET) closesocket(socket);
}

// A UDP client leaves its description (infoText) empty.
void CUdpClient::ResolveAndConnect(const CConduoCommandAnalyzer &analyzer) {
  sockaddr_in address;
  int code = resolve_server_address(analyzer, this, kTraces, &address);
  if (code == kUnresolved) {
    ReportError(kUnresolved, infoText);
    throw CPfChanException(kUnresolved, "");
  }
  if (code != 0) {
    ReportError(code, kWhileConnecting);
    throw CPfChanException(code, "");
  }
  socket = sock_socket(AF_INET, SOCK_DGRAM, 0);
  if (socket == INVALID_SOCKET) {
    ReportError(kSocketFailed);
    throw CPfChanException(kSocketFailed, "");
  }
  // Fixes the peer of the datagrams; nothing goes on the wire.
  if (sock_connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
    // Reported before the close, while the last error is still that of the connect. The destructor
    // does not run when a constructor throws, so the socket has to be closed here.
    ReportError(kConnectFailed, kWhileConnecting);
    closesocket(socket);
    socket = INVALID_SOCKET;
    throw CPfChanException(kConnectFailed, "");
  }
}

int CUdpClient::PostMessage(int, int count, const int *lengths, const void *const *buffers) {
  long long total = gathered_message_length(count, lengths, buffers);
  if (total < 0) return kBadParts;
  // Parts of 5000 and 3192 bytes total 8192 and pass; one byte more is refused. This bound keeps
  // the copies below inside postBuffer.
  if (total > kPostLimit) {
    WSASetLastError(kWsaMessageSize);  // reported as a message too long
    ReportError(kSendFailed);
    return kSendFailed;
  }
  if (count == 1) return SendData(buffers[0], lengths[0]);  // one part needs no gathering
  std::size_t at = 0;
  // Parts "ab" and "cd" leave as "cdab". Empty parts are skipped, so memcpy never sees their
  // pointer, which may be null.
  for (int i = count - 1; i >= 0; --i) {
    if (lengths[i] == 0) continue;
    std::memcpy(postBuffer + at, buffers[i], static_cast<std::size_t>(lengths[i]));
    at += static_cast<std::size_t>(lengths[i]);
  }
  return SendData(postBuffer, static_cast<int>(at));
}

// Has no upper limit of its own: kPostLimit binds PostMessage alone.
int CUdpClient::SendData(const void *data, int length) {
  if (length < 0 || (!data && length > 0)) return kBadParts;
  if (sock_send(socket, data, length, 0) < 0) {
    ReportError(kSendFailed);
    return kSendFailed;
  }
  return 0;
}
