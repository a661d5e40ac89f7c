#include "fullduplex/tcp_fullduplex_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <new>

#include "config/comm_attributes.h"
#include "fullduplex/channel_table.h"
#include "fullduplex/message_scrambler.h"
#include "platform/last_error.h"
#include "platform/os.h"
#include "runtime/conduo_context.h"
#include "runtime/debug_log.h"
#include "runtime/pf_chan_exception.h"
#include "socket/listener.h"
#include "socket/server_address.h"
#include "socket/socket_associator.h"
#include "socket/tcp_connection.h"

namespace {

constexpr int kFullDuplexType = 8;
constexpr int kPrimaryServerState = 1;
constexpr int kSecondaryServerState = 2;
constexpr unsigned kHttpConnectionFlags = 0x16;
constexpr int kSslServerMode = 2;
constexpr int kHelloNameSize = 1024;

constexpr int kNoChannelTable = -59991;
constexpr int kQueueNotCreated = -59988;
constexpr int kNoAssociatorArray = -59993;
constexpr int kNotInTable = -59989;
constexpr int kWaitNotAdded = -59914;
constexpr int kNoAssociator = -59992;
constexpr int kAssociationFailed = -59912;
constexpr int kWrongMessage = -59965;
constexpr int kSslRequired = -59866;
constexpr int kSslSetUpFailed = -59910;
constexpr int kSslAcceptNotRegistered = -59906;
constexpr int kSslAcceptFailed = -59904;
constexpr int kSslAcceptNotLeft = -59905;

constexpr char kNotRegistered[] = "failed to register socket association.";
constexpr char kNotUnregistered[] = "failed to unregister socket association.";
constexpr char kNoConnectionMemory[] = "no memory for the connection";

}  // namespace

CTcpFullDuplexServer::CTcpFullDuplexServer(const CConduoCommandAnalyzer &analyzer, int maxMsgSize, int maxMsgsNum,
                                           void *notifyData, conduo_notify_callback_t notifyCallback,
                                           void *errorData, conduo_error_callback_t errorCallback)
    : CPfChanServer(kFullDuplexType, maxMsgSize, maxMsgsNum, notifyData, notifyCallback, errorData, errorCallback),
      httpMode(analyzer.IsUnderHttpConfiguration()),
      connections(ConnectionList::allocator_type(&allocator)),
      associators(AssociatorList::allocator_type(&allocator)),
      configurePath(os_strdup(analyzer.GetConfigurePath())),
      useDefaultConfigurePath(analyzer.UseDefaultConfigurePath()),
      acceptor(responseLoop, TcpInternalSelectConnectCallBack, this) {
  if (!channel_table_exists()) Fail(kNoChannelTable, true);
  CreateQueue();
  try {
    associators.reserve(32);
  } catch (const std::bad_alloc &) {
    Fail(kNoAssociatorArray, true);
  }
  const int state = analyzer.GetServerState();
  if (state == kPrimaryServerState) {
    {
      CCommAttributes attributes(configurePath, useDefaultConfigurePath);
      clientAuthentication = attributes.IsClientAuthenticationOn();
      // Unread, the file might have demanded SSL of every client.
      if (attributes.IsRefused()) Fail(kSslSetUpFailed, true, kCommAttributesRefused);
    }
    CreateListenSocket(analyzer.GetServerPortNumber());
    RegisterAccept();
    BuildInfoString(kPrimaryServer, nullptr);
  } else if (state == kSecondaryServerState) {
    const char *key = analyzer.GetConnectionString();
    CSocketAssociator *shared = channel_table_find(key);
    if (!shared) Fail(kNotInTable, true, key);
    associators.push_back(shared);  // room was reserved
    ++shared->shareCount;
    socket = shared->socket;
    AddConnection(shared, 0);  // without it the server goes on reading nothing
    BuildInfoString(kSecondaryServer, shared->helloUuid);
  }
  // Any other state: no socket, no connection.
}

