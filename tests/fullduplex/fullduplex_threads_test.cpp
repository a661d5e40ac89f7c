// Full-duplex sides on threads of their own, each with its own loop and
// thread channel table: two threads hold the two sides of one conversation,
// several pairs of threads talk at once, and the process-wide retry limit
// is read by many threads together. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "fullduplex/fullduplex_tcp_async_client.h"

namespace {

constexpr int kMessages = 300;

// One side's loop and ends. The two sides meet through two strings that
// the test hands from one thread to the other.
struct Side {
  ivo_response_loop_t *loop = nullptr;
  conduo_server_t *server = nullptr;
  conduo_client_t *client = nullptr;
  std::vector<std::string> received;
  int failures = 0;
  bool closed = false;
};

void on_closed(void *arg, int) { static_cast<Side *>(arg)->closed = true; }

int on_notify(void *arg) {
  auto *side = static_cast<Side *>(arg);
  char *data = nullptr;
  for (int n; (n = conduo_receive_message_ex(side->server, &data)) >= 0;) side->received.emplace_back(data, n);
  return 0;
}

void count_failure(void *arg, int, const char *) { ++static_cast<Side *>(arg)->failures; }

// A string passed between the threads.
class Mailbox {
 public:
  void Put(const std::string &text) {
    std::lock_guard<std::mutex> guard(lock_);
    text_ = text;
    full_ = true;
  }
  bool Take(std::string *out) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!full_) return false;
    *out = text_;
    return true;
  }

 private:
  std::mutex lock_;
  std::string text_;
  bool full_ = false;
};

// Runs `side`'s loop until `done` holds (bounded).
template <typename Done>
bool run_until(Side &side, Done done) {
  for (int pass = 0; pass < 3000 && !done(); ++pass) ivo_response_loop_run_once(side.loop, 5);
  return done();
}

// Side A: the primary server, then the secondary client on B's string.
void listening_side(Mailbox &ia, Mailbox &ib, int *result) {
  Side a;
  a.loop = ivo_response_loop_create();
  conduo_pt_init(a.loop);
  a.server = conduo_create_server(8, "(-server_port=0)", 0, 0, &a, on_notify, &a, count_failure);
  if (a.server) {
    ia.Put(conduo_get_server_info_string(a.server));
    std::string bString;
    // The secondary client opens once the hello has been read on this loop.
    run_until(a, [&] {
      if (a.client) return true;
      if (ib.Take(&bString)) a.client = conduo_open_client(bString.c_str(), nullptr, nullptr);
      return a.client != nullptr;
    });
    for (int i = 0; a.client && i < kMessages; ++i) {
      std::string body = "from A " + std::to_string(i);
      if (conduo_post_message(a.client, body.data(), static_cast<int>(body.size())) != 0) ++a.failures;
    }
    run_until(a, [&] { return a.received.size() >= static_cast<std::size_t>(kMessages); });
  }
  bool inOrder = a.received.size() == static_cast<std::size_t>(kMessages);
  for (int i = 0; inOrder && i < kMessages; ++i) inOrder = a.received[i] == "from B " + std::to_string(i);
  *result = a.client && inOrder && a.failures == 0 ? 0 : 1;
  if (a.client) conduo_close_client(a.client);
  if (a.server) conduo_delete_server(a.server);
  conduo_pt_uninit();
  ivo_response_loop_destroy(a.loop);
}

// Side B: the asynchronous primary client and the secondary server.
void connecting_side(Mailbox &ia, Mailbox &ib, int *result) {
  Side b;
  b.loop = ivo_response_loop_create();
  conduo_pt_init(b.loop);
  std::string aString;
  run_until(b, [&] { return ia.Take(&aString); });
  std::atomic<int> event{0};
  auto onEvent = [](void *data, int e) {
    static_cast<std::atomic<int> *>(data)->store(e);
    return 0;
  };
  b.client = conduo_open_async_client(aString.c_str(), &b, count_failure, &event, onEvent, 1);
  if (b.client && run_until(b, [&] { return event.load() != 0; }) && event.load() == 1) {
    b.server = conduo_create_server(8, aString.c_str(), 0, 0, &b, on_notify, &b, count_failure);
    if (b.server) ib.Put(conduo_get_server_info_string(b.server));
    conduo_register_client_notification(b.client, on_closed, &b);
    for (int i = 0; b.server && i < kMessages; ++i) {
      std::string body = "from B " + std::to_string(i);
      if (conduo_post_message(b.client, body.data(), static_cast<int>(body.size())) != 0) ++b.failures;
    }
    run_until(b, [&] { return b.received.size() >= static_cast<std::size_t>(kMessages); });
  }
  bool inOrder = b.received.size() == static_cast<std::size_t>(kMessages);
  for (int i = 0; inOrder && i < kMessages; ++i) inOrder = b.received[i] == "from A " + std::to_string(i);
  *result = inOrder && b.failures == 0 ? 0 : 1;
  // A ends the conversation: this side hears of it through its client.
  if (b.client) run_until(b, [&] { return b.closed; });
  if (b.server) conduo_delete_server(b.server);
  if (b.client) conduo_close_client(b.client);
  conduo_pt_uninit();
  ivo_response_loop_destroy(b.loop);
}

class FullDuplexThreads : public ::testing::Test {
 protected:
  void SetUp() override { conduo_pp_init(); }
  void TearDown() override { conduo_pp_uninit(); }
};

TEST_F(FullDuplexThreads, PairsOfThreadsTalkAtOnce) {
  constexpr int kPairs = 3;
  std::vector<Mailbox> ia(kPairs), ib(kPairs);
  std::vector<int> results(2 * kPairs, -1);
  std::vector<std::thread> threads;
  for (int p = 0; p < kPairs; ++p) {
    threads.emplace_back(listening_side, std::ref(ia[p]), std::ref(ib[p]), &results[2 * p]);
    threads.emplace_back(connecting_side, std::ref(ia[p]), std::ref(ib[p]), &results[2 * p + 1]);
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(results, std::vector<int>(2 * kPairs, 0));
}

TEST_F(FullDuplexThreads, TheRetryLimitIsReadOnceForAllThreads) {
  std::vector<int> seen(8, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = CFullDuplexTcpAsyncClient::RetryLimit(); });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(seen, std::vector<int>(8, seen[0]));
  EXPECT_GE(seen[0], 0);
}

}  // namespace
