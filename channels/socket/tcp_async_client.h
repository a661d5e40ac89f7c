// CTcpAsyncClient: the client end of channel type 0 for owners that must
// never block. It connects without waiting and tells the owner through the
// connect callback (1 connected, 2 queue drained, 4 failed); it sends with
// non-blocking sends, and keeps what the socket did not take in a queue
// that it empties whenever the socket takes bytes again. Everything after
// construction runs on the creating thread's loop; posts come from that
// thread too (the queue takes no lock). It never reads from its socket.
//
// Queue modes, by the bit of value 1 of the flags: Enable Queue (a post
// while messages wait is queued behind them) or Disable Queue (such a post
// is refused with -700, and event 2 follows once the queue has drained).
#pragma once

#include <cstddef>

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "socket/queued_message.h"
#include "socket/tcp_client.h"

class CTcpAsyncClient : public CTcpClient {
 public:
  // Reports -59997 (no loop on the thread) or -59924 (no event for the
  // write watch) and throws CPfChanException.
  CTcpAsyncClient(const CConduoCommandAnalyzer &analyzer, void *errorData, conduo_error_callback_t errorCallback,
                  void *connectData, conduo_connect_callback_t connectCallback, int flags);
  // Frees every queued message unsent.
  ~CTcpAsyncClient() override;

  // One frame of the parts, the last part first, sent now as far as the
  // socket takes it; the rest is copied into the queue. 0 when sent or
  // queued; -59929 before the connection is up (reported); -700 in Disable
  // Queue mode while messages wait; -59977 when a send failed (reported;
  // the rest stays queued); -1 when sending from the queue failed; -59914
  // when the loop refused the write watch (reported; the message stays
  // queued; -59922 when the socket refused it); -300 for parts that cannot
  // make a frame. `flags` is not used.
  //
  // Once the connection is gone for good (reset, aborted, timed out, shut,
  // or ended by the server) the queue is dropped and its loss reported
  // once; from then on every post returns -59977 at once, reports nothing
  // and copies nothing, in both queue modes.
  int PostMessage(int flags, int count, const int *lengths, const void *const *buffers) override;
  int PostCheckedMessage(int flags, int count, const int *lengths, const void *const *buffers,
                         int32_t total) override;

  // Starts the connect without waiting; its end comes to ConnectCallback.
  void Connect(sockaddr_in address) override;

  // Loop callbacks, with the client as argument; both return 0.
  static int ConnectCallback(void *client);
  static int SendCallback(void *client);

  // Messages, or rests of messages, waiting in the queue, and their bytes.
  std::size_t QueuedMessages() const { return queue.Size(); }
  std::size_t QueuedBytes() const { return queue.UnsentBytes(); }
  // The event of the write watch.
  ivo_event_t *WriteEvent() const { return writeEvent; }

 private:
  // PostMessage once the connection is up and the parts make a frame.
  int PostFrame(int count, const int *lengths, const void *const *buffers, int32_t total);
  void OnConnect();
  // Sends the buffers, advancing them, until all went, the socket would
  // block or a send failed: 0, -600 (would block) or -59977 (reported).
  // `sent`: the bytes sent, in every case. Reports nothing: the caller
  // first puts its queue in order, then reports with the error it kept.
  int SendAllNonBlocking(iovec *buffers, int count, std::size_t *sent);
  // Queues the parts top .. 0 of a frame (part `count` is the length field)
  // with `sent` bytes of part top gone; makes the write watch if there is
  // none. 0, or the reported failure.
  int Enqueue(int count, const int *lengths, const void *const *buffers, const char *prefix, int top, int sent);
  int WatchWrites();
  // Sends from the queue while the socket takes bytes: 0, or -1 after a
  // send failed.
  int SendFromQueue();
  void LoseConnection(int error);
  void Tell(int event);

  int connected = 0;
  bool gone = false;  // the connection died for good: posts fail with -59977
  void *connectData;
  conduo_connect_callback_t connectCallback;
  CQueuedMessageList queue;
  int enableQueue;
  int notifyWhenDrained = 0;
  ivo_event_t *writeEvent = nullptr;
  // The connect watch until the connection is up, then the write watch
  // (made with the first queued message and kept while the client lives).
  ivo_response_handle_t waitObject = nullptr;
};
