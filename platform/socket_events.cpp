// WSAEventSelect over epoll, with Winsock's re-enabling rules.
//
// Each socket that is selected, watched for its connect, or in a
// non-blocking connect has a record, found by descriptor in a two-level
// table. A selected socket whose event is watched by a loop is itself in
// that loop's epoll set (one descriptor watch per socket), so a socket that
// becomes ready costs one wake-up, and the event's callback runs from it
// directly.
//
// Level-triggered epoll reports a condition for as long as it holds, while
// Winsock records an event once and then waits for the call that re-enables
// it. So the epoll interest of a socket is exactly the set of its events
// that are enabled now: recording an event takes its condition out of the
// interest, the re-enabling call puts it back. A recv made inside the
// callback re-enables FD_READ before the interest is looked at again, so the
// usual read costs no epoll_ctl at all. A socket whose peer has gone (HUP
// or ERR, which epoll reports whatever the interest) and that has nothing
// left to record leaves the epoll set until something is re-enabled: no
// always-writable socket, failed connect or closed peer wakes the loop
// again and again.
//
// What is recorded, armed and handed to recv and send is decided by the
// record's SocketEventState alone (socket_event_state.h); this file makes
// the system calls around it and ties the socket to its loop.

#include "socket_events.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "event.h"
#include "last_error.h"
#include "loop_internal.h"
#include "socket_event_state.h"
#include "sockets.h"

namespace {

using Life = SocketEventState::Life;
using Kind = SocketEventState::Kind;

constexpr long kAllEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

struct ConnectWatch;

}  // namespace

struct net_socket {
  int fd = -1;
  ino_t inode = 0;  // the socket's identity, to tell a reused descriptor number from this socket
  bool nonblocking = false;
  bool inDispatch = false;  // its readiness callback is running
  bool closed = false;      // closed during that callback: freed after it
  SocketEventState state;

  // The event of the selection (none while nothing is selected).
  ivo_event *event = nullptr;
  net_socket *prevOnEvent = nullptr;
  net_socket *nextOnEvent = nullptr;

  // The loop's connect watch (ivo_response_add_win32_socket).
  ivo_response_handle_t connectWatch = nullptr;
  ConnectWatch *watchState = nullptr;
  bool watchFired = false;

  // The loop that watches the descriptor, and its watch.
  ivo_response_loop_t *loop = nullptr;
  ivo_response_handle_t fdWatch = nullptr;
};

namespace {

struct ConnectWatch {
  net_socket *socket;  // NULL once the socket was closed
};

// Descriptor table: 1024 pages of 1024 records, pages made on demand and
// kept for the life of the process; lookups take no lock.
constexpr unsigned kPageBits = 10;
constexpr unsigned kPageSize = 1u << kPageBits;
constexpr unsigned kPages = 1024;
std::atomic<std::atomic<net_socket *> *> g_pages[kPages];

std::atomic<net_socket *> *slot_of(int fd, bool create) {
  if (fd < 0) return nullptr;
  unsigned page = static_cast<unsigned>(fd) >> kPageBits;
  if (page >= kPages) return nullptr;
  std::atomic<net_socket *> *entries = g_pages[page].load(std::memory_order_acquire);
  if (!entries) {
    if (!create) return nullptr;
    auto *fresh = new (std::nothrow) std::atomic<net_socket *>[kPageSize]();
    if (!fresh) return nullptr;
    if (g_pages[page].compare_exchange_strong(entries, fresh, std::memory_order_acq_rel)) {
      entries = fresh;
    } else {
      delete[] fresh;  // another thread made it first
    }
  }
  return &entries[static_cast<unsigned>(fd) & (kPageSize - 1)];
}

bool error_of_errno(int error) {
  WSASetLastError(winsock_error_from_errno(error));
  return false;
}

// The error a connection's end leaves for its next recv or send. A reset
// that comes after the peer's FIN leaves EPIPE in the kernel; to the
// reader it is a reset like any other, as Winsock has it.
int connection_error(int error) { return winsock_error_from_errno(error == EPIPE ? ECONNRESET : error); }

// The record of `fd`, made when missing; NULL (last error set) when the
// descriptor is no socket or no memory is left.
net_socket *record_of(int fd) {
  std::atomic<net_socket *> *slot = slot_of(fd, true);
  if (!slot) {
    WSASetLastError(fd < 0 ? 10038 : 10055);
    return nullptr;
  }
  if (net_socket *existing = slot->load(std::memory_order_acquire)) return existing;
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
    error_of_errno(errno == EBADF ? ENOTSOCK : errno);
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  auto *s = new (std::nothrow) net_socket;
  if (!s) {
    WSASetLastError(10055);
    return nullptr;
  }
  s->fd = fd;
  struct stat status;
  if (fstat(fd, &status) == 0) s->inode = status.st_ino;
  s->nonblocking = flags >= 0 && (flags & O_NONBLOCK);
  if (type != SOCK_STREAM) {
    s->state = SocketEventState(Kind::Datagram);
  } else {
    int accepting = 0;
    length = sizeof accepting;
    sockaddr_storage peer;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting) {
      s->state = SocketEventState(Kind::Listener);
    } else if (length = sizeof peer, getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0) {
      s->state = SocketEventState(Kind::Stream, Life::Open);  // accepted, or connected before
    } else {
      // A connection reset before anyone looked at the socket has no peer
      // any more, but its error waits: it was connected, and the bytes it
      // received, its end and its error are still to be recorded and read.
      int error = 0;
      length = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error)
        s->state = SocketEventState(Kind::Stream, Life::Open, connection_error(error));
    }
  }
  slot->store(s, std::memory_order_release);
  return s;
}

