#include "socket/tcp_async_client.h"

#include "platform/last_error.h"
#include "runtime/conduo_context.h"
#include "runtime/msg_buffer.h"
#include "runtime/pf_chan_exception.h"
#include "socket/connection_loss.h"
#include "socket/frame_writer.h"
#include "socket/message_frame.h"

namespace {

constexpr int kNoLoop = -59997;
constexpr int kEventNotCreated = -59924;
constexpr int kWaitNotAdded = -59914;
constexpr int kWaitNotRemoved = -59932;
constexpr int kEventSelectFailed = -59922;
constexpr int kConnectFailed = -59983;
constexpr int kSetSockOptFailed = -59949;
constexpr int kSelectFailed = -59957;
constexpr int kNotConnected = -59929;
constexpr int kSendFailed = -59977;
constexpr int kBadParts = -300;
constexpr int kWouldBlock = -600;   // internal: never reaches the owner
constexpr int kQueueBusy = -700;
constexpr int kQueueFailed = -1;

constexpr int kWsaWouldBlock = 10035;
constexpr int kErrnoWouldBlock = 11;  // EAGAIN, as some systems give it
constexpr int kInterrupted = 10004;
constexpr int kNoBufferSpace = 10055;
constexpr int kShutDown = 10058;

constexpr int kEnableQueueFlag = 1;
constexpr int kConnectWatchCode = 6;
constexpr int kConnected = 1;
constexpr int kDrained = 2;
constexpr int kFailed = 4;

// Buffers of one sendmsg: a frame of up to 63 parts goes out in one call.
constexpr int kBuffersPerCall = 64;

}  // namespace

CTcpAsyncClient::CTcpAsyncClient(const CConduoCommandAnalyzer &analyzer, void *errorData,
                                 conduo_error_callback_t errorCallback, void *connectData,
                                 conduo_connect_callback_t connectCallback, int flags)
    : CTcpClient(analyzer, errorData, errorCallback),
      connectData(connectData),
      connectCallback(connectCallback),
      enableQueue(flags & kEnableQueueFlag) {
  if (!responseLoop) {
    ReportOwnError(kNoLoop);
    throw CPfChanException(kNoLoop, "");
  }
  writeEvent = ivo_event_create(0, 0);
  if (!writeEvent) {
    ReportOwnError(kEventNotCreated);
    throw CPfChanException(kEventNotCreated, "");
  }
}

CTcpAsyncClient::~CTcpAsyncClient() {
  if (waitObject && ivo_response_remove_wait_object(waitObject) < 0) ReportOwnError(kWaitNotRemoved);
  waitObject = nullptr;
  queue.Clear();  // lost unsent
  if (writeEvent) ivo_event_close(writeEvent);  // ends the socket's selection on it
  // The CTcpClient part shuts the socket down and closes it.
}

// ---- connecting ----

void CTcpAsyncClient::Connect(sockaddr_in address) {
  // The watch makes the socket non-blocking before the connect starts.
  waitObject = ivo_response_add_win32_socket(responseLoop, ConnectCallback, this, socket, kConnectWatchCode, 0, 0);
  if (!waitObject) {
    ReportOwnError(kWaitNotAdded);
    throw CPfChanException(kWaitNotAdded, "");
  }
  if (sock_connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 &&
      WSAGetLastError() != kWsaWouldBlock) {
    ReportError(kConnectFailed, infoText);
    throw CPfChanException(kConnectFailed, "");  // the factory deletes us, and the destructor the watch
  }
  int sendBuffer = g_settings.tcpBufferSize;
  if (sock_setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) != 0) {
    ReportError(kSetSockOptFailed);
    throw CPfChanException(kSetSockOptFailed, "");
  }
}

int CTcpAsyncClient::ConnectCallback(void *client) {
  static_cast<CTcpAsyncClient *>(client)->OnConnect();
  return 0;
}

