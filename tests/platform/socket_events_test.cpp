// WSAEventSelect and WSAEnumNetworkEvents over the loop, against real
// loopback sockets: each event is recorded once and again only after its
// re-enabling call, and nothing wakes the loop over and over.
#include <gtest/gtest.h>

#include <poll.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <conduo/response_loop.h>

#include "loopback.h"
#include "platform/last_error.h"
#include "platform/sockets.h"

namespace {

using test_support::close_with_reset;
using test_support::closed_port;
using test_support::read_available;
using test_support::send_all;
using test_support::tcp_pair;

bool is_nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

class NetworkEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(loop = ivo_response_loop_create(), nullptr);
    ASSERT_NE(event = ivo_event_create(0, 0), nullptr);
  }
  void TearDown() override {
    if (wait) ivo_response_remove_wait_object(wait);
    for (int fd : owned) closesocket(fd);
    ivo_event_close(event);
    ivo_response_loop_destroy(loop);
  }

  int own(int fd) {
    owned.push_back(fd);
    return fd;
  }

  // A connected pair whose accepted end is the socket under watch.
  int watched_pair(int *client) {
    int server;
    tcp_pair(client, &server);
    own(*client);
    return watched = own(server);
  }

  // The event's callback takes the socket's events, as every user does.
  static int on_event(void *arg) {
    auto *self = static_cast<NetworkEvents *>(arg);
    WSANETWORKEVENTS taken;
    EXPECT_EQ(WSAEnumNetworkEvents(self->watched, nullptr, &taken), 0);
    self->calls.push_back(taken);
    if (self->inCallback) self->inCallback(taken);
    return 0;
  }

  void bind_event() { ASSERT_NE(wait = ivo_response_add_win32_event(loop, on_event, this, event, 0), nullptr); }

  // Runs passes until `n` callbacks were seen (bounded).
  void run_until_calls(std::size_t n) {
    for (int i = 0; i < 500 && calls.size() < n; ++i) ASSERT_GE(ivo_response_loop_run_once(loop, 20), 0);
    ASSERT_EQ(calls.size(), n);
  }

  // A few passes in which nothing at all may run: no callback, and no
  // wake-up for the socket either (run_once counts those too).
  void expect_quiet(int passes = 3) {
    std::size_t before = calls.size();
    for (int i = 0; i < passes; ++i) EXPECT_EQ(ivo_response_loop_run_once(loop, 10), 0) << "pass " << i;
    EXPECT_EQ(calls.size(), before);
  }

  long last() const { return calls.empty() ? 0 : calls.back().lNetworkEvents; }

  ivo_response_loop_t *loop = nullptr;
  ivo_event_t *event = nullptr;
  ivo_response_handle_t wait = nullptr;
  int watched = -1;
  std::vector<int> owned;
  std::vector<WSANETWORKEVENTS> calls;
  std::function<void(const WSANETWORKEVENTS &)> inCallback;
};

TEST_F(NetworkEvents, ReadIsRecordedOncePerRecv) {
  int client;
  int server = watched_pair(&client);
  bind_event();
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ | FD_CLOSE), 0);
  EXPECT_TRUE(is_nonblocking(server));

  ASSERT_TRUE(send_all(client, "0123456789"));
  run_until_calls(1);
  EXPECT_EQ(last(), FD_READ);
  expect_quiet();  // unread data does not wake the loop again

  char buffer[16];
  ASSERT_EQ(sock_recv(server, buffer, 4, 0), 4);
  run_until_calls(2);  // data remains: recorded again
  EXPECT_EQ(last(), FD_READ);
  ASSERT_EQ(sock_recv(server, buffer, sizeof buffer, 0), 6);
  expect_quiet();

  ASSERT_EQ(sock_recv(server, buffer, sizeof buffer, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10035);
  ASSERT_TRUE(send_all(client, "x"));
  run_until_calls(3);
  EXPECT_EQ(last(), FD_READ);
}

