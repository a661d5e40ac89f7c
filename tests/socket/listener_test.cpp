// The listening side of the TCP and full-duplex servers, through the C
// interface with raw loopback peers: peers that write frames and reset the
// connection before or after they are accepted, a listener that runs out of
// descriptors with a connection pending, and many clients connecting at
// once. Each case runs against both servers; a full-duplex peer first sends
// its hello.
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

// ---- peers that reset ----

struct ResetCase {
  const char *name;
  bool accepted;  // the server has accepted the connection before the peer writes
  int peers;
  int frames;  // whole frames per peer
  bool torn;   // and then part of one more
};

// What the peer queued before its reset is read before the reset is: every
// whole frame arrives, a torn one does not, and nobody hears of an error.
TEST_P(Listener, EveryWholeFrameBeforeAResetArrives) {
  for (const ResetCase &row :
       {ResetCase{"afterAccept", true, 1, 2, false}, ResetCase{"afterAcceptTorn", true, 1, 3, true},
        ResetCase{"beforeAccept", false, 1, 2, false}, ResetCase{"beforeAcceptTorn", false, 1, 2, true},
        ResetCase{"manyBeforeAccept", false, 200, 1, false}}) {
    SCOPED_TRACE(row.name);
    received.clear();
    std::vector<std::string> expected;
    std::vector<int> peers;
    for (int p = 0; p < row.peers; ++p) {
      int fd = connect_bounded(port);
      ASSERT_GE(fd, 0) << "peer " << p << ": " << errno;
      peers.push_back(fd);
    }
    if (row.accepted) {
      ASSERT_TRUE(RunUntil([&] { return Connections() == row.peers; }));
    }
    for (int p = 0; p < row.peers; ++p) {
      std::string bytes = Opening(p);
      for (int f = 0; f < row.frames; ++f) {
        std::string body = "peer " + std::to_string(p) + " frame " + std::to_string(f);
        bytes += frame(body);
        expected.push_back(body);
      }
      if (row.torn) bytes += frame("never whole").substr(0, 7);
      ASSERT_TRUE(send_all(peers[p], bytes));
      test_support::close_with_reset(peers[p]);
    }
    // Not before the resets have arrived: the server finds each connection
    // reset with its bytes still queued.
    usleep(20000);
    EXPECT_TRUE(RunFor(5000, [&] { return received.size() >= expected.size() && Connections() == 0; }))
        << received.size() << " of " << expected.size() << " messages, " << Connections() << " connections left";
    std::sort(received.begin(), received.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(received, expected);
  }
  EXPECT_TRUE(errors.empty()) << FirstError();
}

// ---- no descriptors left ----

// Descriptors are used up while a connection waits: the listener neither
// spins nor forgets the connection, which is served once descriptors are
// free again.
TEST_P(Listener, ANoDescriptorAcceptWaitsWithoutSpinningAndServesLater) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks need descriptors too, and misreport without.
  GTEST_SKIP() << "runs in the plain build";
#endif
  int fd = Raw();
  ASSERT_TRUE(send_all(fd, Opening(1) + frame("waited")));
  usleep(20000);  // the connection is in the listener's queue

  int lowest = dup(0);  // the lowest free descriptor: nothing more can open
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit exhausted = saved;
  exhausted.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);

  rusage before, after;
  getrusage(RUSAGE_THREAD, &before);
  const auto start = std::chrono::steady_clock::now();
  long passes = 0, callbacks = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
    int ran = ivo_response_loop_run_once(loop, 10);
    ++passes;
    if (ran > 0) callbacks += ran;
  }
  getrusage(RUSAGE_THREAD, &after);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  auto micros = [](const timeval &t) { return static_cast<long>(t.tv_sec) * 1000000 + t.tv_usec; };
  const long cpu = micros(after.ru_utime) - micros(before.ru_utime) + micros(after.ru_stime) - micros(before.ru_stime);
  EXPECT_LT(callbacks, 50) << "in " << passes << " passes";
  EXPECT_LT(passes, 300);
  EXPECT_LT(cpu, 300000) << "microseconds of CPU in one second";
  EXPECT_TRUE(received.empty());

  ASSERT_TRUE(ReceiveCount(1));
  EXPECT_EQ(received, std::vector<std::string>{"waited"});
  // The listener is armed again for the next one.
  int next = Raw();
  ASSERT_TRUE(send_all(next, Opening(2) + frame("next")));
  ASSERT_TRUE(ReceiveCount(2));
  EXPECT_EQ(received.back(), "next");
  EXPECT_TRUE(errors.empty()) << FirstError();
}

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
