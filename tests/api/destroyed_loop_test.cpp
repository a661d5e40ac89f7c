// A program that destroys its thread's loop while channels are still
// registered with it, and deletes the channels only afterwards: the loop
// leaves their wait objects detached, so that the deletions reach nothing of
// the destroyed loop and no callback runs any more. A deletion that touched
// the freed loop shows under AddressSanitizer. Through the exported
// interface only.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

namespace {

struct Inbox {
  conduo_server_t *server = nullptr;
  std::vector<std::string> messages;
};

int take_messages(void *arg) {
  auto *inbox = static_cast<Inbox *>(arg);
  char *data = nullptr;
  for (int n; (n = conduo_receive_message_ex(inbox->server, &data)) >= 0;) inbox->messages.emplace_back(data, n);
  return 0;
}

int count_event(void *arg, int event) {
  static_cast<std::vector<int> *>(arg)->push_back(event);
  return 0;
}

// Channel type, and whether the servers are deleted before the clients.
class DestroyedLoop : public ::testing::TestWithParam<std::tuple<unsigned, bool>> {
 protected:
  void SetUp() override {
    ASSERT_NE(loop, nullptr);
    ASSERT_EQ(conduo_pp_init(), 0);
    ASSERT_EQ(conduo_pt_init(loop), 0);
    started = true;
  }
  void TearDown() override {
    for (conduo_client_t *c : clients) conduo_close_client(c);
    for (Inbox &inbox : inboxes) conduo_delete_server(inbox.server);
    if (started) {
      conduo_pt_uninit();
      conduo_pp_uninit();
    }
    ivo_response_loop_destroy(loop);
  }

  template <typename Done>
  bool RunUntil(Done done) {
    for (int pass = 0; pass < 2000 && !done(); ++pass) ivo_response_loop_run_once(loop, 10);
    return done();
  }

  Inbox *Serve(unsigned type, const std::string &string) {
    inboxes.emplace_back();
    Inbox *inbox = &inboxes.back();
    inbox->server = conduo_create_server(type, string.c_str(), 0, 0, inbox, take_messages, nullptr, nullptr);
    if (!inbox->server) inboxes.pop_back();
    return inbox->server ? inbox : nullptr;
  }
  conduo_client_t *Keep(conduo_client_t *client) {
    if (client) clients.push_back(client);
    return client;
  }
  conduo_client_t *Open(const std::string &info) {
    return Keep(conduo_open_client(info.c_str(), nullptr, nullptr));
  }
  conduo_client_t *OpenAsync(const std::string &info) {
    return Keep(conduo_open_async_client(info.c_str(), nullptr, nullptr, &events, count_event, 1));
  }
  static bool Post(conduo_client_t *client, const std::string &message) {
    return conduo_post_message(client, message.data(), static_cast<int>(message.size())) == 0;
  }

  // Channels of every kind the type has, each with something registered
  // with the loop: servers that have received, clients that have posted, and
  // an asynchronous client whose open has not been reported yet.
  void Build(unsigned type) {
    if (type == 8) return BuildConversation();
    std::string string = type == 0 ? "(-server_port=0)" : "";
    Inbox *server = Serve(type, string);
    ASSERT_NE(server, nullptr);
    std::string info = conduo_get_server_info_string(server->server);
    conduo_client_t *client = Open(info);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(Post(client, "one"));
    conduo_client_t *early = OpenAsync(info);
    ASSERT_NE(early, nullptr);
    ASSERT_TRUE(RunUntil([&] { return !events.empty(); }));
    ASSERT_TRUE(Post(early, "two"));
    ASSERT_TRUE(RunUntil([&] { return server->messages.size() == 2; }));
    ASSERT_NE(OpenAsync(info), nullptr);  // its open is reported by the loop, which never runs again
  }

  // Both processes' four ends of one conversation on this thread, and a
  // second primary client still connecting.
  void BuildConversation() {
    Inbox *aServer = Serve(8, "(-server_port=0)");
    ASSERT_NE(aServer, nullptr);
    std::string ia = conduo_get_server_info_string(aServer->server);
    conduo_client_t *bClient = Open(ia);
    ASSERT_NE(bClient, nullptr);
    Inbox *bServer = Serve(8, ia);
    ASSERT_NE(bServer, nullptr);
    std::string ib = conduo_get_server_info_string(bServer->server);
    conduo_client_t *aClient = nullptr;
    ASSERT_TRUE(RunUntil([&] { return aClient || (aClient = Open(ib)) != nullptr; }));  // once A read the hello
    ASSERT_TRUE(Post(bClient, "to A"));
    ASSERT_TRUE(Post(aClient, "to B"));
    ASSERT_TRUE(RunUntil([&] { return aServer->messages.size() == 1 && bServer->messages.size() == 1; }));
    ASSERT_NE(OpenAsync(ia), nullptr);
  }

  ivo_response_loop_t *loop = ivo_response_loop_create();
  bool started = false;
  std::vector<Inbox> inboxes;  // reserved, so that the callbacks' pointers stay
  std::vector<conduo_client_t *> clients;
  std::vector<int> events;
};

TEST_P(DestroyedLoop, ChannelsDeletedAfterTheLoopTouchNothingOfIt) {
  auto [type, serversFirst] = GetParam();
  inboxes.reserve(4);
  Build(type);
  if (HasFatalFailure()) return;
  std::vector<std::size_t> received;
  for (const Inbox &inbox : inboxes) received.push_back(inbox.messages.size());
  std::size_t reported = events.size();

  ivo_response_loop_destroy(loop);
  loop = nullptr;

  auto deleteServers = [&] {
    for (Inbox &inbox : inboxes) EXPECT_EQ(conduo_delete_server(inbox.server), 0);
    for (Inbox &inbox : inboxes) inbox.server = nullptr;
  };
  if (serversFirst) deleteServers();
  for (conduo_client_t *c : clients) EXPECT_EQ(conduo_close_client(c), 0);
  clients.clear();
  if (!serversFirst) deleteServers();
  EXPECT_EQ(conduo_pt_uninit(), 0);
  EXPECT_EQ(conduo_pp_uninit(), 0);
  started = false;

  for (std::size_t i = 0; i < inboxes.size(); ++i) EXPECT_EQ(inboxes[i].messages.size(), received[i]);
  EXPECT_EQ(events.size(), reported);  // no connect callback after the destroy
}

INSTANTIATE_TEST_SUITE_P(Types, DestroyedLoop,
                         ::testing::Combine(::testing::Values(0u, 2u, 6u, 8u), ::testing::Bool()),
                         [](const auto &info) {
                           return "Type" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "ServersFirst" : "ClientsFirst");
                         });

}  // namespace
