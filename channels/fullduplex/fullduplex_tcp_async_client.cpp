#include "fullduplex/fullduplex_tcp_async_client.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fullduplex/message_scrambler.h"
#include "platform/config_store.h"
#include "platform/last_error.h"
#include "platform/os.h"
#include "platform/uuid.h"
#include "runtime/conduo_context.h"
#include "runtime/debug_log.h"
#include "runtime/msg_buffer.h"
#include "runtime/pf_chan_exception.h"
#include "socket/connection_loss.h"
#include "socket/frame_writer.h"
#include "socket/message_frame.h"

namespace {

constexpr int kNoLoop = -59997;
constexpr int kAssociationFailed = -59912;
constexpr int kSetSockOptFailed = -59949;
constexpr int kConnectFailed = -59983;
constexpr int kWaitNotAdded = -59914;
constexpr int kSslSetUpFailed = -59910;
constexpr int kSslWaitsNotRegistered = -59909;
constexpr int kSslWaitsNotChanged = -59908;
constexpr int kSslConnectFailed = -59907;
constexpr int kSslWriteFailed = -59903;
constexpr int kNotConnected = -59929;
constexpr int kHelloNotSent = -59996;
constexpr int kNoUuid = -59869;
constexpr int kSendFailed = -59977;
constexpr int kDetached = -59973;
constexpr int kBadParts = -300;
constexpr int kWouldBlock = -600;  // internal: never reaches the owner
constexpr int kQueueBusy = -700;
constexpr int kSocketGone = -800;
constexpr int kNoMemory = -1;

constexpr int kWsaWouldBlock = 10035;
constexpr int kErrnoWouldBlock = 11;
constexpr int kInterrupted = 10004;
constexpr int kNoBufferSpace = 10055;
constexpr int kShutDown = 10058;

// Event numbers that Tell passes to the owner's connect callback: ready for posts, queue emptied
// after a refused post, connecting failed.
constexpr int kConnected = 1;
constexpr int kDrained = 2;
constexpr int kFailed = 4;
constexpr int kSslClientMode = 1;
constexpr int kBuffersPerCall = 64;
constexpr double kDrainWaitSeconds = 30.0;
constexpr int kDrainPauseMs = 10;

constexpr char kNotRegistered[] = "failed to register socket association.";
constexpr char kNotUnregistered[] = "failed to unregister socket association.";

const char *first_set(const char *a, const char *b, const char *c) {
  if (a && *a) return a;
  if (b && *b) return b;
  return c;
}

// Whether a failed send leaves a connection that never carries a byte
// again: the socket closed, the SSL session failed (it fails for good), or
// an error that no connection survives.
bool connection_lost(int result, int error) {
  return result == kSocketGone || result == kSslWriteFailed || connection_is_gone(error);
}

void trace(const char *text) {
  if (conduo_debug_enabled(5)) conduo_debug_log(nullptr, 5, "%s", text);
}

// "max_retries" of [FullDuplexTcpAsyncClient] in the settings file, through
// a store of its own; 0 (no limit) when the file, the key or a sane value
// is missing.
int read_max_retries() {
  char path[2048];
  if (!os_data_file_path("channel_configure.dat", path, sizeof path)) return 0;
  config_handle store = new_config();
  if (!store) return 0;
  int value = 0;
  if (os_is_file_exist(path) && config_add_ini_file_source(store, path) != kConfigFileUnreadable) {
    const char *text = config_get_attrib_val(store, 0, "FullDuplexTcpAsyncClient", "max_retries");
    // The text becomes a number before the store is deleted. "-3" and "abc" both give 0, so the
    // result can never be the -1 that marks an unread setting.
    if (text) value = std::max(0, std::atoi(text));
  }
  delete_config(store);
  return value;
}

std::atomic<int> g_maxRetries{-1};  // -1: not read yet

}  // namespace

int CFullDuplexTcpAsyncClient::RetryLimit() {
  // Once a value is stored, calls return here without the lock. When two threads both see -1, the
  // second one finds the value at the repeated load, so the file is read once and later changes to
  // it go unnoticed.
  int limit = g_maxRetries.load(std::memory_order_acquire);
  if (limit >= 0) return limit;
  std::lock_guard<std::mutex> guard(g_retrySettingLock);
  limit = g_maxRetries.load(std::memory_order_relaxed);
  if (limit < 0) {
    limit = read_max_retries();
    g_maxRetries.store(limit, std::memory_order_release);
  }
  return limit;
}

