#include "loopback.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace test_support {

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

namespace {

// Port 0 in bind lets the kernel choose, so the number has to be read back from the socket. A
// result of 0 means the query failed.
uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// `port` may be null when the caller does not need the number. On failure it is left untouched.
int bound_socket(int type, uint16_t *port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << errno;
    return -1;
  }
  sockaddr_in address = loopback_address(0);
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "bind: " << errno;
    close(fd);
    return -1;
  }
  if (port) *port = bound_port(fd);
  return fd;
}

}  // namespace

int listen_loopback(uint16_t *port, int backlog) {
  int fd = bound_socket(SOCK_STREAM, port);
  // A failed bound_socket has already reported itself, so its -1 skips this branch and is returned
  // as it is.
  if (fd >= 0 && listen(fd, backlog) != 0) {
    ADD_FAILURE() << "listen: " << errno;
    close(fd);
    return -1;
  }
  return fd;
}

int connect_loopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect: " << errno;
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// One thread can play both ends because the kernel completes the handshake into the listener's
// queue: connect returns before accept is called. Closing the listener afterwards does not touch
// the accepted connection.
void tcp_pair(int *client, int *server) {
  uint16_t port = 0;
  int listener = listen_loopback(&port);
  *client = connect_loopback(port);
  *server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (*server < 0) ADD_FAILURE() << "accept: " << errno;
  close(listener);
}

// The number is free only at the moment of return; nothing reserves it, so use it soon.
uint16_t closed_port() {
  uint16_t port = 0;
  int fd = bound_socket(SOCK_STREAM, &port);
  if (fd >= 0) close(fd);
  return port;
}

int udp_bound(uint16_t *port) { return bound_socket(SOCK_DGRAM, port); }

bool send_all(int fd, const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would end
    // the test program. On a non-blocking socket a full buffer also ends in false, with part of
    // the bytes possibly sent.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string read_available(int fd, std::size_t limit) {
  std::string bytes;
  char chunk[65536];
  while (bytes.size() < limit) {
    // The smaller size keeps the limit exact: with a limit of 100000, a first read of 65536 leaves
    // at most 34464 for the next.
    ssize_t n = recv(fd, chunk, std::min(sizeof chunk, limit - bytes.size()), MSG_DONTWAIT);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

void close_with_reset(int fd) {
  // Linger switched on with a time of zero makes close drop unsent data and send a reset.
  linger option{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  close(fd);
}

std::string read_to_end(int fd, bool *ended, int limitMs) {
  *ended = false;
  std::string bytes;
  char chunk[65536];
  for (int waited = 0; waited < limitMs;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      *ended = true;
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 10);
      // Each empty round counts as 10 ms even when poll returns sooner, so the default limit
      // allows 1000 such rounds. Rounds that deliver data cost nothing.
      waited += 10;
    } else if (errno != EINTR) {
      break;  // a reset
    }
  }
  return bytes;
}

int unsent_bytes(int fd) {
  int n = -1;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

int accept_one(int listener, int limitMs) {
  // A plain accept on a blocking listener has no time limit, so poll does the waiting.
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, limitMs) != 1) {
    ADD_FAILURE() << "nobody connected";
    return -1;
  }
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void set_small_buffers(int fd) {
  int size = 16384;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// The outcome of the poll is not passed on; callers find out by reading.
void wait_ready(int fdA, int fdB, int ms) {
  pollfd p[2] = {{fdA, POLLIN, 0}, {fdB, POLLIN, 0}};
  poll(p, 2, ms);
}

std::string this_host_items() {
  char host[1024];
  if (gethostname(host, sizeof host) != 0) {
    ADD_FAILURE() << "gethostname: " << errno;
    return "";
  }
  addrinfo hints{};
  // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo *entry = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &entry) != 0) {
    ADD_FAILURE() << "getaddrinfo of " << host;
    return "";
  }
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(entry->ai_addr)->sin_addr, ip, sizeof ip);
  std::string items = std::string("(-server_name=") + host + ")(-server_full_name=" + entry->ai_canonname +
                      ")(-server_ip_name=" + ip + ")";
  // ai_canonname points into this list, so the text must be complete before the list is freed.
  freeaddrinfo(entry);
  return items;
}

// The count takes in the entries "." and ".." and the descriptor opendir itself holds, so compare
// two results rather than reading one as an exact number.
int open_descriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Inside the parentheses `closeSocket` is the parameter, outside it the member.
LoopbackPair::LoopbackPair(int (*closeSocket)(int)) : closeSocket(closeSocket ? closeSocket : close) {
  tcp_pair(&client, &server);
  if (client >= 0) set_nonblocking(client);
  if (server >= 0) set_nonblocking(server);
}

LoopbackPair::~LoopbackPair() {
  if (client >= 0) closeSocket(client);
  if (server >= 0) closeSocket(server);
}

void LoopbackPair::CloseClient() {
  if (client >= 0) closeSocket(client);
  // The -1 keeps the destructor from closing the same number twice and makes a second call
  // harmless.
  client = -1;
}

// Repeats the steps of close_with_reset because the close has to go through closeSocket. The
// server end must still be open.
void LoopbackPair::ResetServer() {
  linger option{1, 0};
  setsockopt(server, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  closeSocket(server);
  server = -1;
}

}  // namespace test_support
