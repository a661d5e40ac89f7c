#include "socket/tcp_server.h"

#include <new>

#include "runtime/conduo_context.h"
#include "runtime/debug_log.h"
#include "runtime/pf_chan_exception.h"
#include "socket/listener.h"
#include "socket/server_address.h"

namespace {

constexpr int kTcpType = 0;
constexpr int kQueueNotCreated = -59988;
constexpr int kEventSelectFailed = -59922;
constexpr int kEventNotCreated = -59924;
constexpr int kWaitNotAdded = -59914;
constexpr char kNoConnectionMemory[] = "no memory for the connection";

}  // namespace

CTcpServer::CTcpServer(const CConduoCommandAnalyzer &analyzer, int maxMsgSize, int maxMsgsNum, void *notifyData,
                       conduo_notify_callback_t notifyCallback, void *errorData,
                       conduo_error_callback_t errorCallback)
    : CPfChanServer(kTcpType, maxMsgSize, maxMsgsNum, notifyData, notifyCallback, errorData, errorCallback),
      serverPort(analyzer.GetServerPortNumber()),
      connections(ConnectionList::allocator_type(&allocator)),
      aborativeClose(analyzer.IsAborativeCloseOn()),
      acceptor(responseLoop, AcceptCallback, this) {
  CreateListenSocket();
  CreateQueue();
  RegisterAccept();
  BuildInfoString();
}

CTcpServer::~CTcpServer() { Release(); }

// ---- construction ----

void CTcpServer::CreateListenSocket() {
  const linger abortive{1, 0};
  int code = 0;
  // A queue as long as the system allows: a crowd of clients connecting at
  // once finds room, instead of handshakes that wait for a retransmission
  // or complete on the client only.
  listenSocket = open_listening_socket(serverPort, SOMAXCONN, aborativeClose ? &abortive : nullptr, &code);
  if (listenSocket == INVALID_SOCKET) Fail(code);
}

void CTcpServer::CreateQueue() {
  try {
    queue = new CReceivedMsgQueue;
    connections.reserve(8);
  } catch (const CPfChanException &) {
  } catch (const std::bad_alloc &) {
  }
  if (!queue || connections.capacity() == 0) Fail(kQueueNotCreated);
}

// From here on the listener pseudo-connection owns the socket.
void CTcpServer::RegisterAccept() {
  ListenerFailure failure;
  CTcpConnection *listener = make_listener(listenSocket, 0, responseLoop, AcceptCallback, this, this, &failure);
  if (!listener) Fail(failure.code, failure.insert);
  connections.push_back(listener);  // room was reserved with the queue
}

void CTcpServer::BuildInfoString() {
  if (int code = append_server_address(infoString, listenSocket)) Fail(code);
}

// Reports first (the failed call's error refines the code), then undoes
// everything built so far: no loop callback outlives a failed construction.
void CTcpServer::Fail(int code, const char *insert) {
  if (insert) {
    ReportOwnError(code, insert);
  } else {
    ReportError(code);
  }
  Release();
  throw CPfChanException(code, "");
}

void CTcpServer::Release() {
  // The listener pseudo-connection, when it exists, closes the listening
  // socket and its event.
  for (CTcpConnection *connection : connections) {
    if (connection->waitObject) ivo_response_remove_wait_object(connection->waitObject);
    connection->waitObject = nullptr;
    connection->RequestDestruction();
  }
  if (connections.empty() && listenSocket != INVALID_SOCKET) closesocket(listenSocket);
  connections.clear();
  listenSocket = INVALID_SOCKET;
  delete queue;
  queue = nullptr;
}

// ---- accepting ----

int CTcpServer::AcceptCallback(void *arg) {
  auto *server = static_cast<CTcpServer *>(arg);
  CDestructionGuard guard(server);
  server->TcpInternalSelectConnectCB();
  return 0;
}