CFullDuplexTcpAsyncClient::CFullDuplexTcpAsyncClient(const CConduoCommandAnalyzer &analyzer, void *errorData,
                                                     conduo_error_callback_t errorCallback, void *connectData,
                                                     conduo_connect_callback_t connectCallback, int flags)
    : CTcpFullDuplexClient(analyzer, errorData, errorCallback),
      sslRequested(flags & kSslFlag),
      connectData(connectData),
      connectCallback(connectCallback),
      enableQueue(flags & kEnableQueueFlag),
      scramble(flags & kScrambleFlag),
      configurePath(nullptr),
      sslHost(nullptr),
      useDefaultConfigurePath(analyzer.UseDefaultConfigurePath()) {
  // Checked before anything is allocated here: the destructor does not run for a constructor that
  // throws, so copies made earlier would never be freed.
  if (!responseLoop) {
    ReportOwnError(kNoLoop);
    throw CPfChanException(kNoLoop, "");
  }
  configurePath = os_strdup(analyzer.GetConfigurePath());
  sslHost = os_strdup(first_set(analyzer.GetServerIp(), analyzer.GetServerFullName(), analyzer.GetServerName()));
  if (scramble) {
    scratch = static_cast<char *>(qaw_malloc(1001));
    // If the allocation failed, capacity 0 makes the first scrambled post ask for memory again
    // instead of writing through a null pointer.
    scratchCapacity = scratch ? 1000 : 0;
  }
  if (conduo_debug_enabled(5))
    conduo_debug_log(this, 5, "TCP FD client: Created. Connection string: %s. Enable Queue = %d.\n",
                     analyzer.GetConnectionString(), enableQueue);
}

CFullDuplexTcpAsyncClient::~CFullDuplexTcpAsyncClient() {
  if (associator) {
    // Nothing of the associator may call us once we are gone.
    if (handshakeWaits.Active()) GiveBackHandshakeKinds();
    associator->Unregister(CSocketAssociator::CONNECT);
    associator->Unregister(CSocketAssociator::ERROR);
    associator->Unregister(CSocketAssociator::WRITE);
    associator->Unregister(CSocketAssociator::READ_SEND);
    KeepNonBlocking();
  }
  if (!sendQueue.Empty()) Drain();
  while (!sendQueue.Empty()) {
    sendQueue.DropFront();
    trace("TCP FD client: Deleted message from queue.\n");
  }
  qaw_free(scratch);
  if (connectTimer) ivo_response_remove_wait_object(connectTimer);
  os_strdup_free(configurePath);
  os_strdup_free(sslHost);
  trace("TCP FD client: Destroyed.\n");
  // The synchronous client's part closes a primary client's socket.
}

// Tries to send what waits while the socket becomes writable, each wait at
// most 30 seconds, and no more than the retry limit allows.
void CFullDuplexTcpAsyncClient::Drain() {
  const int limit = RetryLimit();
  bool canSend = associator && !associator->detached;
  int attempts = 0;
  double waited = 0.0;
  while (!sendQueue.Empty() && canSend && !(limit > 0 && attempts > limit)) {
    ++attempts;
    // Passing false keeps event 2 from an owner that is destroying the client. SendFromQueue
    // returns 0 for an emptied queue and for a full socket alike, so the queue itself is asked;
    // only the full socket is worth waiting for.
    if (SendFromQueue(false) != 0 || sendQueue.Empty()) break;
    const double start = os_double_gettimeofday();
    const double left = std::max(0.0, kDrainWaitSeconds - waited);
    int ready = 0;
    int selected = sock_select(socket, SELECT_WRITE | SELECT_EXCEPT, static_cast<int>(left * 1000.0), &ready);
    os_sleep(kDrainPauseMs);
    waited = os_double_gettimeofday() - start;
    canSend = selected == 1 && (ready & SELECT_WRITE) && !(ready & SELECT_EXCEPT);
  }
}

