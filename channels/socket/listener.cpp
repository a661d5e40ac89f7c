/*
 * Opens a server's listening socket, wraps it in a pseudo-connection watched by the response loop,
 * and accepts clients from it. The socket from open_listening_socket goes to make_listener, which
 * takes it over only on success. CAcceptor::Pass then draws connections through accept_connection
 * and hands a failed accept to AfterFailure, which decides between waiting for the next event and
 * starting a retry timer.
 */
#include "socket/listener.h"

#include <algorithm>

#include "platform/last_error.h"
#include "runtime/conduo_context.h"
#include "socket/server_address.h"
#include "socket/tcp_connection.h"

namespace {

constexpr int kSocketFailed = -59986;
constexpr int kBindFailed = -59961;
constexpr int kSetSockOptFailed = -59949;
constexpr int kEventSelectFailed = -59922;
constexpr int kEventNotCreated = -59924;
constexpr int kWaitNotAdded = -59914;
constexpr int kWouldBlock = 10035;
constexpr int kFirstRetryMs = 100;
constexpr int kLastRetryMs = 1600;

// Closes the socket and keeps the error of the call that failed.
SOCKET give_up(SOCKET s, int code, int *failedCode) {
  // Read before closesocket, which can set an error of its own.
  const int error = WSAGetLastError();
  closesocket(s);
  WSASetLastError(error);
  *failedCode = code;
  return INVALID_SOCKET;
}

}  // namespace

SOCKET open_listening_socket(int port, int backlog, const linger *lingerOption, int *failedCode) {
  SOCKET s = sock_socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    *failedCode = kSocketFailed;
    return INVALID_SOCKET;
  }
  int reuse = 1;
  sock_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (bind_all_interfaces(s, port) < 0) return give_up(s, kBindFailed, failedCode);
  if (lingerOption && sock_setsockopt(s, SOL_SOCKET, SO_LINGER, lingerOption, sizeof *lingerOption) != 0)
    return give_up(s, kSetSockOptFailed, failedCode);
  sock_listen(s, backlog);
  // A pass accepts until the queue is empty; on a blocking socket that last accept would stall the
  // loop's thread.
  unsigned long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  return s;
}

CTcpConnection *make_listener(SOCKET listening, unsigned flags, ivo_response_loop_t *loop,
                              response_loop_callback_t onAccept, void *arg, CPfChanServer *owner,
                              ListenerFailure *failure) {
  ivo_event_t *event = ivo_event_create(0, 0);
  if (!event) {
    *failure = {kEventNotCreated, true, nullptr};
    return nullptr;
  }
  if (WSAEventSelect(listening, event, FD_ACCEPT) != 0) {
    *failure = {kEventSelectFailed, true, nullptr};
    const int error = WSAGetLastError();
    ivo_event_close(event);  // ends the selection
    WSASetLastError(error);
    return nullptr;
  }
  auto *listener = new CTcpConnection(flags, 1);
  ivo_response_handle_t wait = nullptr;
  if (!listener || !listener->HasParser()) {
    *failure = {kWaitNotAdded, false, "no memory for the connection"};
  } else {
    wait = ivo_response_add_win32_event(loop, onAccept, arg, event, 0);
    if (!wait) *failure = {kWaitNotAdded, true, nullptr};
  }
  if (!wait) {
    delete listener;  // owns nothing yet
    ivo_event_close(event);
    return nullptr;
  }
  // Ownership passes only here, after every step that can fail, so the delete above leaves the
  // listening socket open for the caller.
  listener->socket = listening;
  listener->event = event;
  listener->owner = owner;
  listener->waitObject = wait;
  return listener;
}

SOCKET accept_connection(SOCKET listening) {
  SOCKET accepted = sock_accept(listening, nullptr, nullptr);
  if (accepted == INVALID_SOCKET) return INVALID_SOCKET;
  int receiveBuffer = g_settings.tcpBufferSize;
  sock_setsockopt(accepted, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  return accepted;
}

// Defined here because the header only forward-declares CTcpConnection, so the Pass template
// cannot read the field itself.
SOCKET CAcceptor::ListeningSocket(const CTcpConnection *listener) { return listener->socket; }

bool CAcceptor::AfterFailure(CTcpConnection *listener, int accepted) {
  const int error = WSAGetLastError();
  if (error == kWouldBlock) return accepted > 0;  // the queue is empty: FD_ACCEPT is armed again
  if (!sock_accept_lacked_resources(error)) return false;
  // Pass resets delayMs to 0 after a successful accept, so a new shortage starts at 100; 800 gives
  // 1600, and 1600 stays there, as min(3200, 1600).
  delayMs = delayMs ? std::min(2 * delayMs, kLastRetryMs) : kFirstRetryMs;
  retry = ivo_response_add_timer(loop, onAccept, owner, delayMs, 0);
  // Without a timer, only selecting anew arms the listener: better a loop
  // that spins until descriptors come back than one that never accepts.
  if (!retry) WSAEventSelect(listener->socket, listener->event, FD_ACCEPT);
  // Adding the timer or selecting anew may have changed the last error, which the owner traces.
  WSASetLastError(error);
  return false;
}

void CAcceptor::StopRetry() {
  if (retry) ivo_response_remove_wait_object(retry);
  // Cleared so that a later pass or the destructor does not remove the same handle twice.
  retry = nullptr;
}
