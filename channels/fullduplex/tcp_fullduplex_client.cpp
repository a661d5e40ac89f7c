#include "fullduplex/tcp_fullduplex_client.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "fullduplex/channel_table.h"
#include "platform/last_error.h"
#include "platform/os.h"
#include "platform/uuid.h"
#include "runtime/conduo_context.h"
#include "runtime/msg_buffer.h"
#include "runtime/pf_chan_exception.h"
#include "socket/frame_writer.h"
#include "socket/server_address.h"
#include "socket/socket_associator.h"

namespace {

constexpr int kFullDuplexType = 8;
constexpr int kNoChannelTable = -59991;
constexpr int kNotInTable = -59989;
constexpr int kSocketFailed = -59986;
constexpr int kNoAssociator = -59992;
constexpr int kConnectFailed = -59983;
constexpr int kSetSockOptFailed = -59949;
constexpr int kNoUuid = -59869;
constexpr int kHelloNotSent = -59996;
constexpr int kSendFailed = -59977;
constexpr int kSslWriteFailed = -59903;
constexpr int kBadParts = -300;
constexpr int kInterrupted = 10004;
constexpr int kWouldBlock = 10035;
constexpr int kNotConnected = 10057;
constexpr int kShutDown = 10058;
constexpr ServerLookupTraces kTraces{"tcp_fullduplex_client", 214, 224, 233};

}  // namespace

CTcpFullDuplexClient::CTcpFullDuplexClient(const CConduoCommandAnalyzer &analyzer, void *errorData,
                                           conduo_error_callback_t errorCallback)
    : CPfChanClient(kFullDuplexType, analyzer.GetMessageSizeLimit(), analyzer.GetMessagesNumLimit(), errorData,
                    errorCallback) {}

CTcpFullDuplexClient::~CTcpFullDuplexClient() {
  if (associator) associator->ClearNotification();
  if (role == kPrimaryClient) {
    if (associator) {
      // A closed primary client is found by no later secondary server.
      channel_table_remove(associator);
      if (!associator->detached) {
        if (associator->HasSsl()) associator->CleanupSsl();
        associator->Detach();
        // No waiting for a peer that does not read: the system sends what
        // it holds, then the end of the stream, in the background.
        sock_close_graceful(socket);
      }
      // Detached: a server connection closed the socket already.
    } else if (socket != INVALID_SOCKET) {
      closesocket(socket);  // the associator could not be made
    }
  }
  ReleaseAssociator();
}

void CTcpFullDuplexClient::Fail(int code, bool ownError, const char *insert) {
  if (ownError) {
    insert ? ReportOwnError(code, insert) : ReportOwnError(code);
  } else {
    insert ? ReportError(code, insert) : ReportError(code);
  }
  throw CPfChanException(code, "");
}

// ---- taking the role ----

void CTcpFullDuplexClient::ConnectToServer(const CConduoCommandAnalyzer &analyzer) {
  describe_server(analyzer, infoText);
  role = analyzer.GetServerState();
  if (!channel_table_exists()) Fail(kNoChannelTable, true);
  tunnelMode = analyzer.IsUnderFakeHttpConfiguration();
  httpMode = analyzer.IsUnderHttpConfiguration();
  if (role == kPrimaryClient) {
    ResolveAndConnect(analyzer);
    ++associator->shareCount;
    RegisterConnectionString(analyzer.GetConnectionString());
    if (!httpMode && !tunnelMode) SendHello();
  } else if (role == kSecondaryClient) {
    associator = channel_table_find(analyzer.GetGuidIdentifier());
    if (!associator) Fail(kNotInTable, true, analyzer.GetConnectionString());
    ++associator->shareCount;
    SetSocket(associator->socket);
  }
  // Any other role: no socket.
}

void CTcpFullDuplexClient::ResolveAndConnect(const CConduoCommandAnalyzer &analyzer) {
  sockaddr_in address;
  if (int code = resolve_server_address(analyzer, this, kTraces, &address)) Fail(code, false, infoText);
  socket = sock_socket(AF_INET, SOCK_STREAM, 0);
  if (socket == INVALID_SOCKET) Fail(kSocketFailed, false);
  try {
    associator = new CSocketAssociator(socket, responseLoop);
  } catch (const CPfChanException &) {
    associator = nullptr;  // its memory went back with the failed constructor
  }
  if (!associator) Fail(kNoAssociator, true);
  Connect(address);
}

void CTcpFullDuplexClient::Connect(sockaddr_in address) {
  if (sock_connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
    Fail(kConnectFailed, false, infoText);
  int sendBuffer = g_settings.tcpBufferSize;
  if (sock_setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) != 0)
    Fail(kSetSockOptFailed, false);
  unsigned long blocking = 0;
  ioctlsocket(socket, FIONBIO, &blocking);
}