bool selection_bound(const net_socket *s) { return s->state.selected() && s->event->waits; }

// The epoll conditions of the events that may be recorded now. `bound`:
// only what a loop would report through the event (descriptor watch);
// otherwise everything selected (WSAEnumNetworkEvents looking for itself).
uint32_t interest_of(const net_socket *s, bool bound) {
  if (s->state.resting()) return 0;
  uint32_t events = !bound || selection_bound(s) ? s->state.Interest() : 0;
  if (s->connectWatch && !s->watchFired) events |= EPOLLOUT;
  return events;
}

void on_ready(void *context, uint32_t events);

void fd_watch_detached(void *context, ivo_response_handle_t wait) {
  auto *s = static_cast<net_socket *>(context);
  if (s->fdWatch != wait) return;  // our own removal
  s->fdWatch = nullptr;
  s->loop = nullptr;
}

void leave_loop(net_socket *s) {
  ivo_response_handle_t wait = s->fdWatch;
  s->fdWatch = nullptr;
  s->loop = nullptr;
  if (wait) ivo_response_remove_wait_object(wait);
}

// Brings the socket's loop and epoll interest in line with its state; a
// system call only when something changed. False when the loop could not
// take the socket.
bool reconcile(net_socket *s) {
  if (s->closed) return true;
  ivo_response_loop_t *loop = nullptr;
  if (selection_bound(s)) {
    loop = loop_of_wait(s->event->waits);
  } else if (s->connectWatch) {
    loop = loop_of_wait(s->connectWatch);
  }
  if (loop != s->loop) {
    leave_loop(s);
    if (loop) {
      s->fdWatch = loop_add_fd_watch(loop, s->fd, 0, on_ready, s, fd_watch_detached);
      if (!s->fdWatch) return false;
      s->loop = loop;
    }
  }
  return !s->fdWatch || loop_modify_fd_watch(s->fdWatch, interest_of(s, true)) == 0;
}

// Ends a connect attempt with the socket's error; `probing`: the attempt was
// not started through sock_connect, so a socket without a peer has not
// started one. Returns the events recorded.
long finish_connect(net_socket *s, bool probing) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (!error && probing) {
    sockaddr_storage peer;
    length = sizeof peer;
    if (getpeername(s->fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) return 0;  // still idle
  }
  // The connect watch's owner enumerates the socket's events afterwards.
  return s->state.ConnectEnded(winsock_error_from_errno(error), s->connectWatch != nullptr);
}

// Records what the reported epoll events mean for the socket. Sets
// *watchDue when the connect watch is to be called; returns the events
// recorded.
long note(net_socket *s, uint32_t events, bool *watchDue) {
  const Life before = s->state.life();
  long now = 0;
  if (before == Life::Connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    now = finish_connect(s, false);
  } else if (before == Life::Idle && s->connectWatch && !s->watchFired) {
    now = finish_connect(s, true);
  }
  const Life after = s->state.life();
  if (after == Life::Open && before != Life::Open) {
    // Only the connect was watched until now: what else holds already
    // (data that came at once) belongs to the same wake-up.
    pollfd p{s->fd, static_cast<short>(interest_of(s, false)), 0};
    if (p.events && poll(&p, 1, 0) == 1) events |= static_cast<uint32_t>(p.revents);
  }
  if (s->connectWatch && !s->watchFired && (after == Life::Open || after == Life::Failed)) {
    s->watchFired = true;
    *watchDue = true;
  }
  // A reset or an ICMP error: taken now, so that it stops waking the loop;
  // the state hands it out in its place among the socket's bytes.
  int error = 0;
  if ((events & EPOLLERR) && s->state.TakesSocketErrors()) {
    socklen_t length = sizeof error;
    if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = 0;
    if (error) error = connection_error(error);
  }
  return now | s->state.Observe(events, error);
}

