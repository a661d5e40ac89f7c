// CTcpServer (channel type 0): listens on a port of all local interfaces,
// accepts any number of clients, reads every connection on the creating
// thread's loop, queues each complete message and calls the owner's notify
// callback after each read event. It never sends anything.
//
// Its info string: server_type 0, the limits when not 0, then server_name,
// server_full_name, server_ip_name and server_port (the port really bound,
// also for a server_port of 0).
#pragma once

#include <vector>

#include <conduo/command_analyzer.h>

#include "platform/sockets.h"
#include "runtime/my_stl_allocator.h"
#include "runtime/pf_chan_server.h"
#include "runtime/received_msg_queue.h"
#include "socket/listener.h"
#include "socket/tcp_connection.h"

class CTcpServer : public CPfChanServer {
 public:
  // The reads one read event (or a flush) makes of one connection at most:
  // data beyond them raises the event again, so the owner hears of what has
  // arrived, and other connections are read, while a client keeps sending.
  static constexpr int kReadsPerEvent = 16;

  // Reports and throws CPfChanException when the listening socket, the
  // queue, the accept event or the info string cannot be made; nothing is
  // left behind then.
  CTcpServer(const CConduoCommandAnalyzer &analyzer, int maxMsgSize, int maxMsgsNum, void *notifyData,
             conduo_notify_callback_t notifyCallback, void *errorData, conduo_error_callback_t errorCallback);
  ~CTcpServer() override;

  int GetNextMessageSize() override { return queue->GetNextMessageSize(); }
  int ReceiveMessageEx(char **data) override { return queue->ReceiveMessageEx(data); }
  int ReceiveMessage(char *buffer, int bufferLength) override { return queue->ReceiveMessage(buffer, bufferLength); }
  // Reads every accepted connection now; calls no notify callback.
  void Flush() override;

  // Loop callbacks: the listening socket's event (the server), and each
  // accepted connection's event (the connection).
  static int AcceptCallback(void *server);
  static int ReadCallback(void *connection);
  // A read event of `connection`: reads, queues, then the notify callback,
  // whose result it returns.
  int OnRead(CTcpConnection *connection);

  // The accepted connections (the listener pseudo-connection not counted).
  int ConnectionCount() const { return connections.empty() ? 0 : static_cast<int>(connections.size()) - 1; }

 private:
  using ConnectionList = std::vector<CTcpConnection *, CStlAllocatorAdapter<CTcpConnection *>>;

  void CreateListenSocket();
  void CreateQueue();
  void RegisterAccept();
  void BuildInfoString();
  // Accepts what waits (a bounded batch), each through AddAccepted.
  void TcpInternalSelectConnectCB();
  void AddAccepted(SOCKET accepted);
  void ProcessInput(CTcpConnection *connection);
  bool AddConnection(CTcpConnection *connection);
  void RemoveConnection(CTcpConnection *connection);
  void Release();
  [[noreturn]] void Fail(int code, const char *insert = nullptr);

  int serverPort;
  SOCKET listenSocket = INVALID_SOCKET;
  CReceivedMsgQueue *queue = nullptr;
  CMyStlAllocator allocator;
  ConnectionList connections;  // the listener pseudo-connection first, then in accept order
  int aborativeClose;
  int flushing = 0;
  CAcceptor acceptor;
};