void CTcpFullDuplexClient::RegisterConnectionString(const char *key) {
  if (!channel_table_add(key, associator)) Fail(kNoChannelTable, true);
}

void CTcpFullDuplexClient::SetSocket(SOCKET s) { socket = s; }

char *CTcpFullDuplexClient::NewHelloUuid() {
  char *uuid = orvo_uuid_generate_alloc();
  if (!uuid) ReportOwnError(kNoUuid);
  return uuid;
}

void CTcpFullDuplexClient::SendHello() {
  char *uuid = NewHelloUuid();
  if (!uuid) throw CPfChanException(kNoUuid, "");
  char hello[1024] = {};
  std::snprintf(hello, sizeof hello, "%s%c", uuid, '0');
  if (SendData(hello, static_cast<int>(std::strlen(hello))) != 0) {
    orvo_uuid_generate_free(uuid);
    Fail(kHelloNotSent, false);
  }
  os_strdup_free(associator->helloUuid);
  associator->helloUuid = os_strdup(uuid);
  orvo_uuid_generate_free(uuid);
  if (!associator->helloUuid) Fail(kNoUuid, true);  // the secondary server could not publish it
}

void CTcpFullDuplexClient::ReleaseAssociator() {
  if (!associator) return;
  release_associator_share(associator);
  associator = nullptr;
}

void CTcpFullDuplexClient::OnDelayedDestruction() {
  if (!associator) return;
  channel_table_remove(associator);
  associator->ClearNotification();
}

int CTcpFullDuplexClient::RegisterNotification(conduo_client_notification_t callback, void *data) {
  if (associator) associator->SetNotification(callback, data);
  return 0;
}

// ---- posting ----

int CTcpFullDuplexClient::PostMessage(int, int count, const int *lengths, const void *const *buffers) {
  // Checked before the first byte leaves: a frame whose body does not
  // follow would make the server take the next frame's bytes for it, and
  // an empty one makes it drop the whole connection.
  long long total = gathered_message_length(count, lengths, buffers);
  if (total <= 0) return kBadParts;
  char prefix[kFrameLengthSize];
  frame_length_encode(static_cast<int32_t>(total), prefix);
  return write_frame(prefix, count, lengths, buffers, [this](iovec *window, int n) { return SendAll(window, n); });
}

int CTcpFullDuplexClient::SendData(const void *data, int length) {
  if (length <= 0 || !data) return 0;
  const void *parts[] = {data};
  return PostMessage(0, 1, &length, parts);
}

int CTcpFullDuplexClient::SendAll(iovec *buffers, int count) {
  if (!associator) {
    WSASetLastError(kNotConnected);  // no role: no socket
    ReportError(kSendFailed);
    return kSendFailed;
  }
  while (count > 0) {
    // A closed socket's number may already be another connection's.
    if (associator->detached) {
      WSASetLastError(kShutDown);
      ReportError(kSendFailed);
      return kSendFailed;
    }
    int sent = associator->HasSsl() ? SendThroughSsl(buffers, count) : SendBuffers(buffers, count);
    if (sent < 0) return kSendFailed;
    advance_buffers(buffers, count, static_cast<std::size_t>(sent));
  }
  return 0;
}

// Bytes taken (0 after waiting for room), or -1 after the report.
int CTcpFullDuplexClient::SendBuffers(iovec *buffers, int count) {
  int sent = sock_sendv(socket, buffers, count, 0);
  if (sent > 0) return sent;
  const int error = sent < 0 ? WSAGetLastError() : 0;
  if (error == kInterrupted) return 0;
  // A socket that a server end selects for its events is non-blocking:
  // a full socket is waited out, as a blocking send would.
  if (error == kWouldBlock) return WaitWritable();
  ReportError(kSendFailed);
  return -1;
}

// A connection whose far end started SSL carries SSL records only: plain
// bytes would break the session.
int CTcpFullDuplexClient::SendThroughSsl(iovec *buffers, int) {
  int sent = associator->WriteSsl(static_cast<const char *>(buffers->iov_base), static_cast<int>(buffers->iov_len));
  if (sent > 0) return sent;
  if (sent < 0) {
    ReportOwnError(kSslWriteFailed, associator->GetSslErrorText());
    return -1;
  }
  long long before = os_monotonic_ms();
  if (WaitWritable() < 0) return -1;
  // Writable at once: the session waits for something else than room.
  if (os_monotonic_ms() == before) os_sleep(1);
  return 0;
}

int CTcpFullDuplexClient::WaitWritable() {
  int ready = 0;
  if (sock_select(socket, SELECT_WRITE, -1, &ready) == SOCKET_ERROR) {
    ReportError(kSendFailed);
    return -1;
  }
  return 0;
}