// A reader that only calls recv and never takes the record (the plain TCP
// server does so) is woken again for the data its recv left: each
// recording signals the event, whether or not the record still holds it.
TEST_F(NetworkEvents, AReaderThatNeverTakesTheRecordIsWokenAgain) {
  int client;
  int server = watched_pair(&client);
  int wakes = 0;
  std::string got;
  struct Reader {
    int socket;
    int *wakes;
    std::string *got;
  } reader{server, &wakes, &got};
  ivo_response_handle_t own = ivo_response_add_win32_event(
      loop,
      [](void *arg) {
        auto *r = static_cast<Reader *>(arg);
        ++*r->wakes;
        char c;
        if (sock_recv(r->socket, &c, 1, 0) == 1) *r->got += c;  // one byte per wake-up
        return 0;
      },
      &reader, event, 0);
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ | FD_CLOSE), 0);
  ASSERT_TRUE(send_all(client, "abcd"));
  for (int i = 0; i < 200 && got.size() < 4; ++i) ivo_response_loop_run_once(loop, 10);
  EXPECT_EQ(got, "abcd");
  EXPECT_EQ(wakes, 4);
  ivo_response_remove_wait_object(own);
}

TEST_F(NetworkEvents, ReadInsideTheCallbackKeepsTheSocketWatched) {
  int client;
  int server = watched_pair(&client);
  std::string received;
  inCallback = [&](const WSANETWORKEVENTS &) {
    char buffer[4];  // small reads: the socket stays readable in between
    int n;
    while ((n = sock_recv(watched, buffer, sizeof buffer, 0)) > 0) received.append(buffer, n);
  };
  bind_event();
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ), 0);
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(send_all(client, "round" + std::to_string(round)));
    run_until_calls(round);
  }
  EXPECT_EQ(received, "round1round2round3");
  expect_quiet();
}

// The event may be bound to its loop before or after the selection, and
// conditions that held before either are recorded.
class BindingOrder : public NetworkEvents, public ::testing::WithParamInterface<bool> {};

TEST_P(BindingOrder, PendingDataIsRecordedOnce) {
  int client;
  int server = watched_pair(&client);
  ASSERT_TRUE(send_all(client, "early"));
  if (GetParam()) bind_event();
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ), 0);
  if (!GetParam()) bind_event();
  run_until_calls(1);
  EXPECT_EQ(last(), FD_READ);
  expect_quiet();
}

INSTANTIATE_TEST_SUITE_P(BoundFirstOrLast, BindingOrder, ::testing::Bool());

TEST_F(NetworkEvents, WriteIsRecordedAfterSelectAndThenOnlyAfterAWouldBlockSend) {
  int client, server;
  tcp_pair(&client, &server);
  watched = own(client);
  own(server);
  int small = 4096;
  setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  bind_event();
  ASSERT_EQ(WSAEventSelect(client, event, FD_WRITE), 0);
  run_until_calls(1);
  EXPECT_EQ(last(), FD_WRITE);
  expect_quiet();  // stays writable, but is not recorded again

  ASSERT_EQ(sock_send(client, "abc", 3, 0), 3);
  expect_quiet();

  std::string chunk(65536, 'w');
  int n;
  while ((n = sock_send(client, chunk.data(), static_cast<int>(chunk.size()), 0)) > 0) {
  }
  ASSERT_EQ(WSAGetLastError(), 10035);
  // The kernel may free room at any moment (the peer's receive buffer
  // grows), so the one write record may come before the reader reads.
  for (int i = 0; i < 500 && calls.size() < 2; ++i) {
    read_available(server);
    ASSERT_GE(ivo_response_loop_run_once(loop, 10), 0);
  }
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(last(), FD_WRITE);
  read_available(server);
  expect_quiet();
}

TEST_F(NetworkEvents, RefusedConnectRecordsItsErrorOnceAndStaysQuiet) {
  SOCKET s = own(sock_socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_NE(s, INVALID_SOCKET);
  watched = s;
  bind_event();
  ASSERT_EQ(WSAEventSelect(s, event, FD_CONNECT | FD_WRITE | FD_READ | FD_CLOSE), 0);
  sockaddr_in address = test_support::loopback_address(closed_port());
  int rc = sock_connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
  ASSERT_EQ(rc, SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), 10035);
  run_until_calls(1);
  EXPECT_EQ(last(), FD_CONNECT);
  EXPECT_EQ(calls.back().iErrorCode[FD_CONNECT_BIT], 10061);
  expect_quiet();

  int ready = 0;
  EXPECT_EQ(sock_select(s, SELECT_EXCEPT, 0, &ready), 1);
  EXPECT_EQ(ready, SELECT_EXCEPT);
  EXPECT_EQ(sock_select(s, SELECT_WRITE, 0, &ready), 0);  // a failed socket is not writable
}