// ---- connecting ----

void CFullDuplexTcpAsyncClient::Connect(sockaddr_in address) {
  // The second registration selects the socket's events, which makes it
  // non-blocking before the connect starts.
  if (associator->Register(CSocketAssociator::CONNECT, OnConnectCallback, this) != 0 ||
      associator->Register(CSocketAssociator::ERROR, OnConnectError, this) != 0)
    Fail(kAssociationFailed, false, kNotRegistered);
  int sendBuffer = g_settings.tcpBufferSize;
  if (sock_setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) != 0)
    Fail(kSetSockOptFailed, false);
  // On a non-blocking socket, a connect that is under way returns an error with the would-block
  // code. That is the normal case, and OnConnectCallback or OnConnectError brings the outcome
  // later.
  if (sock_connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 &&
      WSAGetLastError() != kWsaWouldBlock)
    Fail(kConnectFailed, false, infoText);
  WSASetLastError(0);
}

void CFullDuplexTcpAsyncClient::SetSocket(SOCKET s) {
  socket = s;
  // The timer makes event 1 come from the loop rather than from inside this call; OnConnect
  // removes it when it fires.
  connectTimer = ivo_response_add_timer(responseLoop, OnConnectCallback, this, 1, 0);
  // Without the timer no event would ever come: the open fails.
  if (!connectTimer) Fail(kWaitNotAdded, true);
}

void CFullDuplexTcpAsyncClient::SendHello() {
  if (connected && !SendHelloNow()) throw CPfChanException(kHelloNotSent, "");
}

int CFullDuplexTcpAsyncClient::OnConnectCallback(void *client) {
  static_cast<CFullDuplexTcpAsyncClient *>(client)->OnConnect();
  return 0;
}

int CFullDuplexTcpAsyncClient::OnConnectError(void *client) {
  static_cast<CFullDuplexTcpAsyncClient *>(client)->ConnectError();
  return 0;
}

int CFullDuplexTcpAsyncClient::OnSslHandshakeProgress(void *client) {
  static_cast<CFullDuplexTcpAsyncClient *>(client)->SslHandshakeStep();
  return 0;
}

void CFullDuplexTcpAsyncClient::OnConnect() {
  CDestructionGuard guard(this);  // the owner may close us from the connect callback
  if (role != kPrimaryClient) {
    if (connectTimer) ivo_response_remove_wait_object(connectTimer);
    connectTimer = nullptr;
    connected = 1;
    Tell(kConnected);
    return;
  }
  // PostMessage refuses with kNotConnected while this is set, although `connected` is about to
  // become 1. It stays set when the handshake or the hello fails, so posts stay refused then.
  handshaking = true;  // until event 1, posts of the owner wait
  associator->Unregister(CSocketAssociator::ERROR);
  connected = 1;
  if (associator->Unregister(CSocketAssociator::CONNECT) != 0) {
    ReportError(kAssociationFailed, kNotUnregistered);
    return;
  }
  // With its last kind gone the socket would be blocking again.
  KeepNonBlocking();
  trace("TCP FD client: Connected to server.\n");
  // In these modes no hello is sent and no SSL is started here, even when sslRequested is set.
  if (httpMode || tunnelMode) {
    handshaking = false;
    Tell(kConnected);
    return;
  }
  if (sslRequested) {
    StartSsl();
    return;
  }
  Established();
}

void CFullDuplexTcpAsyncClient::StartSsl() {
  if (associator->InitSsl(kSslClientMode, configurePath, useDefaultConfigurePath) != 0) {
    ReportOwnError(kSslSetUpFailed, associator->GetSslErrorText());
    Tell(kFailed);
    return;
  }
  // 0 means that the handshake is complete, 1 that it has to wait for the socket, anything else
  // that it failed. With 1 the associator's events are borrowed, and each of them runs
  // SslHandshakeStep.
  int result = associator->ConnectSsl(sslHost);
  if (result == 0) {
    Established();
    return;
  }
  if (result != 1) {
    ReportOwnError(kSslConnectFailed, associator->GetSslErrorText());
    Tell(kFailed);
    return;
  }
  if (handshakeWaits.Borrow(associator, OnSslHandshakeProgress, this) != 0) {
    ReportError(kSslWaitsNotRegistered);
    Tell(kFailed);
  }
}

