// Sockets in the manner of Winsock, over POSIX sockets. Every socket call of
// the library goes through these wrappers.
//
// A socket is its file descriptor; "no socket" is INVALID_SOCKET (-1). Every
// wrapper clears the thread's last error (last_error.h) and, when it fails,
// sets it in Winsock numbering, so that WSAGetLastError answers as on
// Windows: a call that would block gives 10035 (WSAEWOULDBLOCK), and so does
// a non-blocking connect still in progress.
//
// How each maps:
//   sock_socket        socket(), close-on-exec
//   sock_bind, sock_listen, sock_getsockname, sock_getpeername,
//   sock_setsockopt, sock_getsockopt, sock_shutdown
//                      the POSIX calls of the same names (SD_BOTH is SHUT_RDWR)
//   sock_accept        accept4(); the new socket is non-blocking when the
//                      listening one is, as in Winsock; re-enables FD_ACCEPT,
//                      except when it failed for want of descriptors or
//                      memory (10024 or 10055): the caller retries later
//   sock_connect       connect(); EINPROGRESS is 10035
//   sock_send          send() with MSG_NOSIGNAL always, so a closed peer
//                      gives 10058 instead of a signal; a send that would
//                      block re-enables FD_WRITE
//   sock_sendv         sendmsg() of several buffers, as sock_send
//   sock_recv          recvmsg(); a datagram longer than the buffer fails with
//                      10040 (WSAEMSGSIZE) after filling the buffer, as
//                      Winsock's recv does; re-enables FD_READ and FD_OOB.
//                      A reset stream gives its bytes first, then 10054
//   closesocket        close(), after the socket has left its event
//   sock_close_graceful  SO_LINGER off, shutdown(SHUT_RDWR), then closesocket
//   ioctlsocket        FIONBIO through ioctl(FIONBIO), refused with 10022
//                      (WSAEINVAL) when it would make a socket blocking while
//                      network events are selected on it; FIONREAD
//   sock_select        select() on one socket, done with poll()
//   sock_gethostname   gethostname()
//   sock_gethostbyname gethostbyname(), done with getaddrinfo() for IPv4;
//                      failures are 11001 to 11004
//   sock_inet_addr, sock_inet_ntoa
//                      inet_addr(), inet_ntoa() (a buffer of the thread)
//   WSAEventSelect, WSAEnumNetworkEvents
//                      emulated by the socket layer (socket_events.cpp) over
//                      the loop's epoll, with Winsock's re-enabling rules
//
// A socket and its selection are used on one thread at a time (the thread
// whose loop watches it); the wrappers take no lock.
#pragma once

#include <cstddef>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <conduo/response_loop.h>

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

constexpr int SD_RECEIVE = SHUT_RD;
constexpr int SD_SEND = SHUT_WR;
constexpr int SD_BOTH = SHUT_RDWR;

// Network events of WSAEventSelect, with Winsock's values.
constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;
constexpr int FD_READ_BIT = 0;
constexpr int FD_WRITE_BIT = 1;
constexpr int FD_OOB_BIT = 2;
constexpr int FD_ACCEPT_BIT = 3;
constexpr int FD_CONNECT_BIT = 4;
constexpr int FD_CLOSE_BIT = 5;
constexpr int FD_MAX_EVENTS = 10;

struct WSANETWORKEVENTS {
  long lNetworkEvents;               // the events recorded since the last call
  int iErrorCode[FD_MAX_EVENTS];     // per event bit: its Winsock error, 0 for none
};