// The descriptor watch reported the socket ready.
void on_ready(void *context, uint32_t events) {
  auto *s = static_cast<net_socket *>(context);
  bool watchDue = false;
  long now = note(s, events, &watchDue);
  // As in Winsock, every recording signals the event, also of an event
  // that is still in the record because nobody has taken it (a reader that
  // only calls recv, re-enabling FD_READ, is woken for the next data).
  bool eventDue = (now & s->state.selected()) != 0;
  if (!eventDue && !watchDue && (events & (EPOLLHUP | EPOLLERR))) s->state.Rest();

  s->inDispatch = true;
  if (eventDue && selection_bound(s)) loop_fire_wait(s->event->waits);
  if (watchDue && !s->closed && s->connectWatch) loop_fire_wait(s->connectWatch);
  s->inDispatch = false;
  if (s->closed) {
    delete s;
    return;
  }
  reconcile(s);
}

void link_to_event(net_socket *s, ivo_event *event) {
  s->event = event;
  s->prevOnEvent = nullptr;
  s->nextOnEvent = event->sockets;
  if (event->sockets) event->sockets->prevOnEvent = s;
  event->sockets = s;
}

void unlink_from_event(net_socket *s) {
  if (!s->event) return;
  if (s->prevOnEvent) {
    s->prevOnEvent->nextOnEvent = s->nextOnEvent;
  } else {
    s->event->sockets = s->nextOnEvent;
  }
  if (s->nextOnEvent) s->nextOnEvent->prevOnEvent = s->prevOnEvent;
  s->event = nullptr;
  s->prevOnEvent = s->nextOnEvent = nullptr;
}

void connect_watch_detached(void *context, ivo_response_handle_t) {
  auto *watch = static_cast<ConnectWatch *>(context);
  if (net_socket *s = watch->socket) {
    s->connectWatch = nullptr;
    s->watchState = nullptr;
    reconcile(s);
  }
  delete watch;
}

}  // namespace

net_socket *net_find(int fd) {
  std::atomic<net_socket *> *slot = slot_of(fd, false);
  return slot ? slot->load(std::memory_order_acquire) : nullptr;
}

void net_new_descriptor(int fd) {
  if (net_find(fd)) net_forget(fd);
}

void net_forget(int fd) {
  std::atomic<net_socket *> *slot = slot_of(fd, false);
  net_socket *s = slot ? slot->exchange(nullptr, std::memory_order_acq_rel) : nullptr;
  if (!s) return;
  unlink_from_event(s);
  if (s->watchState) s->watchState->socket = nullptr;  // the watch stays its owner's to remove
  s->connectWatch = nullptr;
  s->watchState = nullptr;
  leave_loop(s);
  s->closed = true;
  if (!s->inDispatch) delete s;
}

int net_error_before_recv(net_socket *s) { return s->state.ErrorBeforeRecv(); }

int net_after_recv(net_socket *s, bool endOfStream, bool wouldBlock, bool peek) {
  SocketEventState::RecvVerdict verdict = s->state.AfterRecv(endOfStream, wouldBlock, peek);
  if (verdict.interestMoved && !s->inDispatch) reconcile(s);
  return verdict.error;
}

int net_error_before_send(net_socket *s) { return s->state.ErrorBeforeSend(); }

void net_after_send_would_block(net_socket *s) {
  if (s->state.AfterBlockedSend() && !s->inDispatch) reconcile(s);
}

void net_after_accept(net_socket *s, bool rearm) {
  if (s->state.AfterAccept(rearm) && !s->inDispatch) reconcile(s);
}

void net_after_connect(int fd, bool inProgress) {
  // A connect that succeeded at once on a watched or selected socket is
  // taken up as one in progress: the next look at the socket finds it
  // complete and records FD_CONNECT, as Winsock does.
  net_socket *s = inProgress ? record_of(fd) : net_find(fd);
  if (!s) return;
  s->state.ConnectStarted();
  s->watchFired = false;
  if (!s->inDispatch) reconcile(s);
}

void net_after_listen(net_socket *s) {
  s->state.Listening();
  if (!s->inDispatch) reconcile(s);
}

int net_set_nonblocking(int fd, bool nonblocking) {
  net_socket *s = net_find(fd);
  if (s) {
    if (!nonblocking && s->state.selected()) return 10022;  // as Winsock: end the selection first
    if (s->nonblocking == nonblocking) return 0;
  }
  int on = nonblocking ? 1 : 0;
  if (ioctl(fd, FIONBIO, &on) != 0) return winsock_error_from_errno(errno == EBADF ? ENOTSOCK : errno);
  if (s) s->nonblocking = nonblocking;
  return 0;
}

