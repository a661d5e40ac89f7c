// Connected TCP sockets on the loopback interface, made directly with the
// system calls (ephemeral ports).
#pragma once

namespace test_support {

// A listening socket on 127.0.0.1 with an ephemeral port; -1 on failure.
int listen_loopback(int *port);
int connect_loopback(int port);  // blocking connect; -1 on failure
int accept_one(int listener, int limitMs = 10000);  // -1 on failure or when nobody came
void set_nonblocking(int fd);
void set_small_buffers(int fd);  // so that a few hundred KiB fill the socket

// Both ends of one connection, non-blocking, closed when the object goes.
struct LoopbackPair {
  LoopbackPair();
  ~LoopbackPair();
  LoopbackPair(const LoopbackPair &) = delete;
  LoopbackPair &operator=(const LoopbackPair &) = delete;
  void CloseClient();
  void ResetServer();  // closes the server end with a reset (linger 0)
  int client = -1;
  int server = -1;
};

// Waits until one of the sockets is ready for what is asked, at most `ms`.
void wait_ready(int fdA, int fdB, int ms);

}  // namespace test_support