void CFullDuplexTcpAsyncClient::SslHandshakeStep() {
  CDestructionGuard guard(this);
  int result = associator->ConnectSsl(sslHost);
  if (result == 1) return;  // the next event steps again
  // The borrowed events go back whether the handshake worked or not, and before Established, whose
  // hello may need a write watch of its own. If both this and the handshake fail, both are
  // reported, but event 4 goes out once.
  const bool changed = GiveBackHandshakeKinds() == 0;
  if (!changed) ReportError(kSslWaitsNotChanged);
  if (result != 0) {
    ReportOwnError(kSslConnectFailed, associator->GetSslErrorText());
    Tell(kFailed);
    return;
  }
  if (!changed) {
    Tell(kFailed);
    return;
  }
  Established();
}

int CFullDuplexTcpAsyncClient::GiveBackHandshakeKinds() {
  const int result = handshakeWaits.GiveBack(associator);
  // Returning the last borrowed kind can make the socket blocking again, and the connection goes
  // on to send after this.
  KeepNonBlocking();
  return result;
}

void CFullDuplexTcpAsyncClient::Established() {
  // The hello leaves while `handshaking` is still set, so no post of the owner can get ahead of
  // it. The flag is cleared before event 1, because the owner may post from inside that callback.
  if (!SendHelloNow()) {
    Tell(kFailed);
    return;
  }
  handshaking = false;
  Tell(kConnected);
}

// The hello always travels plain: a scrambled one would look like the
// start of an SSL handshake to the primary server.
bool CFullDuplexTcpAsyncClient::SendHelloNow() {
  char *uuid = NewHelloUuid();
  if (!uuid) return false;
  char hello[1024] = {};
  // The hello is the uuid with one character added, "1" with SSL and "0" without: a uuid text "ab"
  // would become "ab1" or "ab0". It is sent without its NUL.
  std::snprintf(hello, sizeof hello, "%s%c", uuid, sslRequested ? '1' : '0');
  int length = static_cast<int>(std::strlen(hello));
  const void *parts[] = {hello};
  // Post is called directly, since PostMessage would refuse while `handshaking` is set. A result
  // of 0 also covers a hello that was only queued.
  if (Post(1, &length, parts, false) != 0) {
    orvo_uuid_generate_free(uuid);
    ReportOwnError(kHelloNotSent);
    return false;
  }
  os_strdup_free(associator->helloUuid);
  associator->helloUuid = os_strdup(uuid);
  orvo_uuid_generate_free(uuid);
  if (!associator->helloUuid) {
    ReportOwnError(kNoUuid);
    return false;
  }
  return true;
}

void CFullDuplexTcpAsyncClient::ConnectError() {
  CDestructionGuard guard(this);
  associator->Unregister(CSocketAssociator::CONNECT);
  associator->Unregister(CSocketAssociator::ERROR);
  // Placed after the two Unregister calls, so that an error code they leave cannot replace this
  // one.
  WSASetLastError(associator->lastEventError);  // the attempt's own error refines the report
  ReportError(kConnectFailed, infoText);
  Tell(kFailed);
}

// An owner that closed the client (from the error report just made, say)
// hears nothing more: its connect data may be gone.
void CFullDuplexTcpAsyncClient::Tell(int event) {
  if (connectCallback && !IsDestroyRequested()) connectCallback(connectData, event);
}

void CFullDuplexTcpAsyncClient::KeepNonBlocking() {
  // The number of a detached socket may already belong to another connection, whose mode must not
  // be changed from here.
  if (!associator || associator->detached) return;
  unsigned long nonBlocking = 1;
  ioctlsocket(socket, FIONBIO, &nonBlocking);  // refused only while selected, when it is non-blocking anyway
}

// ---- posting ----

int CFullDuplexTcpAsyncClient::PostMessage(int, int count, const int *lengths, const void *const *buffers) {
  if (!connected || handshaking) {
    ReportOwnError(kNotConnected);
    return kNotConnected;
  }
  return Post(count, lengths, buffers, scramble != 0);
}