// The watch calls once, when the attempt has ended either way.
void CTcpAsyncClient::OnConnect() {
  CDestructionGuard guard(this);  // the owner may close us from the connect callback
  int ready = 0;
  int failed = sock_select(socket, SELECT_EXCEPT, 0, &ready);
  if (failed == 1) {
    // The attempt's own error (kept with FD_CONNECT) refines the report.
    WSANETWORKEVENTS events{};
    WSAEnumNetworkEvents(socket, nullptr, &events);
    WSASetLastError(events.iErrorCode[FD_CONNECT_BIT]);
    ReportError(kConnectFailed, infoText);
    Tell(kFailed);
    return;
  }
  if (failed < 0) {
    ReportError(kSelectFailed);
    Tell(kFailed);
    return;
  }
  WSANETWORKEVENTS events{};
  if (WSAEnumNetworkEvents(socket, nullptr, &events) != 0 || !(events.lNetworkEvents & FD_CONNECT) ||
      events.iErrorCode[FD_CONNECT_BIT] != 0) {
    Tell(kFailed);
    return;
  }
  connected = 1;
  if (ivo_response_remove_wait_object(waitObject) < 0) ReportOwnError(kWaitNotRemoved);
  waitObject = nullptr;
  Tell(kConnected);
  // After a failure the watch stays until the client goes; it never calls again.
}

// An owner that closed the client (from the report just made, say) hears
// nothing more: its connect data may be gone.
void CTcpAsyncClient::Tell(int event) {
  if (connectCallback && !IsDestroyRequested()) connectCallback(connectData, event);
}

// ---- posting ----

int CTcpAsyncClient::PostMessage(int, int count, const int *lengths, const void *const *buffers) {
  if (!connected) {
    ReportOwnError(kNotConnected);
    return kNotConnected;
  }
  long long total = gathered_message_length(count, lengths, buffers);
  if (total < 0) return kBadParts;  // before a byte leaves: a cut frame would swallow the next one
  return PostFrame(count, lengths, buffers, static_cast<int32_t>(total));
}

int CTcpAsyncClient::PostCheckedMessage(int, int count, const int *lengths, const void *const *buffers,
                                        int32_t total) {
  if (!connected) {
    ReportOwnError(kNotConnected);
    return kNotConnected;
  }
  return PostFrame(count, lengths, buffers, total);
}

int CTcpAsyncClient::PostFrame(int count, const int *lengths, const void *const *buffers, int32_t total) {
  if (gone) return kSendFailed;  // told once already; nothing is copied
  if (!queue.Empty() && !enableQueue) {
    // Without a write watch (the loop refused it) nothing would ever drain
    // the queue, and event 2 would never come.
    if (!waitObject) {
      if (int r = WatchWrites()) return r;
    }
    notifyWhenDrained = 1;
    return kQueueBusy;
  }
  if (count < 0) count = 0;
  char prefix[kFrameLengthSize];
  frame_length_encode(total, prefix);

  if (!queue.Empty()) {
    if (int r = Enqueue(count, lengths, buffers, prefix, count, 0)) return r;
    int writable = 0;
    return sock_select(socket, SELECT_WRITE, 0, &writable) == 1 ? SendFromQueue() : 0;
  }

  // Nothing waits: the whole frame goes in one call, straight from the
  // caller's buffers.
  int stopSlot = 0, stopSent = 0;
  int r = send_frame_slots(
      count, lengths, buffers, prefix, count,
      [this](iovec *window, int n, std::size_t *sent) { return SendAllNonBlocking(window, n, sent); }, &stopSlot,
      &stopSent);
  if (r == 0) return 0;
  int error = WSAGetLastError();
  if (r != kWouldBlock && connection_is_gone(error)) {
    LoseConnection(error);
    return kSendFailed;
  }
  // The rest is queued before anything is reported, so that an owner who
  // posts from inside the error callback finds it ahead of its post.
  int queued = Enqueue(count, lengths, buffers, prefix, stopSlot, stopSent);
  if (r == kWouldBlock) return queued;
  WSASetLastError(error);
  ReportError(kSendFailed);
  return kSendFailed;
}

int CTcpAsyncClient::SendAllNonBlocking(iovec *buffers, int count, std::size_t *sent) {
  *sent = 0;
  while (count > 0) {
    int n = sock_sendv(socket, buffers, count, 0);
    if (n <= 0) {
      if (n < 0 && WSAGetLastError() == kInterrupted) continue;  // a signal came first: nothing was sent
      int error = WSAGetLastError();
      return error == kWsaWouldBlock || error == kErrnoWouldBlock ? kWouldBlock : kSendFailed;
    }
    *sent += static_cast<std::size_t>(n);
    advance_buffers(buffers, count, static_cast<std::size_t>(n));
  }
  return 0;
}