bool net_is_nonblocking(net_socket *s) { return s->nonblocking; }

int net_select_conditions(net_socket *s, int conditions, short revents, bool *failedConnect) {
  *failedConnect = false;
  if (s) {
    if (s->state.life() == Life::Connecting && (revents & (POLLOUT | POLLERR | POLLHUP))) finish_connect(s, false);
    if (s->state.life() == Life::Failed) {
      *failedConnect = true;
      return conditions & SELECT_EXCEPT;
    }
    if (s->state.life() == Life::Connecting) return 0;
  }
  int ready = 0;
  if ((conditions & SELECT_READ) && (revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) ready |= SELECT_READ;
  if ((conditions & SELECT_WRITE) && (revents & POLLOUT)) ready |= SELECT_WRITE;
  if ((conditions & SELECT_EXCEPT) && (revents & POLLPRI)) ready |= SELECT_EXCEPT;
  return ready;
}

void socket_events_rehome(ivo_event *event) {
  for (net_socket *s = event->sockets; s; s = s->nextOnEvent) reconcile(s);
}

void socket_events_event_closed(ivo_event *event) {
  while (net_socket *s = event->sockets) {
    unlink_from_event(s);
    s->state.Select(0);
    reconcile(s);
  }
}

int WSAEventSelect(SOCKET fd, ivo_event_t *event, long mask) {
  WSASetLastError(0);
  mask &= kAllEvents;
  if (mask && !event) {
    WSASetLastError(10022);
    return SOCKET_ERROR;
  }
  net_socket *s = mask ? record_of(fd) : net_find(fd);
  if (!s) {
    if (mask) return SOCKET_ERROR;
    return 0;  // nothing was selected
  }
  if (mask && !s->nonblocking) {
    int error = net_set_nonblocking(fd, true);
    if (error) {
      WSASetLastError(error);
      return SOCKET_ERROR;
    }
  }
  ivo_event *target = mask ? event : nullptr;
  if (s->event != target) {
    unlink_from_event(s);
    if (target) link_to_event(s, target);
  }
  s->state.Select(mask);  // the record cleared, every selected event armed again
  if (!s->inDispatch && !reconcile(s)) {
    WSASetLastError(10055);
    return SOCKET_ERROR;
  }
  return 0;
}

int WSAEnumNetworkEvents(SOCKET fd, ivo_event_t *event, WSANETWORKEVENTS *out) {
  WSASetLastError(0);
  if (!out) {
    WSASetLastError(10014);
    return SOCKET_ERROR;
  }
  std::memset(out, 0, sizeof *out);
  net_socket *s = net_find(fd);
  if (!s) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
      error_of_errno(errno == EBADF ? ENOTSOCK : errno);
      return SOCKET_ERROR;
    }
  } else {
    if (!s->fdWatch) {
      // No loop watches the socket: look at it now.
      pollfd p{fd, static_cast<short>(interest_of(s, false)), 0};
      if (p.events && poll(&p, 1, 0) == 1) {
        bool watchDue = false;
        note(s, static_cast<uint32_t>(p.revents), &watchDue);
      }
    }
    out->lNetworkEvents = s->state.Take(out->iErrorCode);
  }
  if (event) ivo_event_reset(event);
  return 0;
}

extern "C" ivo_response_handle_t ivo_response_add_win32_socket(ivo_response_loop_t *loop,
                                                               response_loop_callback_t callback, void *arg,
                                                               int fd, int code, int, int) {
  if (!loop || !callback || code != 6) return nullptr;
  // A program's own socket may have been closed with close(), which the
  // library does not see: a record left by an earlier socket under the same
  // number is not this socket's.
  if (net_socket *known = net_find(fd)) {
    struct stat status;
    if (fstat(fd, &status) == 0 && status.st_ino != known->inode && !known->state.selected() && !known->connectWatch &&
        !known->fdWatch)
      net_forget(fd);
  }
  net_socket *s = record_of(fd);
  if (!s || s->connectWatch || (s->loop && s->loop != loop)) return nullptr;
  if (net_set_nonblocking(fd, true) != 0) return nullptr;
  auto *watch = new (std::nothrow) ConnectWatch{s};
  if (!watch) return nullptr;
  ivo_response_handle_t wait = loop_add_external_wait(loop, callback, arg, connect_watch_detached, watch);
  if (!wait) {
    delete watch;
    return nullptr;
  }
  s->connectWatch = wait;
  s->watchState = watch;
  s->watchFired = false;
  s->state.Wake();
  if (!reconcile(s)) {
    ivo_response_remove_wait_object(wait);  // its detach hook frees the watch
    return nullptr;
  }
  return wait;
}
