// The listening side of the TCP and full-duplex servers: the listening
// socket, and the pseudo-connection that owns it with its accept event
// watched by the server's loop.
#pragma once

#include <sys/socket.h>

#include <conduo/response_loop.h>

#include "platform/sockets.h"

class CPfChanServer;
class CTcpConnection;

// A stream socket listening on `port` of every local interface with
// `backlog`, non-blocking, with SO_REUSEADDR (a restarted server gets its
// port back while connections of its predecessor linger; a port another
// listener holds stays refused) and `lingerOption` when given. On failure
// INVALID_SOCKET, nothing left open, and *failedCode -59986 (socket),
// -59961 (bind) or -59949 (SO_LINGER) with the failed call's error as the
// thread's last error.
SOCKET open_listening_socket(int port, int backlog, const linger *lingerOption, int *failedCode);

// Why make_listener failed: the code to report, whether the thread's last
// error belongs to it, and the insert when there is one.
struct ListenerFailure {
  int code = 0;
  bool systemError = false;
  const char *insert = nullptr;
};

// The pseudo-connection (isListener 1, `flags` as for the server's
// connections, owned by `owner`) of `listening`: FD_ACCEPT is selected on
// an event of its own, which `loop` watches with `onAccept(arg)`. From
// then on it owns the socket, the event and the wait. NULL on failure
// (-59924 no event, -59922 the selection, -59914 no memory or no wait),
// with nothing of it left and the socket the caller's.
CTcpConnection *make_listener(SOCKET listening, unsigned flags, ivo_response_loop_t *loop,
                              response_loop_callback_t onAccept, void *arg, CPfChanServer *owner,
                              ListenerFailure *failure);

// The next connection of `listening`, with SO_RCVBUF at the process
// setting tcp_buffer_size; INVALID_SOCKET when there is none.
SOCKET accept_connection(SOCKET listening);

// The accepting of a server, one pass per wake-up of its listener (the
// accept event, or the retry timer): up to kBatch waiting connections, so
// that a crowd of clients neither overflows the listen queue nor waits for
// one wake-up each. An accept that fails for want of descriptors or memory
// leaves the listener unrecorded (recorded again at once, it would spin the
// loop): a timer runs the owner's accept callback again after 100 ms, then
// twice as long each time up to 1.6 s, until an accept succeeds; the
// connection waits in the listen queue meanwhile.
class CAcceptor {
 public:
  static constexpr int kBatch = 16;

  // `onAccept(owner)`: the owner's accept callback, which makes a pass.
  CAcceptor(ivo_response_loop_t *loop, response_loop_callback_t onAccept, void *owner)
      : loop(loop), onAccept(onAccept), owner(owner) {}
  ~CAcceptor() { StopRetry(); }
  CAcceptor(const CAcceptor &) = delete;
  CAcceptor &operator=(const CAcceptor &) = delete;

  // One pass over the listener pseudo-connection `listener`: each accepted
  // socket goes to `take(socket)`, which owns it from then on and returns
  // false to end the pass (its server is being deleted). Returns false when
  // an accept failed otherwise than for want of a waiting connection, with
  // the thread's last error set (the owner traces it).
  template <typename Take>
  bool Pass(CTcpConnection *listener, Take take) {
    StopRetry();  // this pass takes the place of a pending retry
    for (int n = 0; n < kBatch; ++n) {
      SOCKET accepted = accept_connection(ListeningSocket(listener));
      if (accepted == INVALID_SOCKET) return AfterFailure(listener, n);
      delayMs = 0;
      if (!take(accepted)) break;
    }
    return true;
  }

 private:
  static SOCKET ListeningSocket(const CTcpConnection *listener);
  bool AfterFailure(CTcpConnection *listener, int accepted);
  void StopRetry();

  ivo_response_loop_t *loop;
  response_loop_callback_t onAccept;
  void *owner;
  ivo_response_handle_t retry = nullptr;
  int delayMs = 0;  // of the last retry; 0 after an accept succeeded
};
