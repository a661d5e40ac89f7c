// The socket wrappers and the loop's connect watch, on loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include <conduo/response_loop.h>

#include "loopback.h"
#include "platform/last_error.h"
#include "platform/sockets.h"

namespace {

// Runs connect watches on a response loop, and the socket wrappers, against real loopback TCP
// sockets. A watch test registers on_connect for a socket with a Watch as its argument, starts a
// connect, then turns the loop until the call back has raised the count in that Watch.
// Registration has to come before the connect, because it is what makes the socket non-blocking.
// The wrapper tests check return values together with WSAGetLastError, which has to be read before
// another wrapper call replaces it.
struct Watch {
  int calls = 0;
  // Null means there is nothing to remove: on_connect clears it after removing the watch, and the
  // fixture's TearDown skips a null handle.
  ivo_response_handle_t handle = nullptr;
  bool removeInCallback = false;
};

int on_connect(void *arg) {
  auto *w = static_cast<Watch *>(arg);
  ++w->calls;
  if (w->removeInCallback) {
    // EXPECT rather than ASSERT, since a fatal assertion returns void and this function returns
    // int.
    EXPECT_EQ(ivo_response_remove_wait_object(w->handle), 0);
    w->handle = nullptr;
  }
  return 0;
}

struct ConnectCase {
  const char *name;
  bool refused;
  bool plainConnect;  // started with connect() itself, not the wrapper
  // Expected in iErrorCode[FD_CONNECT_BIT] once the attempt has ended: 0 when accepted, 10061 when
  // refused.
  int connectError;
};

class ConnectWatch : public ::testing::TestWithParam<ConnectCase> {
 protected:
  void SetUp() override { ASSERT_NE(loop = ivo_response_loop_create(), nullptr); }
  // Also runs after a failed ASSERT in the test body, so the handle, socket and listener are
  // released only if they were set. The watch goes first, while its socket and loop still exist,
  // and the loop goes last.
  void TearDown() override {
    if (watch.handle) ivo_response_remove_wait_object(watch.handle);
    if (s != INVALID_SOCKET) closesocket(s);
    if (listener >= 0) close(listener);
    ivo_response_loop_destroy(loop);
  }