int CTcpAsyncClient::Enqueue(int count, const int *lengths, const void *const *buffers, const char *prefix, int top,
                             int sent) {
  CQueuedMessage *message = CQueuedMessage::CreateFromFrame(count, lengths, buffers, prefix, top, sent);
  if (!message) {
    // A frame cut short would make the server take the next frame's bytes
    // for the rest of its body: the server is to see the end instead.
    if (top < count || sent > 0) sock_shutdown(socket, SD_BOTH);
    WSASetLastError(kNoBufferSpace);
    ReportError(kSendFailed);
    return kSendFailed;
  }
  queue.PushBack(message);
  // Right after a send that would block the socket takes nothing: the
  // write watch calls once it does.
  return waitObject ? 0 : WatchWrites();
}

// The write watch is made once and kept: FD_WRITE is recorded again only
// after a send that would block, so while the socket takes every send the
// watch costs nothing.
int CTcpAsyncClient::WatchWrites() {
  ivo_response_handle_t wait = ivo_response_add_win32_event(responseLoop, SendCallback, this, writeEvent, 0);
  if (!wait) {
    ReportOwnError(kWaitNotAdded);
    return kWaitNotAdded;
  }
  // FD_CLOSE too: a peer that goes while messages wait is seen at once,
  // also when the socket stays full.
  if (WSAEventSelect(socket, writeEvent, FD_WRITE | FD_CLOSE) != 0) {
    ReportError(kEventSelectFailed);
    ivo_response_remove_wait_object(wait);
    return kEventSelectFailed;
  }
  waitObject = wait;
  return 0;
}

int CTcpAsyncClient::SendCallback(void *arg) {
  auto *client = static_cast<CTcpAsyncClient *>(arg);
  WSANETWORKEVENTS events{};
  if (WSAEnumNetworkEvents(client->socket, nullptr, &events) == 0 && (events.lNetworkEvents & FD_CLOSE)) {
    // The server never shuts its side alone: the end of its stream is the
    // end of the connection, and what follows would be reset.
    CDestructionGuard guard(client);
    const int error = events.iErrorCode[FD_CLOSE_BIT];
    client->LoseConnection(error ? error : kShutDown);
    return 0;
  }
  client->SendFromQueue();
  return 0;
}

int CTcpAsyncClient::SendFromQueue() {
  CDestructionGuard guard(this);  // the owner may close us from its callbacks
  while (!queue.Empty()) {
    // Several waiting messages go out in one call.
    iovec window[kBuffersPerCall];
    int used = queue.Gather(window, kBuffersPerCall);
    std::size_t sent = 0;
    int r = used > 0 ? SendAllNonBlocking(window, used, &sent) : 0;
    int error = WSAGetLastError();
    queue.Consume(sent);
    if (r == kWouldBlock) return 0;  // the write watch calls again
    if (r != 0 && connection_is_gone(error)) {
      LoseConnection(error);
      return kSendFailed;
    }
    if (r != 0) {
      // The rest stays at the front; a later post or write event retries.
      WSASetLastError(error);
      ReportError(kSendFailed);
      return kQueueFailed;
    }
  }
  if (!enableQueue && notifyWhenDrained) {
    notifyWhenDrained = 0;
    Tell(kDrained);
  }
  return 0;
}

// The connection is gone for good: what waits can never be sent, so it is
// dropped and its loss told once; the watch goes, and every later post
// fails at once. No event 2 follows: nothing drained.
void CTcpAsyncClient::LoseConnection(int error) {
  gone = true;
  notifyWhenDrained = 0;
  const std::size_t dropped = queue.Size();
  queue.Clear();
  if (waitObject) {
    if (ivo_response_remove_wait_object(waitObject) < 0) ReportOwnError(kWaitNotRemoved);
    waitObject = nullptr;
    WSAEventSelect(socket, writeEvent, 0);
  }
  char insert[96];
  describe_connection_loss(dropped, insert, sizeof insert);
  WSASetLastError(error);
  ReportError(kSendFailed, insert);
}
