// Loopback TCP and UDP endpoints made with plain POSIX calls, to play the
// far side of a socket under test. Every helper fails the current test
// (and returns -1) when a call fails.
#pragma once

#include <cstdint>
#include <string>

#include <netinet/in.h>

namespace test_support {

// 127.0.0.1:port.
sockaddr_in loopback_address(uint16_t port);

// A listening TCP socket on 127.0.0.1 with a port the system chose.
int listen_loopback(uint16_t *port, int backlog = 16);
// A blocking TCP connection to 127.0.0.1:port.
int connect_loopback(uint16_t port);
// A connected pair: *client connected to *server (the accepted end).
void tcp_pair(int *client, int *server);
// A port on 127.0.0.1 that nothing listens on (bound, then closed).
uint16_t closed_port();
// A UDP socket bound to 127.0.0.1 with a port the system chose.
int udp_bound(uint16_t *port);

// Sends all of `bytes`, blocking; false on failure.
bool send_all(int fd, const std::string &bytes);
// Reads what is waiting without blocking (at most `limit` bytes).
std::string read_available(int fd, std::size_t limit = 1 << 20);
// Closes with a reset instead of a graceful close.
void close_with_reset(int fd);
// Everything the peer sends until the end of its stream, waiting at most
// `limitMs` in all; *ended: the stream ended cleanly (no reset, no time-out).
std::string read_to_end(int fd, bool *ended, int limitMs = 10000);
// Bytes in the socket's send queue that the peer has not acknowledged yet.
int unsent_bytes(int fd);

// An accept that gives up after `limitMs` (-1 then, or when it fails).
int accept_one(int listener, int limitMs = 10000);
void set_nonblocking(int fd);
void set_small_buffers(int fd);  // so that a few hundred KiB fill the socket
// Waits until one of the two sockets is readable, at most `ms`.
void wait_ready(int fdA, int fdB, int ms);

// The items a server of this host publishes before its port:
// "(-server_name=<host>)(-server_full_name=<canonical>)(-server_ip_name=<first address>)",
// looked up here with getaddrinfo; empty (and the test failed) when the
// lookup fails.
std::string this_host_items();
// The descriptors this process has open now.
int open_descriptors();

// Both ends of one connection, non-blocking, closed when the object goes:
// with `closeSocket` when given (a test whose sockets the library's socket
// layer selected passes closesocket, so that no record of them is left for
// the next socket on the same number), else with close().
struct LoopbackPair {
  explicit LoopbackPair(int (*closeSocket)(int) = nullptr);
  ~LoopbackPair();
  LoopbackPair(const LoopbackPair &) = delete;
  LoopbackPair &operator=(const LoopbackPair &) = delete;
  void CloseClient();
  void ResetServer();
  int client = -1;
  int server = -1;

 private:
  int (*closeSocket)(int);
};

}  // namespace test_support