  ivo_response_loop_t *loop = nullptr;
  SOCKET s = INVALID_SOCKET;
  int listener = -1;
  Watch watch;
};

TEST_P(ConnectWatch, CallsBackOnceWhenTheAttemptEnds) {
  const ConnectCase &c = GetParam();
  uint16_t port = 0;
  if (c.refused) {
    port = test_support::closed_port();
  } else {
    listener = test_support::listen_loopback(&port);
  }
  ASSERT_NE(s = sock_socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  ASSERT_NE(watch.handle = ivo_response_add_win32_socket(loop, on_connect, &watch, s, 6, 0, 0), nullptr);
  // Nothing else here sets the flag, so it must come from the registration. On a blocking socket
  // the connect below would wait and return 0 for the accepted cases.
  EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);

  sockaddr_in address = test_support::loopback_address(port);
  if (c.plainConnect) {
    // The wrapper layer is not told of this connect, so the watch has to notice its end from the
    // socket alone.
    ASSERT_NE(connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(errno, EINPROGRESS);
  } else {
    ASSERT_EQ(sock_connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), 10035);
  }
  // The limit of 500 turns makes a call back that never comes a failed check below instead of a
  // hang.
  for (int i = 0; i < 500 && watch.calls == 0; ++i) ASSERT_GE(ivo_response_loop_run_once(loop, 20), 0);
  ASSERT_EQ(watch.calls, 1);

  // What the asynchronous client looks at after the call back.
  int ready = 0;
  EXPECT_EQ(sock_select(s, SELECT_EXCEPT, 0, &ready), c.refused ? 1 : 0);
  WSANETWORKEVENTS events;
  ASSERT_EQ(WSAEnumNetworkEvents(s, nullptr, &events), 0);
  // Both outcomes report exactly FD_CONNECT; only the error code beside it tells them apart.
  EXPECT_EQ(events.lNetworkEvents, FD_CONNECT);
  EXPECT_EQ(events.iErrorCode[FD_CONNECT_BIT], c.connectError);

  // The watch stays registered, and neither outcome wakes the loop again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ivo_response_loop_run_once(loop, 10), 0);
  // A connected socket stays writable, so a watch that went on reporting that would have raised
  // the count in the three extra turns.
  EXPECT_EQ(watch.calls, 1);
}

// Crosses accepted or refused with wrapper or plain connect. The name becomes the suffix of the
// test's name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Outcomes, ConnectWatch,
                         ::testing::Values(ConnectCase{"accepted", false, false, 0},
                                           ConnectCase{"refused", true, false, 10061},
                                           ConnectCase{"acceptedByPlainConnect", false, true, 0},
                                           ConnectCase{"refusedByPlainConnect", true, true, 10061}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ConnectWatchUse, RemovedInsideItsCallbackAndOtherCodesRefused) {
  ivo_response_loop_t *loop = ivo_response_loop_create();
  SOCKET s = sock_socket(AF_INET, SOCK_STREAM, 0);
  Watch watch;
  // A refused registration must leave nothing behind: the same socket is turned down here and with
  // a null loop, yet must still be accepted below, where only one watch per socket is allowed.
  EXPECT_EQ(ivo_response_add_win32_socket(loop, on_connect, &watch, s, 5, 0, 0), nullptr);
  EXPECT_EQ(ivo_response_add_win32_socket(loop, on_connect, &watch, -1, 6, 0, 0), nullptr);
  EXPECT_EQ(ivo_response_add_win32_socket(nullptr, on_connect, &watch, s, 6, 0, 0), nullptr);
  ASSERT_NE(watch.handle = ivo_response_add_win32_socket(loop, on_connect, &watch, s, 6, 0, 0), nullptr);
  EXPECT_EQ(ivo_response_add_win32_socket(loop, on_connect, &watch, s, 6, 0, 0), nullptr);  // one per socket
  watch.removeInCallback = true;
  uint16_t port = 0;
  int listener = test_support::listen_loopback(&port);
  sockaddr_in address = test_support::loopback_address(port);
  // The result is ignored because a pending connect reports SOCKET_ERROR too; the count of calls
  // decides.
  sock_connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
  for (int i = 0; i < 500 && watch.calls == 0; ++i) ivo_response_loop_run_once(loop, 20);
  EXPECT_EQ(watch.calls, 1);
  // Null shows that the removal inside the call back ran, so no watch is left to remove before the
  // loop is destroyed.
  EXPECT_EQ(watch.handle, nullptr);
  closesocket(s);
  close(listener);
  ivo_response_loop_destroy(loop);
}

TEST(ConnectWatchUse, SocketClosedBeforeItsWatchIsRemoved) {
  ivo_response_loop_t *loop = ivo_response_loop_create();
  SOCKET s = sock_socket(AF_INET, SOCK_STREAM, 0);
  Watch watch;
  ASSERT_NE(watch.handle = ivo_response_add_win32_socket(loop, on_connect, &watch, s, 6, 0, 0), nullptr);
  ASSERT_EQ(closesocket(s), 0);
  // The watch outlives its socket here: the turn must return 0, not an error, and the handle must
  // still be good for the removal that follows.
  EXPECT_EQ(ivo_response_loop_run_once(loop, 10), 0);
  EXPECT_EQ(ivo_response_remove_wait_object(watch.handle), 0);
  ivo_response_loop_destroy(loop);
}

// A program may close its own socket with close(), which the wrappers never
// see; the next socket under that number must not inherit what the layer
// knew of the old one (here: that it was already non-blocking).
TEST(ConnectWatchUse, ASocketUnderAReusedNumberIsWatchedAfresh) {
  ivo_response_loop_t *loop = ivo_response_loop_create();
  uint16_t port = 0;
  int listener = test_support::listen_loopback(&port);
  Watch first;
  SOCKET old = sock_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(first.handle = ivo_response_add_win32_socket(loop, on_connect, &first, old, 6, 0, 0), nullptr);
  ASSERT_EQ(ivo_response_remove_wait_object(first.handle), 0);
  ASSERT_EQ(close(old), 0);

  int fresh = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(fresh, old);  // the lowest free number comes back
  // O_NONBLOCK belongs to the open socket, not to its number, so the new one starts out blocking.
  // If the registration below trusted old knowledge of the number, it would leave the flag unset
  // and the connect would wait and return 0.
  ASSERT_FALSE(fcntl(fresh, F_GETFL) & O_NONBLOCK);
  Watch watch;
  ASSERT_NE(watch.handle = ivo_response_add_win32_socket(loop, on_connect, &watch, fresh, 6, 0, 0), nullptr);
  EXPECT_TRUE(fcntl(fresh, F_GETFL) & O_NONBLOCK);
  sockaddr_in address = test_support::loopback_address(port);
  ASSERT_NE(connect(fresh, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(errno, EINPROGRESS);
  for (int i = 0; i < 500 && watch.calls == 0; ++i) ASSERT_GE(ivo_response_loop_run_once(loop, 20), 0);
  EXPECT_EQ(watch.calls, 1);
  WSANETWORKEVENTS events;
  ASSERT_EQ(WSAEnumNetworkEvents(fresh, nullptr, &events), 0);
  EXPECT_EQ(events.lNetworkEvents, FD_CONNECT);
  EXPECT_EQ(events.iErrorCode[FD_CONNECT_BIT], 0);
  ivo_response_remove_wait_object(watch.handle);
  closesocket(fresh);
  close(listener);
  ivo_response_loop_destroy(loop);
}

// Both sending wrappers: a plain send and a gathered one.
int send_bytes(bool gathered, int fd, const std::string &bytes) {
  if (!gathered) return sock_send(fd, bytes.data(), static_cast<int>(bytes.size()), 0);
  // iovec has no const form, hence the cast; sending only reads the bytes.
  iovec part{const_cast<char *>(bytes.data()), bytes.size()};
  return sock_sendv(fd, &part, 1, 0);
}

class Sending : public ::testing::TestWithParam<bool> {};

TEST_P(Sending, SendToAGonePeerFailsWithoutASignal) {
  int client, server;
  test_support::tcp_pair(&client, &server);
  test_support::close_with_reset(server);
  int rc = 0;
  // The reset may take a moment to reach the client, so early sends can succeed. 100 tries with 1
  // ms pauses allow it about a tenth of a second.
  for (int i = 0; i < 100 && rc >= 0; ++i) {
    rc = send_bytes(GetParam(), client, "x");
    usleep(1000);
  }
  ASSERT_EQ(rc, SOCKET_ERROR);  // still running: no SIGPIPE
  int error = WSAGetLastError();
  EXPECT_TRUE(error == 10054 || error == 10058) << error;
  close(client);
}

TEST_P(Sending, AFullSocketWouldBlock) {
  int client, server;
  test_support::tcp_pair(&client, &server);
  unsigned long on = 1;
  ASSERT_EQ(ioctlsocket(client, FIONBIO, &on), 0);
  const std::string chunk(65536, 'c');
  int rc = 0;
  // The peer never reads, so the buffers fill up. A partial send returns a positive count and the
  // loop goes on until nothing fits; the limit of about 6.5 GB is far beyond what they hold.
  for (int i = 0; i < 100000 && rc >= 0; ++i) rc = send_bytes(GetParam(), client, chunk);
  ASSERT_EQ(rc, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10035);
  close(client);
  close(server);
}

INSTANTIATE_TEST_SUITE_P(PlainAndGathered, Sending, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "gathered" : "plain"; });

TEST(SocketWrappers, AGatheredSendKeepsTheOrderOfItsBuffers) {
  int client, server;
  test_support::tcp_pair(&client, &server);
  std::string big(100000, 'b');
  iovec parts[] = {{const_cast<char *>("head"), 4}, {nullptr, 0}, {&big[0], big.size()}, {const_cast<char *>("tail"), 4}};
  // 4 + 100000 + 4 = 100008 bytes; the null buffer of length 0 adds nothing and must not make the
  // send fail.
  std::size_t total = 4 + big.size() + 4;
  std::size_t sent = 0;
  // A blocking socket takes it all, however much the peer's buffer holds.
  std::thread reader([&] {
    std::string got;
    char buffer[65536];
    // Counts up to the total instead of waiting for end of file, as the client stays open until
    // the reader has been joined.
    while (got.size() < total) {
      ssize_t n = read(server, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "head" + big + "tail");
  });
  int rc = sock_sendv(client, parts, 4, 0);
  // Leaves sent at 0 on failure, since -1 cast to size_t would become a huge count.
  if (rc > 0) sent = static_cast<std::size_t>(rc);
  reader.join();
  EXPECT_EQ(sent, total);
  EXPECT_EQ(WSAGetLastError(), 0);
  EXPECT_EQ(sock_sendv(client, nullptr, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10014);
  close(client);
  close(server);
}

TEST(SocketWrappers, EveryCallClearsTheLastError) {
  int client, server;
  test_support::tcp_pair(&client, &server);
  unsigned long on = 1;
  ASSERT_EQ(ioctlsocket(server, FIONBIO, &on), 0);
  char c;
  // Nothing has been sent yet, so the non-blocking read fails at once and leaves an error for the
  // next successful call to clear.
  ASSERT_EQ(sock_recv(server, &c, 1, 0), SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), 10035);
  ASSERT_EQ(sock_send(client, "y", 1, 0), 1);
  EXPECT_EQ(WSAGetLastError(), 0);
  int ready = 0;
  // Waits for the byte to arrive; without this the non-blocking read below could run too early and
  // fail.
  ASSERT_EQ(sock_select(server, SELECT_READ, 1000, &ready), 1);
  EXPECT_EQ(ready, SELECT_READ);
  ASSERT_EQ(sock_recv(server, &c, 1, 0), 1);
  EXPECT_EQ(c, 'y');
  // The only byte has been read, so the socket is no longer readable and no flag is reported.
  EXPECT_EQ(sock_select(server, SELECT_READ | SELECT_EXCEPT, 0, &ready), 0);
  EXPECT_EQ(sock_select(client, SELECT_WRITE, 0, &ready), 1);
  EXPECT_EQ(ready, SELECT_WRITE);
  EXPECT_EQ(closesocket(-1), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), 10038);
  EXPECT_EQ(closesocket(client), 0);
  EXPECT_EQ(closesocket(server), 0);
}

TEST(SocketWrappers, NamesAndAddresses) {
  sock_host_entry entry;
  ASSERT_EQ(sock_gethostbyname("localhost", &entry), 0);
  EXPECT_STREQ(sock_inet_ntoa(entry.address), "127.0.0.1");
  EXPECT_GT(std::strlen(entry.officialName), 0u);

  // The .invalid domain is reserved and never resolves. Resolvers differ in how they report that,
  // so a range of codes is accepted.
  EXPECT_EQ(sock_gethostbyname("no-such-host.invalid", &entry), SOCKET_ERROR);
  int error = WSAGetLastError();
  EXPECT_GE(error, 11001);
  EXPECT_LE(error, 11004);

  char name[1024];
  ASSERT_EQ(sock_gethostname(name, sizeof name), 0);
  EXPECT_GT(std::strlen(name), 0u);

  EXPECT_EQ(sock_inet_addr("127.0.0.1"), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(sock_inet_addr("not an address"), INADDR_NONE);
  EXPECT_EQ(sock_inet_addr(nullptr), INADDR_NONE);
  in_addr address{};
  // Addresses are held in network order: htonl puts the high byte 0x0a first, giving the bytes 10,
  // 0, 0, 1.
  address.s_addr = htonl(0x0a000001);
  EXPECT_STREQ(sock_inet_ntoa(address), "10.0.0.1");
}

}  // namespace
