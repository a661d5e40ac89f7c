// A loop on the test thread, the test web server with its extension, and
// the ends of type-12 channels made through the C interface: servers with
// an inbox each, asynchronous clients with the events of their connect
// callback.
#pragma once

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "runtime/conduo_context.h"
#include "test_transport.h"
#include "test_web_extension.h"

namespace http_test {

using test_support::Reported;

struct Inbox {
  conduo_server_t *server = nullptr;
  std::vector<std::string> messages;
  int notified = 0;
};

struct Async {
  conduo_client_t *client = nullptr;
  std::vector<int> events;
  std::function<void(int)> onEvent;
};

inline std::string info_of(conduo_server_t *server) { return conduo_get_server_info_string(server); }
inline int port_of(const std::string &info) { return CConduoCommandAnalyzer(info.c_str()).GetServerPortNumber(); }
inline std::string uuid_of(const std::string &farInfo) {
  CConduoCommandAnalyzer analyzer(farInfo.c_str());
  const char *extra = analyzer.GetExtraCmdLine();
  return extra ? extra : "";
}

class HttpTunnelTest : public test_support::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    StartThread();
  }
  void TearDown() override {
    for (Async &a : asyncs)
      if (a.client) conduo_close_client(a.client);
    for (conduo_client_t *c : clients) conduo_close_client(c);
    for (Inbox &inbox : inboxes)
      if (inbox.server) conduo_delete_server(inbox.server);
    // Clients closed while something was pending end on their own, within
    // their close time-out; their lanes' connections show it. A proxy may
    // close its side first: the lanes' inner ends leaving the thread's
    // channel table show that every far end is gone.
    EXPECT_TRUE(RunUntil([&] { return web.OpenConnections() == 0; }));
    EXPECT_TRUE(RunUntil([] {
      ThreadTable *table = thread_channel_table();
      return !table || table->empty();
    }));
    LoopTest::TearDown();
  }

  static int OnNotify(void *arg) {
    auto *inbox = static_cast<Inbox *>(arg);
    ++inbox->notified;
    char *data = nullptr;
    for (int n; (n = conduo_receive_message_ex(inbox->server, &data)) >= 0;) inbox->messages.emplace_back(data, n);
    return 0;
  }
  static int OnEvent(void *arg, int event) {
    auto *a = static_cast<Async *>(arg);
    a->events.push_back(event);
    if (a->onEvent) a->onEvent(event);
    return 0;
  }

  Inbox *Serve(unsigned type, const std::string &string) {
    inboxes.emplace_back();
    Inbox *inbox = &inboxes.back();
    inbox->server =
        conduo_create_server(type, string.c_str(), 0, 0, inbox, OnNotify, &errors, test_support::record_error);
    return inbox;
  }
  void Delete(Inbox *inbox) {
    conduo_delete_server(inbox->server);
    inbox->server = nullptr;
  }
  Async *OpenAsync(const std::string &info, int flags = 0) {
    asyncs.emplace_back();
    Async *a = &asyncs.back();
    a->client = conduo_open_async_client(info.c_str(), &errors, test_support::record_error, a, OnEvent, flags);
    return a;
  }
  void Close(Async *a) {
    conduo_close_client(a->client);
    a->client = nullptr;
  }
  static int Post(Async *a, const std::string &message) {
    return conduo_post_message(a->client, const_cast<char *>(message.data()), static_cast<int>(message.size()));
  }

  bool Connected(Async *a) {
    return RunUntil([&] { return !a->events.empty(); }) && a->events == std::vector<int>{1};
  }
  bool ReceiveCount(Inbox *inbox, std::size_t n) {
    return RunUntil([&] { return inbox->messages.size() >= n; });
  }
  bool Reports(int code) {
    return RunUntil([&] {
      for (const Reported &r : errors)
        if (r.code == code) return true;
      return false;
    });
  }
  // Runs the loop for a while without waiting for anything.
  void Spin(int passes = 30) {
    for (int i = 0; i < passes; ++i) ivo_response_loop_run_once(loop, 5);
  }

  TestWebExtension web;
  std::deque<Inbox> inboxes;
  std::deque<Async> asyncs;
  std::vector<conduo_client_t *> clients;
};

}  // namespace http_test