CTcpFullDuplexServer::~CTcpFullDuplexServer() { Release(); }

int CTcpFullDuplexServer::ConnectionCount() const {
  int count = static_cast<int>(connections.size());
  return role == kPrimaryServer && count > 0 ? count - 1 : count;
}

// ---- construction ----

void CTcpFullDuplexServer::CreateQueue() {
  try {
    queue = new CReceivedMsgQueue;
    connections.reserve(8);
  } catch (const CPfChanException &) {
  } catch (const std::bad_alloc &) {
  }
  if (!queue || connections.capacity() == 0) Fail(kQueueNotCreated, true);
}

void CTcpFullDuplexServer::CreateListenSocket(int port) {
  int code = 0;
  socket = open_listening_socket(port, SOMAXCONN, nullptr, &code);
  if (socket == INVALID_SOCKET) Fail(code, false);
  ownsSocket = true;
}

// From here on the listener pseudo-connection owns the socket.
void CTcpFullDuplexServer::RegisterAccept() {
  ListenerFailure failure;
  CTcpConnection *listener = make_listener(socket, httpMode ? kHttpConnectionFlags : 0, responseLoop,
                                           TcpInternalSelectConnectCallBack, this, this, &failure);
  if (!listener) Fail(failure.code, !failure.systemError, failure.insert);
  ownsSocket = false;
  connections.push_back(listener);  // room was reserved with the queue
}

void CTcpFullDuplexServer::BuildInfoString(int newRole, const char *uuid) {
  if (int code = append_server_address(infoString, socket)) Fail(code, false);
  infoString.AddServerFd(newRole);
  if (uuid) infoString.AddGuidIdentifier(uuid);
  role = newRole;
}

// Reports first (the failed call's error refines the code), then undoes
// everything built so far: no loop callback outlives a failed construction.
void CTcpFullDuplexServer::Fail(int code, bool ownError, const char *insert) {
  if (ownError) {
    insert ? ReportOwnError(code, insert) : ReportOwnError(code);
  } else {
    insert ? ReportError(code, insert) : ReportError(code);
  }
  Release();
  throw CPfChanException(code, "");
}

void CTcpFullDuplexServer::Release() {
  // The listener pseudo-connection closes the listening socket and its
  // event; the other connections close their sockets.
  const bool notifyOnClose = IsDestroyRequested() && !deletionDeferred;
  for (CTcpConnection *connection : connections) {
    if (connection->waitObject) ivo_response_remove_wait_object(connection->waitObject);
    connection->waitObject = nullptr;
    CSocketAssociator *shared = connection->associator;
    connection->RequestDestruction();
    // A server deleted outright tells the owner of the client on the same
    // socket that the connection ended; one deleted from inside its own
    // callback does not (the connection's close skips both).
    if (shared && notifyOnClose) shared->Notify();
  }
  connections.clear();
  if (ownsSocket) closesocket(socket);
  ownsSocket = false;
  socket = INVALID_SOCKET;
  for (CSocketAssociator *shared : associators) {
    if (!shared) {
      ReportOwnError(kAssociationFailed, "failed to get socket association object from dynamic array.");
      continue;
    }
    if (shared->Unregister(CSocketAssociator::READ) != 0) ReportError(kAssociationFailed, kNotUnregistered);
    release_associator_share(shared);
  }
  associators.clear();
  delete queue;
  queue = nullptr;
  os_strdup_free(configurePath);
  configurePath = nullptr;
}

// ---- accepting ----

int CTcpFullDuplexServer::TcpInternalSelectConnectCallBack(void *arg) {
  auto *server = static_cast<CTcpFullDuplexServer *>(arg);
  CDestructionGuard guard(server);
  server->Accept();
  return 0;
}

