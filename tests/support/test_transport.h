// A small transport for the tests of the channel ends, the factories and
// the C interface, built the way a real transport is: its server queues
// messages and announces them from the loop, its client assembles posts.
// Only for programs linked against the static archive.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "runtime/conduo_context.h"
#include "runtime/msg_buffer.h"
#include "runtime/pf_chan_client.h"
#include "runtime/pf_chan_exception.h"
#include "runtime/pf_chan_server.h"
#include "runtime/received_msg_queue.h"

namespace test_support {

// What the test transport did, and how it is to behave. Reset per test.
struct TransportLog {
  enum class Post { Accept, ReportClosed, ThrowChannelException, ThrowOther };
  static inline int serversDestroyed = 0;
  static inline int clientsDestroyed = 0;
  static inline int closes = 0;
  static inline int posts = 0;
  static inline std::string lastPost;
  static inline int lastFlags = 0;
  static inline Post post = Post::Accept;
  static inline bool failConnect = false;
  static inline int stillInUse = 0;
  static inline int prepareClose = 1;

  static void Reset() {
    serversDestroyed = clientsDestroyed = closes = posts = lastFlags = 0;
    lastPost.clear();
    post = Post::Accept;
    failConnect = false;
    stillInUse = 0;
    prepareClose = 1;
  }
};

class TestServer : public CPfChanServer {
 public:
  TestServer(const CConduoCommandAnalyzer &analyzer, int maxMsgSize, int maxMsgsNum, void *notifyData,
             conduo_notify_callback_t notifyCallback, void *errorData, conduo_error_callback_t errorCallback,
             int type = 6)
      : CPfChanServer(type, maxMsgSize, maxMsgsNum, notifyData, notifyCallback, errorData, errorCallback) {
    infoString.AddServerName("test");
    infoString.AddServerPort(analyzer.GetServerPortNumber());
  }
  ~TestServer() override {
    if (arrival) ivo_response_remove_wait_object(arrival);
    ++TransportLog::serversDestroyed;
  }

  int GetNextMessageSize() override { return queue.GetNextMessageSize(); }
  int ReceiveMessageEx(char **data) override { return queue.ReceiveMessageEx(data); }
  int ReceiveMessage(char *buffer, int length) override { return queue.ReceiveMessage(buffer, length); }
  void Close() override { ++TransportLog::closes; }
  int IsStillInUse() override { return TransportLog::stillInUse; }

  // A message arrives: queued now, announced on the next pass of the loop.
  void Deliver(const std::string &message) {
    queue.AddMessage(message.data(), static_cast<int>(message.size()));
    if (!arrival) arrival = ivo_response_add_timer(responseLoop, OnArrival, this, 1, 0);
  }
  int ChannelTypeSeen() const { return channelType; }

 private:
  static int OnArrival(void *arg) {
    auto *server = static_cast<TestServer *>(arg);
    CDestructionGuard guard(server);
    ivo_response_remove_wait_object(server->arrival);
    server->arrival = nullptr;
    return server->notifyCallback(server->notifyData);
  }

  CReceivedMsgQueue queue;
  ivo_response_handle_t arrival = nullptr;
};

class TestClient : public CPfChanClient {
 public:
  TestClient(const CConduoCommandAnalyzer &analyzer, void *errorData, conduo_error_callback_t errorCallback)
      : CPfChanClient(static_cast<int>(analyzer.GetChannelType()), analyzer.GetMessageSizeLimit(),
                      analyzer.GetMessagesNumLimit(), errorData, errorCallback) {
    analyzer.GetServerInfoString(infoText);
  }
  ~TestClient() override { ++TransportLog::clientsDestroyed; }

  int PostMessage(int flags, int count, const int *lengths, const void *const *buffers) override {
    ++TransportLog::posts;
    TransportLog::lastFlags = flags;
    switch (TransportLog::post) {
      case TransportLog::Post::ReportClosed:
        ReportOwnError(-59933);
        ++failedPosts;  // a transport goes on using itself after a report
        return -59933;
      case TransportLog::Post::ThrowChannelException:
        throw CPfChanException(-59883, "inner");
      case TransportLog::Post::ThrowOther:
        throw std::runtime_error("unexpected");
      case TransportLog::Post::Accept:
        break;
    }
    CMsgBuffer *message = CMsgBuffer::Create();
    TransportLog::lastPost = message->AssembleReversed(flags, count, lengths, buffers)
                                 ? std::string(message->data, static_cast<std::size_t>(message->length))
                                 : std::string();
    CMsgBuffer::Destroy(message);
    return 0;
  }
  int SendData(const void *data, int length) override { return PostMessage(0, 1, &length, &data); }
  int PrepareClose() override { return TransportLog::prepareClose; }

