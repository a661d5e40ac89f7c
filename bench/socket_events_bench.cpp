// The cost of a readable socket through WSAEventSelect and the loop, next to
// the same socket on a bare epoll descriptor: one byte written, one wake-up,
// one enumeration and one recv per round. And the frame parser's rate.
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <conduo/response_loop.h>

#include "../tests/socket/connection_driver.h"
#include "platform/sockets.h"
#include "socket/message_frame.h"

namespace {

using Clock = std::chrono::steady_clock;

// End a is the one under measurement and is returned through closesocket; end b only has bytes
// written into it and is closed plainly.
struct Pair {
  int a, b;
  Pair() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    closesocket(a);
    close(b);
  }
};

// Round i writes one byte and turns the loop until state.reads passes i, so at most one byte is
// ever under way and the rounds cannot overlap.
double through_the_loop(int rounds) {
  Pair p;
  ivo_response_loop_t *loop = ivo_response_loop_create();
  ivo_event_t *event = ivo_event_create(0, 0);
  struct State {
    int socket;
    int reads = 0;
  } state{p.a};
  ivo_response_handle_t wait = ivo_response_add_win32_event(
      loop,
      [](void *arg) {
        auto *s = static_cast<State *>(arg);
        WSANETWORKEVENTS events;
        WSAEnumNetworkEvents(s->socket, nullptr, &events);
        // Reads until sock_recv returns 0 or less, so a round makes one successful read and one
        // that finds nothing. The socket must not block once it is empty, or the callback would
        // never return to the loop.
        char c;
        while (sock_recv(s->socket, &c, 1, 0) > 0) ++s->reads;
        return 0;
      },
      &state, event, 0);
  WSAEventSelect(p.a, event, FD_READ | FD_CLOSE);
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    (void)!write(p.b, "x", 1);
    while (state.reads <= i) ivo_response_loop_run_once(loop, 100);
  }
  std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
  // The wait refers to both the event and the local state, so it goes first, then the event, then
  // the loop.
  ivo_response_remove_wait_object(wait);
  ivo_event_close(event);
  ivo_response_loop_destroy(loop);
  return elapsed.count() / rounds;
}

double bare_epoll(int rounds) {
  Pair p;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  epoll_ctl(ep, EPOLL_CTL_ADD, p.a, &ev);
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    (void)!write(p.b, "x", 1);
    epoll_event ready;
    epoll_wait(ep, &ready, 1, 100);
    char c;
    // Emptying the socket makes the next epoll_wait sleep until a new byte, as the registration is
    // level-triggered. The pair is blocking, so MSG_DONTWAIT is what ends this loop.
    while (recv(p.a, &c, 1, MSG_DONTWAIT) > 0) {
    }
  }
  std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
  close(ep);
  return elapsed.count() / rounds;
}

double frames_per_second(int length) {
  // A frame is a 4-byte length followed by the body; the encode call overwrites the first four
  // filler bytes.
  std::string one(4 + static_cast<std::size_t>(length), 'f');
  frame_length_encode(length, one.data());
  // Whole frames are added until 8 MiB is reached: for length 16 a frame has 20 bytes, which gives
  // 419431 frames.
  std::string stream;
  while (stream.size() < 8u << 20) stream += one;
  test_support::ConnectionDriver driver(false);
  auto start = Clock::now();
  driver.Feed(stream);
  std::chrono::duration<double> elapsed = Clock::now() - start;
  // Counts the messages the driver handed out, not the frames put in.
  return static_cast<double>(driver.messages.size()) / elapsed.count();
}

}  // namespace

int main() {
  const int rounds = 100000;
  std::printf("readable socket, ns per round: loop %.0f, bare epoll %.0f\n", through_the_loop(rounds),
              bare_epoll(rounds));
  for (int length : {16, 1000, 20000})
    std::printf("frames of %5d bytes: %.0f per second (including the copy out)\n", length, frames_per_second(length));
}
