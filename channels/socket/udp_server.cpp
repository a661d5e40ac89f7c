#include "socket/udp_server.h"

#include <algorithm>
#include <new>

#include "platform/last_error.h"
#include "platform/memory.h"
#include "runtime/pf_chan_exception.h"
#include "socket/server_address.h"

namespace {

constexpr int kUdpType = 1;
constexpr int kSocketFailed = -59986;
constexpr int kBindFailed = -59961;
constexpr int kEventNotCreated = -59924;
constexpr int kEventSelectFailed = -59922;
constexpr int kQueueNotCreated = -59988;
constexpr int kWaitNotAdded = -59914;
constexpr int kTooLong = -59923;
constexpr int kRecvFailed = -59967;
constexpr int kWsaWouldBlock = 10035;
constexpr int kWsaMessageSize = 10040;
constexpr int kNoBufferSpace = 10055;
// No datagram is longer, so a larger receive size needs no larger buffer.
constexpr int kLargestDatagram = 65536;

}  // namespace

CUdpServer::CUdpServer(const CConduoCommandAnalyzer &analyzer, int maxMsgSize, int maxMsgsNum, void *notifyData,
                       conduo_notify_callback_t notifyCallback, void *errorData,
                       conduo_error_callback_t errorCallback)
    : CPfChanServer(kUdpType, maxMsgSize, maxMsgsNum, notifyData, notifyCallback, errorData, errorCallback) {
  if (this->maxMsgSize == 0) this->maxMsgSize = kDefaultMaxMsgSize;
  // The receive size; a negative maximum receives as the default does.
  bufferSize = this->maxMsgSize > 0 ? std::min(this->maxMsgSize, kLargestDatagram) : kDefaultMaxMsgSize;
  buffer = static_cast<char *>(qaw_malloc(static_cast<std::size_t>(bufferSize)));
  if (!buffer) {
    WSASetLastError(kNoBufferSpace);
    Fail(kSocketFailed);
  }
  CreateSocket(analyzer.GetServerPortNumber());
  CreateQueue();
  AttachEvent();
  BuildInfoString();
}

CUdpServer::~CUdpServer() { Release(); }

// ---- construction ----

void CUdpServer::CreateSocket(int port) {
  // No SO_REUSEADDR: on a datagram socket it would let a second server
  // share the port and take its datagrams.
  socket = sock_socket(AF_INET, SOCK_DGRAM, 0);
  if (socket == INVALID_SOCKET) Fail(kSocketFailed);
  if (bind_all_interfaces(socket, port) < 0) Fail(kBindFailed);
  unsigned long nonBlocking = 1;
  ioctlsocket(socket, FIONBIO, &nonBlocking);
  event = ivo_event_create(0, 0);
  if (!event) Fail(kEventNotCreated, true);
  if (WSAEventSelect(socket, event, FD_READ | FD_OOB | FD_CLOSE) != 0) Fail(kEventSelectFailed);
}

void CUdpServer::CreateQueue() {
  try {
    queue = new CReceivedMsgQueue;
  } catch (const CPfChanException &) {
  } catch (const std::bad_alloc &) {
  }
  if (!queue) Fail(kQueueNotCreated, true);
}

void CUdpServer::AttachEvent() {
  waitObject = ivo_response_add_win32_event(responseLoop, EventCallback, this, event, 0);
  if (!waitObject) Fail(kWaitNotAdded, true);
}

void CUdpServer::BuildInfoString() {
  if (int code = append_server_address(infoString, socket)) Fail(code);
}

// Reports first (the failed call's error refines the code), then undoes
// everything built so far: no loop callback outlives a failed construction.
void CUdpServer::Fail(int code, bool own) {
  if (own) {
    ReportOwnError(code);
  } else {
    ReportError(code);
  }
  Release();
  throw CPfChanException(code, "");
}

void CUdpServer::Release() {
  if (waitObject) ivo_response_remove_wait_object(waitObject);
  waitObject = nullptr;
  if (socket != INVALID_SOCKET) closesocket(socket);
  socket = INVALID_SOCKET;
  if (event) ivo_event_close(event);
  event = nullptr;
  delete queue;
  queue = nullptr;
  qaw_free(buffer);
  buffer = nullptr;
}

// ---- reading ----

int CUdpServer::EventCallback(void *server) { return static_cast<CUdpServer *>(server)->OnEvent(); }

int CUdpServer::OnEvent() {
  CDestructionGuard guard(this);  // the owner may delete the server from its callbacks
  ReadDatagrams();
  if (IsDestroyRequested()) return 0;  // deleted from an error callback: no more calls
  return notifyCallback(notifyData);   // also when nothing was queued
}

// Stops at the first datagram that is not queued: the next event reads on.
void CUdpServer::ReadDatagrams() {
  for (int taken = 0; taken < kDatagramsPerEvent; ++taken) {
    // MSG_TRUNC: a datagram longer than the buffer is seen as such instead
    // of silently cut.
    int n = sock_recv(socket, buffer, bufferSize, MSG_TRUNC);
    if (n > 0) {
      queue->AddMessage(buffer, n);  // copied
      continue;
    }
    if (n == 0) {
      ReportOwnError(kRecvFailed, "recv function returned 0 bytes");  // not queued
      return;
    }
    int error = WSAGetLastError();
    if (error == kWsaWouldBlock) return;  // all read
    if (error == kWsaMessageSize) {
      ReportOwnError(kTooLong);  // dropped
      WSASetLastError(error);
    }
    ReportError(kRecvFailed, "while calling recv function");
    return;
  }
}
