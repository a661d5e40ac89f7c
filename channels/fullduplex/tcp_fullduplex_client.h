// CTcpFullDuplexClient: the synchronous client end of channel type 8, in
// either client role of a full-duplex conversation.
//
// - Primary client (server state 2, from a primary server's info string):
//   connects to the server, enters its socket's associator in the thread
//   channel table under its converted connection string, and sends the
//   hello (a fresh uuid and '0'); the secondary server that this thread
//   makes later with the same string reads the far side's answers on that
//   socket. The socket is the client's: its destructor closes it.
// - Secondary client (server state 4, from a secondary server's info
//   string): writes on the connection that a primary server of this thread
//   accepted from the client whose hello carried `guid_identifier`. The
//   socket stays the server's.
// - Any other state: no socket; every post fails.
//
// A post sends the whole frame before it returns, waiting while the socket
// is full. The client never reads. It is also the base of the asynchronous
// client, which replaces Connect, SetSocket, SendHello and the posting.
// Used on the thread that opened it.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <conduo/command_analyzer.h>

#include "platform/sockets.h"
#include "runtime/pf_chan_client.h"

class CSocketAssociator;

class CTcpFullDuplexClient : public CPfChanClient {
 public:
  static constexpr int kPrimaryClient = 2;
  static constexpr int kSecondaryClient = 4;

  CTcpFullDuplexClient(const CConduoCommandAnalyzer &analyzer, void *errorData, conduo_error_callback_t errorCallback);
  // Clears the notification; a primary client closes its socket unless a
  // server connection already did, without waiting for a peer that does
  // not read (what the socket took still goes, in the background); the
  // associator's share is given back.
  ~CTcpFullDuplexClient() override;

  // The factory's connect step, which takes the role; a failure has been
  // reported when it leaves through CPfChanException.
  void ConnectToServer(const CConduoCommandAnalyzer &analyzer);

  // The client can no longer be found in the thread channel table from now
  // on, although it is destroyed only when its use ends.
  void OnDelayedDestruction() override;

  // One frame: the total length, then the parts from the last to the first.
  // 0; -59977 when the connection is gone or a send failed (reported,
  // refined by the socket error); -300, with nothing sent, for parts that
  // cannot make a frame and for an empty message (no parts, or only empty
  // ones), since the server drops the connection that carries a frame of
  // length 0. `flags` is not used.
  int PostMessage(int flags, int count, const int *lengths, const void *const *buffers) override;
  // One frame of one part; sends nothing (0) for no data or a length of 0
  // or less.
  int SendData(const void *data, int length) override;
  // Called with (data, 1) when a server connection on the shared socket
  // closes; 0.
  int RegisterNotification(conduo_client_notification_t callback, void *data) override;

  virtual void SetSocket(SOCKET s);
  virtual void SendHello();
  // Connects `socket` to the address, blocking.
  virtual void Connect(sockaddr_in address);

  // The associator of the shared socket (NULL without a role), for the
  // channels that run their own handshakes on it.
  CSocketAssociator *GetAssociator() const { return associator; }
  int Role() const { return role; }

 protected:
  [[noreturn]] void Fail(int code, bool ownError, const char *insert = nullptr);
  // Sends every byte of the buffers (they are advanced past what was sent),
  // through the associator's SSL session when it runs one, waiting while
  // the socket is full. 0, or -59977 (reported).
  int SendAll(iovec *buffers, int count);
  // The uuid of a fresh hello, or NULL after reporting -59869.
  char *NewHelloUuid();

  SOCKET socket = INVALID_SOCKET;
  int tunnelMode = 0;
  int httpMode = 0;
  int role = 0;
  CSocketAssociator *associator = nullptr;  // shared

 private:
  void ResolveAndConnect(const CConduoCommandAnalyzer &analyzer);
  void RegisterConnectionString(const char *key);
  void ReleaseAssociator();
  int SendBuffers(iovec *buffers, int count);
  int SendThroughSsl(iovec *buffers, int count);
  int WaitWritable();
};