void CTcpFullDuplexServer::Accept() {
  if (acceptor.Pass(connections.front(), [this](SOCKET accepted) {
        AddAccepted(accepted);
        return !IsDestroyRequested();  // deleted from an error callback
      }))
    return;
  conduo_debug_log(this, 5,
                   "%s(%d) TcpInternalSelectConnectCallBack function was called for invalid connection\nGot -1 "
                   "while calling accept function\n",
                   "tcp_fullduplex_server", 355);
}

void CTcpFullDuplexServer::AddAccepted(SOCKET accepted) {
  CSocketAssociator *shared = nullptr;
  try {
    shared = new CSocketAssociator(accepted, responseLoop);
  } catch (const CPfChanException &) {
    shared = nullptr;
  }
  if (shared) {
    try {
      associators.push_back(shared);
    } catch (const std::bad_alloc &) {
      shared->RequestDestruction();
      shared = nullptr;
    }
  }
  if (!shared) {
    ReportOwnError(kNoAssociator);
    closesocket(accepted);
    return;
  }
  ++shared->shareCount;
  if (!AddConnection(shared, 1)) {
    closesocket(accepted);
    ReleaseAssociator(shared);
  }
}

bool CTcpFullDuplexServer::AddConnection(CSocketAssociator *shared, int accepted) {
  auto *connection = new CTcpConnection(httpMode ? kHttpConnectionFlags : 0, 0);
  bool room = false;
  try {
    connections.reserve(connections.size() + 1);
    room = true;
  } catch (const std::bad_alloc &) {
  }
  if (!connection || !connection->HasParser() || !room) {
    delete connection;  // owns no socket yet
    ReportOwnError(kWaitNotAdded, kNoConnectionMemory);
    return false;
  }
  connection->SetAccepted(accepted);
  if (shared->Register(CSocketAssociator::READ, ReadCallback, connection) != 0) {
    ReportError(kAssociationFailed, kNotRegistered);
    delete connection;
    return false;
  }
  connection->socket = shared->socket;
  connection->owner = this;
  connection->SetAssociator(shared);
  connections.push_back(connection);
  return true;
}

// ---- reading ----

int CTcpFullDuplexServer::ReadCallback(void *arg) {
  auto *connection = static_cast<CTcpConnection *>(arg);
  return static_cast<CTcpFullDuplexServer *>(connection->owner)->OnRead(connection);
}

int CTcpFullDuplexServer::OnRead(CTcpConnection *connection) {
  // The owner may delete the server from its notify or error callback, and
  // the connection may be removed while it is read: all three live until
  // the guards go (the connection's first, the server's last).
  CDestructionGuard serverGuard(this);
  CDestructionGuard associatorGuard(connection->associator);
  CDestructionGuard connectionGuard(connection);
  if (!connection->alive) return 0;
  ProcessInput(connection);
  if (IsDestroyRequested()) return 0;  // deleted from an error callback: no more calls
  return notifyCallback(notifyData);
}

// A read of an SSL connection that stopped at the bound: the session may
// hold decrypted bytes that no socket event will announce.
int CTcpFullDuplexServer::OnReadAgain(void *arg) {
  auto *connection = static_cast<CTcpConnection *>(arg);
  ivo_response_remove_wait_object(connection->waitObject);
  connection->waitObject = nullptr;
  return static_cast<CTcpFullDuplexServer *>(connection->owner)->OnRead(connection);
}