SOCKET sock_socket(int family, int type, int protocol);
int sock_bind(SOCKET s, const sockaddr *address, socklen_t length);
int sock_listen(SOCKET s, int backlog);
SOCKET sock_accept(SOCKET s, sockaddr *address, socklen_t *length);
// Whether an accept failed with `error` (Winsock numbering) for want of
// descriptors or memory: then FD_ACCEPT is not re-enabled, since the
// connection still waits and would be recorded again at once.
inline bool sock_accept_lacked_resources(int error) { return error == 10024 || error == 10055; }
int sock_connect(SOCKET s, const sockaddr *address, socklen_t length);
// Bytes sent or received, or SOCKET_ERROR. A stream's recv of 0 is the end
// of the stream.
int sock_send(SOCKET s, const void *data, int length, int flags);
int sock_recv(SOCKET s, void *buffer, int length, int flags);
// The buffers one after the other in one call (at most IOV_MAX of them):
// the bytes sent, which may stop inside any buffer, or SOCKET_ERROR.
int sock_sendv(SOCKET s, const iovec *buffers, int count, int flags);
int sock_shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
// Closes a stream socket gracefully without holding the caller up: no
// lingering (a lingering close waits even on a non-blocking socket, up to
// its linger time, while a peer does not read), both directions shut, then
// closed. The system goes on sending what it has taken, and then the end
// of the stream, in the background: a peer that reads later still gets
// every byte. (Bytes that came in unread make the close a reset, as
// always.)
int sock_close_graceful(SOCKET s);
int sock_getsockname(SOCKET s, sockaddr *address, socklen_t *length);
int sock_getpeername(SOCKET s, sockaddr *address, socklen_t *length);
int sock_setsockopt(SOCKET s, int level, int name, const void *value, socklen_t length);
int sock_getsockopt(SOCKET s, int level, int name, void *value, socklen_t *length);
int ioctlsocket(SOCKET s, unsigned long command, unsigned long *argument);

// select() on one socket: waits up to timeoutMs milliseconds (negative: no
// limit) until one of the conditions asked for holds. Readable: data, a
// pending connection, or the end or failure of the connection. Writable: a
// connect that succeeded, or room to send. Exception: a connect that failed,
// or out-of-band data. Returns 1 with the conditions that hold in *ready, 0
// when the time ran out, or SOCKET_ERROR.
constexpr int SELECT_READ = 1;
constexpr int SELECT_WRITE = 2;
constexpr int SELECT_EXCEPT = 4;
int sock_select(SOCKET s, int conditions, int timeoutMs, int *ready);

int sock_gethostname(char *name, int length);

// What the library takes from a host entry: its official (canonical) name
// and its first IPv4 address.
struct sock_host_entry {
  char officialName[1025];
  in_addr address;  // network order
};
// 0, or SOCKET_ERROR with the resolver's error (11001 to 11004).
int sock_gethostbyname(const char *name, sock_host_entry *entry);

// The address of a dotted text in network order, or INADDR_NONE.
in_addr_t sock_inet_addr(const char *text);
// Dotted text of an address, in a buffer of the calling thread that the
// next call overwrites.
const char *sock_inet_ntoa(in_addr address);

// For reads and writes that bypass the wrappers (an SSL library working on
// the descriptor itself): re-enable what sock_recv (FD_READ and FD_OOB; the
// end of the stream ends FD_READ) or a sock_send that would block (FD_WRITE)
// re-enables. Without them, a selected socket read elsewhere is never
// recorded readable again.
void sock_reenable_after_recv(SOCKET s, bool endOfStream);
void sock_reenable_after_blocked_send(SOCKET s);

// Associates `event` with the network events of `mask` on the socket and
// makes it non-blocking; a mask of 0 ends the selection (the socket stays
// non-blocking). Each call clears the socket's record of events and arms
// every selected event again, so conditions that already hold are recorded
// at once. A recorded event is recorded again only after its re-enabling
// call: FD_READ and FD_OOB after a recv, FD_ACCEPT after an accept (not
// one that failed for want of descriptors or memory), FD_WRITE after a send
// that would block (and once after a connect), FD_CONNECT and FD_CLOSE only
// once. The socket's readiness reaches the loop that watches
// `event` (the event's oldest wait object, bound before or after the
// selection) and runs that wait object's callback; without such a loop,
// WSAEnumNetworkEvents looks at the socket itself.
int WSAEventSelect(SOCKET s, ivo_event_t *event, long mask);
// Takes the recorded events of the socket and their error codes, clearing
// the record; resets `event` when one is given. 0, or SOCKET_ERROR.
int WSAEnumNetworkEvents(SOCKET s, ivo_event_t *event, WSANETWORKEVENTS *events);