void CTcpServer::TcpInternalSelectConnectCB() {
  if (acceptor.Pass(connections.front(), [this](SOCKET accepted) {
        AddAccepted(accepted);
        return !IsDestroyRequested();  // deleted from an error callback
      }))
    return;
  conduo_debug_log(this, 5,
                   "%s(%d) TcpInternalSelectConnectCB function was called forinvalid connection\nGot -1 while "
                   "calling accept function\n",
                   "tcp_server", 277);
}

void CTcpServer::AddAccepted(SOCKET accepted) {
  ivo_event_t *event = ivo_event_create(0, 0);
  if (!event) {
    ReportError(kEventNotCreated);
    closesocket(accepted);
    return;
  }
  if (WSAEventSelect(accepted, event, FD_READ | FD_CLOSE) != 0) {
    ReportError(kEventSelectFailed);
    ivo_event_close(event);
    closesocket(accepted);
    return;
  }
  auto *connection = new CTcpConnection(0, 0);
  ivo_response_handle_t wait = nullptr;
  if (connection && connection->HasParser()) {
    wait = ivo_response_add_win32_event(responseLoop, ReadCallback, connection, event, 0);
    if (!wait) ReportError(kWaitNotAdded);
  } else {
    ReportOwnError(kWaitNotAdded, kNoConnectionMemory);
  }
  if (!wait) {
    delete connection;  // owns neither socket nor event yet
    ivo_event_close(event);
    closesocket(accepted);
    return;
  }
  connection->socket = accepted;
  connection->event = event;
  connection->owner = this;
  connection->waitObject = wait;
  if (!AddConnection(connection)) {
    ReportOwnError(kWaitNotAdded, kNoConnectionMemory);
    ivo_response_remove_wait_object(wait);
    delete connection;  // closes the socket and the event
  }
}

bool CTcpServer::AddConnection(CTcpConnection *connection) {
  try {
    connections.push_back(connection);
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

// ---- reading ----

int CTcpServer::ReadCallback(void *arg) {
  auto *connection = static_cast<CTcpConnection *>(arg);
  return static_cast<CTcpServer *>(connection->owner)->OnRead(connection);
}

int CTcpServer::OnRead(CTcpConnection *connection) {
  // The owner may delete the server from its notify or error callback, and
  // a flush made from there may remove this connection: both live until
  // the guards go.
  CDestructionGuard serverGuard(this);
  CDestructionGuard connectionGuard(connection);
  if (!connection->alive) return 0;
  ProcessInput(connection);
  if (IsDestroyRequested()) return 0;  // deleted from an error callback: no more calls
  return notifyCallback(notifyData);
}

// A read that found the socket empty ends the reading: the read after it
// would only block, and on a round trip it would stand between the message
// and the owner. Its recv re-enabled FD_READ, so bytes that come later raise
// the event again.
void CTcpServer::ProcessInput(CTcpConnection *connection) {
  for (int reads = 0; reads < kReadsPerEvent && connection->Receive(); ++reads) {
    while (connection->hasData) {
      // The queue copies the message before the next read reuses the buffer.
      if (connection->ProcessBuffer()) queue->AddMessage(connection->GetMessage(), connection->GetMessageSize());
    }
    if (connection->LastReadDrained()) break;
  }
  if (!connection->alive) RemoveConnection(connection);
}

void CTcpServer::RemoveConnection(CTcpConnection *connection) {
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (*it != connection) continue;
    if (connection->waitObject) ivo_response_remove_wait_object(connection->waitObject);
    connection->waitObject = nullptr;
    connections.erase(it);
    connection->RequestDestruction();  // later when a read or flush still holds it
    return;
  }
}

void CTcpServer::Flush() {
  if (flushing) return;  // a flush started from inside a flush
  CDestructionGuard serverGuard(this);
  if (connections.empty()) return;
  flushing = 1;
  std::size_t remembered = connections.size();
  for (std::size_t i = 0; i < connections.size(); ++i) {
    CTcpConnection *connection = connections[i];
    if (!connection || connection->isListener) continue;
    CDestructionGuard connectionGuard(connection);
    ProcessInput(connection);
    if (connections.size() < remembered) {
      --i;  // the entry that moved into this place comes next
      remembered = connections.size();
    }
  }
  flushing = 0;
}
