#include "socket/tcp_client.h"

#include <cstring>

#include "platform/last_error.h"
#include "runtime/conduo_context.h"
#include "runtime/msg_buffer.h"
#include "runtime/pf_chan_exception.h"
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
// Buffers of one sendmsg: the length and up to 63 parts go out in one
// call; a post of more parts takes one call per 64 buffers.
constexpr int kBuffersPerCall = 64;
// A frame up to this size is copied into one block first: the kernel sends
// one buffer faster than the same bytes in several (a tenth faster for 1
// KiB), and the copy costs less than the difference.
constexpr long long kCopiedFrame = 4096;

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
  char description[3 * 1023 + 3 + 1];
  analyzer.GetServerInfoString(description);
  // "[description]", the description cut to fit the field.
  std::size_t n = strnlen(description, sizeof infoText - 3);
  infoText[0] = '[';
  std::memcpy(infoText + 1, description, n);
  infoText[n + 1] = ']';
  infoText[n + 2] = '\0';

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
    int sent = sock_sendv(socket, buffers, count, 0);
    if (sent <= 0) {
      if (sent < 0 && WSAGetLastError() == kInterrupted) continue;  // a signal came first: nothing was sent
      ReportError(kSendFailed);
      return kSendFailed;
    }
    ConsumeBuffers(buffers, count, static_cast<std::size_t>(sent));
  }
  return 0;
}

void CTcpClient::ConsumeBuffers(iovec *&buffers, int &count, std::size_t bytes) {
  while (count > 0 && bytes >= buffers->iov_len) {
    bytes -= buffers->iov_len;
    ++buffers;
    --count;
  }
  if (count > 0) {
    buffers->iov_base = static_cast<char *>(buffers->iov_base) + bytes;
    buffers->iov_len -= bytes;
  }
}

int CTcpClient::PostMessage(int, int count, const int *lengths, const void *const *buffers) {
  // Checked before the first byte leaves: a bad length would put a frame on
  // the wire that no body follows, and the server would take the next
  // frame's bytes for it.
  long long total = gathered_message_length(count, lengths, buffers);
  if (total < 0) return kBadParts;
  if (total + kFrameLengthSize <= kCopiedFrame) {
    char frame[kCopiedFrame];
    frame_length_encode(static_cast<int32_t>(total), frame);
    char *at = frame + kFrameLengthSize;
    for (int i = count - 1; i >= 0; --i) {
      if (lengths[i] == 0) continue;
      std::memcpy(at, buffers[i], static_cast<std::size_t>(lengths[i]));
      at += lengths[i];
    }
    iovec whole = {frame, static_cast<std::size_t>(at - frame)};
    return SendAll(&whole, 1);
  }
  char prefix[kFrameLengthSize];
  frame_length_encode(static_cast<int32_t>(total), prefix);

  iovec window[kBuffersPerCall];
  int used = 0;
  window[used++] = {prefix, kFrameLengthSize};
  for (int i = count - 1; i >= 0; --i) {
    if (lengths[i] == 0) continue;
    window[used++] = {const_cast<void *>(buffers[i]), static_cast<std::size_t>(lengths[i])};
    if (used == kBuffersPerCall) {
      if (SendAll(window, used) != 0) return kSendFailed;  // the frame is cut short on the wire
      used = 0;
    }
  }
  return used > 0 ? SendAll(window, used) : 0;
}

int CTcpClient::SendData(const void *data, int length) {
  if (length <= 0 || !data) return 0;
  char prefix[kFrameLengthSize];
  frame_length_encode(length, prefix);
  iovec frame[] = {{prefix, kFrameLengthSize}, {const_cast<void *>(data), static_cast<std::size_t>(length)}};
  return SendAll(frame, 2);
}