void CTcpFullDuplexServer::ProcessInput(CTcpConnection *connection) {
  CSocketAssociator *shared = connection->associator;
  if (shared->HasSsl() && connection->sslWantWrite) {
    shared->Unregister(CSocketAssociator::WRITE_RECV);
    connection->sslWantWrite = 0;
  }
  // Bytes that are no plain hello open an SSL handshake.
  if (connection->firstMessagePending && connection->sslAllowed && role == kPrimaryServer &&
      connection->IsNotPlainFirstMessage()) {
    int started = StartSslAccept(shared, connection);
    if (started < 0) RemoveConnection(connection);
    if (started != 0) return;
    // Done at once: what followed the handshake is read now.
  }

  int reads = 0;
  for (; reads < kReadsPerEvent && connection->Receive(); ++reads) {
    while (connection->hasData) {
      if (!connection->ProcessBuffer()) continue;
      Next next = HandleMessage(connection);
      if (next != Next::Read) return;
    }
    // A plain read that took less than the buffer holds emptied the
    // socket; its recv re-enabled FD_READ for what comes later.
    if (connection->LastReadDrained()) break;
  }
  if (shared->HasSsl() && connection->sslWantWrite &&
      shared->Register(CSocketAssociator::WRITE_RECV, ReadCallback, connection) != 0)
    ReportError(kAssociationFailed, kNotRegistered);
  if (!connection->alive) {
    RemoveConnection(connection);
    return;
  }
  if (reads == kReadsPerEvent && shared->HasSsl() && !connection->waitObject)
    connection->waitObject = ivo_response_add_timer(responseLoop, OnReadAgain, connection, 1, 0);
}

CTcpFullDuplexServer::Next CTcpFullDuplexServer::HandleMessage(CTcpConnection *connection) {
  const char *data = connection->GetMessage();
  int length = connection->GetMessageSize();
  // The length field said 0; a scrambled empty body has a length of its own.
  if (length == 0) {
    ReportOwnError(kWrongMessage, "wrong message");
    RemoveConnection(connection);
    return Next::Removed;
  }
  char *plain = nullptr;
  if (connection->GetMessageFlag()) {
    connection->ClearMessageFlag();
    // Bounded by the frame: a body without its NUL ends with the frame.
    if (!unscramble_bounded(data, length, &plain, &length)) {
      ReportOwnError(kWrongMessage, "no memory for the plain message, closing connection");
      RemoveConnection(connection);
      return Next::Removed;
    }
    data = plain;
  }
  Next next = Next::Read;
  if (connection->firstMessagePending && role == kPrimaryServer) {
    next = HandleHello(connection, data, length);
  } else {
    queue->AddMessage(data, length);  // the queue copies it
  }
  free_scrambled(plain);
  return next;
}

CTcpFullDuplexServer::Next CTcpFullDuplexServer::HandleHello(CTcpConnection *connection, const char *text, int length) {
  connection->firstMessagePending = 0;
  CSocketAssociator *shared = connection->associator;
  if (length <= 0) {
    // Empty once unscrambled: no uuid and no flag to read.
    ReportOwnError(kWrongMessage, "wrong message");
    RemoveConnection(connection);
    return Next::Removed;
  }
  const bool askSsl = text[length - 1] == '1' && connection->sslAllowed;
  RegisterHelloName(text, length - 1, shared);
  if (askSsl) {
    int started = StartSslAccept(shared, connection);
    if (started == 0) return Next::Read;  // read on through SSL
    if (started == 1) return Next::Stop;
    RemoveConnection(connection);
    return Next::Removed;
  }
  // A connection that opened with a handshake already runs SSL.
  if (clientAuthentication && !shared->HasSsl()) {
    ReportOwnError(kSslRequired);
    RemoveConnection(connection);
    return Next::Removed;
  }
  return Next::Read;
}

void CTcpFullDuplexServer::RegisterHelloName(const char *text, int n, CSocketAssociator *shared) {
  char name[kHelloNameSize] = {};
  std::memcpy(name, text, static_cast<std::size_t>(std::min(n, kHelloNameSize - 1)));
  channel_table_add(name, shared);  // without memory the secondary client finds nothing
}

