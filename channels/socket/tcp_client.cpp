#include "socket/tcp_client.h"

#include <cstring>

#include "platform/last_error.h"
#include "runtime/conduo_context.h"
#include "runtime/msg_buffer.h"
#include "runtime/pf_chan_exception.h"
#include "socket/frame_writer.h"
#include "socket/message_frame.h"
#include "socket/server_address.h"

namespace {

constexpr int kTcpType = 0;
constexpr int kSocketFailed = -59986;
constexpr int kConnectFailed = -59983;
constexpr int kSetSockOptFailed = -59949;
constexpr int kSendFailed = -59977;
constexpr int kBadParts = -300;
constexpr int kInterrupted = 10004;
constexpr ServerLookupTraces kTraces{"tcp_client", 139, 149, 158};

}  // namespace

CTcpClient::CTcpClient(const CConduoCommandAnalyzer &analyzer, void *errorData, conduo_error_callback_t errorCallback)
    : CPfChanClient(kTcpType, analyzer.GetMessageSizeLimit(), analyzer.GetMessagesNumLimit(), errorData,
                    errorCallback) {}

CTcpClient::~CTcpClient() {
  if (socket == INVALID_SOCKET) return;
  sock_shutdown(socket, SD_BOTH);
  closesocket(socket);  // no linger: the system sends what is queued in the background
}

void CTcpClient::ConnectToServer(const CConduoCommandAnalyzer &analyzer) { ResolveAndConnect(analyzer); }

void CTcpClient::ResolveAndConnect(const CConduoCommandAnalyzer &analyzer) {
  describe_server(analyzer, infoText);
  sockaddr_in address;
  if (int code = resolve_server_address(analyzer, this, kTraces, &address)) {
    ReportError(code, infoText);
    throw CPfChanException(code, "");
  }

  socket = sock_socket(AF_INET, SOCK_STREAM, 0);
  if (socket == INVALID_SOCKET) {
    ReportError(kSocketFailed);
    throw CPfChanException(kSocketFailed, "");
  }
  Connect(address);
}

void CTcpClient::Connect(sockaddr_in address) {
  if (sock_connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
    ReportError(kConnectFailed, infoText);
    throw CPfChanException(kConnectFailed, "");
  }
  int sendBuffer = g_settings.tcpBufferSize;
  if (sock_setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) != 0) {
    ReportError(kSetSockOptFailed);
    throw CPfChanException(kSetSockOptFailed, "");
  }
  unsigned long blocking = 0;
  ioctlsocket(socket, FIONBIO, &blocking);
}

int CTcpClient::SendAll(iovec *buffers, int count) {
  while (count > 0) {
    // A lone buffer (the usual copied frame) goes with a plain send, which
    // spares the kernel importing a message header and its vector.
    int sent = count == 1 ? sock_send(socket, buffers->iov_base, static_cast<int>(buffers->iov_len), 0)
                          : sock_sendv(socket, buffers, count, 0);
    if (sent <= 0) {
      if (sent < 0 && WSAGetLastError() == kInterrupted) continue;  // a signal came first: nothing was sent
      ReportError(kSendFailed);
      return kSendFailed;
    }
    advance_buffers(buffers, count, static_cast<std::size_t>(sent));
  }
  return 0;
}

int CTcpClient::PostMessage(int, int count, const int *lengths, const void *const *buffers) {
  // Checked before the first byte leaves: a bad length would put a frame on
  // the wire that no body follows, and the server would take the next
  // frame's bytes for it.
  long long total = gathered_message_length(count, lengths, buffers);
  if (total < 0) return kBadParts;
  return CTcpClient::PostCheckedMessage(0, count, lengths, buffers, static_cast<int32_t>(total));
}

int CTcpClient::PostCheckedMessage(int, int count, const int *lengths, const void *const *buffers, int32_t total) {
  char prefix[kFrameLengthSize];
  frame_length_encode(total, prefix);
  return write_frame(prefix, count, lengths, buffers, [this](iovec *window, int n) { return SendAll(window, n); });
}

int CTcpClient::SendData(const void *data, int length) {
  if (length <= 0 || !data) return 0;
  char prefix[kFrameLengthSize];
  frame_length_encode(length, prefix);
  iovec frame[] = {{prefix, kFrameLengthSize}, {const_cast<void *>(data), static_cast<std::size_t>(length)}};
  return SendAll(frame, 2);
}
