// The HTTPS tests' loop and ends, on top of the full-duplex fixture: type-9
// servers with an inbox, synchronous and asynchronous type-9 clients, the
// settings file (OFWPort on a free port, so that a mode-1 server never
// needs 443), and attribute files that name the proxy.
#pragma once

#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <conduo/command_analyzer.h>

#include "../fullduplex/fullduplex_fixture.h"
#include "fullduplex/channel_table.h"
#include "loopback.h"
#include "stage.h"

namespace https_test {

using fd_test::Inbox;

// One asynchronous client and the events its connect callback heard.
struct Async {
  conduo_client_t *client = nullptr;
  std::vector<int> events;
  std::function<void(int)> onEvent;
};

// The value of `key` in the string nested in `info` (its extra_cmd_line).
inline std::string nested_guid(const std::string &info) {
  CConduoCommandAnalyzer outer(info.c_str());
  const char *nested = outer.GetExtraCmdLine();
  if (!nested) return "";
  return fd_test::guid_of(nested);
}
inline int nested_port(const std::string &info) {
  CConduoCommandAnalyzer outer(info.c_str());
  const char *nested = outer.GetExtraCmdLine();
  return nested ? fd_test::port_of(nested) : -1;
}

class HttpsTest : public fd_test::FullDuplexTest {
 protected:
  void SetUp() override {
    if (writeOfwPort) ofwPort = test_support::closed_port();
    test_support::write_settings("[Https]\n" + (writeOfwPort ? "OFWPort = " + std::to_string(ofwPort) + "\n" : "") +
                                 extraSettings);
    FullDuplexTest::SetUp();
  }
  void TearDown() override {
    for (Async &a : asyncs)
      if (a.client) conduo_close_client(a.client);
    unsetenv("CONDUO_ATTRIBUTES_FILE");
    FullDuplexTest::TearDown();
    test_support::remove_settings();
  }

  Inbox *ServeHttps(const std::string &string, int maxMsgSize = 0, int maxMsgsNum = 0) {
    inboxes.emplace_back();
    Inbox *inbox = &inboxes.back();
    inbox->server = conduo_create_server(9, string.c_str(), maxMsgSize, maxMsgsNum, inbox, OnNotify, &errors,
                                         test_support::record_error);
    return inbox;
  }
  static int OnEvent(void *arg, int event) {
    auto *a = static_cast<Async *>(arg);
    a->events.push_back(event);
    if (a->onEvent) a->onEvent(event);
    return 0;
  }
  Async *OpenAsync(const std::string &string, int flags) {
    asyncs.emplace_back();
    Async *a = &asyncs.back();
    a->client = conduo_open_async_client(string.c_str(), &errors, test_support::record_error, a, OnEvent, flags);
    return a;
  }
  // Runs the loop until the client heard its first event; that event.
  int FirstEvent(Async *a) {
    RunUntil([&] { return !a->events.empty(); });
    return a->events.empty() ? 0 : a->events.front();
  }

  // An attribute file of the test (owner-only, as files with secrets must be).
  std::string Attributes(const std::string &name, const std::string &text) {
    std::string path = dir.file(name);
    test_support::write_file(path, text);
    chmod(path.c_str(), 0600);
    return path;
  }
  // The attributes of a client behind the proxy at 127.0.0.1:port.
  std::string ProxyAttributes(uint16_t port, const std::string &more = "") {
    return Attributes("proxy" + std::to_string(++files) + ".ini",
                      "ProxyName = 127.0.0.1\nProxyPort = " + std::to_string(port) + "\n" + more);
  }
  static std::string WithConfig(const std::string &string, const std::string &path) {
    return string + "(-configure_path=" + path + ")";
  }

  // The loop runs until the inner primary server of this thread has read the
  // hello whose uuid the mode-2 server's info string carries.
  bool HttpsHelloRead(const std::string &ib) {
    const std::string guid = nested_guid(ib);
    return !guid.empty() && RunUntil([&] { return channel_table_find(guid.c_str()) != nullptr; });
  }

  // Set before SetUp: more lines of the settings file, and whether it
  // names OFWPort (a free port, ofwPort).
  std::string extraSettings;
  bool writeOfwPort = true;
  uint16_t ofwPort = 0;
  test_support::TempDir dir;
  int files = 0;
  std::deque<Async> asyncs;
};

}  // namespace https_test
