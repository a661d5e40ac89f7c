// CTcpFullDuplexServer: the server end of channel type 8, in either server
// role of a full-duplex conversation.
//
// - Primary server (server state 1, the default): listens on server_port
//   of all interfaces, accepts connections, takes the first message of each
//   as its hello (a uuid and '0' or '1'), enters the connection's associator
//   in the thread channel table under that uuid for the secondary client of
//   this thread, starts SSL when the hello asks for it or the connection
//   opens with an SSL handshake, and queues every later message.
// - Secondary server (server state 2, made from the primary server's info
//   string right after the primary client on the same thread): reads what
//   the far process writes back, on the primary client's socket.
// - Any other state: no socket, no connection.
//
// Scrambled bodies (a negative length) are queued as the plain message. The
// owner is told after every read event through its notify callback. All of
// it runs on the creating thread's loop.
#pragma once

#include <vector>

#include <conduo/command_analyzer.h>

#include "platform/sockets.h"
#include "runtime/my_stl_allocator.h"
#include "runtime/pf_chan_server.h"
#include "runtime/received_msg_queue.h"
#include "socket/listener.h"

class CSocketAssociator;
class CTcpConnection;

class CTcpFullDuplexServer : public CPfChanServer {
 public:
  static constexpr int kPrimaryServer = 2;    // the role item of a primary server's info string
  static constexpr int kSecondaryServer = 4;  // ... and of a secondary server's
  // The reads one read event (or a flush) makes of one connection at most:
  // a client that keeps sending neither starves the owner of its notify
  // callback nor the other connections.
  static constexpr int kReadsPerEvent = 16;

  // Reports and throws CPfChanException when a step fails; nothing is left
  // behind then.
  CTcpFullDuplexServer(const CConduoCommandAnalyzer &analyzer, int maxMsgSize, int maxMsgsNum, void *notifyData,
                       conduo_notify_callback_t notifyCallback, void *errorData,
                       conduo_error_callback_t errorCallback);
  ~CTcpFullDuplexServer() override;

  int GetNextMessageSize() override { return queue->GetNextMessageSize(); }
  int ReceiveMessageEx(char **data) override { return queue->ReceiveMessageEx(data); }
  int ReceiveMessage(char *buffer, int bufferLength) override { return queue->ReceiveMessage(buffer, bufferLength); }
  // Reads every connection now; calls no notify callback.
  void Flush() override;
  void OnDelayedDestruction() override { deletionDeferred = true; }

  // Loop callbacks: the accept event (the server); a connection's READ and
  // WRITE_RECV kinds (the connection); its READ and WRITE kinds while an
  // SSL accept is under way (the connection); a connection whose SSL
  // session may hold more than one event's worth (the connection).
  static int TcpInternalSelectConnectCallBack(void *server);
  static int ReadCallback(void *connection);
  static int OnSslAcceptProgress(void *connection);
  static int OnReadAgain(void *connection);

  int Role() const { return role; }
  // The accepted connections of a primary server, or the one connection of
  // a secondary server.
  int ConnectionCount() const;

 private:
  using ConnectionList = std::vector<CTcpConnection *, CStlAllocatorAdapter<CTcpConnection *>>;
  using AssociatorList = std::vector<CSocketAssociator *, CStlAllocatorAdapter<CSocketAssociator *>>;

  void CreateQueue();
  void CreateListenSocket(int port);
  void RegisterAccept();
  void BuildInfoString(int newRole, const char *uuid);
  // Accepts what waits (a bounded batch), each through AddAccepted.
  void Accept();
  void AddAccepted(SOCKET accepted);
  bool AddConnection(CSocketAssociator *associator, int accepted);
  int OnRead(CTcpConnection *connection);
  void ProcessInput(CTcpConnection *connection);
  // What handling one message leaves of the connection: read on, stop
  // reading for this event (an SSL accept is under way), or removed.
  enum class Next { Read, Stop, Removed };
  Next HandleMessage(CTcpConnection *connection);
  Next HandleHello(CTcpConnection *connection, const char *text, int length);
  void RegisterHelloName(const char *text, int n, CSocketAssociator *associator);
  int StartSslAccept(CSocketAssociator *associator, CTcpConnection *connection);
  void SslAcceptStep(CTcpConnection *connection);
  void RemoveConnection(CTcpConnection *connection);
  void ReleaseAssociator(CSocketAssociator *associator);
  void Release();
  [[noreturn]] void Fail(int code, bool ownError, const char *insert = nullptr);

  SOCKET socket = INVALID_SOCKET;  // the listening socket, or the primary client's
  bool ownsSocket = false;          // a listening socket not yet handed to its pseudo-connection
  int httpMode;
  int role = 1;
  CReceivedMsgQueue *queue = nullptr;
  CMyStlAllocator allocator;
  ConnectionList connections;  // a primary server's listener pseudo-connection first
  AssociatorList associators;  // those of which this server holds a share
  char *configurePath;  // owned copy; NULL when the string has none
  bool clientAuthentication = false;
  bool useDefaultConfigurePath;
  int flushing = 0;
  bool deletionDeferred = false;
  CAcceptor acceptor;  // a primary server's
};