int CFullDuplexTcpAsyncClient::SendData(const void *data, int length) {
  const void *parts[] = {data};
  return PostMessage(0, 1, &length, parts);
}

int CFullDuplexTcpAsyncClient::Post(int count, const int *lengths, const void *const *buffers, bool scrambleIt) {
  if (gone) return gone;  // told once already; nothing is copied
  // Checked before the first byte leaves: a frame cut short would make the
  // server take the next frame's bytes for the rest of its body.
  long long total = gathered_message_length(count, lengths, buffers);
  // A scrambled body is twice as long and more; its length must fit the field.
  if (total < 0 || (scrambleIt && total > (INT32_MAX - 10) / 2)) return kBadParts;
  // An empty message would be a frame of length 0, on which the server drops
  // the connection. Scrambled it is a text of its own, and without a length
  // field (HTTP mode) nothing at all.
  if (total == 0 && !scrambleIt && !httpMode) return kBadParts;
  if (!sendQueue.Empty()) {
    // A socket that a server end closed calls nothing of ours any more:
    // the queue would wait, and the refusals go on, for ever.
    if (EndedUnderQueue()) return gone;
    if (!enableQueue) {
      trace("TCP FD client: Failed to post message - Client is in Disable Queue mode and queue is not empty.\n");
      notifyWhenDrained = 1;
      return kQueueBusy;
    }
  }
  if (count < 0) count = 0;

  char *text = nullptr;
  int textLength = 0;
  const void *scrambled[1];
  auto field = static_cast<int32_t>(total);
  if (scrambleIt) {
    if (scratchCapacity < total + 1) {
      auto *grown = static_cast<char *>(qaw_realloc(scratch, static_cast<std::size_t>(total) + 1));
      if (!grown) {
        conduo_debug_log(this, 1,
                         "TCP FD client: Failed to post message - can't allocate memory for the output decrypted "
                         "message.\n");
        return kNoMemory;
      }
      scratch = grown;
      scratchCapacity = static_cast<int>(total) + 1;
    }
    char *at = scratch;
    for (int i = count - 1; i >= 0; --i) {
      if (lengths[i] > 0) std::memcpy(at, buffers[i], static_cast<std::size_t>(lengths[i]));
      at += lengths[i];
    }
    text = scramble_string(scratch, static_cast<int>(total));
    if (!text) {
      conduo_debug_log(this, 1,
                       "TCP FD client: Failed to post message - can't allocate memory for the output decrypted "
                       "message.\n");
      return kNoMemory;
    }
    // One part from here on: the text with its NUL, announced negative.
    textLength = static_cast<int>(std::strlen(text)) + 1;
    scrambled[0] = text;
    buffers = scrambled;
    lengths = &textLength;
    count = 1;
    field = -textLength;
  }
  char prefix[kFrameLengthSize];
  frame_length_encode(field, prefix);
  // In HTTP mode the parts go without a length field.
  const char *lengthField = httpMode ? nullptr : prefix;
  const int top = lengthField ? count : count - 1;

  int result;
  if (!sendQueue.Empty()) {
    trace("TCP FD client: Queue is not empty - inserting message to queue.\n");
    result = Enqueue(count, lengths, buffers, lengthField, top, 0);
    if (result == 0) result = SendFromQueue(true);
  } else {
    result = SendNow(count, lengths, buffers, lengthField, top);
  }
  free_scrambled(text);
  return result;
}

