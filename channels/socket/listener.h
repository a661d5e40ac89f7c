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