TEST_F(NetworkEvents, ConnectRecordsConnectAndThenWrite) {
  uint16_t port = 0;
  int listener = own(test_support::listen_loopback(&port));
  SOCKET s = own(sock_socket(AF_INET, SOCK_STREAM, 0));
  watched = s;
  bind_event();
  ASSERT_EQ(WSAEventSelect(s, event, FD_CONNECT | FD_WRITE), 0);
  sockaddr_in address = test_support::loopback_address(port);
  if (sock_connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ASSERT_EQ(WSAGetLastError(), 10035);
  }
  run_until_calls(1);
  long seen = last();
  if (seen == FD_CONNECT) {  // FD_WRITE may come in the same wake-up or the next
    run_until_calls(2);
    seen |= last();
  }
  EXPECT_EQ(seen, FD_CONNECT | FD_WRITE);
  EXPECT_EQ(calls.front().iErrorCode[FD_CONNECT_BIT], 0);
  expect_quiet();
  (void)listener;
}

struct PeerEnd {
  const char *name;
  bool reset;
  int closeError;
  bool beforeSelection;  // the peer has gone before the socket is first selected
};

class PeerClose : public NetworkEvents, public ::testing::WithParamInterface<PeerEnd> {};

TEST_P(PeerClose, CloseIsRecordedOnceAndTheEndIsReadOnce) {
  int client, server;
  tcp_pair(&client, &server);
  watched = own(server);
  bind_event();
  auto end = [&] {
    if (GetParam().reset) {
      close_with_reset(client);
    } else {
      ASSERT_TRUE(send_all(client, "bye"));
      close(client);
    }
  };
  if (GetParam().beforeSelection) {
    end();
    pollfd arrived{server, POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, 5000), 1);
  }
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ | FD_CLOSE), 0);
  if (!GetParam().beforeSelection) end();
  long seen = 0;
  for (int i = 0; i < 500 && !(seen & FD_CLOSE); ++i) {
    ASSERT_GE(ivo_response_loop_run_once(loop, 20), 0);
    seen = 0;
    for (const auto &c : calls) seen |= c.lNetworkEvents;
  }
  ASSERT_TRUE(seen & FD_CLOSE);
  for (const auto &c : calls) {
    if (c.lNetworkEvents & FD_CLOSE) {
      EXPECT_EQ(c.iErrorCode[FD_CLOSE_BIT], GetParam().closeError);
    }
  }
  expect_quiet();  // the closed peer does not wake the loop before the read

  char buffer[16];
  if (GetParam().reset) {
    EXPECT_EQ(sock_recv(server, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), 10054);
  } else {
    EXPECT_EQ(sock_recv(server, buffer, sizeof buffer, 0), 3);
  }
  for (int i = 0; i < 100 && sock_recv(server, buffer, sizeof buffer, 0) != 0; ++i)
    ivo_response_loop_run_once(loop, 10);
  std::size_t before = calls.size();
  for (int i = 0; i < 3; ++i) ivo_response_loop_run_once(loop, 10);
  for (std::size_t i = before; i < calls.size(); ++i) EXPECT_FALSE(calls[i].lNetworkEvents & FD_CLOSE);
  expect_quiet();
}