// Nothing waits: the frame goes straight from the caller's buffers, in one
// call where the socket takes it all.
int CFullDuplexTcpAsyncClient::SendNow(int count, const int *lengths, const void *const *buffers, const char *prefix,
                                       int top) {
  int stopSlot = 0, stopSent = 0;
  int r = send_frame_slots(
      count, lengths, buffers, prefix, top,
      [this](iovec *window, int n, std::size_t *sent) { return SendAllNonBlocking(window, n, sent); }, &stopSlot,
      &stopSent);
  if (r == 0) return 0;
  const int error = WSAGetLastError();
  if (r != kWouldBlock && connection_lost(r, error)) {
    LoseConnection(r, error);  // the rest of the frame can never go
    return gone;
  }
  const bool inLengthField = prefix && stopSlot == count;
  if (r == kWouldBlock) {
    trace(inLengthField
              ? "TCP FD client: Failed to send whole message size - WOULDBLOCK. Inserting message to queue.\n"
              : "TCP FD client: Failed to send whole message content - WOULDBLOCK. Inserting message to queue.\n");
  } else {
    trace(inLengthField
              ? "TCP FD client: Failed to send whole message size - real error. Inserting message to queue.\n"
              : "TCP FD client: Failed to send whole message content - real error. Inserting message to queue.\n");
  }
  // The rest is queued before anything is reported, so that an owner who
  // posts from inside the error callback finds it ahead of its post.
  int queued = Enqueue(count, lengths, buffers, prefix, stopSlot, stopSent);
  if (r == kWouldBlock) return queued;
  WSASetLastError(error);
  ReportError(kSendFailed);
  return kSendFailed;
}

// Sends until everything is gone or the socket refuses. `*sent` counts bytes over all buffers and
// is valid on failure too, which lets the callers resume at the exact byte.
int CFullDuplexTcpAsyncClient::SendAllNonBlocking(iovec *buffers, int count, std::size_t *sent) {
  *sent = 0;
  if (associator->detached) return kSocketGone;  // its number may already be another connection's
  if (associator->HasSsl()) {
    for (; count > 0; ++buffers, --count) {
      const char *data = static_cast<const char *>(buffers->iov_base);
      std::size_t left = buffers->iov_len;
      while (left > 0) {
        // The length is an int, so a larger buffer goes in slices. 0 means that the write has to
        // wait, a negative result that it failed.
        int n = associator->WriteSsl(data, static_cast<int>(std::min<std::size_t>(left, INT_MAX)));
        if (n <= 0) return n == 0 ? kWouldBlock : kSslWriteFailed;
        data += n;
        left -= static_cast<std::size_t>(n);
        *sent += static_cast<std::size_t>(n);
      }
    }
    return 0;
  }
  while (count > 0) {
    int n = sock_sendv(socket, buffers, count, 0);
    if (n <= 0) {
      const int error = WSAGetLastError();
      if (n < 0 && error == kInterrupted) continue;  // a signal came first: nothing was sent
      return error == kWsaWouldBlock || error == kErrnoWouldBlock ? kWouldBlock : kSendFailed;
    }
    *sent += static_cast<std::size_t>(n);
    // With buffers of 10 and 20 bytes and n = 15, the next call starts at byte 5 of the second
    // buffer.
    advance_buffers(buffers, count, static_cast<std::size_t>(n));
  }
  return 0;
}

int CFullDuplexTcpAsyncClient::Enqueue(int count, const int *lengths, const void *const *buffers,
                                       const char *prefix, int top, int sent) {
  // A frame cut short must not be followed by another: the server is to
  // see the end of this direction instead.
  const bool cut = sent > 0 || top < (prefix ? count : count - 1);
  // With two parts and a length field, top 2 and sent 0 mean that nothing has left, so a failure
  // here loses the frame but leaves the stream intact. Top 1 means that the length field is out,
  // and the server would read a following frame as its body, hence the shutdown.
  CQueuedMessage *message = CQueuedMessage::CreateFromFrame(count, lengths, buffers, prefix, top, sent);
  if (!message) {
    if (cut) sock_shutdown(socket, SD_SEND);
    WSASetLastError(kNoBufferSpace);
    ReportError(kSendFailed);
    return kSendFailed;
  }
  // The first waiting message turns the watch on, and SendFromQueue turns it off once the queue is
  // empty, so later messages find it active. Watching comes before PushBack, so a failure leaves
  // the queue empty.
  if (sendQueue.Empty()) {
    if (int r = WatchWrites()) {
      CQueuedMessage::Destroy(message);
      if (cut) sock_shutdown(socket, SD_SEND);
      return r;
    }
  }
  sendQueue.PushBack(message);
  return 0;
}

