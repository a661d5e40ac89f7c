// The link-list channel under load from several threads. Also run in the
// ThreadSanitizer build, with smaller counts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kMessagesPerProducer = 100000;
constexpr int kRounds = 50;
#else
constexpr int kMessagesPerProducer = 1000000;
constexpr int kRounds = 300;
#endif

void ignore_error(void *, int, const char *) {}

class Started : public ::testing::Test {
 protected:
  void SetUp() override {
    conduo_pp_init();
    ASSERT_EQ(conduo_pt_init(loop), 0);
  }
  void TearDown() override {
    conduo_pt_uninit();
    conduo_pp_uninit();
    ivo_response_loop_destroy(loop);
  }
  ivo_response_loop_t *loop = ivo_response_loop_create();
};

// A message: producer id, sequence number, then (sequence % 300) bytes of a
// pattern that both depend on.
std::string message(int producer, int sequence) {
  std::string m(8 + sequence % 300, '\0');
  std::memcpy(&m[0], &producer, 4);
  std::memcpy(&m[4], &sequence, 4);
  for (std::size_t i = 8; i < m.size(); ++i) m[i] = static_cast<char>(producer * 31 + sequence + i);
  return m;
}

struct Receiver {
  conduo_server_t *server = nullptr;
  std::vector<int> next;  // the sequence each producer must send next
  long long received = 0;
  bool corrupt = false;
};

int drain(void *data) {
  auto *r = static_cast<Receiver *>(data);
  for (int misses = 0; misses < 2;) {
    char *bytes = nullptr;
    int n = conduo_receive_message_ex(r->server, &bytes);
    if (n < 0) {
      ++misses;
      continue;
    }
    misses = 0;
    int producer, sequence;
    std::memcpy(&producer, bytes, 4);
    std::memcpy(&sequence, bytes + 4, 4);
    if (producer < 0 || producer >= static_cast<int>(r->next.size()) || sequence != r->next[producer] ||
        std::string(bytes, n) != message(producer, sequence)) {
      r->corrupt = true;
      return 0;
    }
    ++r->next[producer];
    ++r->received;
  }
  return 0;
}

TEST_F(Started, TwoProducersEveryMessageOnceInOrderIntact) {
  Receiver receiver;
  receiver.next.assign(2, 0);
  receiver.server = conduo_create_server(6, nullptr, 0, 0, &receiver, drain, nullptr, ignore_error);
  ASSERT_NE(receiver.server, nullptr);
  std::string info = conduo_get_server_info_string(receiver.server);

  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&, p] {
      conduo_client_t *client = conduo_open_client(info.c_str(), nullptr, ignore_error);
      ASSERT_NE(client, nullptr);
      for (int s = 0; s < kMessagesPerProducer; ++s) {
        std::string m = message(p, s);
        // -11: the queue is at its limit and the message was not taken; post it again.
        while (conduo_post_message(client, m.data(), static_cast<int>(m.size())) == -11) std::this_thread::yield();
      }
      conduo_close_client(client);
    });
  }
  const long long expected = 2LL * kMessagesPerProducer;
  while (receiver.received < expected && !receiver.corrupt) ivo_response_loop_run_once(loop, 100);
  for (auto &t : producers) t.join();
  EXPECT_FALSE(receiver.corrupt);
  EXPECT_EQ(receiver.received, expected);
  conduo_delete_server(receiver.server);
}

// Waits for `done`, at most `limitMs`; whether it came.
bool wait_for(const std::atomic<bool> &done, int limitMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done.load()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs the server's loop until `received` messages have come, at most 10 s.
void receive(ivo_response_loop_t *loop, const Receiver &r, long long received) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (r.received < received && !r.corrupt && std::chrono::steady_clock::now() < until)
    ivo_response_loop_run_once(loop, 20);
}

int post(conduo_client_t *client, const std::string &m) {
  return conduo_post_message(client, m.data(), static_cast<int>(m.size()));
}

// A client's thread posts more than the ring holds and then does nothing:
// no further post, no close, no run of a loop. Every post that returned 0
// must still reach the server.
TEST_F(Started, AcceptedPostsArriveThoughTheirThreadNeverComesBack) {
  constexpr int kPosts = 3000;  // the ring holds 1023, the rest waits behind it
  for (bool withLoop : {false, true}) {
    SCOPED_TRACE(withLoop ? "the thread's loop never runs" : "the thread has no loop");
    Receiver receiver;
    receiver.next.assign(1, 0);
    receiver.server = conduo_create_server(6, nullptr, 0, 0, &receiver, drain, nullptr, ignore_error);
    ASSERT_NE(receiver.server, nullptr);
    const std::string info = conduo_get_server_info_string(receiver.server);

    std::atomic<int> accepted{0};
    std::atomic<bool> posted{false}, received{false};
    std::thread poster([&] {
      ivo_response_loop_t *own = withLoop ? ivo_response_loop_create() : nullptr;
      if (own) conduo_pt_init(own);
      conduo_client_t *client = conduo_open_client(info.c_str(), nullptr, ignore_error);
      for (int s = 0; client && s < kPosts && post(client, message(0, s)) == 0; ++s) ++accepted;
      posted = true;
      wait_for(received, 20000);
      if (client) conduo_close_client(client);
      if (own) {
        conduo_pt_uninit();
        ivo_response_loop_destroy(own);
      }
    });
    ASSERT_TRUE(wait_for(posted, 20000));
    EXPECT_EQ(accepted.load(), kPosts);
    receive(loop, receiver, accepted.load());
    received = true;
    poster.join();
    EXPECT_FALSE(receiver.corrupt);
    EXPECT_EQ(receiver.received, accepted.load());
    conduo_delete_server(receiver.server);
  }
}

