// CFullDuplexTcpAsyncClient: the asynchronous client end of channel type 8,
// in the same roles as the synchronous client, whose class it extends. It
// never blocks the caller: a primary client connects without waiting, runs
// an SSL handshake when asked, sends its hello and tells the owner through
// the connect callback (1 connected, 2 queue drained, 4 failed); a
// secondary client tells of the connection from a timer. Posts go out with
// non-blocking sends, through the connection's SSL session when it runs
// one; what the socket does not take waits in a send queue that the
// thread's loop empties when the socket takes bytes again. Its destructor
// tries, within limits, to send what still waits.
//
// Flags: 1 Enable Queue (a post while messages wait is queued behind them;
// without it such a post is refused with -700, and event 2 follows once the
// queue drained), 2 scramble every body, 4 SSL (primary client).
// Used on the thread that opened it.
#pragma once

#include <cstddef>

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "fullduplex/tcp_fullduplex_client.h"
#include "socket/queued_message.h"
#include "socket/handshake_waits.h"
#include "socket/socket_associator.h"

class CFullDuplexTcpAsyncClient : public CTcpFullDuplexClient {
 public:
  static constexpr int kEnableQueueFlag = 1;
  static constexpr int kScrambleFlag = 2;
  static constexpr int kSslFlag = 4;

  // Reports -59997 and throws CPfChanException when the thread has no loop.
  CFullDuplexTcpAsyncClient(const CConduoCommandAnalyzer &analyzer, void *errorData,
                            conduo_error_callback_t errorCallback, void *connectData,
                            conduo_connect_callback_t connectCallback, int flags);
  // Sends what waits while the socket takes it (within the retry limit),
  // then frees the rest.
  ~CFullDuplexTcpAsyncClient() override;

  // One frame of the parts, the last part first (one scrambled body with
  // flag 2), sent now as far as the socket takes it; the rest is copied
  // into the queue. 0 when sent or queued; -59929 before event 1
  // (reported); -700 in Disable Queue mode while messages wait; -59977
  // when a send failed for want of memory (reported; the rest is queued);
  // -1 when scrambling ran out of memory or sending from the queue failed
  // so; -59912 when the write watch cannot be registered (reported); -300,
  // with nothing sent, for parts that cannot make a frame and for an empty
  // message (no parts, or only empty ones) unless it is scrambled. `flags`
  // is not used.
  //
  // Once the connection is gone for good (reset, aborted, shut, timed out
  // or unreachable, its SSL session failed, or the peer's end seen while
  // messages wait) the queue is dropped and its loss reported once (-59977
  // refined by the error, or -59903 with the SSL error), and every later
  // post returns -59977 at once, reports nothing and copies nothing, in
  // both queue modes; no event 2 follows. A socket that a server end of
  // this thread closed is told the same way, as -59973, and every post
  // returns -800 from then on.
  int PostMessage(int flags, int count, const int *lengths, const void *const *buffers) override;
  int SendData(const void *data, int length) override;

  // The secondary client's socket: event 1 follows from a timer.
  void SetSocket(SOCKET s) override;
  // Nothing until connected: the hello follows the connect (and the SSL
  // handshake).
  void SendHello() override;
  // Starts the connect without waiting; its end comes to OnConnectCallback
  // or OnConnectError.
  void Connect(sockaddr_in address) override;

  // Loop callbacks, with the client as argument; each returns 0.
  static int OnConnectCallback(void *client);
  static int OnConnectError(void *client);
  static int OnSslHandshakeProgress(void *client);
  static int SendCallback(void *client);

  std::size_t QueuedMessages() const { return sendQueue.Size(); }
  // The process's retry limit of the destructor's drain: "max_retries" of
  // the section "FullDuplexTcpAsyncClient" of the settings file, read once;
  // 0 means no limit.
  static int RetryLimit();

 private:
  void OnConnect();
  void StartSsl();
  void SslHandshakeStep();
  // After the handshake (or without one): the hello, then event 1; event 4
  // when the hello cannot go.
  void Established();
  bool SendHelloNow();
  void ConnectError();
  void Tell(int event);
  void KeepNonBlocking();
  // The READ kind taken for the handshake goes back to a server end that
  // held it, or is unregistered: 0, or -1 when an unregistration failed.
  int GiveBackHandshakeKinds();

  int Post(int count, const int *lengths, const void *const *buffers, bool scrambleIt);
  int SendNow(int count, const int *lengths, const void *const *buffers, const char *prefix, int top);
  // Sends the buffers until all went, the socket would block or a send
  // failed: 0, -600 (would block), -59977 (a send failed; the error is
  // kept), -59903 (an SSL write failed), -800 (the connection was
  // closed). `sent`: the bytes sent, in every case. Reports nothing: the
  // caller puts its queue in order first.
  int SendAllNonBlocking(iovec *buffers, int count, std::size_t *sent);
  int Enqueue(int count, const int *lengths, const void *const *buffers, const char *prefix, int top, int sent);
  int WatchWrites();
  int StopWatchingWrites();  // 0, or -1 after reporting a failed unregistration
  // 0, -1 after a send failed for a while (the rest stays queued), or the
  // code of the connection lost.
  int SendFromQueue(bool notify);
  void Drain();
  // Whether the connection ended where no send of ours tells it: the socket
  // closed by a server end of this thread, or the peer's end seen. Loses
  // it then.
  bool EndedUnderQueue();
  // The connection is gone for good: the queue is dropped, the write watch
  // goes, the loss is reported once, and `gone` answers every later post.
  void LoseConnection(int result, int error);

  int sslRequested;
  int connected = 0;
  int gone = 0;  // the connection died for good: what every post returns (-59977, or -800)
  bool handshaking = false;  // the SSL handshake or the hello still runs: the owner's posts wait for event 1
  void *connectData;
  conduo_connect_callback_t connectCallback;
  CQueuedMessageList sendQueue;
  int enableQueue;
  int notifyWhenDrained = 0;
  int scramble;
  char *scratch = nullptr;  // the parts gathered before scrambling; only grows
  int scratchCapacity = 0;
  ivo_response_handle_t connectTimer = nullptr;
  char *configurePath;  // owned copy; NULL when the string has none
  char *sslHost;        // owned copy
  bool useDefaultConfigurePath;
  CHandshakeWaits handshakeWaits;
};