INSTANTIATE_TEST_SUITE_P(GracefulOrReset, PeerClose,
                         ::testing::Values(PeerEnd{"graceful", false, 0, false}, PeerEnd{"reset", true, 10054, false},
                                           PeerEnd{"gracefulBeforeSelection", false, 0, true},
                                           PeerEnd{"resetBeforeSelection", true, 10054, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A peer that shuts its sending side down and then closes with data it
// never read sends a FIN and then a reset; the kernel leaves EPIPE for
// that, and to the reader it is a reset.
TEST_F(NetworkEvents, AResetThatFollowsThePeersFinReadsAsAReset) {
  int client, server;
  tcp_pair(&client, &server);
  watched = own(server);
  bind_event();
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ | FD_CLOSE), 0);
  ASSERT_EQ(shutdown(client, SHUT_WR), 0);
  ASSERT_EQ(sock_send(server, "unread", 6, 0), 6);
  pollfd arrived{client, POLLIN, 0};
  ASSERT_EQ(poll(&arrived, 1, 5000), 1);
  close(client);
  for (int i = 0; i < 10; ++i) ASSERT_GE(ivo_response_loop_run_once(loop, 5), 0);
  char buffer[16];
  EXPECT_EQ(sock_recv(server, buffer, sizeof buffer, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10054);
}

TEST_F(NetworkEvents, AcceptIsRecordedAgainAfterEachAccept) {
  uint16_t port = 0;
  SOCKET listener = own(sock_socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = test_support::loopback_address(0);
  ASSERT_EQ(sock_bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(sock_listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(sock_getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
  port = ntohs(address.sin_port);
  watched = listener;
  bind_event();
  ASSERT_EQ(WSAEventSelect(listener, event, FD_ACCEPT), 0);

  own(test_support::connect_loopback(port));
  own(test_support::connect_loopback(port));
  run_until_calls(1);
  EXPECT_EQ(last(), FD_ACCEPT);
  expect_quiet();  // two wait, but only an accept re-enables

  SOCKET first = own(sock_accept(listener, nullptr, nullptr));
  ASSERT_NE(first, INVALID_SOCKET);
  EXPECT_TRUE(is_nonblocking(first));  // as the selected listener
  run_until_calls(2);
  EXPECT_EQ(last(), FD_ACCEPT);
  ASSERT_NE(own(sock_accept(listener, nullptr, nullptr)), INVALID_SOCKET);
  expect_quiet();
  EXPECT_EQ(sock_accept(listener, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), 10035);
}

TEST_F(NetworkEvents, BlockingModeIsRefusedWhileSelected) {
  int client, server;
  tcp_pair(&client, &server);
  own(client);
  own(server);
  unsigned long off = 0, on = 1;
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ), 0);
  EXPECT_TRUE(is_nonblocking(server));
  EXPECT_EQ(ioctlsocket(server, FIONBIO, &off), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10022);
  EXPECT_TRUE(is_nonblocking(server));
  EXPECT_EQ(ioctlsocket(server, FIONBIO, &on), 0);
  EXPECT_EQ(WSAGetLastError(), 0);

  ASSERT_EQ(WSAEventSelect(server, event, 0), 0);
  EXPECT_TRUE(is_nonblocking(server));  // ending the selection keeps the mode
  EXPECT_EQ(ioctlsocket(server, FIONBIO, &off), 0);
  EXPECT_FALSE(is_nonblocking(server));
}

TEST_F(NetworkEvents, ReselectingClearsTheRecordAndArmsEverythingAgain) {
  int client;
  int server = watched_pair(&client);
  ASSERT_TRUE(send_all(client, "data"));
  bind_event();
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ), 0);
  run_until_calls(1);
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ | FD_WRITE), 0);
  run_until_calls(2);  // unread data and room to send, both recorded anew
  long seen = last();
  if (seen != (FD_READ | FD_WRITE)) {
    run_until_calls(3);
    seen |= last();
  }
  EXPECT_EQ(seen, FD_READ | FD_WRITE);
  expect_quiet();
  ASSERT_EQ(WSAEventSelect(server, event, 0), 0);
  ASSERT_TRUE(send_all(client, "more"));
  expect_quiet();
}

TEST_F(NetworkEvents, ClosedSocketLeavesItsEventBeforeItsNumberIsReused) {
  int client, server;
  tcp_pair(&client, &server);
  own(client);
  watched = server;
  bind_event();
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ | FD_CLOSE), 0);
  ASSERT_EQ(closesocket(server), 0);

  // The next descriptor takes the same number; it is not selected.
  int again, peer;
  tcp_pair(&peer, &again);
  own(peer);
  own(again);
  ASSERT_TRUE(send_all(peer, "not for the old selection"));
  close(client);
  expect_quiet();
  unsigned long off = 0;
  EXPECT_EQ(ioctlsocket(again, FIONBIO, &off), 0);
}

TEST_F(NetworkEvents, ReadinessFollowsTheEventToAnotherLoop) {
  int client;
  int server = watched_pair(&client);
  bind_event();
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ), 0);
  ASSERT_EQ(ivo_response_remove_wait_object(wait), 0);
  wait = nullptr;

  ivo_response_loop_t *other = ivo_response_loop_create();
  ivo_response_handle_t there = ivo_response_add_win32_event(other, on_event, this, event, 0);
  ASSERT_NE(there, nullptr);
  ASSERT_TRUE(send_all(client, "moved"));
  for (int i = 0; i < 500 && calls.empty(); ++i) ivo_response_loop_run_once(other, 20);
  ASSERT_EQ(calls.size(), 1u);
  expect_quiet();  // the first loop no longer watches it
  ivo_response_remove_wait_object(there);
  ivo_response_loop_destroy(other);
}