struct Reports {
  std::mutex lock;
  std::vector<int> codes;
  std::string firstText;
};

void keep_report(void *data, int code, const char *text) {
  auto *r = static_cast<Reports *>(data);
  std::lock_guard<std::mutex> guard(r->lock);
  if (r->codes.empty()) r->firstText = text ? text : "";
  r->codes.push_back(code);
}

// A client has one producer, the thread that opened it: a second thread's
// posts on it are refused with a report while the owner goes on posting,
// and the owner's messages all arrive, in order and intact.
TEST_F(Started, PostsFromAnotherThreadAreRefusedAndNothingIsCorrupted) {
  const int ownerPosts = kMessagesPerProducer / 10;
  Receiver receiver;
  receiver.next.assign(1, 0);  // a message of any other producer is corruption
  receiver.server = conduo_create_server(6, nullptr, 0, 0, &receiver, drain, nullptr, ignore_error);
  ASSERT_NE(receiver.server, nullptr);
  const std::string info = conduo_get_server_info_string(receiver.server);

  Reports reports;
  std::atomic<conduo_client_t *> shared{nullptr};
  std::atomic<bool> ownerDone{false}, intruderDone{false};
  std::atomic<int> ownerFailures{0}, refused{0}, intruderOther{0};
  std::thread owner([&] {
    conduo_client_t *client = conduo_open_client(info.c_str(), &reports, keep_report);
    shared = client;
    for (int s = 0; client && s < ownerPosts; ++s) {
      std::string m = message(0, s);
      int result;
      while ((result = post(client, m)) == -11) std::this_thread::yield();  // at the limit: post it again
      if (result != 0) ++ownerFailures;
    }
    ownerDone = true;
    wait_for(intruderDone, 20000);
    if (client) conduo_close_client(client);
  });
  std::thread intruder([&] {
    while (!shared.load() && !ownerDone.load()) std::this_thread::yield();
    conduo_client_t *client = shared.load();
    for (int s = 0; client; ++s) {
      int result = post(client, message(1, s));
      if (result == -59977) {
        ++refused;
      } else {
        ++intruderOther;
      }
      if (ownerDone.load()) break;
    }
    intruderDone = true;
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(ownerDone.load() && receiver.received == ownerPosts) && !receiver.corrupt &&
         std::chrono::steady_clock::now() < until)
    ivo_response_loop_run_once(loop, 20);
  owner.join();
  intruder.join();

  ASSERT_NE(shared.load(), nullptr);
  EXPECT_FALSE(receiver.corrupt);
  EXPECT_EQ(receiver.received, ownerPosts);
  EXPECT_EQ(ownerFailures.load(), 0);
  EXPECT_EQ(intruderOther.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(reports.codes, std::vector<int>(static_cast<std::size_t>(refused.load()), -59977));
  EXPECT_NE(reports.firstText.find("thread other than the one that opened it"), std::string::npos)
      << reports.firstText;
  conduo_delete_server(receiver.server);
}

int no_notify(void *) { return 0; }

TEST_F(Started, LastReferenceReleasedByAFailedOpenDestroysTheServer) {
  // A closed server held by one client: another thread keeps trying to
  // open clients on it (each takes a reference and gives it back) while
  // the client closes. Whichever release is the last destroys the server,
  // exactly once; its slot is then free for the next server.
  for (int round = 0; round < kRounds; ++round) {
    conduo_server_t *server = conduo_create_server(6, nullptr, 0, 0, nullptr, no_notify, nullptr, ignore_error);
    ASSERT_NE(server, nullptr);
    std::string info = conduo_get_server_info_string(server);
    conduo_client_t *client = conduo_open_client(info.c_str(), nullptr, ignore_error);
    ASSERT_NE(client, nullptr);
    conduo_delete_server(server);  // closed, kept alive by the client

    std::atomic<bool> closed{false};
    std::thread opener([&] {
      while (!closed.load()) EXPECT_EQ(conduo_open_client(info.c_str(), nullptr, ignore_error), nullptr);
    });
    std::thread closer([&] {
      conduo_close_client(client);
      closed = true;
    });
    closer.join();
    opener.join();

    conduo_server_t *next = conduo_create_server(6, nullptr, 0, 0, nullptr, no_notify, nullptr, ignore_error);
    ASSERT_NE(next, nullptr);
    ASSERT_NE(std::string(conduo_get_server_info_string(next)).find("(-ll_server_index=0)"), std::string::npos);
    conduo_delete_server(next);
  }
}

}  // namespace