// -1 failure (reported, the caller removes the connection), 0 done, 1 under way.
int CTcpFullDuplexServer::StartSslAccept(CSocketAssociator *shared, CTcpConnection *connection) {
  if (!comm_attributes_is_ssl_on()) {
    conduo_debug_log(this, 5,
                     "SSL connection was not allowed.\n\t-> Reason: SSL mode is disabled in agent configuration\n");
    return -1;
  }
  connection->sslAllowed = 0;  // at most once per connection
  if (shared->InitSsl(kSslServerMode, configurePath, useDefaultConfigurePath) != 0) {
    ReportOwnError(kSslSetUpFailed, shared->GetSslErrorText());
    return -1;
  }
  int result = shared->AcceptSsl();
  if (result == 0) return 0;
  if (result == 1) {
    // The handshake goes on from both kinds; READ takes the new callback.
    if (shared->Register(CSocketAssociator::READ, OnSslAcceptProgress, connection) != 0 ||
        shared->Register(CSocketAssociator::WRITE, OnSslAcceptProgress, connection) != 0) {
      ReportError(kSslAcceptNotRegistered);
      return -1;
    }
    return 1;
  }
  ReportOwnError(kSslAcceptFailed, shared->GetSslErrorText());
  return -1;
}

int CTcpFullDuplexServer::OnSslAcceptProgress(void *arg) {
  auto *connection = static_cast<CTcpConnection *>(arg);
  static_cast<CTcpFullDuplexServer *>(connection->owner)->SslAcceptStep(connection);
  return 0;
}

void CTcpFullDuplexServer::SslAcceptStep(CTcpConnection *connection) {
  CDestructionGuard serverGuard(this);
  CSocketAssociator *shared = connection->associator;
  int result = shared->AcceptSsl();
  if (result == 1) return;  // the next event steps again
  if (result == 0) {
    if (shared->Register(CSocketAssociator::READ, ReadCallback, connection) != 0 ||
        shared->Unregister(CSocketAssociator::WRITE) != 0) {
      ReportError(kSslAcceptNotLeft);
      RemoveConnection(connection);
      return;
    }
    // Records that came with the handshake's last flight may already wait
    // inside the session, where no socket event announces them.
    OnRead(connection);
    return;
  }
  if (shared->Unregister(CSocketAssociator::READ) != 0 || shared->Unregister(CSocketAssociator::WRITE) != 0)
    ReportError(kSslAcceptNotLeft);
  ReportOwnError(kSslAcceptFailed, shared->GetSslErrorText());
  RemoveConnection(connection);
}

// ---- removing ----

void CTcpFullDuplexServer::RemoveConnection(CTcpConnection *connection) {
  auto entry = std::find(connections.begin(), connections.end(), connection);
  if (entry == connections.end()) return;
  CSocketAssociator *shared = connection->associator;
  if (connection->waitObject) ivo_response_remove_wait_object(connection->waitObject);
  connection->waitObject = nullptr;
  connections.erase(entry);
  // Closes the socket unless the associator is detached, and tells the
  // owner of the client on it; later while a read still holds it.
  connection->RequestDestruction();
  if (shared) ReleaseAssociator(shared);
}

void CTcpFullDuplexServer::ReleaseAssociator(CSocketAssociator *shared) {
  auto entry = std::find(associators.begin(), associators.end(), shared);
  if (entry == associators.end()) return;
  associators.erase(entry);
  if (shared->Unregister(CSocketAssociator::READ) != 0) ReportError(kAssociationFailed, kNotUnregistered);
  release_associator_share(shared);
}

void CTcpFullDuplexServer::Flush() {
  if (flushing) return;  // a flush started from inside a flush
  CDestructionGuard serverGuard(this);
  if (connections.empty()) return;
  flushing = 1;
  std::size_t remembered = connections.size();
  for (std::size_t i = 0; i < connections.size(); ++i) {
    CTcpConnection *connection = connections[i];
    if (!connection || connection->isListener) continue;
    CDestructionGuard associatorGuard(connection->associator);
    CDestructionGuard connectionGuard(connection);
    ProcessInput(connection);
    if (connections.size() < remembered) {
      --i;  // the entry that moved into this place comes next
      remembered = connections.size();
    }
  }
  flushing = 0;
}
