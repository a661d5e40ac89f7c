#include "sockets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include "last_error.h"
#include "os.h"
#include "socket_events.h"

namespace {

// Takes an errno value. EBADF is turned into ENOTSOCK first, so a closed descriptor reads as "not
// a socket".
int fail(int error) {
  WSASetLastError(winsock_error_from_errno(error == EBADF ? ENOTSOCK : error));
  return SOCKET_ERROR;
}

// For codes that are already Winsock numbers and must not go through the errno mapping.
int fail_wsa(int code) {
  WSASetLastError(code);
  return SOCKET_ERROR;
}

}  // namespace

SOCKET sock_socket(int family, int type, int protocol) {
  WSASetLastError(0);
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return fail(errno);
  net_new_descriptor(fd);
  return fd;
}

int sock_bind(SOCKET s, const sockaddr *address, socklen_t length) {
  WSASetLastError(0);
  return bind(s, address, length) == 0 ? 0 : fail(errno);
}

int sock_listen(SOCKET s, int backlog) {
  WSASetLastError(0);
  if (listen(s, backlog) != 0) return fail(errno);
  // Without a record there is nothing to update: one made later asks the kernel whether the socket
  // is listening.
  if (net_socket *record = net_find(s)) net_after_listen(record);
  return 0;
}

