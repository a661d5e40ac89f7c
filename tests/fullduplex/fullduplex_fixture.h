// A loop on the test thread, and the ends of full-duplex conversations made
// through the C interface: servers with an inbox each (the notify callback
// takes every waiting message into it), clients, raw loopback sockets, and
// the whole conversation of both processes' four ends on this one thread.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>

#include "api/channel_handles.h"
#include "fullduplex/channel_table.h"
#include "fullduplex/tcp_fullduplex_client.h"
#include "fullduplex/tcp_fullduplex_server.h"
#include "loopback.h"
#include "test_transport.h"

namespace fd_test {

using test_support::Reported;

// What a server received, and what its notify callback is to do besides.
struct Inbox {
  conduo_server_t *server = nullptr;
  std::vector<std::string> messages;
  int notified = 0;
  std::function<void()> onNotify;
};

// One full-duplex conversation: process A's primary server and secondary
// client, process B's primary client and secondary server.
struct Conversation {
  Inbox *aServer = nullptr;
  conduo_client_t *bClient = nullptr;
  Inbox *bServer = nullptr;
  conduo_client_t *aClient = nullptr;
  std::string ia, ib;  // the two info strings
};

inline std::string guid_of(const std::string &info) {
  CConduoCommandAnalyzer analyzer(info.c_str());
  const char *guid = analyzer.GetGuidIdentifier();
  return guid ? guid : "";
}

inline int port_of(const std::string &info) { return CConduoCommandAnalyzer(info.c_str()).GetServerPortNumber(); }

class FullDuplexTest : public test_support::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    StartThread();
  }
  void TearDown() override {
    for (int fd : raws) close(fd);
    for (conduo_client_t *c : clients) conduo_close_client(c);
    for (Inbox &inbox : inboxes)
      if (inbox.server) conduo_delete_server(inbox.server);
    LoopTest::TearDown();
  }

  static int OnNotify(void *arg) {
    auto *inbox = static_cast<Inbox *>(arg);
    ++inbox->notified;
    char *data = nullptr;
    for (int n; (n = conduo_receive_message_ex(inbox->server, &data)) >= 0;) inbox->messages.emplace_back(data, n);
    if (inbox->onNotify) inbox->onNotify();
    return 0;
  }

  // A type-8 server with an inbox; the inbox's server is NULL when the
  // creation failed.
  Inbox *Serve(const std::string &string, int maxMsgSize = 0, int maxMsgsNum = 0) {
    inboxes.emplace_back();
    Inbox *inbox = &inboxes.back();
    inbox->server = conduo_create_server(8, string.c_str(), maxMsgSize, maxMsgsNum, inbox, OnNotify, &errors,
                                         test_support::record_error);
    return inbox;
  }
  // Deletes the server now (not at the end of the test).
  void Delete(Inbox *inbox) {
    conduo_delete_server(inbox->server);
    inbox->server = nullptr;
  }
  conduo_client_t *Open(const std::string &info) {
    conduo_client_t *c = conduo_open_client(info.c_str(), &errors, test_support::record_error);
    if (c) clients.push_back(c);
    return c;
  }
  void Close(conduo_client_t *c) {
    for (auto it = clients.begin(); it != clients.end(); ++it) {
      if (*it == c) {
        clients.erase(it);
        break;
      }
    }
    conduo_close_client(c);
  }
  static std::string Info(Inbox *inbox) { return conduo_get_server_info_string(inbox->server); }
  static CTcpFullDuplexServer *ServerOf(Inbox *inbox) {
    return static_cast<CTcpFullDuplexServer *>(server_of(inbox->server));
  }
  static CTcpFullDuplexClient *ClientOf(conduo_client_t *c) {
    return static_cast<CTcpFullDuplexClient *>(client_of(c));
  }

  // Runs the loop until the primary server of this thread has read the
  // hello whose uuid the secondary server's info string carries.
  bool HelloRead(const std::string &ib) {
    const std::string guid = guid_of(ib);
    return !guid.empty() && RunUntil([&] { return channel_table_find(guid.c_str()) != nullptr; });
  }

  // The four ends, in the order the two processes make them.
  bool Converse(Conversation *c, const std::string &serverString = "(-server_port=0)") {
    c->aServer = Serve(serverString);
    if (!c->aServer->server) return false;
    c->ia = Info(c->aServer);
    c->bClient = Open(c->ia);
    if (!c->bClient) return false;
    c->bServer = Serve(c->ia);
    if (!c->bServer->server) return false;
    c->ib = Info(c->bServer);
    if (!HelloRead(c->ib)) return false;
    c->aClient = Open(c->ib);
    return c->aClient != nullptr;
  }

  // Runs the loop until the inbox holds `n` messages.
  bool ReceiveCount(Inbox *inbox, std::size_t n) {
    return RunUntil([&] { return inbox->messages.size() >= n; });
  }

  int Raw(const std::string &info) {
    int fd = test_support::connect_loopback(static_cast<uint16_t>(port_of(info)));
    if (fd >= 0) raws.push_back(fd);
    return fd;
  }

  std::deque<Inbox> inboxes;  // stable addresses
  std::vector<conduo_client_t *> clients;
  std::vector<int> raws;
};

}  // namespace fd_test