TEST_F(NetworkEvents, LoopDestroyedUnderASelectedSocket) {
  int client;
  int server = watched_pair(&client);
  bind_event();
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ), 0);
  ivo_response_handle_t detached = wait;  // left by the destroy, still ours to remove
  wait = nullptr;
  ivo_response_loop_destroy(loop);
  ASSERT_NE(loop = ivo_response_loop_create(), nullptr);
  // The selection outlives the loop; a new binding picks it up, and the
  // removal of the old one does not disturb it.
  ASSERT_TRUE(send_all(client, "x"));
  bind_event();
  EXPECT_EQ(ivo_response_remove_wait_object(detached), 0);
  run_until_calls(1);
  EXPECT_EQ(last(), FD_READ);
}

TEST_F(NetworkEvents, ClosingTheEventEndsItsSelections) {
  int client, server;
  tcp_pair(&client, &server);
  own(client);
  own(server);
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ), 0);
  ivo_event_close(event);
  ASSERT_NE(event = ivo_event_create(0, 0), nullptr);
  unsigned long off = 0;
  EXPECT_EQ(ioctlsocket(server, FIONBIO, &off), 0);  // no longer selected
}

TEST_F(NetworkEvents, WithoutALoopEnumerationLooksAtTheSocket) {
  int client, server;
  tcp_pair(&client, &server);
  own(client);
  own(server);
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ), 0);
  WSANETWORKEVENTS taken;
  ASSERT_EQ(WSAEnumNetworkEvents(server, nullptr, &taken), 0);
  EXPECT_EQ(taken.lNetworkEvents, 0);
  ASSERT_TRUE(send_all(client, "ab"));
  int ready = 0;
  ASSERT_EQ(sock_select(server, SELECT_READ, 1000, &ready), 1);
  ASSERT_EQ(WSAEnumNetworkEvents(server, event, &taken), 0);
  EXPECT_EQ(taken.lNetworkEvents, FD_READ);
  ASSERT_EQ(WSAEnumNetworkEvents(server, nullptr, &taken), 0);
  EXPECT_EQ(taken.lNetworkEvents, 0);  // not before a recv
  char c;
  ASSERT_EQ(sock_recv(server, &c, 1, 0), 1);
  ASSERT_EQ(WSAEnumNetworkEvents(server, nullptr, &taken), 0);
  EXPECT_EQ(taken.lNetworkEvents, FD_READ);
}

TEST_F(NetworkEvents, ReadsThatBypassTheWrappersReEnableThroughTheHook) {
  int client;
  int server = watched_pair(&client);
  bind_event();
  ASSERT_EQ(WSAEventSelect(server, event, FD_READ | FD_CLOSE), 0);
  ASSERT_TRUE(send_all(client, "abcd"));
  run_until_calls(1);
  char buffer[2];
  ASSERT_EQ(recv(server, buffer, 2, 0), 2);  // as an SSL library reads
  expect_quiet();                            // not re-enabled by itself
  sock_reenable_after_recv(server, false);
  run_until_calls(2);
  EXPECT_EQ(last(), FD_READ);
}

TEST_F(NetworkEvents, DatagramsAreRecordedWhileAnyRemain) {
  uint16_t port = 0;
  SOCKET s = own(sock_socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in address = test_support::loopback_address(0);
  ASSERT_EQ(sock_bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(sock_getsockname(s, reinterpret_cast<sockaddr *>(&address), &length), 0);
  port = ntohs(address.sin_port);
  watched = s;
  bind_event();
  ASSERT_EQ(WSAEventSelect(s, event, FD_READ | FD_OOB | FD_CLOSE), 0);

  int sender = own(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in to = test_support::loopback_address(port);
  std::string big(100, 'b');
  ASSERT_EQ(sendto(sender, "one", 3, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 3);
  ASSERT_EQ(sendto(sender, big.data(), big.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 100);
  ASSERT_EQ(sendto(sender, "", 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  run_until_calls(1);
  char buffer[10];
  ASSERT_EQ(sock_recv(s, buffer, sizeof buffer, 0), 3);
  run_until_calls(2);
  EXPECT_EQ(sock_recv(s, buffer, sizeof buffer, 0), SOCKET_ERROR);  // too long for the buffer
  EXPECT_EQ(WSAGetLastError(), 10040);
  EXPECT_EQ(std::string(buffer, 10), big.substr(0, 10));
  run_until_calls(3);
  EXPECT_EQ(sock_recv(s, buffer, sizeof buffer, 0), 0);  // an empty datagram ends nothing
  ASSERT_EQ(sendto(sender, "two", 3, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 3);
  run_until_calls(4);
  EXPECT_EQ(last(), FD_READ);
}

}  // namespace