SOCKET sock_accept(SOCKET s, sockaddr *address, socklen_t *length) {
  WSASetLastError(0);
  net_socket *listener = net_find(s);
  bool nonblocking;
  if (listener) {
    nonblocking = net_is_nonblocking(listener);
  } else {
    int flags = fcntl(s, F_GETFL);
    nonblocking = flags >= 0 && (flags & O_NONBLOCK);
  }
  int fd = accept4(s, address, length, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
  int error = errno;
  // An accept re-enables FD_ACCEPT, except one that failed for want of
  // descriptors or memory: the connection still waits, and recording it
  // again at once would only spin the loop until resources come back.
  if (listener) net_after_accept(listener, fd >= 0 || !sock_accept_lacked_resources(winsock_error_from_errno(error)));
  if (fd < 0) return fail(error);
  net_new_descriptor(fd);
  return fd;
}

int sock_connect(SOCKET s, const sockaddr *address, socklen_t length) {
  WSASetLastError(0);
  if (connect(s, address, length) == 0) {
    net_after_connect(s, false);
    return 0;
  }
  int error = errno;
  if (error == EINPROGRESS) net_after_connect(s, true);
  WSASetLastError(winsock_error_from_errno(error == EBADF ? ENOTSOCK : error, true));
  return SOCKET_ERROR;
}

int sock_send(SOCKET s, const void *data, int length, int flags) {
  WSASetLastError(0);
  net_socket *record = net_find(s);
  if (record) {
    if (int pending = net_error_before_send(record)) return fail_wsa(pending);
  }
  ssize_t n = send(s, data, length < 0 ? 0 : static_cast<size_t>(length), flags | MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  int error = errno;
  if (record && (error == EAGAIN || error == EWOULDBLOCK)) net_after_send_would_block(record);
  return fail(error);
}

int sock_sendv(SOCKET s, const iovec *buffers, int count, int flags) {
  WSASetLastError(0);
  if (count < 0 || (count > 0 && !buffers)) return fail_wsa(10014);
  net_socket *record = net_find(s);
  if (record) {
    if (int pending = net_error_before_send(record)) return fail_wsa(pending);
  }
  msghdr message{};
  message.msg_iov = const_cast<iovec *>(buffers);
  message.msg_iovlen = static_cast<size_t>(count);
  ssize_t n = sendmsg(s, &message, flags | MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);  // the kernel sends less than 2 GiB per call
  int error = errno;
  if (record && (error == EAGAIN || error == EWOULDBLOCK)) net_after_send_would_block(record);
  return fail(error);
}

int sock_recv(SOCKET s, void *buffer, int length, int flags) {
  WSASetLastError(0);
  net_socket *record = net_find(s);
  if (record) {
    if (int pending = net_error_before_recv(record)) {
      net_after_recv(record, false, false, false);
      return fail_wsa(pending);
    }
  }
  iovec io{buffer, length < 0 ? 0 : static_cast<size_t>(length)};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  ssize_t n = recvmsg(s, &message, flags);
  int error = errno;
  if (record) {
    const bool wouldBlock = n < 0 && (error == EAGAIN || error == EWOULDBLOCK);
    if (int pending = net_after_recv(record, n == 0 && length > 0, wouldBlock, (flags & MSG_PEEK) != 0))
      return fail_wsa(pending);
  }
  // A reset after the peer's FIN gives EPIPE: to a reader it is a reset.
  if (n < 0) return fail(error == EPIPE ? ECONNRESET : error);
  if (message.msg_flags & MSG_TRUNC) return fail_wsa(10040);  // the datagram did not fit
  return static_cast<int>(n);
}

void sock_reenable_after_recv(SOCKET s, bool endOfStream) {
  if (net_socket *record = net_find(s)) net_after_recv(record, endOfStream, false, true);
}

void sock_reenable_after_blocked_send(SOCKET s) {
  if (net_socket *record = net_find(s)) net_after_send_would_block(record);
}

int sock_shutdown(SOCKET s, int how) {
  WSASetLastError(0);
  return shutdown(s, how) == 0 ? 0 : fail(errno);
}

int closesocket(SOCKET s) {
  WSASetLastError(0);
  net_forget(s);  // out of its event and its loop before the number can be reused
  return close(s) == 0 ? 0 : fail(errno);
}

int sock_close_graceful(SOCKET s) {
  // Off, whatever the socket took over from its listener (an abortive
  // close's {1, 0}) or was given before.
  const linger off{0, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  shutdown(s, SHUT_RDWR);
  return closesocket(s);
}

int sock_getsockname(SOCKET s, sockaddr *address, socklen_t *length) {
  WSASetLastError(0);
  return getsockname(s, address, length) == 0 ? 0 : fail(errno);
}

int sock_getpeername(SOCKET s, sockaddr *address, socklen_t *length) {
  WSASetLastError(0);
  return getpeername(s, address, length) == 0 ? 0 : fail(errno);
}

int sock_setsockopt(SOCKET s, int level, int name, const void *value, socklen_t length) {
  WSASetLastError(0);
  return setsockopt(s, level, name, value, length) == 0 ? 0 : fail(errno);
}

int sock_getsockopt(SOCKET s, int level, int name, void *value, socklen_t *length) {
  WSASetLastError(0);
  return getsockopt(s, level, name, value, length) == 0 ? 0 : fail(errno);
}

int ioctlsocket(SOCKET s, unsigned long command, unsigned long *argument) {
  WSASetLastError(0);
  if (!argument) return fail_wsa(10014);
  if (command == static_cast<unsigned long>(FIONBIO)) {
    // Goes through the event layer to keep the record's mode in step with the descriptor, and to
    // refuse blocking mode while events are selected.
    int error = net_set_nonblocking(s, *argument != 0);
    return error ? fail_wsa(error) : 0;
  }
  if (command == static_cast<unsigned long>(FIONREAD)) {
    // The kernel writes an int here, which would fill only half of a 64-bit unsigned long.
    int available = 0;
    if (ioctl(s, FIONREAD, &available) != 0) return fail(errno);
    *argument = static_cast<unsigned long>(available);
    return 0;
  }
  return fail_wsa(10045);  // WSAEOPNOTSUPP
}

// Returns 1 with the conditions met in *ready, 0 on timeout, or SOCKET_ERROR. A negative timeout
// waits without limit.
int sock_select(SOCKET s, int conditions, int timeoutMs, int *ready) {
  WSASetLastError(0);
  if (ready) *ready = 0;
  if (s < 0) return fail_wsa(10038);
  short events = 0;
  if (conditions & SELECT_READ) events |= POLLIN | POLLRDHUP;
  if (conditions & SELECT_WRITE) events |= POLLOUT;
  if (conditions & SELECT_EXCEPT) events |= POLLPRI;
  // A fixed deadline keeps interruptions from extending the wait: with 500 ms asked and a signal
  // after 200, the next poll gets 300.
  long long deadline = timeoutMs >= 0 ? os_monotonic_ms() + timeoutMs : -1;
  for (;;) {
    int wait = deadline < 0 ? -1 : static_cast<int>(std::max(0LL, deadline - os_monotonic_ms()));
    pollfd p{s, events, 0};
    int n = poll(&p, 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (p.revents & POLLNVAL) return fail_wsa(10038);
    if (n == 0) return 0;
    bool failedConnect = false;
    int found = net_select_conditions(net_find(s), conditions, p.revents, &failedConnect);
    if (found) {
      if (ready) *ready = found;
      return 1;
    }
    // Only conditions that were not asked for and that last (a failed
    // connect, a hang-up): poll would report them at once, again and again,
    // and what was asked for can no longer come.
    if (wait < 0) return fail_wsa(failedConnect ? 10057 : 10053);
    // A timed call sleeps before answering 0, so a caller looping on timeouts does not spin on the
    // lasting condition.
    if (wait > 0) os_sleep(wait);
    return 0;
  }
}

int sock_gethostname(char *name, int length) {
  WSASetLastError(0);
  if (!name || length <= 0) return fail_wsa(10014);
  if (gethostname(name, static_cast<size_t>(length)) != 0) return fail(errno);
  // POSIX leaves open whether a truncated name is terminated.
  name[length - 1] = '\0';
  return 0;
}

// Resolves to IPv4 only and keeps just the first address found.
int sock_gethostbyname(const char *name, sock_host_entry *entry) {
  WSASetLastError(0);
  if (!name || !entry) return fail_wsa(11001);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo *found = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &found);
  if (rc != 0) return fail_wsa(winsock_error_from_resolver(rc));
  if (!found) return fail_wsa(11004);
  const char *official = found->ai_canonname ? found->ai_canonname : name;
  std::snprintf(entry->officialName, sizeof entry->officialName, "%s", official);
  // Name and address are copied out before freeaddrinfo releases the list that holds them.
  entry->address = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return 0;
}

in_addr_t sock_inet_addr(const char *text) { return text ? inet_addr(text) : INADDR_NONE; }

const char *sock_inet_ntoa(in_addr address) {
  thread_local char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &address, text, sizeof text)) text[0] = '\0';
  return text;
}
