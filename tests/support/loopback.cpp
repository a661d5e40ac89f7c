#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

int listen_loopback(int *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int accept_one(int listener, int limitMs) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, limitMs) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void set_small_buffers(int fd) {
  int size = 16384;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

LoopbackPair::LoopbackPair() {
  int port = 0;
  int listener = listen_loopback(&port);
  if (listener < 0) throw std::runtime_error("cannot listen on loopback");
  client = connect_loopback(port);
  server = client >= 0 ? accept_one(listener) : -1;
  close(listener);
  if (client < 0 || server < 0) throw std::runtime_error("cannot connect on loopback");
  set_nonblocking(client);
  set_nonblocking(server);
}

LoopbackPair::~LoopbackPair() {
  if (client >= 0) close(client);
  if (server >= 0) close(server);
}

void LoopbackPair::CloseClient() {
  if (client >= 0) close(client);
  client = -1;
}

void LoopbackPair::ResetServer() {
  linger l{1, 0};
  setsockopt(server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(server);
  server = -1;
}

void wait_ready(int fdA, int fdB, int ms) {
  pollfd p[2] = {{fdA, POLLIN, 0}, {fdB, POLLIN, 0}};
  poll(p, 2, ms);
}

}  // namespace test_support
