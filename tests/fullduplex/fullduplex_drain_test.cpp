// Closing a full-duplex asynchronous client with messages queued: its
// destructor sends what waits while the socket becomes writable, up to
// "max_retries" of the section "FullDuplexTcpAsyncClient" of the settings
// file plus one attempts, or without limit when the key is missing, 0 or
// negative. The peer is a raw socket read by a thread of its own, slowly
// where the limit is to show. Each case runs in a process of its own: the
// limit is read once per process.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <conduo/conduo.h>

#include "api/channel_handles.h"
#include "fullduplex/fullduplex_tcp_async_client.h"
#include "loopback.h"
#include "runtime/conduo_context.h"
#include "runtime/debug_log.h"
#include "stage.h"
#include "test_transport.h"

namespace {

constexpr int kMessages = 50;
constexpr int kSize = 4000;
constexpr char kAttempt[] = "TCP FD client: In send callback - trying to send messages from queue.\n";

struct Limit {
  const char *name;
  const char *settings;  // the settings file; NULL: none
  int limit;             // what RetryLimit answers
};

int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class DrainOnClose : public test_support::LoopTest, public ::testing::WithParamInterface<Limit> {
 protected:
  void SetUp() override {
    if (GetParam().settings) {
      test_support::write_settings(GetParam().settings);
    } else {
      test_support::remove_settings();
    }
    LoopTest::SetUp();
    StartThread();
    savedBufferSize = g_settings.tcpBufferSize;
  }
  void TearDown() override {
    test_support::remove_settings();
    g_settings.tcpBufferSize = savedBufferSize;
    LoopTest::TearDown();
  }
  static int OnEvent(void *arg, int event) {
    static_cast<std::vector<int> *>(arg)->push_back(event);
    return 0;
  }
  int savedBufferSize = 0;
};

TEST_P(DrainOnClose, TheDestructorSendsWithinTheRetryLimit) {
  const bool limited = GetParam().limit > 0;
  g_settings.tcpBufferSize = 4096;
  uint16_t port = 0;
  int listener = test_support::listen_loopback(&port);
  test_support::set_small_buffers(listener);
  std::vector<int> events;
  const std::string info = "(-server_type=8)(-server_ip_name=127.0.0.1)(-server_port=" + std::to_string(port) +
                           ")(-server_fd_primary=2)";
  conduo_client_t *client = conduo_open_async_client(info.c_str(), &errors, test_support::record_error, &events,
                                                     OnEvent, 1);
  ASSERT_NE(client, nullptr);
  int peer = test_support::accept_one(listener);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(RunUntil([&] { return !events.empty(); }));
  ASSERT_EQ(events, std::vector<int>{1});

  // The peer reads nothing yet: most of the messages wait in the queue.
  const std::string body(kSize, 'q');
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(conduo_post_message(client, body.data(), kSize), 0);
  auto *end = static_cast<CFullDuplexTcpAsyncClient *>(client_of(client));
  ASSERT_GT(end->QueuedMessages(), 10u);
  const std::size_t total = 29 + kMessages * (4 + static_cast<std::size_t>(kSize));

  // Slowly where the limit is to cut the drain short, at once elsewhere.
  std::atomic<std::size_t> received{0};
  std::thread reader([&] {
    char chunk[65536];
    for (;;) {
      ssize_t n = recv(peer, chunk, limited ? 512 : sizeof chunk, 0);
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
      if (limited) usleep(5000);
    }
  });

  test_support::TempDir dir;
  const std::string path = dir.file("trace");
  debug_log_open(path.c_str());
  const int severity = g_debugSeverity.exchange(5);
  conduo_close_client(client);  // blocks while it drains
  g_debugSeverity = severity;
  debug_log_close();
  reader.join();
  close(peer);
  close(listener);

  const std::string log = test_support::read_file(path);
  EXPECT_EQ(CFullDuplexTcpAsyncClient::RetryLimit(), GetParam().limit);
  if (limited) {
    EXPECT_EQ(count_of(log, kAttempt), GetParam().limit + 1) << log;
    EXPECT_LT(received.load(), total);
    EXPECT_GT(count_of(log, "TCP FD client: Deleted message from queue.\n"), 0);
  } else {
    EXPECT_GE(count_of(log, kAttempt), 1);
    EXPECT_EQ(received.load(), total);
    EXPECT_EQ(count_of(log, "TCP FD client: Deleted message from queue.\n"), 0);
  }
  EXPECT_NE(log.find("TCP FD client: Destroyed.\n"), std::string::npos);
  EXPECT_TRUE(errors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, DrainOnClose,
    ::testing::Values(Limit{"two", "[FullDuplexTcpAsyncClient]\nmax_retries = 2\n", 2}, Limit{"noFile", nullptr, 0},
                      Limit{"zero", "[FullDuplexTcpAsyncClient]\nmax_retries = 0\n", 0},
                      Limit{"negative", "[FullDuplexTcpAsyncClient]\nmax_retries = -1\n", 0},
                      Limit{"anotherSection", "[Elsewhere]\nmax_retries = 2\n", 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