// READ_SEND too: an SSL write may wait for bytes to read, and the peer's
// end (or reset) is seen at once, also while the socket stays full.
int CFullDuplexTcpAsyncClient::WatchWrites() {
  if (associator->Register(CSocketAssociator::READ_SEND, SendCallback, this) != 0) {
    ReportError(kAssociationFailed, "failed to register socket association with read.");
    return kAssociationFailed;
  }
  if (associator->Register(CSocketAssociator::WRITE, SendCallback, this) != 0) {
    ReportError(kAssociationFailed, "failed to register socket association with write.");
    return kAssociationFailed;
  }
  return 0;
}

int CFullDuplexTcpAsyncClient::SendCallback(void *arg) {
  auto *client = static_cast<CFullDuplexTcpAsyncClient *>(arg);
  CDestructionGuard guard(client);  // the owner may close us from the connect callback
  if (!client->EndedUnderQueue()) client->SendFromQueue(true);
  return 0;
}

int CFullDuplexTcpAsyncClient::StopWatchingWrites() {
  int result = 0;
  if (associator->Unregister(CSocketAssociator::READ_SEND) != 0) {
    ReportError(kAssociationFailed, "failed to unregister socket association with read.");
    result = -1;
  }
  if (associator->Unregister(CSocketAssociator::WRITE) != 0) {
    ReportError(kAssociationFailed, "failed to unregister socket association with write.");
    result = -1;
  }
  KeepNonBlocking();
  return result;
}

int CFullDuplexTcpAsyncClient::SendFromQueue(bool notify) {
  while (!sendQueue.Empty()) {
    trace("TCP FD client: In send callback - trying to send messages from queue.\n");
    // Several waiting messages go out in one call.
    iovec window[kBuffersPerCall];
    int used = sendQueue.Gather(window, kBuffersPerCall);
    std::size_t sent = 0;
    int r = used > 0 ? SendAllNonBlocking(window, used, &sent) : 0;
    const int error = WSAGetLastError();
    for (std::size_t n = sendQueue.Consume(sent); n > 0; --n)
      trace("TCP FD client: In send callback - Sent message from queue.\n");
    if (r == kWouldBlock) {
      trace("TCP FD client: In send callback- Failed to send the whole message - WOULDBLOCK. Inserting message "
            "back to queue.\n");
      return 0;  // the write watch calls again
    }
    if (r != 0 && connection_lost(r, error)) {
      LoseConnection(r, error);
      return gone;
    }
    if (r != 0) {
      trace("TCP FD client: In send callback- Failed to send the whole message - real error. Inserting message "
            "back to queue.\n");
      WSASetLastError(error);
      ReportError(kSendFailed);
      return -1;  // the rest stays at the front
    }
  }
  trace("TCP FD client: In send callback - Sent all messages from queue.\n");
  if (StopWatchingWrites() != 0) return -1;
  if (!enableQueue && notifyWhenDrained && notify) {
    notifyWhenDrained = 0;
    Tell(kDrained);
  }
  return 0;
}

bool CFullDuplexTcpAsyncClient::EndedUnderQueue() {
  if (gone) return true;  // told already
  if (associator->detached) {
    LoseConnection(kSocketGone, 0);
  } else if (associator->ended) {
    // A full-duplex peer never shuts its side alone: the end of its stream
    // is the end of the connection, and what follows would be reset.
    LoseConnection(kSendFailed, associator->endError ? associator->endError : kShutDown);
  }
  return gone != 0;
}

// What waits can never be sent: it is dropped and its loss told once. No
// event 2 follows, since nothing drained.
void CFullDuplexTcpAsyncClient::LoseConnection(int result, int error) {
  gone = result == kSocketGone ? kSocketGone : kSendFailed;
  notifyWhenDrained = 0;
  const std::size_t dropped = sendQueue.Size();
  sendQueue.Clear();
  StopWatchingWrites();
  char loss[96];
  describe_connection_loss(dropped, loss, sizeof loss);
  if (result == kSocketGone) {
    ReportOwnError(kDetached, loss);
  } else if (result == kSslWriteFailed) {
    char insert[512];
    std::snprintf(insert, sizeof insert, "%s; %s", associator->GetSslErrorText(), loss);
    ReportOwnError(kSslWriteFailed, insert);
  } else {
    WSASetLastError(error);
    ReportError(kSendFailed, loss);
  }
}