  // The connect step of transports that connect after construction.
  void ConnectToServer(const CConduoCommandAnalyzer &) {
    if (!TransportLog::failConnect) return;
    ReportOwnError(-59983, infoText);
    throw CPfChanException(-59983, "");
  }
  bool Asynchronous() const { return asynchronous; }

 protected:
  bool asynchronous = false;
  int failedPosts = 0;
};

class TestAsyncClient : public TestClient {
 public:
  TestAsyncClient(const CConduoCommandAnalyzer &analyzer, void *errorData, conduo_error_callback_t errorCallback,
                  void *, conduo_connect_callback_t, int flags)
      : TestClient(analyzer, errorData, errorCallback), flags(flags) {
    asynchronous = true;
  }
  int flags;
};

// A client whose constructor fails, as a transport's does: report, throw.
class FailingClient : public TestClient {
 public:
  FailingClient(const CConduoCommandAnalyzer &analyzer, void *errorData, conduo_error_callback_t errorCallback)
      : TestClient(analyzer, errorData, errorCallback) {
    ReportOwnError(-59995);
    throw CPfChanException(-59995, "");
  }
};

struct Reported {
  int code;
  std::string text;
};

inline void record_error(void *data, int code, const char *text) {
  static_cast<std::vector<Reported> *>(data)->push_back({code, text});
}

inline int count_notify(void *data) {
  ++*static_cast<int *>(data);
  return 0;
}

// The results of posts made one after another once the peer's process was
// killed: the first few the system may take before it knows (0), then
// every one refused with `code`.
inline ::testing::AssertionResult taken_then_refused(const std::vector<int> &results, int code, long mostTaken = 10) {
  const auto refused = std::find(results.begin(), results.end(), code);
  if (refused == results.end()) return ::testing::AssertionFailure() << "no post was refused with " << code;
  if (refused - results.begin() > mostTaken)
    return ::testing::AssertionFailure() << refused - results.begin() << " posts were taken first";
  if (!std::all_of(results.begin(), refused, [](int r) { return r == 0; }))
    return ::testing::AssertionFailure() << "a post before the first refusal failed otherwise";
  if (!std::all_of(refused, results.end(), [code](int r) { return r == code; }))
    return ::testing::AssertionFailure() << "a post after the first refusal did not fail with " << code;
  return ::testing::AssertionSuccess();
}

// A started process context, a loop for this thread (registered by
// StartThread) and the reports of the error callback `record_error`.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TransportLog::Reset();
    conduo_pp_init();
    ASSERT_NE(g_context, nullptr);
  }
  void TearDown() override {
    if (started) conduo_pt_uninit();
    while (g_processUseCount > 0) conduo_pp_uninit();
    ivo_response_loop_destroy(loop);
  }
  void StartThread() {
    ASSERT_EQ(conduo_pt_init(loop), 0);
    started = true;
  }
  // Runs the loop until `done` holds, a bounded number of passes.
  template <typename Done>
  bool RunUntil(Done done) {
    for (int pass = 0; pass < 2000 && !done(); ++pass) ivo_response_loop_run_once(loop, 10);
    return done();
  }
  // Whether nothing is registered with the loop any more: passes that find
  // nothing due run no callback, and nothing of the tests waits longer.
  bool LoopIsIdle() {
    for (int pass = 0; pass < 5; ++pass) {
      if (ivo_response_loop_run_once(loop, 5) != 0) return false;
    }
    return true;
  }
  std::vector<int> Codes() const {
    std::vector<int> codes;
    for (const Reported &r : errors) codes.push_back(r.code);
    return codes;
  }
  // Whether a report of `code` whose text holds `text` came.
  bool HasReport(int code, const std::string &text = "") const {
    for (const Reported &r : errors)
      if (r.code == code && r.text.find(text) != std::string::npos) return true;
    return false;
  }

  ivo_response_loop_t *loop = ivo_response_loop_create();
  bool started = false;
  int notified = 0;
  std::vector<Reported> errors;
};

}  // namespace test_support
