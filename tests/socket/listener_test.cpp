// The listening side of the TCP and full-duplex servers, through the C
// interface with raw loopback peers: many clients connecting at once. Each
// case runs against both servers; a full-duplex peer first sends its hello.
#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/channel_handles.h"
#include "frames.h"
#include "fullduplex/tcp_fullduplex_server.h"
#include "loopback.h"
#include "socket/tcp_server.h"
#include "test_transport.h"

namespace {

using test_support::frame;
using test_support::send_all;

struct ServerKind {
  const char *name;
  int type;
};

// A full-duplex hello: a name of 24 uuid characters, then '0' (no SSL).
std::string hello(int peer) {
  char name[32];
  std::snprintf(name, sizeof name, "listenerTestPeer%08d", peer);
  return frame(std::string(name) + '0');
}

// A blocking connection to 127.0.0.1:port whose connect gives up after 5 s
// (a listener whose queue is full drops the handshake), or -1.
int connect_bounded(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address = test_support::loopback_address(port);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class Listener : public test_support::LoopTest, public ::testing::WithParamInterface<ServerKind> {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    StartThread();
    server = conduo_create_server(GetParam().type, "(-server_port=0)", 0, 0, this, OnNotify, &errors,
                                  test_support::record_error);
    ASSERT_NE(server, nullptr);
    port = static_cast<uint16_t>(CConduoCommandAnalyzer(conduo_get_server_info_string(server)).GetServerPortNumber());
  }
  void TearDown() override {
    for (int fd : raws) close(fd);
    if (server) conduo_delete_server(server);
    LoopTest::TearDown();
  }

  static int OnNotify(void *arg) {
    auto *self = static_cast<Listener *>(arg);
    char *data = nullptr;
    for (int n; (n = conduo_receive_message_ex(self->server, &data)) >= 0;) self->received.emplace_back(data, n);
    return 0;
  }

  bool FullDuplex() const { return GetParam().type == 8; }
  // What a peer sends before its messages.
  std::string Opening(int peer) const { return FullDuplex() ? hello(peer) : std::string(); }
  int Connections() const {
    CPfChanServer *end = server_of(server);
    return FullDuplex() ? static_cast<CTcpFullDuplexServer *>(end)->ConnectionCount()
                        : static_cast<CTcpServer *>(end)->ConnectionCount();
  }
  int Raw() {
    int fd = connect_bounded(port);
    EXPECT_GE(fd, 0) << "connect: " << errno;
    if (fd >= 0) raws.push_back(fd);
    return fd;
  }
  bool ReceiveCount(std::size_t n) {
    return RunUntil([&] { return received.size() >= n; });
  }
  // Runs the loop until `done` holds, at most `limitMs`.
  template <typename Done>
  bool RunFor(int limitMs, Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done() && std::chrono::steady_clock::now() < end) ivo_response_loop_run_once(loop, 10);
    return done();
  }
  std::string FirstError() const { return errors.empty() ? "" : std::to_string(errors[0].code) + " " + errors[0].text; }

  conduo_server_t *server = nullptr;
  uint16_t port = 0;
  std::vector<int> raws;
  std::vector<std::string> received;
};

const ServerKind kServers[] = {{"tcp", 0}, {"fullDuplex", 8}};
std::string server_name(const ::testing::TestParamInfo<ServerKind> &info) { return info.param.name; }

// ---- many at once ----

// 64 clients connect at the same moment, and each sends one message: every
// handshake finds room in the listener's queue, and every message arrives.
TEST_P(Listener, SixtyFourSimultaneousClientsAllArrive) {
  constexpr int kClients = 64;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    received.clear();
    std::atomic<int> ready{0}, posted{0}, failed{0};
    std::atomic<bool> go{false};
    const std::string info = conduo_get_server_info_string(server);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        ++ready;
        while (!go) std::this_thread::yield();
        const std::string message = "client " + std::to_string(c);
        if (FullDuplex()) {
          int fd = connect_bounded(port);
          if (fd >= 0 && send_all(fd, Opening(c) + frame(message))) {
            ++posted;
            usleep(200000);  // stays connected while the server reads
          } else {
            ++failed;
          }
          if (fd >= 0) close(fd);
          return;
        }
        conduo_client_t *client = conduo_open_client(info.c_str(), nullptr, nullptr);
        if (client && conduo_post_message(client, message.data(), static_cast<int>(message.size())) == 0) {
          ++posted;
        } else {
          ++failed;
        }
        if (client) conduo_close_client(client);
      });
    }
    while (ready < kClients) std::this_thread::yield();
    go = true;
    const bool all = RunFor(5000, [&] { return received.size() >= static_cast<std::size_t>(kClients); });
    for (std::thread &t : clients) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(posted, kClients);
    EXPECT_TRUE(all) << received.size() << " of " << kClients << " messages arrived";
    RunUntil([&] { return Connections() == 0; });
  }
  EXPECT_TRUE(errors.empty()) << FirstError();
}

INSTANTIATE_TEST_SUITE_P(Servers, Listener, ::testing::ValuesIn(kServers), server_name);

}  // namespace
